// The turn every event loop takes, written once: wait for the kernel, let the
// backend report what happened, resume accepting after a pause, close the
// lingering connections whose time is up, and free the closed ones. Received
// input goes to the session's HTTP connection, which answers it and decides
// what follows (read on, linger, close); the loop carries that out on the
// socket. A backend supplies only how bytes move: arm accepting, receive,
// send, close, wait.
//
// No fault of one connection ends the loop: an exception while a connection
// is served closes that connection, and an allocation failure counts as memory
// running out, so the quietest connections of every loop are closed as when
// descriptors run out. If the loop itself can no longer run, serving ends
// with an error.
//
// The memory clients make the server hold is counted against the server's
// budget (pressure.hpp): each connection's cost and what it holds after
// every call into its connection, and what the backend keeps for all its
// sessions at the end of a turn, every millisecond at most, when the
// budget's cgroup files are read again too. Past the budget, every loop
// closes its quietest connections for its share of the excess: each is a
// loop_pressure, asked through the server's pressure and woken to act.
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "http/heap.hpp"
#include "net/failure.hpp"
#include "net/mailbox.hpp"
#include "net/pressure.hpp"
#include "net/saturation.hpp"
#include "net/serving.hpp"
#include "net/session.hpp"

namespace net {

template <class Backend>
class event_loop;

// What a backend supplies. Its hooks get the loop, to report back through
// about_to_wait(), woke(), accept_waiting() (or, for accepts the backend
// made itself, accepted(), accepts_ended() and accept_failed()), woken(),
// received(), ended(), progress(), written() and close().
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
  { std::as_const(b).memory_used() } -> std::same_as<std::size_t>;
};

// The most connections taken per readiness of the listener. A loop takes
// one while clients come one at a time, so that no accept is spent finding
// none left (the listener stays ready while clients wait, and the next
// wait, which the loop makes anyway, says so again); after a readiness that
// took all it might, twice as many, up to this: a queue of clients waiting
// to be accepted holds memory the kernel charges to the process (their
// input, in sockets not yet accepted) that the loop can neither count nor
// close until it has accepted them.
inline constexpr int most_accepts_per_turn = 64;

// Which loops watch the listener for new clients: a loop alone always; of
// several, the lead always, and the others (followers) only while the lead
// is saturated (saturation.hpp). A follower woken by the listener accepts
// what woke it all the same, and every loop serves its own connections and
// its mailbox whether it watches or not.
enum class loop_role { alone, lead, follower };

template <class Backend>
class event_loop final : public loop_pressure {
 public:
  using session_type = typename Backend::session_type;

