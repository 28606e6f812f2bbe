// How a loop takes new clients: accepting when the listener says clients
// wait, pausing every loop when accept fails for a reason that may pass
// (the pacer logs it), closing the quietest connections where descriptors
// or memory ran out, and, where there are several loops, which of them
// watch the listener.
//
// New clients go to one loop, the lead, while it keeps up: a loop that
// takes every client has more to do per wait, and wakes less often per
// client, than two loops that each take half. The other loops (followers)
// watch the listener too only while the lead is saturated: while it spent
// nearly all of its last few milliseconds outside its wait. A follower
// woken by the listener accepts what woke it all the same, and every loop
// serves its own connections and its mailbox whether it watches or not.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <new>
#include <system_error>

#include "net/accept_pacer.hpp"
#include "net/failure.hpp"
#include "net/serving.hpp"
#include "net/session.hpp"

namespace net {

// Whether a loop that spent `busy` of `elapsed` outside its wait counts as
// saturated, given whether it did after the window before (`was`): it turns
// saturated above nine tenths and stops below one half, so that the share
// moving about either mark, as the others join and leave, changes nothing.
constexpr bool saturated_after(bool was, clock::duration busy, clock::duration elapsed) {
  if (elapsed <= clock::duration::zero()) return was;
  if (was) return busy * 2 >= elapsed;
  return busy * 10 > elapsed * 9;
}

// Measures the share of its time a loop spends outside its wait for the
// kernel, window by window, from a clock reading as it wakes and one as it
// is about to wait.
class saturation {
 public:
  // How long a window lasts at least: long enough to span many turns under
  // load, short enough that the others join soon after a burst begins.
  static constexpr clock::duration window = std::chrono::milliseconds(2);

  explicit saturation(clock::time_point start = clock::now()) : window_start_(start), woke_at_(start) {}

  // The loop woke from its wait at `now`. A window that has passed is
  // judged here too, so that a long wait ends one: the next starts with the
  // work that follows, not with the wait before it.
  void woke(clock::time_point now) {
    woke_at_ = now;
    judge_if_over(now);
  }

  // The loop is about to wait at `now`. Returns whether it counts as
  // saturated, as of the last window that has passed.
  bool about_to_wait(clock::time_point now) {
    busy_ += now - woke_at_;
    judge_if_over(now);
    return saturated_;
  }

 private:
  void judge_if_over(clock::time_point now) {
    if (now - window_start_ < window) return;
    saturated_ = saturated_after(saturated_, busy_, now - window_start_);
    window_start_ = now;
    busy_ = clock::duration::zero();
  }

  clock::time_point window_start_;
  clock::time_point woke_at_;
  clock::duration busy_{};
  bool saturated_ = false;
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

// Which loops watch the listener: a loop alone always; of several, the
// lead always, and the followers only while the lead is saturated.
enum class loop_role { alone, lead, follower };

// One loop's accepting. `Loop` gives backend() (start_accepting(loop),
// stop_accepting(loop)), adopt(fd) for an accepted socket, and pressure()
// (allocation_failed()).
template <class Loop>
class acceptor {
 public:
  acceptor(Loop& loop, net::serving& common, loop_role role) : loop_(loop), serving_(common), role_(role) {}

  // Serving starts at `now`: setting up was no work of serving.
  void start(clock::time_point now) { load_ = saturation(now); }

  // ---- For the loop's turn.

  // When a pause ends; clock::time_point::max() while accepting.
  clock::time_point resume_at() const { return resume_at_; }

  // The loop woke at `now`: a follower watches the listener while the lead
  // is saturated; a pause that is over ends.
  void turn(clock::time_point now) {
    if (role_ == loop_role::follower) follow_lead(now);
    if (resume_at_ <= now) resume(now);
  }

  // ---- For the backend.

  // Whether the loop accepts now, rather than waiting for a pause to end.
  bool accepting() const { return resume_at_ == clock::time_point::max(); }

