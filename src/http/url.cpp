#include "http/url.hpp"

#include <array>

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

// reg-name = *( unreserved / pct-encoded / sub-delims ); IPv4 addresses are reg-names too.
constexpr byte_class host_char = make_class("-._~!$&'()*+,;=%", true);

// IP-literal contents: hex digits, ":" and "." for IPv6, plus IPvFuture's letters.
constexpr byte_class ip_literal_char = make_class("-._~!$&'()*+,;=:", true);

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
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '%') {
      if (!is_escape_at(text, at)) return false;
      out += static_cast<char>(hex_value(text[at + 1]) * 16 + hex_value(text[at + 2]));
      at += 2;
    } else {
      out += plus_is_space && c == '+' ? ' ' : c;
    }
  }
  return true;
}

bool is_valid_port(std::string_view port) {
  for (const char c : port)
    if (c < '0' || c > '9') return false;
  return true;
}

// Splits the absolute form "scheme://authority[/path][?query]" into scheme,
// authority and the rest; returns false if the target is not in that form.
bool split_absolute(std::string_view target, url& parts, std::string_view& rest) {
  const std::size_t colon = target.find("://");
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view scheme = target.substr(0, colon);
  if (!all_in_class(scheme_char, scheme) || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
  const std::size_t authority_start = colon + 3;
  const std::size_t authority_end = std::min(target.find_first_of("/?", authority_start), target.size());
  parts.scheme = scheme;
  parts.authority = target.substr(authority_start, authority_end - authority_start);
  rest = target.substr(authority_end);
  return is_valid_host(parts.authority);
}

void append_lower(std::string& out, std::string_view text) {
  for (const char c : text) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Calls `visit(name, value)` for each pair of the query that form-decodes
// cleanly, in query order, until it returns false.
template <class Visit>
void for_each_query_pair(std::string_view raw_query, Visit&& visit) {
  std::string name;
  std::string value;
  while (!raw_query.empty()) {
    const std::size_t amp = raw_query.find('&');
    const std::string_view pair = raw_query.substr(0, amp);
    raw_query.remove_prefix(amp == std::string_view::npos ? raw_query.size() : amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const std::size_t equals = pair.find('=');
    const std::string_view raw_name = pair.substr(0, equals);
    const std::string_view raw_value = equals == std::string_view::npos ? std::string_view{} : pair.substr(equals + 1);
    name.clear();
    value.clear();
    if (!decode_into(name, raw_name, true) || !decode_into(value, raw_value, true)) continue;
    if (!visit(name, value)) return;
  }
}

}  // namespace

std::optional<url> parse_target(std::string_view target) {
  url parts;
  std::string_view rest = target;
  if (target.empty() || target[0] != '/') {
    if (!split_absolute(target, parts, rest)) return std::nullopt;
  }
  const std::size_t question = rest.find('?');
  parts.raw_path = rest.substr(0, question);
  if (question != std::string_view::npos) {
    parts.has_query = true;
    parts.raw_query = rest.substr(question + 1);
  }
  if (!decode_into(parts.path, parts.raw_path, false)) return std::nullopt;
  return parts;
}

std::string url::String() const {
  std::string text;
  if (!scheme.empty()) {
    append_lower(text, scheme);
    text += "://";
    text += authority;
  }
  if (is_valid_path_encoding(raw_path)) text += raw_path;
  else text += escape_path(path);
  if (has_query) {
    text += '?';
    text += raw_query;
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
  std::string_view host = text;
  std::string_view port;
  if (!text.empty() && text[0] == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    if (!all_in_class(ip_literal_char, text.substr(1, close - 1))) return false;
    const std::string_view after = text.substr(close + 1);
    if (!after.empty() && after[0] != ':') return false;
    port = after.empty() ? after : after.substr(1);
    host = {};
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon != std::string_view::npos) {
      host = text.substr(0, colon);
      port = text.substr(colon + 1);
    }
    if (host.empty() || !all_in_class(host_char, host)) return false;
    for (std::size_t at = 0; at < host.size(); ++at)
      if (host[at] == '%' && !is_escape_at(host, at)) return false;
  }
  return is_valid_port(port);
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
  std::string found;
  for_each_query_pair(raw_query, [&](const std::string& pair_name, std::string& value) {
    if (pair_name != name) return true;
    found = std::move(value);
    return false;
  });
  return found;
}

}  // namespace http
