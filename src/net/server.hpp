// An HTTP/1.1 server over TCP: listens on "host:port", serves each connection
// as its own state machine on one of a few event loops, one per thread, and
// hands every request to one handler. It drives the HTTP layer (src/http),
// which knows nothing of it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/handler.hpp"
#include "http/limits.hpp"
#include "net/failure.hpp"

namespace net {

// How the event loops wait for the kernel.
enum class backend {
  automatic,  // io_uring where the kernel and its policy allow it, epoll otherwise
  epoll,
  io_uring,
};

struct server_options {
  std::size_t threads = 0;  // event loops, one thread each; 0: one per core
  net::backend backend = net::backend::automatic;
  http::limits request_limits{};
  // The most memory clients may make the server use, past which the
  // quietest connections are closed; by default found at listen() from what
  // the kernel lets the process have, and followed while serving (see
  // pressure.hpp).
  std::optional<std::size_t> memory_budget{};
  // io_uring: new clients are accepted by the ring where the kernel can
  // (Linux 6.10), by system call otherwise; false accepts by system call
  // everywhere, as on older kernels (for tests of that path).
  bool accept_in_ring = true;
  // io_uring: how long a connection waits for input before the ring stops
  // receiving from it and an epoll set watches it instead (uring_backend.hpp).
  std::chrono::milliseconds parking_delay{1000};
  // Where the server reports its transient troubles; standard error by default.
  std::function<void(std::string_view)> log;
};

class server {
 public:
  server(std::string address, http::handler h, server_options options = {});
  // Stops serving. A serve() running on another thread must have returned
  // before the server is destroyed: call stop() and join that thread first.
  ~server();
  server(const server&) = delete;
  server& operator=(const server&) = delete;

  // Resolves the address, opens the listener and sets up the event loops.
  // Returns the failure, or an empty error once the listener is open.
  failure listen();

  // The port the listener is bound to, after listen().
  unsigned short port() const;

  // The backend that serves, epoll or io_uring, after listen().
  net::backend running_backend() const;

  // Accepts and serves connections until accepting fails for good, a loop
  // can no longer run, or stop() is called. Returns that failure, or an empty
  // error after stop().
  failure serve();

  // Makes serve() return soon. Safe from any thread.
  void stop();

 private:
  struct state;
  std::unique_ptr<state> state_;
};

}  // namespace net
