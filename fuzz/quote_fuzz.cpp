// Quoting: text::quote writes any bytes as printable UTF-8 between double
// quotes, and loses nothing.
//
// Properties:
// - the output starts and ends with '"', and a '"' inside is escaped;
// - the output is valid UTF-8 (checked here independently of ICU) with no
//   raw control byte (below 0x20, or 0x7F), and none of the invisible
//   characters whose category never changes: C1 controls, non-ASCII spaces,
//   line and paragraph separators, format characters, noncharacters;
// - undoing the escapes gives the input back.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "property.hpp"
#include "text/quote.hpp"

namespace {

using fuzz::require;

// Decodes one UTF-8 sequence at `text[at]` (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF) and moves `at` past it; returns nothing
// for an invalid sequence.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length;
  char32_t c;
  char32_t minimum;
  if (lead < 0x80) {
    ++at;
    return lead;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, c = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, c = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, c = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() - at < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (byte(at + i) & 0x3F);
  }
  if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  at += length;
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Characters that are never printable, whatever the Unicode version.
bool is_invisible(char32_t c) {
  return (c >= 0x80 && c <= 0x9F) || c == 0xA0 || c == 0xAD || c == 0x1680 || (c >= 0x2000 && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202F) || (c >= 0x205F && c <= 0x2064) || c == 0x3000 || c == 0xFEFF ||
         (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE;
}

std::optional<std::uint32_t> hex_number(std::string_view digits) {
  std::uint32_t value = 0;
  for (const char d : digits) {
    int v;
    if (d >= '0' && d <= '9') v = d - '0';
    else if (d >= 'a' && d <= 'f') v = d - 'a' + 10;
    else if (d >= 'A' && d <= 'F') v = d - 'A' + 10;
    else return std::nullopt;
    value = value * 16 + static_cast<std::uint32_t>(v);
  }
  return value;
}

// Undoes the escapes of the text between the quotes.
std::string unquote(std::string_view inner) {
  std::string out;
  for (std::size_t at = 0; at < inner.size();) {
    const char c = inner[at];
    require(c != '"', "a '\"' inside the quotes is escaped", inner);
    if (c != '\\') {
      out += c;
      ++at;
      continue;
    }
    require(at + 1 < inner.size(), "a backslash starts an escape", inner);
    const char kind = inner[at + 1];
    at += 2;
    static constexpr std::string_view singles = "a\ab\bf\fn\nr\rt\tv\v\"\"\\\\";
    if (const std::size_t found = singles.find(kind); found != std::string_view::npos && found % 2 == 0) {
      out += singles[found + 1];
      continue;
    }
    const std::size_t digits = kind == 'x' ? 2 : kind == 'u' ? 4 : kind == 'U' ? 8 : 0;
    require(digits > 0, "escapes are \\a \\b \\f \\n \\r \\t \\v \\\" \\\\ \\x \\u \\U", inner.substr(at - 2));
    require(inner.size() - at >= digits, "an escape has all its hex digits", inner.substr(at - 2));
    const std::optional<std::uint32_t> value = hex_number(inner.substr(at, digits));
    require(value.has_value(), "an escape has all its hex digits", inner.substr(at - 2));
    at += digits;
    if (kind == 'x') {
      out += static_cast<char>(*value);
    } else {
      require(*value <= 0x10FFFF && !(*value >= 0xD800 && *value <= 0xDFFF) && *value >= 0x80,
              "\\u and \\U name a non-ASCII Unicode scalar value", inner.substr(at - digits - 2, digits + 2));
      append_utf8(out, static_cast<char32_t>(*value));
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string quoted = text::quote(input);

  require(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"', "the output is between quotes",
          quoted);
  for (std::size_t at = 0; at < quoted.size();) {
    const std::optional<char32_t> c = next_code_point(quoted, at);
    require(c.has_value(), "the output is valid UTF-8", quoted);
    require(*c >= 0x20 && *c != 0x7F, "the output holds no control byte", quoted);
    require(!is_invisible(*c), "the output holds no invisible character", quoted);
  }
  const std::string_view inner = std::string_view(quoted).substr(1, quoted.size() - 2);
  require(unquote(inner) == input, "undoing the escapes gives the input back", quoted);
  return 0;
}
