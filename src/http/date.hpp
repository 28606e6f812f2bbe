#pragma once

#include <ctime>
#include <string_view>

#include "http/per_thread.hpp"

namespace http {

// Returns `when` as an HTTP date in IMF-fixdate form, "Sun, 06 Nov 1994 08:49:37 GMT".
std::string_view format_date(std::time_t when, char (&buffer)[32]);

namespace detail {
// This thread's last second and its date, made anew when the second changes.
dated_second dated_now(std::time_t now);
}  // namespace detail

// Returns the current second and its HTTP date. The text is made once a
// second per thread and stays valid on this thread until the next call.
inline dated_second current_second() {
  const std::time_t now = std::time(nullptr);
  if (now != per_thread::plain.last_dated.second) return detail::dated_now(now);
  return per_thread::plain.last_dated;
}

}  // namespace http