  // Whether the loop watches the listener now: it accepts, and it is not a
  // follower of a lead that keeps up.
  bool watching() const { return accepting() && (role_ != loop_role::follower || joined_); }

  // Whether accepting may go on at `now`; if another loop's failure paused
  // it, pauses this loop too.
  bool may_accept(clock::time_point now) {
    if (!serving_.pacer.paused(now)) return true;
    pause(serving_.pacer.paused_until());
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

  // The listener says clients wait: accepts up to accepts_per_turn() of
  // them, or until none is left or accepting fails, so that a flood of new
  // clients cannot starve the ones already held. Another loop may have
  // taken a client first: then none is left.
  void accept_waiting(int listener, clock::time_point now) {
    // Another loop's failure pauses every loop.
    if (!may_accept(now)) return;
    for (int i = 0; i < per_turn_; ++i) {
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
  int accepts_per_turn() const { return per_turn_; }

  // A readiness of the listener ended: no client was left (`dry`) before
  // the loop had taken accepts_per_turn() of them, or all it might were
  // taken and clients queue, so that the next readiness takes more.
  void accepts_ended(bool dry) {
    per_turn_ = dry ? std::max(1, per_turn_ / 2) : std::min(most_accepts_per_turn, per_turn_ * 2);
  }

  // Takes an accepted socket over.
  void accepted(int fd) {
    serving_.pacer.succeeded();
    loop_.adopt(fd);
  }

  // Handles accept's failure `code`, seen at `now`. One that cannot pass
  // ends serving. Any other is logged and paced (every loop pauses), and
  // where descriptors or memory ran out while a client waits, every loop
  // closes a batch of its quietest connections to make room for it.
  void accept_failed(const std::error_code& code, clock::time_point now) {
    using namespace std::chrono_literals;
    try {
      if (!is_temporary_accept_error(code))
        return serving_.loops.finish(step_failure("accept " + serving_.listening.text(), code));
      // accept() takes a descriptor before it looks for a connection, so
      // with none left it fails even when no client waits: that is no
      // failure yet, and the listener's next readiness says when one comes.
      if (is_resource_shortage(code) && !client_waiting()) return;
      const accept_pacer::pause paused = serving_.pacer.failed(code, now);
      if (paused.logged && is_resource_shortage(code)) {
        serving_.pressure.shed.batch_for_descriptors(code);
        serving_.pressure.reclaim_everywhere(paused.failures_in_a_row);
      }
      pause(paused.until);
    } catch (const std::bad_alloc&) {
      // With no memory left to log the failure, pause briefly all the same.
      loop_.pressure().allocation_failed();
      pause(now + 5ms);
    }
  }

 private:
  // Whether a connection waits in the listener's backlog.
  bool client_waiting() const {
    pollfd listener{serving_.listening.fd(), POLLIN, 0};
    return ::poll(&listener, 1, 0) > 0;
  }

  void pause(clock::time_point until) {
    resume_at_ = until;
    loop_.backend().stop_accepting(loop_);
  }

  void resume(clock::time_point now) {
    using namespace std::chrono_literals;
    resume_at_ = clock::time_point::max();
    // Out of memory for the watch itself: try again shortly.
    if (watching() && !loop_.backend().start_accepting(loop_)) resume_at_ = now + 5ms;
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
    if (!join) return loop_.backend().stop_accepting(loop_);
    // Out of memory for the watch itself: try again shortly.
    if (!loop_.backend().start_accepting(loop_)) pause(now + 5ms);
  }

  Loop& loop_;
  net::serving& serving_;
  loop_role role_;
  clock::time_point resume_at_ = clock::time_point::max();
  int per_turn_ = 1;        // connections taken at the listener's next readiness: see most_accepts_per_turn
  saturation load_;         // the lead's: how busy it is
  bool published_ = false;  // the lead's: whether it last said it was saturated
  bool joined_ = false;     // a follower's: whether it watches the listener beside the lead
};

}  // namespace net