  explicit event_loop(net::serving& common, loop_role role = loop_role::alone)
      : serving_(common), sessions_(backend_), role_(role) {}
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
      if (failure failed = backend_.start(*this); failed.code) return serving_.loops.finish(std::move(failed));
      clock::time_point next_expiry = clock::time_point::max();
      // Setting up was no work of serving.
      load_ = saturation(clock::now());
      while (!serving_.stopping.load(std::memory_order_relaxed)) {
        // A count of closed connections not yet logged is written when due,
        // whether or not anything else happens by then.
        const clock::time_point until = std::min({next_expiry, resume_accepting_at_, serving_.pressure.shed.due()});
        if (failure failed = backend_.wait(*this, until); failed.code) {
          serving_.loops.finish(std::move(failed));
          break;
        }
        const clock::time_point now = clock::now();
        if (role_ == loop_role::follower) follow_lead(now);
        if (resume_accepting_at_ <= now) resume_accepting(now);
        next_expiry = sessions_.expire(now);
        sessions_.free_closed();
        reclaim_if_memory_ran_out();
        // What other loops, the backend and the kernel hold changes outside
        // this loop's counting: weighed every millisecond at most, not every
        // turn.
        if (now >= next_weighing_) {
          weigh_memory(now);
          next_weighing_ = now + std::chrono::milliseconds(1);
        }
        serving_.pressure.shed.write_due(now);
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

  // How many connections the loop has open. Safe from any thread.
  std::size_t connections() const override { return sessions_.connections(); }

  // The memory the loop's sessions use, as last counted. Safe from any
  // thread.
  std::size_t sessions_memory() const override { return sessions_.memory_used(); }

  // The part of it that its quiet sessions use. Safe from any thread.
  std::size_t quiet_memory() const override { return sessions_.quiet_memory(); }

  // The memory the loop uses for its clients, its sessions and what it
  // keeps for all of them, as last counted. Safe from any thread.
  std::size_t memory_used() const override {
    return loop_memory_.load(std::memory_order_relaxed) + sessions_.memory_used();
  }

  // ---- For the backend.

  net::serving& serving() { return serving_; }
  Backend& backend() { return backend_; }

  // Whether the loop accepts now, rather than waiting for a pause to end.
  bool accepting() const { return resume_accepting_at_ == clock::time_point::max(); }

  // Whether the loop watches the listener now: it accepts, and it is not a
  // follower of a lead that keeps up.
  bool watching() const { return accepting() && (role_ != loop_role::follower || joined_); }

  // Whether accepting may go on at `now`; if another loop's failure paused
  // it, pauses this loop too.
  bool may_accept(clock::time_point now) {
    if (!serving_.pacer.paused(now)) return true;
    pause_accepting(serving_.pacer.paused_until());
    return false;
  }

  // Whether about_to_wait() needs the time: the lead's alone does.
  bool judges_load() const { return role_ == loop_role::lead; }

  // The backend is about to wait for the kernel at `now` (read only where
  // judges_load() or the backend needs it): the lead judges how busy it has
  // been, and says so where that changed.
  void about_to_wait(clock::time_point now) {
    if (role_ == loop_role::lead) publish_saturation(now);
  }

  // The backend's wait for the kernel ended at `now`.
  void woke(clock::time_point now) {
    if (role_ == loop_role::lead) load_.woke(now);
  }

  // The listener says clients wait: accepts up to accepts_per_turn_ of them, or
  // until none is left or accepting fails, so that a flood of new clients
  // cannot starve the ones already held. Another loop may have taken a
  // client first: then none is left.
  void accept_waiting(int listener, clock::time_point now) {
    // Another loop's failure pauses every loop.
    if (!may_accept(now)) return;
    for (int i = 0; i < accepts_per_turn_; ++i) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        accepted(fd);
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) return accepts_ended(true);
      if (errno == EINTR) continue;
      // A pause stops accepting; with no descriptor left and nobody waiting,
      // the listener's next readiness says when a client comes.
      accept_failed({errno, std::system_category()}, now);
      return;
    }
    accepts_ended(false);
  }

  // How many clients the loop takes at the listener's next readiness.
  int accepts_per_turn() const { return accepts_per_turn_; }

  // A readiness of the listener ended: no client was left (`dry`) before
  // the loop had taken accepts_per_turn() of them, or all it might were
  // taken and clients queue, so that the next readiness takes more.
  void accepts_ended(bool dry) {
    accepts_per_turn_ = dry ? std::max(1, accepts_per_turn_ / 2)
                            : std::min(most_accepts_per_turn, accepts_per_turn_ * 2);
  }

  // Takes an accepted socket over.
  void accepted(int fd) {
    serving_.pacer.succeeded();
    if (session_type* s = sessions_.add(fd, serving_.handler, serving_.limits)) backend_.adopt(*this, *s);
  }

  // Handles accept's failure `code`, seen at `now`.
  void accept_failed(const std::error_code& code, clock::time_point now) {
    using namespace std::chrono_literals;
    try {
      if (const auto until = serving_.pressure.accept_failed(code, now)) pause_accepting(*until);
    } catch (const std::bad_alloc&) {
      // With no memory left to log the failure, pause briefly all the same.
      memory_ran_out_ = true;
      pause_accepting(now + 5ms);
    }
  }

  // The mailbox was written to: closes the quietest connections other
  // loops, or this one, asked for.
  void woken() {
    if (const std::size_t count = take_close_asked()) shed(shed_log::ask::batch, sessions_.close_quietest(count));
    free_memory_asked();
  }

  // `bytes` came from the client of `s`.
  void received(session_type& s, std::string_view bytes, clock::time_point now) {
    switch (s.current) {
      case session::state::reading:
        // Progress is a request begun or a byte of an answer sent, not each
        // byte of a request: one that trickles in for ever ranks by when it
        // began, behind a client that is answered.
        if (s.connection.between_requests()) sessions_.touch(s);
        serve(s, [&] {
          output_.clear();
          socket_of carrier{*this, s, now};
          s.connection.receive(carrier, bytes, output_);
        });
        recount(s);
        break;
      case session::state::writing:
        // Answered once the answer on its way is out, so that answers leave
        // in order; progress comes as that answer goes out.
        serve(s, [&] { s.connection.hold(bytes); });
        recount(s);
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

  // The answer of `s` waits on a socket its client does not empty (a send
  // took part of it, or none), and the loop reads no more from it: what the
  // kernel queued for it counts, and it goes first when memory runs short.
  // Stalled already, it keeps its place: the stalled go in the order they
  // stalled.
  void stalled(session_type& s) {
    if (s.stalled) return;
    keep_input_queue_small(s.fd);
    sessions_.stall(s, static_cast<std::uint32_t>(kernel_queues_of(s.fd).bytes()));
    recount(s);
  }

  // The answer of `s` is all out (`unsent` is empty): goes on as its
  // connection decides.
  void written(session_type& s, clock::time_point now) {
    sessions_.unstall(s);
    serve(s, [&] {
      s.current = session::state::reading;
      socket_of carrier{*this, s, now};
      if (s.connection.written(carrier, output_)) backend_.read_on(*this, s, now);
    });
    recount(s);
  }

  void close(session& s) { sessions_.close(s); }

  // Counts again what `s` costs; past what the loop may hold before it
  // weighs its memory again, weighs it.
  void recount(session& s) {
    if (sessions_.recount(s) > allowance_) weigh_memory(clock::now());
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
  void serve(session& s, Work work) {
    try {
      work();
    } catch (const std::bad_alloc&) {
      close(s);
      memory_ran_out_ = true;
    } catch (...) {
      close(s);
    }
  }

  void pause_accepting(clock::time_point until) {
    resume_accepting_at_ = until;
    backend_.stop_accepting(*this);
  }

  void resume_accepting(clock::time_point now) {
    using namespace std::chrono_literals;
    resume_accepting_at_ = clock::time_point::max();
    // Out of memory for the watch itself: try again shortly.
    if (watching() && !backend_.start_accepting(*this)) resume_accepting_at_ = now + 5ms;
  }

  // The lead is about to wait at `now`: where it turned saturated, or
  // stopped being so, says so to the others and wakes them to act on it.
  void publish_saturation(clock::time_point now) {
    const bool saturated = load_.about_to_wait(now);
    if (saturated == published_) return;
    published_ = saturated;
    serving_.lead_saturated.store(saturated, std::memory_order_relaxed);
    serving_.loops.wake_followers();
  }

  // A follower at the end of its wait: watches the listener while the lead
  // is saturated, and stops once it is not.
  void follow_lead(clock::time_point now) {
    using namespace std::chrono_literals;
    const bool join = serving_.lead_saturated.load(std::memory_order_relaxed);
    if (join == joined_) return;
    joined_ = join;
    // Paused: resuming watches as the lead then says.
    if (!accepting()) return;
    if (!join) return backend_.stop_accepting(*this);
    // Out of memory for the watch itself: try again shortly.
    if (!backend_.start_accepting(*this)) pause_accepting(now + 5ms);
  }


  // Counts what the loop keeps besides its sessions; reads the budget again
  // where a millisecond has passed since it last did (a cgroup's limit may
  // move, and the kernel's own figure with it), taking the reading another
  // loop made within that millisecond where there is one: the files are
  // read once a millisecond for the whole process, not once per loop. While
  // another loop reads them, this one keeps what it last saw until it weighs
  // again: the reader acts on what it finds for every loop. Where all loops
  // together hold more than the budget, or the kernel's figure passes its
  // mark, asks each loop to close its quietest connections for its share of
  // the excess and a sixteenth of the budget more, this one at once: so that
  // they are closed in batches, not one for each piece of input that comes.
  // Then sets how much the sessions may grow before the loop weighs again: a
  // quarter of the room left, so that it weighs more often the closer the
  // budget is.
  void weigh_memory(clock::time_point now) {
    loop_memory_.store(backend_.memory_used() + http::heap_of(output_), std::memory_order_relaxed);
    std::size_t kernel_excess = 0;
    const std::optional<cgroup_room> reading =
        now >= next_budget_read_ ? serving_.pressure.memory.cgroup.look_shared(now, std::chrono::milliseconds(1))
                                 : std::nullopt;
    if (reading) {
      const cgroup_room& cgroup = *reading;
      cgroup_budget_ = static_cast<std::size_t>(std::min<std::uint64_t>(cgroup.budget, SIZE_MAX));
      cgroup_limit_ = cgroup.limit;
      // Only what the kernel's figure gained is new (see cgroup_room::gained).
      kernel_excess = static_cast<std::size_t>(std::min<std::uint64_t>(cgroup.gained, SIZE_MAX));
      next_budget_read_ = now + std::chrono::milliseconds(1);
    }
    const std::size_t budget = std::min(serving_.pressure.memory.fixed, cgroup_budget_);
    const std::size_t used = serving_.pressure.memory_used();
    if (const std::size_t excess = std::max(used > budget ? used - budget : 0, kernel_excess)) {
      const bool from_cgroup = cgroup_budget_ < serving_.pressure.memory.fixed;
      serving_.pressure.shed.budget_passed({.used = used,
                                            .budget = budget,
                                            .cgroup_limit = from_cgroup ? cgroup_limit_ : 0,
                                            .fixed_source = serving_.pressure.memory.source,
                                            .cgroup_figure = kernel_excess > 0 ? reading->figure : 0,
                                            .cgroup_mark = kernel_excess > 0 ? reading->mark : 0});
      serving_.pressure.reclaim_memory_everywhere(excess + budget / 16);
      free_memory_asked();
    }
    const std::size_t total = serving_.pressure.memory_used();
    allowance_ = sessions_.memory_used() + (total < budget ? (budget - total) / 4 : 0);
  }

  // Closes the quietest connections for what other loops, or this one,
  // asked to be freed, and hands the freed pages back to the kernel.
  void free_memory_asked() {
    const std::size_t bytes = take_free_asked();
    if (bytes == 0) return;
    shed(shed_log::ask::budget, sessions_.close_quietest_worth(bytes));
    return_freed_pages();
  }

  // Tells the log that `count` connections were closed for `why`.
  void shed(shed_log::ask why, std::size_t count) {
    if (count > 0) serving_.pressure.shed.closed(why, count, clock::now());
  }

  // After a turn in which memory ran out, asks every loop to close its share
  // of the quietest connections, more for each such turn in a row. Allocates
  // nothing.
  void reclaim_if_memory_ran_out() {
    if (!memory_ran_out_) {
      memory_shortages_in_a_row_ = 0;
      return;
    }
    memory_ran_out_ = false;
    memory_shortages_in_a_row_ = std::min(memory_shortages_in_a_row_ + 1, 64);
    serving_.pressure.shed.batch_for_allocation();
    serving_.pressure.reclaim_everywhere(memory_shortages_in_a_row_);
  }

  void wake() override { inbox_.wake(); }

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
  clock::time_point resume_accepting_at_ = clock::time_point::max();
  bool memory_ran_out_ = false;
  int memory_shortages_in_a_row_ = 0;
  std::string output_;  // the answers of one piece of input
  int accepts_per_turn_ = 1;  // connections taken at the listener's next readiness: see most_accepts_per_turn
  loop_role role_;
  saturation load_;         // the lead's: how busy it is
  bool published_ = false;  // the lead's: whether it last said it was saturated
  bool joined_ = false;     // a follower's: whether it watches the listener beside the lead
  std::atomic<std::size_t> loop_memory_ = 0;  // what the loop keeps besides its sessions, as last counted
  std::size_t allowance_ = 0;          // what its sessions may hold before it weighs its memory again
  std::size_t cgroup_budget_ = SIZE_MAX;  // the cgroup's part of the budget, as last read
  std::uint64_t cgroup_limit_ = 0;        // the limit it comes from, as last read
  clock::time_point next_weighing_{};     // at the end of a turn
  clock::time_point next_budget_read_{};
};

}  // namespace net
