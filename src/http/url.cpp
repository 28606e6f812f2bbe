/*
 * Splits a request target into offsets over its bytes and turns it back into text. parse_target
 * fills a url that still views the caller's bytes, and decodes the path into separate storage only
 * if it holds an escape. Copying a url, or calling own(), moves the view onto the url's own
 * string; the offsets stay valid because the bytes are the same. String() relies on the two path
 * functions at the end to keep or redo the escaping.
 */
#include "http/url.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "http/host.hpp"
#include "http/percent.hpp"

namespace http {
namespace {

using byte_class = std::array<bool, 256>;

constexpr byte_class make_class(std::string_view members, bool alnum) {
  byte_class table{};
  for (int c = 0; c < 256; ++c)
    table[c] = alnum && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
  // The cast matters where char is signed: a byte such as 0xE9 would otherwise be a negative
  // index.
  for (const char c : members) table[static_cast<unsigned char>(c)] = true;
  return table;
}

// path-char = unreserved / sub-delims / ":" / "@" / "/"
//   unreserved = ALPHA / DIGIT / "-" / "." / "_" / "~"
//   sub-delims = "!" / "$" / "&" / "'" / "(" / ")" / "*" / "+" / "," / ";" / "="
constexpr byte_class path_char = make_class("-._~!$&'()*+,;=:@/", true);

// scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
constexpr byte_class scheme_char = make_class("+-.", true);

bool in_class(const byte_class& table, char c) { return table[static_cast<unsigned char>(c)]; }

bool all_in_class(const byte_class& table, std::string_view text) {
  for (const char c : text)
    if (!in_class(table, c)) return false;
  return true;
}

// Finds where the path of an absolute-form target "scheme://authority[/path]
// [?query]" starts; returns 0 if the target is not in that form or its
// authority is not a host and port.
std::size_t absolute_path_start(std::string_view target, std::size_t& scheme_size) {
  const std::size_t colon = target.find("://");
  // A colon at 0 means an empty scheme; refusing it here also makes reading scheme[0] below valid.
  if (colon == std::string_view::npos || colon == 0) return 0;
  const std::string_view scheme = target.substr(0, colon);
  if (!all_in_class(scheme_char, scheme) || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return 0;
  const std::size_t authority_start = colon + 3;
  const std::size_t authority_end = std::min(target.find_first_of("/?", authority_start), target.size());
  if (!is_valid_host(target.substr(authority_start, authority_end - authority_start))) return 0;
  scheme_size = colon;
  return authority_end;
}

void append_lower(std::string& out, std::string_view text) {
  for (const char c : text) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}






}  // namespace

bool parse_target(std::string_view target, url& parts) {
  parts.target_ = target;
  parts.path_decoded_ = false;
  parts.scheme_size_ = 0;
  parts.path_at_ = 0;
  parts.query_at_ = 0;
  if (target.empty() || target[0] != '/') {
    parts.path_at_ = absolute_path_start(target, parts.scheme_size_);
    if (parts.path_at_ == 0) return false;
  }
  // One pass to the path's end notes whether it holds an escape: most paths
  // are short and hold none, and are then their own decoding.
  bool escaped = false;
  std::size_t end = parts.path_at_;
  for (; end < target.size() && target[end] != '?'; ++end) escaped |= target[end] == '%';
  parts.path_end_ = end;
  // For "/a?b" the path ends at 2 and the query starts at 3. Being one past the "?", the offset
  // cannot be 0, so 0 can stand for no query.
  if (end < target.size()) parts.query_at_ = end + 1;
  if (escaped) {
    parts.decoded_path_.clear();
    // raw_path() reads the target and both path offsets, so they must be set before this call.
    if (!percent_decode_into(parts.decoded_path_, parts.raw_path(), false)) return false;
    parts.path_decoded_ = true;
  }
  return true;
}

// Copies from the other's target_, not its storage_, which may be empty or stale while that url
// views outside bytes. Declaring the copy operations also suppresses implicit moves, so a moved
// url is copied and its view cannot be left on another object's string.
url::url(const url& other)
    : storage_(other.target_),
      decoded_path_(other.decoded_path_),
      path_decoded_(other.path_decoded_),
      scheme_size_(other.scheme_size_),
      path_at_(other.path_at_),
      path_end_(other.path_end_),
      query_at_(other.query_at_) {
  target_ = storage_;
}

url& url::operator=(const url& other) {
  if (this != &other) {
    storage_.assign(other.target_);
    target_ = storage_;
    decoded_path_ = other.decoded_path_;
    path_decoded_ = other.path_decoded_;
    scheme_size_ = other.scheme_size_;
    path_at_ = other.path_at_;
    path_end_ = other.path_end_;
    query_at_ = other.query_at_;
  }
  return *this;
}

void url::own() {
  if (target_.data() == storage_.data()) return;
  storage_.assign(target_);
  target_ = storage_;
}

std::string_view url::scheme() const { return target_.substr(0, scheme_size_); }

std::string_view url::authority() const {
  // In origin form path_at_ is 0, and the subtraction below would wrap around.
  if (scheme_size_ == 0) return {};
  return target_.substr(scheme_size_ + 3, path_at_ - scheme_size_ - 3);
}

std::string url::String() const {
  std::string text;
  if (scheme_size_ != 0) {
    append_lower(text, scheme());
    text += "://";
    text += authority();
  }
  // An invalid raw path is escaped from its decoded form, so that its good escapes are not escaped
  // twice: "/a%20b|" becomes "/a%20b%7C", not "/a%2520b%7C".
  if (is_valid_path_encoding(raw_path())) text += raw_path();
  else text += escape_path(path());
  if (has_query()) {
    text += '?';
    text += raw_query();
  }
  return text;
}

std::string escape_path(std::string_view path) {
  static constexpr char hex_digits[] = "0123456789ABCDEF";
  std::string escaped;
  escaped.reserve(path.size());
  for (const char c : path) {
    if (in_class(path_char, c)) {
      escaped += c;
    } else {
      const auto byte = static_cast<unsigned char>(c);
      escaped += '%';
      escaped += hex_digits[byte >> 4];
      escaped += hex_digits[byte & 0xF];
    }
  }
  return escaped;
}

bool is_valid_path_encoding(std::string_view raw_path) {
  for (std::size_t at = 0; at < raw_path.size(); ++at) {
    if (raw_path[at] == '%') {
      if (!is_escape_at(raw_path, at)) return false;
      // Skips the two digits; the loop's own increment then leaves the escape.
      at += 2;
    } else if (!in_class(path_char, raw_path[at])) {
      return false;
    }
  }
  return true;
}






}  // namespace http
