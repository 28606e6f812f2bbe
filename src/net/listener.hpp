// The listening socket: resolve "host:port", open, bind and listen, each
// failure returned as a value with a line that names the step.
#pragma once

#include <string>
#include <string_view>

#include "net/failure.hpp"

namespace net {

// A bound, listening, non-blocking TCP socket. Owns its descriptor.
class listener {
 public:
  listener() = default;
  ~listener();
  listener(const listener&) = delete;
  listener& operator=(const listener&) = delete;

  // Resolves `address` ("host:port"), preferring IPv4 where the name has both,
  // and listens there. Returns the failure, or an empty one once listening.
  failure open(std::string_view address);

  int fd() const { return fd_; }
  // An epoll set that holds the listener alone, made on the first call (on
  // the thread that sets the loops up) and shared by every loop that waits
  // for clients through io_uring: each waits on it exclusively, so that a
  // new client wakes one loop. Sets errno and returns -1 where it cannot be
  // made.
  int readiness_set() const;
  unsigned short port() const { return port_; }
  // "tcp 127.0.0.1:8000", for error lines.
  const std::string& text() const { return text_; }

 private:
  int fd_ = -1;
  mutable int readiness_set_ = -1;
  unsigned short port_ = 0;
  std::string text_;
};

}  // namespace net
