// The system calls the server's filter denied a process, as the kernel logs
// them: one line "audit: type=1326 ... pid=PID ... syscall=NR ..." each. A
// call serving needs and the filter lacks shows up here, even where the
// server copes with the failure and no answer shows it.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// The kernel log's lines of denied calls of process `pid`; nothing where the
// log cannot be read (it takes root, or CAP_SYSLOG, or a kernel that lets
// anyone read it).
inline std::optional<std::vector<std::string>> denied_calls(pid_t pid) {
  const int log = ::open("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (log < 0) return std::nullopt;
  const std::string own = " pid=" + std::to_string(pid) + " ";
  std::vector<std::string> lines;
  // One record a read; EPIPE where older records were overwritten meanwhile.
  char record[8192];
  for (;;) {
    const ssize_t n = ::read(log, record, sizeof record);
    if (n < 0 && errno == EPIPE) continue;
    if (n <= 0) break;
    const std::string_view text(record, static_cast<std::size_t>(n));
    const std::size_t message = text.find(';');
    if (message == std::string_view::npos) continue;
    if (text.find("type=1326", message) != std::string_view::npos && text.find(own, message) != std::string_view::npos)
      lines.emplace_back(text.substr(message + 1));
  }
  ::close(log);
  return lines;
}

}  // namespace test_support
