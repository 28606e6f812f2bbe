// One accepted connection as its loop keeps it, and the set of them a loop
// owns: their order by last progress, the ones lingering after their last
// answer, the memory each costs, and the closing of the quietest when
// descriptors or memory run out (pressure.hpp says when).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>

#include "http/connection.hpp"
#include "http/heap.hpp"
#include "net/pressure.hpp"
#include "net/recency_list.hpp"

namespace net {

using clock = std::chrono::steady_clock;

// What every loop keeps of a connection, whatever its backend.
struct session : recency_link {
  enum class state : unsigned char {
    reading,    // waiting for input
    writing,    // waiting until `unsent` can go out
    lingering,  // last answer out: dropping what the client still sends
    closed,     // descriptor closed; freed at the end of the loop's turn
  };

  session(int socket, http::handler h, const http::limits& l) : fd(socket), connection(h, l) {}

  int fd;
  state current = state::reading;
  bool peer_closed = false;  // the client shut its side: read to the end
  bool heard_from = false;   // a byte has come from the client
  bool input_pending = false;  // the socket may hold input not read yet, as its last read said
  std::uint32_t drained = 0;    // bytes dropped while lingering
  // The client leaves its answers unread: an answer waits on a socket it
  // does not empty, and the loop reads no more from it. Such a connection is
  // not a client in use, and goes first when memory runs short.
  bool stalled = false;
  // While stalled, what the kernel queued in the socket for it when it
  // stalled: answer bytes in the send queue and input in the receive queue.
  // The kernel charges both to the process's memory cgroup, so they count
  // in the session's cost; what comes later reaches the kernel's own figure,
  // and is freed with the connection.
  std::uint32_t kernel_queues = 0;
  std::size_t counted = 0;      // memory it cost when last counted: see session_set::cost()
  clock::time_point linger_until{};
  std::string unsent;           // the answer on its way; the backend counts what has gone out
  http::connection connection;
};

// After the last answer, what the client still sends is read and dropped for
// a while before closing, so that unread input does not make the kernel reset
// the connection and destroy the answer in flight.
inline constexpr std::chrono::seconds linger_time{1};
inline constexpr std::uint32_t linger_bytes = 1024 * 1024;

// A session with what its backend keeps of it besides. `Extension::idle()`
// says whether the backend still needs the session: it is freed only once
// idle.
template <class Extension>
struct session_of : session {
  using session::session;
  [[no_unique_address]] Extension extension{};
};

// For a backend that keeps nothing more of a session.
struct no_extension {
  bool idle() const { return true; }
};

// close(2), for headers that do not include <unistd.h>.
void close_socket(int fd);

// Closes a session's descriptor with close(2), for sessions that have
// nothing in flight to cancel first.
struct plain_close {
  void close(session& s) { close_socket(s.fd); }
};

// The sessions of one loop, as its backend keeps them (a session_of).
// `Backend::close(Session&)` closes a closing session's descriptor: a
// backend may first cancel what it has in flight for it.
template <class Session, class Backend = plain_close>
class session_set {
 public:
  explicit session_set(Backend& backend) : backend_(backend) {}
  ~session_set() { close_all(); }
  session_set(const session_set&) = delete;
  session_set& operator=(const session_set&) = delete;

  // Takes an accepted socket over (without Nagle's delay, which it
  // inherits from the listener). Until its first byte arrives it counts as
  // quieter than any connection that has sent one. Returns nullptr, the
  // socket closed, when there is no memory for it.
  Session* add(int fd, http::handler h, const http::limits& l) {
    auto* s = new (std::nothrow) Session(fd, h, l);
    if (s == nullptr) {
      close_socket(fd);
      return nullptr;
    }
    silent_.touch(*s);
    figures_.connections.store(size(), std::memory_order_relaxed);
    return s;
  }

  // Records progress: a request begun (its first byte) or a byte of answer
  // sent.
  void touch(session& s) {
    if (s.current == session::state::lingering || s.current == session::state::closed) return;
    if (s.stalled) return stalled_.touch(s);
    if (!s.heard_from) {
      silent_.remove(s);
      count_quiet(s, [&] { s.heard_from = true; });
    }
    active_.touch(s);
  }

  // Marks `s` stalled, with `queued` bytes the kernel holds for it (see
  // session::stalled).
  void stall(session& s, std::uint32_t queued) {
    if (s.current == session::state::lingering || s.current == session::state::closed) return;
    list_of(s).remove(s);
    count_quiet(s, [&] { s.stalled = true; });
    s.kernel_queues = queued;
    stalled_.touch(s);
  }

