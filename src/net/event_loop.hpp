// The turn every event loop takes, written once: wait for the kernel, let the
// backend report what happened, resume accepting after a pause, close the
// lingering connections whose time is up, and free the closed ones. Received
// input goes to the session's HTTP connection, which answers it and decides
// what follows (read on, linger, close); the loop carries that out on the
// socket. A backend supplies only how bytes move: arm accepting, receive,
// send, close, wait. Accepting is the acceptor's (acceptor.hpp), and memory
// and descriptors running short are pressure's (pressure.hpp), which the
// loop tells what it counted, when a turn ends and when it is woken.
//
// No fault of one connection ends the loop: an exception while a connection
// is served closes that connection, and an allocation failure counts as memory
// running out, so the quietest connections of every loop are closed as when
// descriptors run out. If the loop itself can no longer run, serving ends
// with an error.
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "http/heap.hpp"
#include "http/per_thread.hpp"
#include "net/acceptor.hpp"
#include "net/failure.hpp"
#include "net/loop_backend.hpp"
#include "net/mailbox.hpp"
#include "net/pressure.hpp"
#include "net/serving.hpp"
#include "net/session.hpp"

namespace net {

template <class Backend>
class event_loop final {
 public:
  using session_type = typename Backend::session_type;

  explicit event_loop(net::serving& common, loop_role role = loop_role::alone)
      : serving_(common),
        sessions_(backend_),
        acceptor_(*this, common, role),
        pressure_(common.pressure, sessions_.figures(), inbox_) {}
  ~event_loop() {
    backend_.end();
    sessions_.close_all();
  }
  event_loop(const event_loop&) = delete;
  event_loop& operator=(const event_loop&) = delete;

  // Sets the backend up; returns the failure, or an empty one.
  failure open() { return backend_.open(*this); }

  // Serves until the server stops. Returns no exception: a loop that can no
  // longer run ends serving with an error.
  void run() {
    static_assert(loop_backend<Backend>);
    try {
      http::per_thread::prepare();
      if (failure failed = backend_.start(*this); failed.code) return serving_.loops.finish(std::move(failed));
      clock::time_point next_expiry = clock::time_point::max();
      acceptor_.start(clock::now());
      while (!serving_.stopping.load(std::memory_order_relaxed)) {
        // A count of closed connections not yet logged is written when due,
        // whether or not anything else happens by then.
        const clock::time_point until = std::min({next_expiry, acceptor_.resume_at(), serving_.pressure.shed.due()});
        if (failure failed = backend_.wait(*this, until); failed.code) {
          serving_.loops.finish(std::move(failed));
          break;
        }
        const clock::time_point now = clock::now();
        acceptor_.turn(now);
        next_expiry = sessions_.expire(now);
        sessions_.free_closed();
        pressure_.turn_ended(now, sessions_, [this] { return kept(); });
      }
      backend_.submit_queued();
    } catch (const std::bad_alloc&) {
      stop_for_good(std::make_error_code(std::errc::not_enough_memory));
    } catch (const std::system_error& e) {
      stop_for_good(e.code());
    } catch (...) {
      stop_for_good(std::make_error_code(std::errc::state_not_recoverable));
    }
  }

  // How other threads reach the loop.
  mailbox& inbox() { return inbox_; }

  // Pressure as this loop meets it; other loops read its figures and ask it.
  loop_pressure& pressure() { return pressure_; }

  // ---- For the backend and the acceptor.

  net::serving& serving() { return serving_; }
  Backend& backend() { return backend_; }
  net::acceptor<event_loop>& acceptor() { return acceptor_; }

  // Takes an accepted socket over.
  void adopt(int fd) {
    if (session_type* s = sessions_.add(fd, serving_.handler, serving_.limits)) backend_.adopt(*this, *s);
  }

  // The mailbox was written to: closes the quietest connections other
  // loops, or this one, asked for.
  void woken() { pressure_.woken(sessions_); }

