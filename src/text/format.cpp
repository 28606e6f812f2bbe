#include "text/format.hpp"

#include <algorithm>
#include <charconv>

#include "text/quote.hpp"

namespace text::detail {
namespace {

constexpr bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

placeholder next_placeholder(std::string& out, std::string_view format) {
  for (;;) {
    const std::size_t percent = format.find('%');
    if (percent == std::string_view::npos || percent + 1 == format.size()) {
      out += format;  // a lone "%" at the end is literal
      return {};
    }
    if (format[percent + 1] == '%') {  // "%%" is a literal percent sign
      out += format.substr(0, percent + 1);
      format.remove_prefix(percent + 2);
      continue;
    }
    // The verb is the first letter after "%"; flags and precision come before it.
    std::size_t end = percent + 1;
    while (end < format.size() && !is_ascii_letter(format[end])) ++end;
    end = std::min(end + 1, format.size());
    out += format.substr(0, percent);
    return {format.substr(percent, end - percent), format.substr(end)};
  }
}

void append_text(std::string& out, std::string_view verb, std::string_view text) {
  if (verb == "%s") {
    out += text;
  } else if (verb == "%q") {
    append_quoted(out, text);
  } else {
    out += "%!";
    out += verb.substr(1);
  }
}

void append_number(std::string& out, std::string_view verb, double number) {
  if (verb != "%.2f") {
    out += "%!";
    out += verb.substr(1);
    return;
  }
  // to_chars rounds the exact binary value, ties to even, whatever the locale.
  char digits[400];
  const auto result = std::to_chars(digits, digits + sizeof digits, number, std::chars_format::fixed, 2);
  out.append(digits, result.ptr);
}

}  // namespace text::detail
