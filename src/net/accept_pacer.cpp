/*
 * Turns accept failures into pauses shared by all loops. Callers first sort an error with the two
 * classifiers, then pass a temporary one to failed(), which counts it, sets the pause's end and
 * logs it; a later success reaches end_run(), which resets only the count.
 */
#include "net/accept_pacer.hpp"

#include <algorithm>
#include <cerrno>

namespace net {
using namespace std::chrono_literals;

std::chrono::milliseconds accept_retry_delay(int failures_in_a_row) {
  std::chrono::milliseconds delay = 5ms;
  // Doubling stops once the delay reaches 1 s, so a huge count cannot overflow it. The 8th failure
  // gives 640 ms; the 9th reaches 1280 ms and is cut to 1 s.
  for (int n = 1; n < failures_in_a_row && delay < 1s; ++n) delay *= 2;
  return std::min<std::chrono::milliseconds>(delay, 1s);
}

std::string format_duration(std::chrono::milliseconds pause) {
  if (pause.count() % 1000 == 0) return std::to_string(pause.count() / 1000) + "s";
  return std::to_string(pause.count()) + "ms";
}

bool is_temporary_accept_error(const std::error_code& code) {
  // The numbers below are errno values, which mean nothing in another category.
  if (code.category() != std::system_category()) return false;
  switch (code.value()) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM:  // resources may come back
    case EAGAIN: case EINTR: case ECONNABORTED: case ECONNRESET: case ETIMEDOUT:
    case EPERM:  // a firewall refused this one connection
    // Network errors Linux reports from accept() for the new connection itself.
    case ENETDOWN: case EPROTO: case ENOPROTOOPT: case EHOSTDOWN: case ENONET: case EHOSTUNREACH:
    case EOPNOTSUPP: case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

bool is_resource_shortage(const std::error_code& code) {
  if (code.category() != std::system_category()) return false;
  const int value = code.value();
  return value == EMFILE || value == ENFILE || value == ENOBUFS || value == ENOMEM;
}

accept_pacer::accept_pacer(std::function<void(std::string_view)> log, std::string listen_text)
    : log_(std::move(log)), listen_text_(std::move(listen_text)) {}

void accept_pacer::end_run() {
  std::lock_guard lock(mutex_);
  failures_in_a_row_.store(0, std::memory_order_relaxed);
}

accept_pacer::pause accept_pacer::failed(const std::error_code& code, clock::time_point now) {
  std::lock_guard lock(mutex_);
  // Checked under the lock, so that of several loops failing together one sets the pause and the
  // rest get the same end with logged false.
  if (paused(now)) return {paused_until(), failures_in_a_row_.load(std::memory_order_relaxed), false};
  const int failures = failures_in_a_row_.load(std::memory_order_relaxed) + 1;
  failures_in_a_row_.store(failures, std::memory_order_relaxed);
  const auto delay = accept_retry_delay(failures);
  const clock::time_point until = now + delay;
  paused_until_.store(until.time_since_epoch().count(), std::memory_order_relaxed);
  // The pause is already stored, so it holds even if building this line runs out of memory. The
  // log function runs under the lock and must not call failed() itself.
  log_("http: Accept error: accept " + listen_text_ + ": " + code.message() + "; retrying in " +
       format_duration(delay));
  return {until, failures, true};
}

}  // namespace net
