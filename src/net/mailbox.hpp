// How other threads wake a loop: an eventfd the loop watches. What they ask
// of it waits elsewhere (pressure.hpp), found there when it wakes.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "net/failure.hpp"

namespace net {

class mailbox {
 public:
  mailbox() = default;
  ~mailbox() {
    if (fd_ >= 0) ::close(fd_);
  }
  mailbox(const mailbox&) = delete;
  mailbox& operator=(const mailbox&) = delete;

  // Creates the eventfd with `flags` besides EFD_CLOEXEC.
  failure open(int flags) {
    fd_ = ::eventfd(0, flags | EFD_CLOEXEC);
    if (fd_ >= 0) return {};
    const std::error_code code(errno, std::system_category());
    return step_failure("eventfd", code);
  }

  int fd() const { return fd_; }

  // Makes the loop wake soon. Safe from any thread.
  void wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(fd_, &one, sizeof one);
  }

 private:
  int fd_ = -1;
};

}  // namespace net
