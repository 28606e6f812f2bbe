// One client's HTTP connection, without the socket: bytes that arrived go in,
// the answers they complete come out, and it decides what follows an answer
// once its bytes are out (read on, answer input held, linger, close), which
// the loop that carries it out supplies the actions for. Between requests it
// holds no buffer and no parser;
// while a request is incomplete it holds the bytes of it that came so far, and
// while an answer is on its way it holds what came meanwhile, unanswered:
// all input not consumed yet is kept here and nowhere else.
#pragma once

#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>

#include "http/handler.hpp"
#include "http/protocol.hpp"

namespace http {

// The largest input storage a thread keeps as its spare between requests; a
// larger one is freed.
inline constexpr std::size_t largest_spare_input = 256 * 1024;

// What carries a connection's answers out and ends it: its loop, over the
// socket, or a test's driver.
template <class T>
concept carrier = requires(T& t, std::string& output) {
  // Hands `output` on; true when all of it went out at once, false when the
  // connection now waits for written() (or was closed on the way).
  { t.send(output) } -> std::same_as<bool>;
  // Whether the socket may hold input not read yet: a fact only it knows.
  { t.input_pending() } -> std::same_as<bool>;
  t.linger();  // after the last answer: stop sending, drop what still comes, then close
  t.close();   // after the last answer: close at once
  t.drop();    // close at once, owing no answer
};

class connection {
 public:
  // What the connection does once the output of take() or resume() is out.
  enum class step : unsigned char {
    read,    // wait for more input
    resume,  // call resume(): held input may complete more requests
    close,   // send the output, then end: nothing more is read (see deliver())
    drop,    // close at once: the client sent more than any request may hold
  };

  connection(handler h, const limits& l);

  // Answers what `received` completes into `output` and carries out what
  // follows through `c`. Returns whether the carrier should read on.
  template <carrier C>
  bool receive(C& c, std::string_view received, std::string& output) {
    return deliver(c, take(received, output), output);
  }

  // The output the carrier last waited on is all out: answers what came
  // meanwhile into `output` (emptied first) and carries out what follows.
  // Returns whether the carrier should read on.
  template <carrier C>
  bool written(C& c, std::string& output) {
    output.clear();
    step then = after_written_;
    after_written_ = step::read;
    if (then == step::resume || (then == step::read && unanswered_)) then = resume(output);
    return deliver(c, then, output);
  }

  // What follows an answer: sends `output`, which take() or resume() made
  // with `then`, through `c`, and goes on as `then` says, answering the
  // input held for as long as there is more to answer. Where the output
  // waits for the socket, what follows waits for written(). Returns whether
  // the carrier should read on.
  template <carrier C>
  bool deliver(C& c, step then, std::string& output) {
    for (;;) {
      // A resume that answered nothing would resume for ever: a fault, ended
      // as a flood is.
      if (then == step::drop || (then == step::resume && output.empty())) {
        c.drop();
        return false;
      }
      if (!output.empty() && !c.send(output)) {
        after_written_ = then;
        return false;
      }
      if (then == step::close) {
        if (nothing_follows(c)) {
          c.close();
        } else {
          c.linger();
        }
        return false;
      }
      if (then == step::read) return true;
      output.clear();
      then = resume(output);
    }
  }

  // Answers the requests that `received` completes, appending the answers to
  // `output`, and keeps what is left of the input. Stops once `output` holds
  // the pending-output limit (then `resume`).
  step take(std::string_view received, std::string& output);

  // Answers more of the input already held: after a `resume`, or once the
  // answer on its way is out when input came meanwhile (through hold()).
  step resume(std::string& output);

  // Keeps `received` without answering it yet: an answer is on its way, and
  // the answers must leave in order.
  void hold(std::string_view received) {
    append_held(received);
    unanswered_ = true;
  }

  // Whether no request is under way: none begun since the last answered,
  // and no input held.
  bool between_requests() const { return held_.empty() && protocol_.between_requests(); }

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
  // Whether the client sends nothing after the last answer, so that the
  // connection may close at once: it asked to close in a request read
  // whole, no byte after that request is held, and the socket holds none
  // unread. Otherwise what still comes is read and dropped for a while
  // (lingering): closing with input unread makes the kernel reset the
  // connection, which can destroy the answer before the client reads it.
  template <carrier C>
  bool nothing_follows(C& c) const {
    return client_closed_ && held_.empty() && !c.input_pending();
  }

  step answer(std::string_view input, std::string& output);
  // Appends to the input held, first borrowing the thread's spare storage
  // when none is held.
  void append_held(std::string_view bytes);
  // Makes the input held exactly `rest` (which may lie inside it).
  void hold_only(std::string_view rest);
  // Empties the input held and hands its storage back to the thread's spare.
  void release_held();

  protocol protocol_;
  bool unanswered_ = false;  // held_ has input that came through hold()
  step after_written_ = step::read;  // what follows once the output waited on is out
  bool client_closed_ = false;       // the last request asked to close, and was read whole
  std::string held_;         // input not consumed yet; empty between requests
};

}  // namespace http
