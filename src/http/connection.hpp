// One client connection without its waiting: reads what has arrived,
// answers every complete request and writes the answers as far as the socket
// takes them, all without blocking. The coroutine that owns it does the
// waiting, so the state kept across a wait is only what is in here.
#pragma once

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "http/handler.hpp"
#include "http/protocol.hpp"

namespace http {

class connection {
 public:
  // What to wait for before the next advance().
  enum class wait { readable, written, closed, nothing };

  // Takes the socket over and makes it non-blocking, without Nagle's delay.
  connection(boost::asio::ip::tcp::socket s, handler h, const limits& l);

  // Moves the conversation on as far as it goes without waiting. After
  // `readable`, the wait's read goes to landing_area() and its size to
  // landed(); after `written`, `unsent` holds the answer bytes the socket did
  // not take; after `closed`, the last answer is out and the connection
  // should end; `nothing` means the client is gone.
  wait advance();

  // Where the read that ends a wait puts its bytes. Small: most requests fit,
  // and an idle connection keeps no more than this.
  boost::asio::mutable_buffer landing_area() { return boost::asio::buffer(landing_); }
  void landed(std::size_t n) { landed_ = n; }

  boost::asio::ip::tcp::socket socket;
  std::string unsent;

 private:
  // Answers the complete requests in `input` and writes the answers; keeps
  // what is left of the input. Returns what to wait for, or nothing when
  // everything was written and more input is needed.
  std::optional<wait> answer(std::string_view input);

  protocol conversation_;
  std::string held_;  // input of a request that is not complete yet
  std::size_t max_held_;
  std::size_t output_limit_;
  bool answer_held_ = false;  // held_ may hold complete requests still to answer
  bool closing_ = false;      // close once `unsent` is out
  bool drained_ = false;      // the last read took all the socket had
  std::size_t landed_ = 0;
  std::array<char, 128> landing_;
};

}  // namespace http
