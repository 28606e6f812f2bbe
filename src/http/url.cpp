#include "http/url.hpp"

#include <boost/url/authority_view.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>

#include "http/per_thread.hpp"

namespace http {
namespace {

using byte_class = std::array<bool, 256>;

constexpr byte_class make_class(std::string_view members, bool alnum) {
  byte_class table{};
  for (int c = 0; c < 256; ++c)
    table[c] = alnum && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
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

// Value of a hex digit, or -1.
constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether text[at] starts "%" and two hex digits.
bool is_escape_at(std::string_view text, std::size_t at) {
  return at + 2 < text.size() && text[at] == '%' && hex_value(text[at + 1]) >= 0 && hex_value(text[at + 2]) >= 0;
}

// Decodes "%XX" escapes, and "+" as a space when `plus_is_space`, appending
// to `out`. Returns false at a "%" without two hex digits.
bool decode_into(std::string& out, std::string_view text, bool plus_is_space) {
  out.reserve(out.size() + text.size());
  std::size_t copied = 0;  // text before this is in `out`
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (c != '%' && !(plus_is_space && c == '+')) continue;
    out.append(text.data() + copied, at - copied);
    if (c == '+') {
      out += ' ';
    } else {
      if (!is_escape_at(text, at)) return false;
      out += static_cast<char>(hex_value(text[at + 1]) * 16 + hex_value(text[at + 2]));
      at += 2;
    }
    copied = at + 1;
  }
  out.append(text.data() + copied, text.size() - copied);
  return true;
}

// Finds where the path of an absolute-form target "scheme://authority[/path]
// [?query]" starts; returns 0 if the target is not in that form or its
// authority is not a host and port.
std::size_t absolute_path_start(std::string_view target, std::size_t& scheme_size) {
  const std::size_t colon = target.find("://");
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

// What a byte means in a form-encoded query.
enum class query_byte : unsigned char { plain, pair_end, spoiler, equals, encoded };

// "&" ends a pair, ";" spoils it, the first "=" ends its name, "%" and "+"
// are decoded; every other byte stands for itself.
constexpr std::array<query_byte, 256> query_bytes = [] {
  std::array<query_byte, 256> table{};
  table['&'] = query_byte::pair_end;
  table[';'] = query_byte::spoiler;
  table['='] = query_byte::equals;
  table['%'] = table['+'] = query_byte::encoded;
  return table;
}();

// Bytes that a value holds as they stand: all but "&", which ends it, ";",
// which spoils its pair, and "%" and "+", which decoding changes.
constexpr std::array<unsigned char, 256> plain_in_value = [] {
  std::array<unsigned char, 256> table{};
  for (int c = 0; c < 256; ++c)
    table[c] = query_bytes[c] == query_byte::plain || query_bytes[c] == query_byte::equals;
  return table;
}();

// One pair of a raw query, not decoded yet.
struct raw_pair {
  std::string_view name;
  std::string_view value;
  bool skipped = false;        // empty or holding ";": it does not count
  bool name_encoded = false;   // holds "%" or "+": decoding changes it
  bool value_encoded = false;
};

// Splits the first pair off the front of `raw_query`, with its "&", and
// tells in the same pass over its bytes what decoding it takes.
raw_pair take_pair(std::string_view& raw_query) {
  raw_pair pair;
  std::size_t equals = std::string_view::npos;
  std::size_t at = 0;
  for (; at < raw_query.size(); ++at) {
    const query_byte kind = query_bytes[static_cast<unsigned char>(raw_query[at])];
    if (kind == query_byte::plain) continue;
    if (kind == query_byte::pair_end) break;
    if (kind == query_byte::spoiler) pair.skipped = true;
    if (kind == query_byte::equals && equals == std::string_view::npos) equals = at;
    if (kind == query_byte::encoded) (equals == std::string_view::npos ? pair.name_encoded : pair.value_encoded) = true;
  }
  const std::string_view whole = raw_query.substr(0, at);
  raw_query.remove_prefix(at == raw_query.size() ? at : at + 1);
  pair.skipped = pair.skipped || whole.empty();
  pair.name = whole.substr(0, equals);
  if (equals != std::string_view::npos) pair.value = whole.substr(equals + 1);
  return pair;
}

// Form-decodes `raw` as a view: `raw` itself unless it is `encoded`, else its
// decoding in `scratch`. Returns nothing on a bad escape.
std::optional<std::string_view> form_decoded(std::string_view raw, bool encoded, std::string& scratch) {
  if (!encoded) return raw;
  scratch.clear();
  if (!decode_into(scratch, raw, true)) return std::nullopt;
  return std::string_view(scratch);
}

// Calls `visit(name, value)` for each pair of the query that form-decodes
// cleanly, in query order, until it returns false.
template <class Visit>
void for_each_query_pair(std::string_view raw_query, Visit&& visit) {
  std::string name;
  std::string value;
  while (!raw_query.empty()) {
    const raw_pair pair = take_pair(raw_query);
    if (pair.skipped) continue;
    name.clear();
    value.clear();
    if (!decode_into(name, pair.name, true) || !decode_into(value, pair.value, true)) continue;
    if (!visit(name, value)) return;
  }
}

// Whether the `size` bytes at `a` and at `b` are equal, compared a word at a
// time: for the few bytes of a host name, cheaper than a call to memcmp.
bool same_bytes(const char* a, const char* b, std::size_t size) {
  const auto word = [](const char* at) {
    std::uint64_t bytes;
    std::memcpy(&bytes, at, sizeof bytes);
    return bytes;
  };
  if (size < 8) {
    for (std::size_t at = 0; at < size; ++at)
      if (a[at] != b[at]) return false;
    return true;
  }
  // Whole words, then the last eight bytes, overlapping the words before.
  for (std::size_t at = 0; at + 8 < size; at += 8)
    if (word(a + at) != word(b + at)) return false;
  return word(a + size - 8) == word(b + size - 8);
}

// is_valid_host without its cache, keeping a valid host for the next call.
[[gnu::noinline]] bool parse_host(std::string_view text) {
  // RFC 3986's authority grammar: an IP literal must be an IPv6 address or
  // IPvFuture, a port is digits. User info and an empty host are refused.
  const auto authority = boost::urls::parse_authority(boost::urls::string_view(text.data(), text.size()));
  const bool valid = authority && !authority->has_userinfo() && !authority->encoded_host().empty();
  if (valid && text.size() <= sizeof per_thread::plain.last_valid_host.bytes) {
    std::memcpy(per_thread::plain.last_valid_host.bytes, text.data(), text.size());
    per_thread::plain.last_valid_host.size = text.size();
  }
  return valid;
}

// undecoded_first_query_value past a first pair that does not answer it
// plainly: pair by pair, until one that decoding would change.
[[gnu::noinline]] std::optional<std::string_view> undecoded_search(std::string_view raw_query, std::string_view name) {
  while (!raw_query.empty()) {
    const raw_pair pair = take_pair(raw_query);
    if (pair.skipped) continue;
    if (pair.name_encoded) return std::nullopt;
    if (pair.name != name) continue;
    if (pair.value_encoded) return std::nullopt;
    return pair.value;
  }
  return std::string_view();
}

}  // namespace

std::optional<url> parse_target(std::string_view target) {
  url parts;
  if (!parse_target(target, parts)) return std::nullopt;
  parts.keep();
  return parts;
}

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
  if (end < target.size()) parts.query_at_ = end + 1;
  if (escaped) {
    parts.decoded_path_.clear();
    if (!decode_into(parts.decoded_path_, parts.raw_path(), false)) return false;
    parts.path_decoded_ = true;
  }
  return true;
}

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

void url::keep() {
  if (target_.data() == storage_.data()) return;
  storage_.assign(target_);
  target_ = storage_;
}

std::string_view url::scheme() const { return target_.substr(0, scheme_size_); }

std::string_view url::authority() const {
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
  if (is_valid_path_encoding(raw_path())) text += raw_path();
  else text += escape_path(path());
  if (has_query()) {
    text += '?';
    text += raw_query();
  }
  return text;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string decoded;
  if (!decode_into(decoded, text, false)) return std::nullopt;
  return decoded;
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
      at += 2;
    } else if (!in_class(path_char, raw_path[at])) {
      return false;
    }
  }
  return true;
}

