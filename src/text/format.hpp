// printf-style formatting with three placeholders: "%s" (text; for a value
// with a String() operation, that text), "%q" (text quoted with escapes) and
// "%.2f" (fixed point, two decimals). "%%" writes a percent sign.
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

namespace text {

// A value that supplies its own text form for "%s".
template <class T>
concept has_text_form = requires(const T& value) {
  { value.String() } -> std::convertible_to<std::string>;
};

namespace detail {

// A placeholder ("%s", "%q", "%.2f", or any other "%" sequence up to its
// verb letter) and the format after it; an empty verb means none was left.
struct placeholder {
  std::string_view verb;
  std::string_view rest;
};

// Appends the literal text before the first placeholder of `format` to `out`
// ("%%" as one percent sign) and returns that placeholder.
placeholder next_placeholder(std::string& out, std::string_view format);

// Appends text for one placeholder; an unsuitable verb writes "%!" and the verb.
void append_text(std::string& out, std::string_view verb, std::string_view text);
void append_number(std::string& out, std::string_view verb, double number);

template <class T>
void append_arg(std::string& out, std::string_view verb, const T& value) {
  if constexpr (has_text_form<T>) {
    append_text(out, verb, value.String());
  } else if constexpr (std::is_arithmetic_v<T>) {
    append_number(out, verb, static_cast<double>(value));
  } else {
    append_text(out, verb, std::string_view(value));
  }
}

// Appends the rest of a format once the arguments are used up; each
// placeholder left writes "%!" and its verb.
inline void format_to(std::string& out, std::string_view format) {
  for (placeholder next = next_placeholder(out, format); !next.verb.empty();
       next = next_placeholder(out, next.rest)) {
    out += "%!";
    out += next.verb.substr(1);
  }
}

}  // namespace detail

// Appends `format` to `out` with each placeholder replaced by the next argument.
template <class... Args>
void format_to(std::string& out, std::string_view format, const Args&... args) {
  (
      [&] {
        const detail::placeholder next = detail::next_placeholder(out, format);
        if (!next.verb.empty()) detail::append_arg(out, next.verb, args);
        format = next.rest;  // an argument without placeholder is dropped
      }(),
      ...);
  detail::format_to(out, format);
}

// Returns `format` with each placeholder replaced by the next argument.
template <class... Args>
std::string format(std::string_view format, const Args&... args) {
  std::string out;
  text::format_to(out, format, args...);
  return out;
}

}  // namespace text