  // Its answer went out: `s` is no longer stalled, and that is progress.
  void unstall(session& s) {
    if (!s.stalled) return;
    stalled_.remove(s);
    count_quiet(s, [&] { forget_stall(s); });
    active_.touch(s);
  }

  // Moves `s` to the lingering ones, to be closed at `until` at the latest.
  void linger(session& s, clock::time_point until) {
    list_of(s).remove(s);
    count_quiet(s, [&] {
      forget_stall(s);
      s.current = session::state::lingering;
    });
    s.linger_until = until;
    lingering_.touch(s);
  }

  // Closes the descriptor at once; the session is freed by free_closed().
  // Allocates nothing, so that it cannot fail when memory has run out.
  void close(session& s) {
    if (s.current == session::state::closed) return;
    list_of(s).remove(s);
    count_quiet(s, [&] { s.current = session::state::closed; });
    figures_.connections.store(size(), std::memory_order_relaxed);
    // The input held goes at once, so that a turn that closes many
    // connections does not keep it until its end; answers not yet sent go
    // with the session, once no send in flight can still read them.
    s.connection.drop_held();
    recount(s);
    backend_.close(static_cast<Session&>(s));
    s.fd = -1;
    closed_.touch(s);
  }

  // Closes `s` to make room in memory for others: reset where the kernel
  // still holds answer bytes for it, so that they stop being charged at once.
  // (Closed for a descriptor, a connection keeps the kernel's graceful close:
  // its descriptor is free either way.)
  // Returns the bytes the kernel queued for it that its cost did not count.
  std::size_t close_for_room(session& s) {
    const socket_queues queued = kernel_queues_of(s.fd);
    if (queued.unsent > 0) reset_when_closed(s.fd);
    const std::size_t uncounted = queued.bytes() > s.kernel_queues ? queued.bytes() - s.kernel_queues : 0;
    close(s);
    return uncounted;
  }

  // What an open connection costs whatever its client sends: what the
  // kernel charges for it and the server's record of it, its backend's part
  // included.
  static constexpr std::size_t connection_cost = kernel_bytes_per_connection + sizeof(Session);

  // The memory `s` costs: an open connection's cost, and what its client
  // makes the server hold for it: input held, a request in progress (its
  // parser, with the copies of a long target) and answers not yet taken by
  // the socket, as allocated, and what the kernel queues while the client
  // leaves its answers unread. Once closed, only the answers that go with it.
  static std::size_t cost(const session& s) {
    const std::size_t client = s.connection.allocated() + http::heap_of(s.unsent);
    return s.current == session::state::closed ? client : connection_cost + s.kernel_queues + client;
  }

  // Counts again the memory `s` costs; returns what all sessions of the set
  // cost together.
  std::size_t recount(session& s) {
    const std::size_t now = cost(s);
    if (now != s.counted) {
      count_bytes(total_cost_ - s.counted + now);
      count_quiet(s, [&] { s.counted = now; });
    }
    return total_cost_;
  }

  // Closes the lingering sessions whose time is up; returns the earliest
  // time still to come, or clock::time_point::max().
  clock::time_point expire(clock::time_point now) {
    while (recency_link* oldest = lingering_.quietest()) {
      auto& s = static_cast<session&>(*oldest);
      if (s.linger_until > now) return s.linger_until;
      close(s);
    }
    return clock::time_point::max();
  }

  // Closes the `count` quietest sessions (quietest()). Returns how many it
  // closed. Allocates nothing.
  std::size_t close_quietest(std::size_t count) {
    std::size_t closed = 0;
    while (closed < count) {
      session* s = quietest();
      if (s == nullptr) break;
      close(*s);
      ++closed;
    }
    return closed;
  }

  // Closes the quietest sessions, in the order of close_quietest(), idle
  // ones included, until those closed cost `bytes`, with what the kernel
  // queued for them (memory the kernel's figure counts, which a client that
  // does not read can fill). Past the quiet ones, `nearest` closes the next
  // one only while at least half of what it costs is still owed
  // (share_rounding). Returns how many it closed. Allocates nothing.
  std::size_t close_quietest_worth(std::size_t bytes, share_rounding rounding = share_rounding::up) {
    std::size_t freed = 0, closed = 0;
    while (freed < bytes) {
      session* s = quietest();
      if (s == nullptr) break;
      recount(*s);
      if (rounding == share_rounding::nearest && !quiet(*s) && bytes - freed < s->counted - s->counted / 2) break;
      const std::size_t before = total_cost_;
      const std::size_t uncounted = close_for_room(*s);
      freed += before - total_cost_ + uncounted;
      ++closed;
    }
    return closed;
  }