bool is_valid_host(std::string_view text) {
  // A client names the same host on every request: the last one found valid
  // on this thread is not parsed again.
  if (text.size() == per_thread::plain.last_valid_host.size && text.size() != 0 && same_bytes(text.data(), per_thread::plain.last_valid_host.bytes, text.size()))
    return true;
  return parse_host(text);
}

std::vector<query_pair> parse_query(std::string_view raw_query) {
  std::vector<query_pair> pairs;
  for_each_query_pair(raw_query, [&](const std::string& name, const std::string& value) {
    pairs.push_back({name, value});
    return true;
  });
  return pairs;
}

std::string first_query_value(std::string_view raw_query, std::string_view name) {
  std::string scratch;
  return std::string(first_query_value(raw_query, name, scratch));
}

std::optional<std::string_view> undecoded_first_query_value(std::string_view raw_query, std::string_view name) {
  // Most queries start with the pair asked for, plainly: "item=socks". Its
  // name is compared in place, each byte also checked to need no decoding.
  const std::size_t name_size = name.size();
  if (raw_query.size() <= name_size || raw_query[name_size] != '=') return undecoded_search(raw_query, name);
  for (std::size_t at = 0; at < name_size; ++at)
    if (raw_query[at] != name[at] || query_bytes[static_cast<unsigned char>(name[at])] != query_byte::plain)
      return undecoded_search(raw_query, name);
  // The value runs to the first "&"; a later "=" is part of it.
  std::size_t end = name_size + 1;
  for (; end < raw_query.size(); ++end)
    if (plain_in_value[static_cast<unsigned char>(raw_query[end])] == 0) break;
  if (end != raw_query.size() && raw_query[end] != '&') return undecoded_search(raw_query, name);
  return std::string_view(raw_query.data() + name_size + 1, end - name_size - 1);
}

std::string_view first_query_value(std::string_view raw_query, std::string_view name, std::string& scratch) {
  if (const std::optional<std::string_view> value = undecoded_first_query_value(raw_query, name)) return *value;
  while (!raw_query.empty()) {
    const raw_pair pair = take_pair(raw_query);
    if (pair.skipped) continue;
    const std::optional<std::string_view> pair_name = form_decoded(pair.name, pair.name_encoded, scratch);
    if (!pair_name || *pair_name != name) continue;
    // A pair with a bad escape in its value is skipped, like one in its name.
    if (const std::optional<std::string_view> value = form_decoded(pair.value, pair.value_encoded, scratch)) return *value;
  }
  scratch.clear();
  return {};
}

}  // namespace http
