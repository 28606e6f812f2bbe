// One accepted connection as its loop keeps it, and the set of them a loop
// owns: their order by last progress, the ones lingering after their last
// answer, and the closing of the quietest when descriptors run out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "http/connection.hpp"
#include "net/quiet_list.hpp"

namespace net {

using clock = std::chrono::steady_clock;

struct session : quiet_link {
  enum class state : unsigned char {
    reading,    // waiting for input
    writing,    // waiting until `unsent` can go out
    lingering,  // last answer out: dropping what the client still sends
    closed,     // descriptor closed; freed at the end of the loop's turn
  };

  session(int socket, http::handler h, const http::limits& l) : fd(socket), conversation(h, l) {}

  int fd;
  state current = state::reading;
  bool peer_closed = false;  // the client shut its side: read to the end
  bool heard_from = false;   // a byte has come from the client
  http::connection::next after_write = http::connection::next::read;  // once `unsent` is out
  std::uint32_t drained = 0;    // bytes dropped while lingering
  clock::time_point linger_until{};
  std::string unsent;           // answer bytes the socket has not taken yet
  http::connection conversation;

  // Completion-based loops only: operations handed to the kernel whose last
  // completion has not come yet. The session is not freed before then.
  std::uint8_t in_flight = 0;
  bool receiving = false;         // a multishot receive is armed
  bool cancelling_receive = false;  // and asked to stop
  bool sending = false;           // `unsent` is on its way
  std::string unread;             // input that came while an answer was on its way
};

class session_set {
 public:
  // `close_descriptor` closes a closing session's descriptor, for a loop
  // that must first cancel what it has in flight for it; by default close(2).
  explicit session_set(std::function<void(session&)> close_descriptor = {})
      : close_descriptor_(std::move(close_descriptor)) {}
  ~session_set() { close_all(); }
  session_set(const session_set&) = delete;
  session_set& operator=(const session_set&) = delete;

  // Takes an accepted socket over, without Nagle's delay: each answer goes
  // out whole at once. Until its first byte arrives it counts as quieter than
  // any connection that has sent one. Returns nullptr, the socket closed,
  // when there is no memory for it.
  session* add(int fd, http::handler h, const http::limits& l);

  // Records progress: a byte received or a byte of answer sent.
  void touch(session& s) {
    if (s.current == session::state::lingering) return;
    if (!s.heard_from) {
      silent_.remove(s);
      s.heard_from = true;
    }
    active_.touch(s);
  }

  // Moves `s` to the lingering ones, to be closed at `until` at the latest.
  void linger(session& s, clock::time_point until);

  // Closes the descriptor at once; the session is freed by free_closed().
  void close(session& s);

  // Closes the lingering sessions whose time is up; returns the earliest
  // time still to come, or clock::time_point::max().
  clock::time_point expire(clock::time_point now);

  // Closes the `count` quietest sessions: lingering ones first, oldest
  // first, then those that never sent a byte, longest held first, then those
  // with the oldest progress. Returns how many it closed.
  std::size_t close_quietest(std::size_t count);

  // Frees the sessions closed since the last call that have no operation in
  // flight; the others wait for a later call. Called between loop turns,
  // once no event of the turn can still name them.
  void free_closed();

  // Closes and frees every session, whatever is in flight: only once the
  // loop can deliver no more completions.
  void close_all();

  std::size_t size() const { return silent_.size() + active_.size() + lingering_.size(); }

  // size(), as other threads may read it.
  std::size_t held() const { return held_.load(std::memory_order_relaxed); }

 private:
  std::function<void(session&)> close_descriptor_;
  // The list `s` is in: each session is in exactly one until it is closed.
  quiet_list& list_of(const session& s) {
    if (s.current == session::state::lingering) return lingering_;
    return s.heard_from ? active_ : silent_;
  }

  quiet_list silent_;     // not a byte from the client yet, in the order accepted
  quiet_list active_;     // reading or writing, most recent progress first
  quiet_list lingering_;  // in the order they started lingering
  std::vector<session*> closed_;
  std::atomic<std::size_t> held_ = 0;
};

// How many of `held` sessions to close at the n-th failure in a row to
// accept for want of descriptors or memory: max(16, held / 64), once more for
// each further failure of the run.
std::size_t reclaim_batch(std::size_t held, int failures_in_a_row);

// The part of `batch` a loop holding `held_here` of `held_total` connections
// closes: in proportion, rounded down, so that a loop holding few, all of
// them busy, does not close them for the quiet ones another loop holds.
std::size_t reclaim_share(std::size_t batch, std::size_t held_here, std::size_t held_total);

}  // namespace net
