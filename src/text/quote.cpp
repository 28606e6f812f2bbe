/*
 * Turns arbitrary bytes into double-quoted printable text in a single pass. Bytes below 0x80 are
 * settled by the ASCII rules alone; anything higher is decoded as UTF-8 with ICU, then copied,
 * escaped by code point or escaped as a raw byte. Each branch moves the position past what it
 * consumed, so the loop ends.
 */
#include "text/quote.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace text {
namespace {

constexpr char hex_digits[] = "0123456789abcdef";

// Writes exactly `digits` digits, highest first, leading zeros included: 0xad with 4 digits is
// shifted by 12, 8, 4 and 0, giving "00ad".
void append_hex(std::string& out, std::string_view prefix, std::uint32_t value, int digits) {
  out += prefix;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += hex_digits[(value >> shift) & 0xF];
}

// Escapes for single ASCII bytes; 0 means the byte stands for itself.
constexpr char ascii_escape(unsigned char byte) {
  switch (byte) {
    case '\a': return 'a';
    case '\b': return 'b';
    case '\f': return 'f';
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    case '\v': return 'v';
    case '"': return '"';
    case '\\': return '\\';
    default: return 0;
  }
}

// Decides by Unicode general category. Space separators other than ' ' reach the default, so
// U+00A0 gets escaped.
bool is_printable(UChar32 c) {
  if (c == ' ') return true;
  switch (u_charType(c)) {
    case U_UPPERCASE_LETTER: case U_LOWERCASE_LETTER: case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER: case U_OTHER_LETTER:
    case U_NON_SPACING_MARK: case U_ENCLOSING_MARK: case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER: case U_LETTER_NUMBER: case U_OTHER_NUMBER:
    case U_CONNECTOR_PUNCTUATION: case U_DASH_PUNCTUATION: case U_START_PUNCTUATION:
    case U_END_PUNCTUATION: case U_INITIAL_PUNCTUATION: case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_MATH_SYMBOL: case U_CURRENCY_SYMBOL: case U_MODIFIER_SYMBOL: case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

void append_ascii(std::string& out, unsigned char byte) {
  // Short escapes come first because most of these bytes are also below 0x20: 0x0A would otherwise
  // come out as \x0a.
  if (const char escape = ascii_escape(byte)) {
    out += '\\';
    out += escape;
  } else if (byte < 0x20 || byte == 0x7F) {
    append_hex(out, "\\x", byte, 2);
  } else {
    out += static_cast<char>(byte);
  }
}

}  // namespace

void append_quoted(std::string& out, std::string_view bytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  out += '"';
  for (std::size_t at = 0; at < bytes.size();) {
    if (data[at] < 0x80) {
      append_ascii(out, data[at++]);
      continue;
    }
    // ICU's offsets are 32-bit: show it no more than the longest UTF-8
    // sequence, so that inputs of any size are read correctly.
    const auto window = static_cast<std::int32_t>(std::min<std::size_t>(bytes.size() - at, 4));
    std::int32_t length = 0;
    UChar32 c;
    U8_NEXT(data + at, length, window, c);
    if (c < 0) {  // not valid UTF-8: escape this one byte and resynchronise after it
      // `length` is ignored here, as it may cover more than one byte: a cut-off E2 82 gives \xe2,
      // then \x82 on the next turn.
      append_hex(out, "\\x", data[at++], 2);
    } else if (is_printable(c)) {
      out.append(bytes.substr(at, static_cast<std::size_t>(length)));
      at += static_cast<std::size_t>(length);
    } else {
      if (c > 0xFFFF) append_hex(out, "\\U", static_cast<std::uint32_t>(c), 8);
      else append_hex(out, "\\u", static_cast<std::uint32_t>(c), 4);
      at += static_cast<std::size_t>(length);
    }
  }
  out += '"';
}

std::string quote(std::string_view bytes) {
  std::string out;
  append_quoted(out, bytes);
  return out;
}

}  // namespace text
