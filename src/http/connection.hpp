// One client connection's HTTP conversation, without the socket: bytes that
// arrived go in, the answers they complete come out, and it says what the
// connection must do next. Between requests it holds no buffer and no parser;
// while a request is incomplete it holds the bytes of it that came so far, and
// while an answer is on its way it holds what came meanwhile, unanswered:
// all input not consumed yet is kept here and nowhere else.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "http/handler.hpp"
#include "http/protocol.hpp"

namespace http {

// The largest input storage a thread keeps as its spare between requests; a
// larger one is freed.
inline constexpr std::size_t largest_spare_input = 256 * 1024;

class connection {
 public:
  // What the connection does once `output` is on its way.
  enum class next : unsigned char {
    read,        // wait for more input
    resume,      // call resume(): held input may complete more requests
    close,       // send the output, then close: nothing more is read
    drop,        // close at once: the client sent more than any request may hold
  };

  connection(handler h, const limits& l);

  // Answers the requests that `received` completes, appending the answers to
  // `output`, and keeps what is left of the input. Stops once `output` holds
  // the pending-output limit (then `resume`).
  next take(std::string_view received, std::string& output);

  // Answers more of the input already held: after a `resume`, or once the
  // answer on its way is out when input came meanwhile (has_unanswered()).
  next resume(std::string& output);

  // Keeps `received` without answering it yet: an answer is on its way, and
  // the answers must leave in order.
  void hold(std::string_view received) {
    append_held(received);
    unanswered_ = true;
  }

  // Whether input came through hold() that no call has answered yet.
  bool has_unanswered() const { return unanswered_; }

  // How many bytes of input are held.
  std::size_t held_bytes() const { return held_.size(); }

  // How many bytes of heap the connection takes for its client: the input
  // held and a request in progress (0 between requests).
  std::size_t allocated() const { return heap_of(held_) + protocol_.allocated(); }

  // Frees the input held, after the last answer; returns how many bytes
  // that was.
  std::size_t drop_held() {
    const std::size_t dropped = held_.size();
    release_held();
    unanswered_ = false;
    return dropped;
  }

 private:
  next answer(std::string_view input, std::string& output);
  // Appends to the input held, first borrowing the thread's spare storage
  // when none is held.
  void append_held(std::string_view bytes);
  // Makes the input held exactly `rest` (which may lie inside it).
  void keep(std::string_view rest);
  // Empties the input held and hands its storage back to the thread's spare.
  void release_held();

  protocol protocol_;
  bool unanswered_ = false;  // held_ has input that came through hold()
  std::string held_;         // input not consumed yet; empty between requests
};

}  // namespace http