  // Frees the sessions closed since the last call that their backend no
  // longer needs; the others wait for a later call. Called between loop
  // turns, once no event of the turn can still name them.
  void free_closed() {
    for (recency_link* link = closed_.quietest(); link != nullptr;) {
      recency_link* const next = closed_.newer_than(*link);
      auto& s = static_cast<Session&>(static_cast<session&>(*link));
      if (s.extension.idle()) {
        closed_.remove(s);
        count_bytes(total_cost_ - s.counted);
        delete &s;
      }
      link = next;
    }
  }

  // Closes and frees every session, whatever its backend still holds: only
  // once the loop can deliver no more events.
  void close_all() {
    while (session* s = quietest()) close(*s);
    while (recency_link* link = closed_.quietest()) {
      closed_.remove(*link);
      delete &static_cast<Session&>(static_cast<session&>(*link));
    }
  }

  std::size_t size() const { return stalled_.size() + silent_.size() + active_.size() + lingering_.size(); }

  // size(), as other threads may read it.
  std::size_t connections() const { return figures_.connections.load(std::memory_order_relaxed); }

  // What all the sessions cost, as last counted. Safe from any thread.
  std::size_t total_cost() const { return figures_.cost.load(std::memory_order_relaxed); }

  // The part of total_cost() that quiet sessions cost: those that leave
  // their answers unread, lingering ones and those that never sent a byte,
  // which go before any that made progress. Safe from any thread.
  std::size_t quiet_cost() const { return figures_.quiet_cost.load(std::memory_order_relaxed); }

  // All three, as pressure reads them from other threads.
  const session_figures& figures() const { return figures_; }

 private:
  // The quietest open session: the order in which sessions close when
  // descriptors or memory run short. Those that leave their answers unread
  // first, then lingering ones, each oldest first, then those that never
  // sent a byte, longest held first, then those with the oldest progress.
  session* quietest() {
    for (recency_list* list : {&stalled_, &lingering_, &silent_, &active_})
      if (recency_link* oldest = list->quietest()) return static_cast<session*>(oldest);
    return nullptr;
  }

  // The list `s` is in: each session is in exactly one.
  recency_list& list_of(const session& s) {
    if (s.current == session::state::closed) return closed_;
    if (s.current == session::state::lingering) return lingering_;
    if (s.stalled) return stalled_;
    return s.heard_from ? active_ : silent_;
  }

  // Whether `s` is open and quiet (see quiet_cost()).
  static bool quiet(const session& s) {
    return s.current != session::state::closed &&
           (s.current == session::state::lingering || s.stalled || !s.heard_from);
  }

  // Makes `change` to `s`, keeping quiet_cost() the sum of what the quiet
  // sessions were last counted to cost.
  template <class Change>
  void count_quiet(session& s, Change change) {
    const std::size_t before = quiet(s) ? s.counted : 0;
    change();
    const std::size_t after = quiet(s) ? s.counted : 0;
    if (before == after) return;
    quiet_cost_ = quiet_cost_ - before + after;
    figures_.quiet_cost.store(quiet_cost_, std::memory_order_relaxed);
  }

  // `s` is no longer stalled: what the kernel queued for it no longer
  // counts in its cost.
  static void forget_stall(session& s) {
    s.stalled = false;
    s.kernel_queues = 0;
  }

  Backend& backend_;
  recency_list stalled_;    // leaving their answers unread, in the order they stalled
  recency_list silent_;     // not a byte from the client yet, in the order accepted
  recency_list active_;     // reading or writing, most recent progress first
  recency_list lingering_;  // in the order they started lingering
  recency_list closed_;     // closed, waiting to be freed
  std::size_t total_cost_ = 0;        // what the sessions hold, as counted
  std::size_t quiet_cost_ = 0;  // what the quiet sessions hold, as counted
  session_figures figures_;      // the three counts, published

  void count_bytes(std::size_t total) {
    total_cost_ = total;
    figures_.cost.store(total, std::memory_order_relaxed);
  }
};

}  // namespace net
