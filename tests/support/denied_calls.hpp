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

// The kernel log from the moment this is made on: lines logged before it
// are left out, since they may name a process whose number the system has
// given out again since.
class kernel_log_since_now {
 public:
  // Nothing is read where the log cannot be (it takes root, or CAP_SYSLOG,
  // or a kernel that lets anyone read it).
  kernel_log_since_now() : fd_(::open("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {
    if (fd_ >= 0) ::lseek(fd_, 0, SEEK_END);
  }
  ~kernel_log_since_now() {
    if (fd_ >= 0) ::close(fd_);
  }
  kernel_log_since_now(const kernel_log_since_now&) = delete;
  kernel_log_since_now& operator=(const kernel_log_since_now&) = delete;

  // The lines of denied calls of process `pid` logged since this was made,
  // or since the last call; nothing where the log cannot be read.
  std::optional<std::vector<std::string>> denied_calls(pid_t pid) {
    if (fd_ < 0) return std::nullopt;
    const std::string own = " pid=" + std::to_string(pid) + " ";
    std::vector<std::string> lines;
    // One record a read; EPIPE where records were overwritten meanwhile.
    char record[8192];
    for (;;) {
      const ssize_t n = ::read(fd_, record, sizeof record);
      if (n < 0 && errno == EPIPE) continue;
      if (n <= 0) break;
      const std::string_view text(record, static_cast<std::size_t>(n));
      const std::size_t message = text.find(';');
      if (message == std::string_view::npos) continue;
      if (text.find("type=1326", message) != std::string_view::npos && text.find(own, message) != std::string_view::npos)
        lines.emplace_back(text.substr(message + 1));
    }
    return lines;
  }

 private:
  int fd_;
};

}  // namespace test_support
