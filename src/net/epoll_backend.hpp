// How bytes move for an event loop over epoll: readiness is edge-triggered,
// and a connection is registered once, never re-armed per request. Reads land
// in a per-loop buffer, and every request of one read is answered with one
// send. The loops that watch the listener watch it with EPOLLEXCLUSIVE, so
// that a new client wakes one of them, the lead first while it waits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "net/failure.hpp"
#include "net/session.hpp"
#include "net/spare_outputs.hpp"

namespace net {

template <class Backend>
class event_loop;

// What the epoll backend keeps of a session: its place in the list of
// sessions to read on in the next turn, and how much of its answer is out.
struct epoll_extension {
  session* next_ready = nullptr;
  bool ready = false;      // in that list, which must not name a freed session
  std::uint32_t sent = 0;  // bytes of `unsent` the socket has taken (answers are far below 4 GiB)
  bool idle() const { return !ready; }
};

class epoll_backend {
 public:
  using session_type = session_of<epoll_extension>;
  using loop = event_loop<epoll_backend>;

  epoll_backend() = default;
  ~epoll_backend();
  epoll_backend(const epoll_backend&) = delete;
  epoll_backend& operator=(const epoll_backend&) = delete;

  // Creates the epoll set and the wake-up descriptor and watches the listener.
  failure open(loop& l);
  failure start(loop&) { return {}; }
  // Waits for readiness until `deadline` at most (not at all while sessions
  // wait to be read on) and handles it.
  failure wait(loop& l, clock::time_point deadline);
  void submit_queued() {}
  void end() {}

  bool start_accepting(loop& l);
  void stop_accepting(loop& l);

  void adopt(loop& l, session_type& s);
  // Sends what the socket takes now; where some is left, takes `output`
  // over as `s.unsent` (leaving `output` empty) rather than copying the
  // rest. Returns whether all went out.
  bool send(loop& l, session_type& s, std::string& output);
  // Input that came while writing was not read: its event has passed.
  void read_on(loop& l, session_type& s, clock::time_point now) { read_and_answer(l, s, now); }
  void linger(loop& l, session_type& s, clock::time_point now) { drain(l, s, now); }
  void close(session_type& s);
  // The buffer every read lands in.
  std::size_t kept() const;

 private:
  void on_event(loop& l, session_type& s, unsigned events, clock::time_point now);
  // Reads and answers, a bounded number of reads, so that one client that
  // keeps sending cannot starve the others; one left with input is read on
  // in the next turn.
  void read_and_answer(loop& l, session_type& s, clock::time_point now);
  void flush(loop& l, session_type& s, clock::time_point now);
  void drain(loop& l, session_type& s, clock::time_point now);
  // Puts `s` on the list to read on in the next turn.
  void read_on_next_turn(session_type& s);
  void read_on_listed(loop& l, clock::time_point now);

  int epoll_ = -1;
  int listener_ = -1;
  bool accepting_ = false;
  session* ready_ = nullptr;          // sessions to read on in the next turn
  std::unique_ptr<char[]> scratch_;  // every read lands here first
  spare_outputs spares_;  // for answers sent in part
};

}  // namespace net
