// How a server's loops pace accepting when accept() fails for a reason that
// may pass: every failure is logged, and all loops pause together, 5 ms
// after the first failure of a run and twice as long after each further one,
// up to 1 s. A successful accept ends the run. The count of failures in a
// row changes only under one lock, a failure adding one and a success setting
// it to 0, so that neither is lost to the other when loops race.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

namespace net {

// The pause after the n-th accept failure in a row (n >= 1): 5 ms, doubling
// up to 1 s.
std::chrono::milliseconds accept_retry_delay(int failures_in_a_row);

// Writes a pause as the log shows it: "5ms", "640ms", "1s".
std::string format_duration(std::chrono::milliseconds pause);

// Tells whether accept() failed for a reason that may pass: descriptors or
// memory running out, or a connection that broke before it was accepted.
bool is_temporary_accept_error(const std::error_code& code);

// Tells whether accept() failed because descriptors or memory ran out, which
// closing quiet connections can mend.
bool is_resource_shortage(const std::error_code& code);

// Shared by all loops of a server; safe from any thread.
class accept_pacer {
 public:
  using clock = std::chrono::steady_clock;

  // `log` gets each failure's line; `listen_text` names the listener in it.
  accept_pacer(std::function<void(std::string_view)> log, std::string listen_text);

  // Ends a run of failures, so that the next one pauses 5 ms again. While no
  // run is on, costs one read and no lock.
  void succeeded() {
    if (failures_in_a_row_.load(std::memory_order_relaxed) != 0) end_run();
  }

  struct pause {
    clock::time_point until;
    int failures_in_a_row;  // this one included
    bool logged;            // this call logged the failure and set the pause
  };

  // Records a temporary failure seen at `now` and returns the pause every
  // loop keeps. A failure during a pause another loop already logged is the
  // same failure: it neither logs nor lengthens the pause.
  pause failed(const std::error_code& code, clock::time_point now);

  // Whether accepting is paused at `now`, and until when.
  bool paused(clock::time_point now) const { return now.time_since_epoch().count() < paused_until_.load(std::memory_order_relaxed); }
  clock::time_point paused_until() const { return clock::time_point(clock::duration(paused_until_.load(std::memory_order_relaxed))); }

 private:
  std::function<void(std::string_view)> log_;
  std::string listen_text_;
  void end_run();

  std::mutex mutex_;  // taken by failures and by the success that ends a run
  std::atomic<int> failures_in_a_row_ = 0;  // changed only under `mutex_`
  std::atomic<clock::rep> paused_until_ = 0;
};

}  // namespace net
