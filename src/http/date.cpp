/*
 * Formats HTTP dates and renews the calling thread's cached one, which current_second() asks for
 * only when the second has changed.
 */
#include "http/date.hpp"

#include <algorithm>
#include <cstdio>

namespace http {

std::string_view format_date(std::time_t when, char (&buffer)[32]) {
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm utc{};
  gmtime_r(&when, &utc);
  // Names come from tables, not strftime, so that no locale can change them.
  const int length = std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[utc.tm_wday],
                                   utc.tm_mday, months[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                                   utc.tm_sec);
  // snprintf returns the length it wanted, which may exceed the buffer, so it is capped at the 31
  // characters that fit; a four-digit year gives 29.
  return {buffer, std::min(static_cast<std::size_t>(length), sizeof buffer - 1)};
}

dated_second detail::dated_now(std::time_t now) {
  per_thread::plain_objects& mine = per_thread::plain;
  // Rewrites the text in date_text, so a view of the previous date does not outlast this.
  mine.last_dated = {now, format_date(now, mine.date_text)};
  return mine.last_dated;
}

}  // namespace http
