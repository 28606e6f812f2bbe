// How other threads reach a loop: an eventfd the loop watches, and what they
// ask of it, found there when it wakes.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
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

  // Asks the loop to close its `count` quietest connections, besides those
  // asked for before and not yet taken. Safe from any thread.
  void request_reclaim(std::size_t count) {
    reclaim_requested_.fetch_add(count, std::memory_order_relaxed);
    wake();
  }

  // How many connections the loop was asked to close since the last call,
  // all requests together.
  std::size_t take_reclaim_request() { return reclaim_requested_.exchange(0, std::memory_order_relaxed); }

  // Asks the loop to free at least `bytes` by closing its quietest
  // connections. A request not yet taken counts towards it: each request
  // states the whole share, so asking again while the loop has not acted
  // asks for no more. Safe from any thread.
  void request_memory_reclaim(std::size_t bytes) {
    std::size_t asked = memory_requested_.load(std::memory_order_relaxed);
    while (asked < bytes && !memory_requested_.compare_exchange_weak(asked, bytes, std::memory_order_relaxed)) {
    }
    // A request not yet taken has woken the loop already.
    if (asked == 0 && bytes > 0) wake();
  }

  // How many bytes the loop was asked to free since the last call.
  std::size_t take_memory_request() { return memory_requested_.exchange(0, std::memory_order_relaxed); }

 private:
  int fd_ = -1;
  std::atomic<std::size_t> reclaim_requested_ = 0;
  std::atomic<std::size_t> memory_requested_ = 0;
};

}  // namespace net
