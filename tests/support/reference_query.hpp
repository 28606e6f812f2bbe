// Form-decoding of a query written plainly from its rules, as a reference
// that shares nothing with the server's own decoding and its fast paths:
// split at every "&"; skip empty pairs and pairs holding ";"; split each at
// its first "="; "+" is a space and "%" with two hex digits that byte; a
// pair with any other "%" in its name or value is skipped.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_support {

inline std::optional<std::string> reference_form_decode(std::string_view text) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] != '%') {
      out += text[i];
    } else if (i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// The decoded (name, value) pairs of `raw_query`, in query order.
inline std::vector<std::pair<std::string, std::string>> reference_query(std::string_view raw_query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t from = 0;
  while (from <= raw_query.size()) {
    std::size_t to = raw_query.find('&', from);
    if (to == std::string_view::npos) to = raw_query.size();
    const std::string_view pair = raw_query.substr(from, to - from);
    from = to + 1;
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const std::size_t equals = pair.find('=');
    const std::optional<std::string> name = reference_form_decode(pair.substr(0, equals));
    const std::optional<std::string> value =
        reference_form_decode(equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1));
    if (name && value) pairs.emplace_back(*name, *value);
  }
  return pairs;
}

// The value of the first pair named `name`, or an empty string.
inline std::string reference_first_value(std::string_view raw_query, std::string_view name) {
  for (const auto& [pair_name, value] : reference_query(raw_query))
    if (pair_name == name) return value;
  return {};
}

}  // namespace test_support