  // `bytes` came from the client of `s`.
  void received(session_type& s, std::string_view bytes, clock::time_point now) {
    switch (s.current) {
      case session::state::reading:
        // Progress is a request begun or a byte of an answer sent, not each
        // byte of a request: one that trickles in for ever ranks by when it
        // began, behind a client that is answered.
        if (s.connection.between_requests()) sessions_.touch(s);
        contain(s, [&] {
          output_.clear();
          socket_of carrier{*this, s, now};
          s.connection.receive(carrier, bytes, output_);
        });
        account(s);
        break;
      case session::state::writing:
        // Answered once the answer on its way is out, so that answers leave
        // in order; progress comes as that answer goes out.
        contain(s, [&] { s.connection.hold(bytes); });
        account(s);
        break;
      case session::state::lingering:
        s.drained += static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size(), linger_bytes));
        if (s.drained >= linger_bytes) close(s);
        break;
      case session::state::closed:
        break;
    }
  }

  // The client of `s` shut its side (or reset the connection): once the
  // answers it asked for are out, the connection is over.
  void ended(session_type& s) {
    s.peer_closed = true;
    if (s.current != session::state::writing) close(s);
  }

  // A byte of answer went out.
  void progress(session_type& s) { sessions_.touch(s); }

  // Bytes from the client of `s` wait in the kernel, unread for want of a
  // buffer to take them. A client that has sent its first byte is no longer
  // silent, read or not: it ranks from now, as it would had the byte been
  // read, and not among the quietest that never sent one. (The bytes, once
  // read, rank it as any others do.)
  void waiting(session_type& s) {
    if (!s.heard_from) sessions_.touch(s);
  }

  // The answer of `s` waits on a socket its client does not empty (a send
  // took part of it, or none), and the loop reads no more from it: what the
  // kernel queued for it counts, and it goes first when memory runs short.
  // Stalled already, it keeps its place: the stalled go in the order they
  // stalled.
  void stalled(session_type& s) {
    if (s.stalled) return;
    keep_input_queue_small(s.fd);
    sessions_.stall(s, static_cast<std::uint32_t>(kernel_queues_of(s.fd).bytes()));
    account(s);
  }

  // The answer of `s` is all out (`unsent` is empty): goes on as its
  // connection decides.
  void written(session_type& s, clock::time_point now) {
    sessions_.unstall(s);
    contain(s, [&] {
      s.current = session::state::reading;
      socket_of carrier{*this, s, now};
      if (s.connection.written(carrier, output_)) backend_.read_on(*this, s, now);
    });
    account(s);
  }

  void close(session& s) { sessions_.close(s); }

  // Counts again what `s` costs; past what the loop may hold before it
  // weighs its memory again, weighs it.
  void account(session& s) {
    pressure_.counted(sessions_.recount(s), sessions_, [this] { return kept(); });
  }

 private:
  // Carries out on the socket of `s` what its connection decides follows an
  // answer.
  struct socket_of {
    event_loop& loop;
    session_type& s;
    clock::time_point now;

    // Hands `output` to the backend; false: `s` waits, writing, or is closed.
    bool send(std::string& output) {
      if (loop.backend_.send(loop, s, output)) return true;
      if (s.current != session::state::closed) s.current = session::state::writing;
      return false;
    }
    bool input_pending() const { return s.input_pending; }
    void linger() { loop.start_lingering(s, now); }
    void close() { loop.close(s); }
    void drop() { loop.close(s); }
  };

  // Shuts the sending side of `s` and drops what the client still sends,
  // until it ends, linger_bytes came or linger_time passed.
  void start_lingering(session_type& s, clock::time_point now) {
    ::shutdown(s.fd, SHUT_WR);
    sessions_.linger(s, now + linger_time);
    // Input already taken in counts as dropped.
    s.drained = static_cast<std::uint32_t>(std::min<std::size_t>(s.connection.drop_held(), linger_bytes));
    if (s.drained >= linger_bytes) return close(s);
    backend_.linger(*this, s, now);
  }

  // Runs `work` for `s`. An exception closes `s` alone; an allocation
  // failure also makes the loop close the quietest connections at the end
  // of the turn.
  template <class Work>
  void contain(session& s, Work work) {
    try {
      work();
    } catch (const std::bad_alloc&) {
      close(s);
      pressure_.allocation_failed();
    } catch (...) {
      close(s);
    }
  }

  // What the loop keeps for all its sessions besides their own costs.
  std::size_t kept() const { return backend_.kept() + http::heap_of(output_); }

  // Ends serving with `code`: the loop cannot go on.
  void stop_for_good(const std::error_code& code) noexcept {
    failure why{code, "event loop"};  // short enough to need no allocation
    try {
      why.text += ": " + code.message();
    } catch (...) {
    }
    try {
      serving_.loops.finish(std::move(why));
    } catch (...) {
      serving_.stopping.store(true, std::memory_order_relaxed);
    }
  }

  net::serving& serving_;
  mailbox inbox_;
  Backend backend_;
  session_set<session_type, Backend> sessions_;
  net::acceptor<event_loop> acceptor_;
  loop_pressure pressure_;
  std::string output_;  // the answers of one piece of input
};

}  // namespace net
