#include "net/epoll_backend.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "net/event_loop.hpp"

namespace net {
namespace {

// Bytes asked for per read; a request larger than this arrives over several.
constexpr std::size_t read_size = 64 * 1024;
// Reads per connection per turn: 1 MiB, after which the others get their turn.
constexpr int reads_per_turn = 16;
constexpr int events_per_turn = 256;

// Tags that tell the listener's and the wake-up's events from a session's.
char listener_tag;
char wakeup_tag;

std::error_code last_error() { return {errno, std::system_category()}; }

failure fail(std::string step) { return step_failure(std::move(step), last_error()); }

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

epoll_backend::~epoll_backend() {
  if (epoll_ >= 0) ::close(epoll_);
}

failure epoll_backend::open(loop& l) {
  listener_ = l.serving().listening.fd();
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) return fail("epoll_create1");
  if (failure failed = l.inbox().open(EFD_NONBLOCK); failed.code) return failed;
  epoll_event watch{};
  watch.events = EPOLLIN;
  watch.data.ptr = &wakeup_tag;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, l.inbox().fd(), &watch) != 0) return fail("epoll_ctl");
  scratch_.reset(new char[read_size]);
  // A follower watches the listener once the lead asks it to.
  if (l.acceptor().watching() && !start_accepting(l)) return fail("epoll_ctl");
  return {};
}

failure epoll_backend::wait(loop& l, clock::time_point deadline) {
  epoll_event events[events_per_turn];
  const bool timed = ready_ == nullptr && deadline != clock::time_point::max();
  // One clock reading for both that need it, and none in a turn that needs
  // neither.
  const clock::time_point before = timed || l.acceptor().judges_load() ? clock::now() : clock::time_point{};
  l.acceptor().about_to_wait(before);
  const int timeout = ready_ != nullptr ? 0 : timeout_until(deadline, before);
  const int ready = ::epoll_wait(epoll_, events, events_per_turn, timeout);
  if (ready < 0 && errno != EINTR) return fail("epoll_wait");
  const clock::time_point now = clock::now();
  l.acceptor().woke(now);
  for (int i = 0; i < ready; ++i) {
    void* const tag = events[i].data.ptr;
    if (tag == &listener_tag) {
      l.acceptor().accept_waiting(listener_, now);
    } else if (tag == &wakeup_tag) {
      std::uint64_t count;
      [[maybe_unused]] const ssize_t ignored = ::read(l.inbox().fd(), &count, sizeof count);
      l.woken();
    } else {
      on_event(l, *static_cast<session_type*>(tag), events[i].events, now);
    }
  }
  read_on_listed(l, now);
  return {};
}

bool epoll_backend::start_accepting(loop&) {
  if (accepting_) return true;
  // EPOLLEXCLUSIVE: a new connection wakes one idle loop, not all of them.
  epoll_event watch{};
  watch.events = EPOLLIN | EPOLLEXCLUSIVE;
  watch.data.ptr = &listener_tag;
  accepting_ = ::epoll_ctl(epoll_, EPOLL_CTL_ADD, listener_, &watch) == 0;
  return accepting_;
}

void epoll_backend::stop_accepting(loop&) {
  // A level-triggered listener would wake the loop at once: stop watching it.
  if (accepting_) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, listener_, nullptr);
  accepting_ = false;
}

void epoll_backend::adopt(loop& l, session_type& s) {
  epoll_event watch{};
  watch.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  watch.data.ptr = &s;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, s.fd, &watch) != 0) l.close(s);
}

void epoll_backend::close(session_type& s) {
  // Closing takes the socket out of the set: no other descriptor refers to
  // it, since the server duplicates none and starts no process (and opens
  // every descriptor close-on-exec), so no event for a freed session comes.
  ::close(s.fd);
}

std::size_t epoll_backend::kept() const { return (scratch_ ? read_size : 0) + spares_.kept(); }

void epoll_backend::on_event(loop& l, session_type& s, unsigned events, clock::time_point now) {
  if (events & (EPOLLRDHUP | EPOLLHUP)) s.peer_closed = true;
  const bool readable = events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR);
  switch (s.current) {
    case session::state::reading:
      // One on the list is read on there, after the others.
      if (readable && !s.extension.ready) read_and_answer(l, s, now);
      break;
    case session::state::writing:
      if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) flush(l, s, now);
      break;
    case session::state::lingering:
      if (readable) drain(l, s, now);
      break;
    case session::state::closed:
      break;  // closed earlier in this turn
  }
}

void epoll_backend::read_and_answer(loop& l, session_type& s, clock::time_point now) {
  for (int reads = 0; reads < reads_per_turn;) {
    const ssize_t n = ::recv(s.fd, scratch_.get(), read_size, 0);
    if (n > 0) {
      ++reads;
      // A full read may have left more behind.
      s.input_pending = static_cast<std::size_t>(n) == read_size;
      l.received(s, {scratch_.get(), static_cast<std::size_t>(n)}, now);
      if (s.current != session::state::reading) return;
      // A short read emptied the socket; what comes later brings a new event.
      // Once the client has shut its side, read on to find the end.
      if (static_cast<std::size_t>(n) < read_size && !s.peer_closed) return;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return l.ended(s);  // end of stream or reset: an ordinary end
    }
  }
  // Edge-triggered: no new event comes for what is left.
  read_on_next_turn(s);
}

bool epoll_backend::send(loop& l, session_type& s, std::string& output) {
  const std::ptrdiff_t sent = send_now(s.fd, output);
  if (sent < 0) {
    l.close(s);
    return false;
  }
  if (sent > 0) l.progress(s);
  if (static_cast<std::size_t>(sent) == output.size()) return true;
  // The client reads slower than it asks: wait until it takes more, and read
  // nothing meanwhile.
  s.unsent.swap(output);
  spares_.refill(output);
  s.extension.sent = static_cast<std::uint32_t>(sent);
  l.stalled(s);
  return false;
}

void epoll_backend::flush(loop& l, session_type& s, clock::time_point now) {
  const std::ptrdiff_t sent = send_now(s.fd, std::string_view(s.unsent).substr(s.extension.sent));
  if (sent < 0) return l.close(s);
  if (sent > 0) l.progress(s);
  // What is left goes from where the socket stopped, without moving it.
  s.extension.sent += static_cast<std::uint32_t>(sent);
  if (s.extension.sent < s.unsent.size()) return;
  spares_.keep(s.unsent);
  s.extension.sent = 0;
  l.written(s, now);
}

void epoll_backend::drain(loop& l, session_type& s, clock::time_point now) {
  // Ends within linger_bytes: the loop closes the session then.
  while (s.current == session::state::lingering) {
    const ssize_t n = ::recv(s.fd, scratch_.get(), read_size, 0);
    if (n > 0) {
      l.received(s, {scratch_.get(), static_cast<std::size_t>(n)}, now);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;
    } else if (!(n < 0 && errno == EINTR)) {
      return l.close(s);
    }
  }
}

void epoll_backend::read_on_next_turn(session_type& s) {
  if (s.extension.ready) return;
  s.extension.ready = true;
  s.extension.next_ready = ready_;
  ready_ = &s;
}

void epoll_backend::read_on_listed(loop& l, clock::time_point now) {
  // Those listed again while this runs wait for the next turn.
  session* listed = ready_;
  ready_ = nullptr;
  while (listed != nullptr) {
    auto& s = static_cast<session_type&>(*listed);
    listed = s.extension.next_ready;
    s.extension.next_ready = nullptr;
    s.extension.ready = false;
    if (s.current == session::state::reading) read_and_answer(l, s, now);
  }
}

}  // namespace net
