#include "net/epoll_loop.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <new>

#include "net/delivery.hpp"

namespace net {
namespace {

using namespace std::chrono_literals;
using next = http::connection::next;

// Bytes asked for per read; a request larger than this arrives over several.
constexpr std::size_t read_size = 64 * 1024;
// Connections taken per wake-up of the listener, so that a flood of new
// clients cannot starve the ones already held.
constexpr int accepts_per_turn = 64;
constexpr int events_per_turn = 256;

// Tags that tell the listener's and the wake-up's events from a session's.
char listener_tag;
char wakeup_tag;

std::error_code last_error() { return {errno, std::system_category()}; }

// Sends as much of `bytes` as the socket takes without waiting; returns how
// much that was, or -1 when the connection is broken.
std::ptrdiff_t send_now(int fd, std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      break;
    } else if (errno != EINTR) {
      return -1;
    }
  }
  return static_cast<std::ptrdiff_t>(sent);
}

// Milliseconds until `deadline` for epoll_wait, rounded up; -1 for none.
int timeout_until(clock::time_point deadline, clock::time_point now) {
  if (deadline == clock::time_point::max()) return -1;
  if (deadline <= now) return 0;
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return wait > 60'000 ? 60'000 : static_cast<int>(wait);
}

}  // namespace

epoll_loop::epoll_loop(serving& shared) : shared_(shared) {}

epoll_loop::~epoll_loop() {
  sessions_.close_all();
  if (epoll_ >= 0) ::close(epoll_);
}

failure epoll_loop::open() {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) return {last_error(), "epoll_create1: " + last_error().message()};
  if (failure failed = inbox_.open(EFD_NONBLOCK); failed.code) return failed;
  epoll_event watch{};
  watch.events = EPOLLIN;
  watch.data.ptr = &wakeup_tag;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, inbox_.fd(), &watch) != 0) return {last_error(), "epoll_ctl: " + last_error().message()};
  scratch_.reset(new char[read_size]);
  resume_accepting();
  if (!accepting_) return {last_error(), "epoll_ctl: " + last_error().message()};
  return {};
}

void epoll_loop::run() {
  epoll_event events[events_per_turn];
  clock::time_point next_expiry = clock::time_point::max();
  while (!shared_.stopping.load(std::memory_order_relaxed)) {
    const clock::time_point deadline = std::min(next_expiry, resume_accepting_at_);
    const int ready = ::epoll_wait(epoll_, events, events_per_turn, timeout_until(deadline, clock::now()));
    if (ready < 0 && errno != EINTR) {
      shared_.finish({last_error(), "epoll_wait: " + last_error().message()});
      break;
    }
    const clock::time_point now = clock::now();
    for (int i = 0; i < ready; ++i) {
      void* const tag = events[i].data.ptr;
      if (tag == &listener_tag) {
        accept_ready(now);
      } else if (tag == &wakeup_tag) {
        std::uint64_t count;
        [[maybe_unused]] const ssize_t ignored = ::read(inbox_.fd(), &count, sizeof count);
        if (const std::size_t count = inbox_.take_reclaim_request()) sessions_.close_quietest(count);
      } else {
        on_event(*static_cast<session*>(tag), events[i].events, now);
      }
    }
    if (resume_accepting_at_ <= now) resume_accepting();
    next_expiry = sessions_.expire(now);
    sessions_.free_closed();
  }
}

void epoll_loop::accept_ready(clock::time_point now) {
  if (shared_.pacer.paused(now)) return pause_accepting(shared_.pacer.paused_until());
  for (int i = 0; i < accepts_per_turn; ++i) {
    const int fd = ::accept4(shared_.listening.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      shared_.pacer.succeeded();
      adopt(fd);
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    if (errno == EINTR) continue;
    // Awaiting a client needs nothing: the listener wakes the loop when one
    // comes.
    const after_accept_failure next = shared_.accept_failed(last_error(), now);
    if (next.what == after_accept_failure::action::pause) pause_accepting(next.until);
    return;
  }
}

void epoll_loop::pause_accepting(clock::time_point until) {
  // A level-triggered listener would wake the loop at once: stop watching it.
  if (accepting_) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, shared_.listening.fd(), nullptr);
  accepting_ = false;
  resume_accepting_at_ = until;
}

