// The real pricelist program for tests: started as a child process with its
// standard output and error on pipes, reached on 127.0.0.1:8000, and ended
// by its pid. Tests that include this need PRICELIST_BINARY defined as the
// program's path.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/denied_calls.hpp"

extern char** environ;

namespace test_support {

using namespace std::chrono_literals;

constexpr unsigned short port = 8000;

inline sockaddr_in loopback_8000() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A socket bound to 127.0.0.1:8000 and listening, or -1 with errno set.
inline int listen_on_8000() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Connections of earlier tests in TIME_WAIT must not count as busy.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in address = loopback_8000();
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// A blocking connection to 127.0.0.1:8000 with 5 s send and receive
// timeouts, or -1. A receive buffer size, if given, is set before connecting
// so that the window the server sees is small from the start.
inline int connect_8000(int receive_buffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  const sockaddr_in address = loopback_8000();
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends all of `bytes`; false on any failure.
inline bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads everything `fd` gives until end of file, waiting at most `limit`.
inline std::string read_all(int fd, std::chrono::milliseconds limit) {
  std::string text;
  const auto give_up = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
    pollfd ready{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
      ADD_FAILURE() << "no end of file in time";
      return text;
    }
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return text;
    text.append(chunk, static_cast<std::size_t>(n));
  }
}

// Reads what `fd` holds now, without waiting for more.
inline std::string read_available(int fd) {
  std::string text;
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 0) <= 0) return text;
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return text;
    text.append(chunk, static_cast<std::size_t>(n));
  }
}

// The pricelist program, run with its standard output and error on pipes.
// It is ended by its pid when the object goes, if it has not ended already.
class pricelist_process {
 public:
  // With `descriptors`, the program starts with that descriptor limit, set
  // in the child before it runs the program: a hard limit lowered there
  // cannot be raised again, and this process keeps its own. With `launcher`,
  // that program runs first with the program's path as its argument, and
  // execs it in the same process.
  explicit pricelist_process(std::optional<rlimit> descriptors = std::nullopt, const char* launcher = nullptr) {
    int out[2], err[2], exec_failure[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(exec_failure, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return;
    }
    char* direct[] = {const_cast<char*>(PRICELIST_BINARY), nullptr};
    char* launched[] = {const_cast<char*>(launcher), const_cast<char*>(PRICELIST_BINARY), nullptr};
    char** argv = launcher != nullptr ? launched : direct;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec: this process may
      // have threads. A failure is sent as its errno over the pipe, which
      // exec closes when it succeeds.
      int failed = 0;
      if (::dup2(out[1], STDOUT_FILENO) < 0 || ::dup2(err[1], STDERR_FILENO) < 0 ||
          (descriptors && ::setrlimit(RLIMIT_NOFILE, &*descriptors) != 0))
        failed = errno;
      else
        ::execve(argv[0], argv, environ);
      if (failed == 0) failed = errno;
      [[maybe_unused]] const ssize_t sent = ::write(exec_failure[1], &failed, sizeof failed);
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    ::close(exec_failure[1]);
    out_ = out[0];
    err_ = err[0];
    if (pid_ < 0) {
      ADD_FAILURE() << "fork: " << std::strerror(errno);
      ::close(exec_failure[0]);
      return;
    }
    int failed = 0;
    const ssize_t got = ::read(exec_failure[0], &failed, sizeof failed);
    ::close(exec_failure[0]);
    if (got == sizeof failed) {
      ADD_FAILURE() << "start " << argv[0] << ": " << std::strerror(failed);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  // Every test of the program also fails where the program was denied a
  // system call it made.
  ~pricelist_process() {
    terminate();
    if (pid_ > 0) {
      for (const std::string& line : kernel_log_.denied_calls(pid_).value_or(std::vector<std::string>{}))
        ADD_FAILURE() << "the program was denied a system call: " << line;
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }

  pricelist_process(const pricelist_process&) = delete;
  pricelist_process& operator=(const pricelist_process&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Waits up to `limit` for the program to end; returns its wait status, or
  // nothing while it still runs.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    if (status_) return status_;
    if (pid_ <= 0) return std::nullopt;
    const int exited = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (exited >= 0) {
      pollfd ready{exited, POLLIN, 0};
      ::poll(&ready, 1, static_cast<int>(limit.count()));
      ::close(exited);
    } else if (limit.count() > 0) {
      ADD_FAILURE() << "pidfd_open: " << std::strerror(errno);
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    return status_;
  }

  // Ends the program with SIGTERM if it still runs; returns its wait status.
  std::optional<int> terminate() {
    if (status_ || pid_ <= 0) return status_;
    ::kill(pid_, SIGTERM);
    int status = 0;
    // Reaped, the program has let go of port 8000: the next one may listen.
    if (::waitpid(pid_, &status, 0) == pid_) status_ = status;
    return status_;
  }

  // What the program wrote; only once it has ended.
  std::string out() { return read_all(out_, 2s); }
  std::string err() { return read_all(err_, 2s); }

  // What the program has written on standard error since the last call,
  // while it runs.
  std::string err_so_far() { return read_available(err_); }

  // Standard error, to wait on while the program runs.
  int err_fd() const { return err_; }

 private:
  kernel_log_since_now kernel_log_;  // made before the program starts
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::optional<int> status_;
};

// Connects to 127.0.0.1:8000, trying again until the program listens, it
// ends, or about 5 s pass. Returns the connected socket or -1.
inline int connect_when_ready(pricelist_process& program) {
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < give_up) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback_8000();
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    ::close(fd);
    if (program.wait(20ms)) return -1;  // ended instead of listening
  }
  return -1;
}

}  // namespace test_support
