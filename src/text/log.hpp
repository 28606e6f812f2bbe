#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace text {

// Returns the line the logger writes for `message` at `when`: the local date
// and time as "YYYY/MM/DD HH:MM:SS", a space, the message, and "\n" unless the
// message already ends with one.
std::string log_line(std::string_view message, std::time_t when);

// Writes log_line(message, now) on standard error in one write, so that lines
// from different threads never interleave.
void log(std::string_view message);

}  // namespace text
