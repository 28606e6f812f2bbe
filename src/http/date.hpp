#pragma once

#include <ctime>
#include <string_view>

namespace http {

// Returns `when` as an HTTP date in IMF-fixdate form, "Sun, 06 Nov 1994 08:49:37 GMT".
std::string_view format_date(std::time_t when, char (&buffer)[32]);

// The current second and its HTTP date.
struct dated_second {
  std::time_t second;
  std::string_view text;
};

namespace detail {
// This thread's last second and its date, made anew when the second changes.
dated_second dated_now(std::time_t now);
inline thread_local dated_second last_dated{-1, {}};
}  // namespace detail

// Returns the current second and its HTTP date. The text is made once a
// second per thread and stays valid on this thread until the next call.
inline dated_second current_second() {
  const std::time_t now = std::time(nullptr);
  if (now != detail::last_dated.second) return detail::dated_now(now);
  return detail::last_dated;
}

}  // namespace http
