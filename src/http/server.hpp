// An HTTP/1.1 server over TCP: listens on "host:port", serves each connection
// as its own coroutine on a pool of threads, and hands every request to one
// handler.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "http/handler.hpp"
#include "http/protocol.hpp"

namespace http {

// Why listening or serving ended: the system's error and a line that names
// the operation and the address.
struct serve_error {
  std::error_code code;
  std::string text;
};

struct server_options {
  std::size_t threads = 0;  // 0: one per core
  limits request_limits{};
  // Where the server reports its transient troubles; standard error by default.
  std::function<void(std::string_view)> log;
};

class server {
 public:
  server(std::string address, handler h, server_options options = {});
  ~server();
  server(const server&) = delete;
  server& operator=(const server&) = delete;

  // Resolves the address and opens the listener. Returns the failure, or an
  // empty error once the listener is open.
  serve_error listen();

  // The port the listener is bound to, after listen().
  unsigned short port() const;

  // Accepts and serves connections until accepting fails for good or stop()
  // is called. Returns that failure, or an empty error after stop().
  serve_error serve();

  // Makes serve() return soon. Safe from any thread.
  void stop();

  // listen(), then serve(): returns only with the error that ended it.
  serve_error listen_and_serve();

 private:
  struct state;
  std::unique_ptr<state> state_;
};

// The pause after the n-th accept failure in a row (n >= 1): 5 ms, doubling
// up to 1 s.
std::chrono::milliseconds accept_retry_delay(int failures_in_a_row);

// Writes a pause as the log shows it: "5ms", "640ms", "1s".
std::string format_duration(std::chrono::milliseconds pause);

// Tells whether accept() failed for a reason that may pass: descriptors or
// memory running out, or a connection that broke before it was accepted.
bool is_temporary_accept_error(const std::error_code& code);

}  // namespace http
