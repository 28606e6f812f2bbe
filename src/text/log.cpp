/*
 * Stamps a message with the local time and sends the finished line to standard error through the
 * unbuffered write call.
 */
#include "text/log.hpp"

#include <unistd.h>

#include <cerrno>

namespace text {

std::string log_line(std::string_view message, std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char stamp[32];
  const std::size_t stamp_length = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, stamp_length);
  line += message;
  // The stamp ends in a space, so back() has a character even for an empty message.
  if (line.back() != '\n') line += '\n';
  return line;
}

void log(std::string_view message) {
  const std::string line = log_line(message, std::time(nullptr));
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // nowhere left to report to
    // After a short write, the unsent tail goes next.
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace text
