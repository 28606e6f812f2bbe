/*
 * Decodes in one pass, appending each run of plain bytes whole once an escape or a decoded "+"
 * ends it.
 */
#include "http/percent.hpp"

namespace http {
namespace {

// Value of a hex digit, or -1.
constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool is_escape_at(std::string_view text, std::size_t at) {
  return at + 2 < text.size() && text[at] == '%' && hex_value(text[at + 1]) >= 0 && hex_value(text[at + 2]) >= 0;
}

bool percent_decode_into(std::string& out, std::string_view text, bool plus_is_space) {
  // Decoding never lengthens text, so the appends below fit; text must not view out, whose storage
  // may move here.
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
      // The loop's own step passes the third byte: in "a%20b", at goes from 1 to 3 and copied
      // becomes 4.
      at += 2;
    }
    copied = at + 1;
  }
  out.append(text.data() + copied, text.size() - copied);
  return true;
}

}  // namespace http
