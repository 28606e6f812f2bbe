// Whether the lead loop keeps up with new clients alone. New clients go to
// one loop, the lead, while it keeps up: a loop that takes every client has
// more to do per wait, and wakes less often per client, than two loops that
// each take half. The other loops watch the listener too only while the lead
// is saturated: while it spent nearly all of its last few milliseconds
// outside its wait.
#pragma once

#include <chrono>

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

}  // namespace net