void epoll_loop::resume_accepting() {
  // EPOLLEXCLUSIVE: a new connection wakes one idle loop, not all of them.
  epoll_event watch{};
  watch.events = EPOLLIN | EPOLLEXCLUSIVE;
  watch.data.ptr = &listener_tag;
  accepting_ = ::epoll_ctl(epoll_, EPOLL_CTL_ADD, shared_.listening.fd(), &watch) == 0;
  // Out of memory for the watch itself: try again shortly.
  resume_accepting_at_ = accepting_ ? clock::time_point::max() : clock::now() + 5ms;
}

void epoll_loop::adopt(int fd) {
  session* s = sessions_.add(fd, shared_.handler, shared_.limits);
  if (s == nullptr) return;
  epoll_event watch{};
  watch.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  watch.data.ptr = s;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &watch) != 0) sessions_.close(*s);
}

void epoll_loop::on_event(session& s, unsigned events, clock::time_point now) {
  if (events & (EPOLLRDHUP | EPOLLHUP)) s.peer_closed = true;
  const bool readable = events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR);
  switch (s.current) {
    case session::state::reading:
      if (readable) read_and_answer(s, now);
      break;
    case session::state::writing:
      if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) flush(s, now);
      break;
    case session::state::lingering:
      if (readable) drain(s);
      break;
    case session::state::closed:
      break;  // closed earlier in this turn
  }
}

void epoll_loop::read_and_answer(session& s, clock::time_point now) {
  for (;;) {
    const ssize_t n = ::recv(s.fd, scratch_.get(), read_size, 0);
    if (n > 0) {
      sessions_.touch(s);
      output_.clear();
      const next then = s.conversation.take({scratch_.get(), static_cast<std::size_t>(n)}, output_);
      if (!deliver(*this, s, then, output_, now)) return;
      // A short read emptied the socket; what comes later brings a new event.
      // Once the client has shut its side, read on to find the end.
      if (static_cast<std::size_t>(n) < read_size && !s.peer_closed) return;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return sessions_.close(s);  // end of stream or reset: an ordinary end
    }
  }
}

bool epoll_loop::send(session& s, std::string& output, next then) {
  const std::ptrdiff_t sent = send_now(s.fd, output);
  if (sent < 0) {
    sessions_.close(s);
    return false;
  }
  if (sent > 0) sessions_.touch(s);
  if (static_cast<std::size_t>(sent) == output.size()) return true;
  // The client reads slower than it asks: wait until it takes more, and read
  // nothing meanwhile.
  s.unsent.assign(output, static_cast<std::size_t>(sent));
  s.after_write = then;
  s.current = session::state::writing;
  return false;
}

void epoll_loop::flush(session& s, clock::time_point now) {
  const std::ptrdiff_t sent = send_now(s.fd, s.unsent);
  if (sent < 0) return sessions_.close(s);
  if (sent > 0) sessions_.touch(s);
  if (static_cast<std::size_t>(sent) < s.unsent.size()) {
    s.unsent.erase(0, static_cast<std::size_t>(sent));
    return;
  }
  std::string().swap(s.unsent);
  s.current = session::state::reading;
  const next then = after_written(s, output_);
  // Input that came while writing was not read: its event has passed.
  if (deliver(*this, s, then, output_, now)) read_and_answer(s, now);
}

void epoll_loop::start_lingering(session& s, clock::time_point now) {
  ::shutdown(s.fd, SHUT_WR);
  sessions_.linger(s, now + linger_time);
  drain(s);
}

void epoll_loop::drain(session& s) {
  for (;;) {
    const ssize_t n = ::recv(s.fd, scratch_.get(), read_size, 0);
    if (n > 0) {
      s.drained += static_cast<std::uint32_t>(n);
      if (s.drained >= linger_bytes) return sessions_.close(s);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;
    } else if (!(n < 0 && errno == EINTR)) {
      return sessions_.close(s);
    }
  }
}

}  // namespace net
