// What an event loop asks of its backend: how bytes move over one kernel
// interface (epoll, io_uring). The loop (event_loop.hpp) is written once
// against this concept.
#pragma once

#include <concepts>
#include <cstddef>
#include <string>
#include <utility>

#include "net/failure.hpp"
#include "net/session.hpp"

namespace net {

template <class Backend>
class event_loop;

// What a backend supplies. Its hooks get the loop, to report back through
// its acceptor() (about_to_wait(), woke(), accept_waiting(), or, for
// accepts the backend made itself, accepted(), accepts_ended() and
// accept_failed()), and through woken(), received(), ended(), progress(),
// stalled(), written() and close().
template <class Backend>
concept loop_backend = requires(Backend& b, event_loop<Backend>& loop, typename Backend::session_type& s,
                                std::string& output, clock::time_point t) {
  { b.open(loop) } -> std::same_as<failure>;   // set up, watch the mailbox, start accepting
  { b.start(loop) } -> std::same_as<failure>;  // on the thread that runs the loop
  { b.wait(loop, t) } -> std::same_as<failure>;  // wait until `t` at most and report what happened
  b.submit_queued();                           // the loop has stopped: hand the kernel what is queued
  b.end();                                     // nothing more is reported: sessions go next
  { b.start_accepting(loop) } -> std::same_as<bool>;  // false: try again shortly
  b.stop_accepting(loop);
  b.adopt(loop, s);      // a new session: start receiving
  { b.send(loop, s, output) } -> std::same_as<bool>;  // true: all of `output` went out at once
  b.read_on(loop, s, t);  // its answer is out and the connection waits for input
  b.linger(loop, s, t);   // after its last answer: drop what comes until the end
  b.close(s);             // close its descriptor
  // The memory it keeps for all its sessions: buffers, spares kept for reuse.
  { std::as_const(b).kept() } -> std::same_as<std::size_t>;
};

}  // namespace net
