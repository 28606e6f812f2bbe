#include "net/session.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <new>

namespace net {

session* session_set::add(int fd, http::handler h, const http::limits& l) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  auto* s = new (std::nothrow) session(fd, h, l);
  if (s == nullptr) {
    ::close(fd);
    return nullptr;
  }
  silent_.touch(*s);
  held_.store(size(), std::memory_order_relaxed);
  return s;
}

void session_set::linger(session& s, clock::time_point until) {
  list_of(s).remove(s);
  s.current = session::state::lingering;
  s.linger_until = until;
  lingering_.touch(s);
}

void session_set::close(session& s) {
  if (s.current == session::state::closed) return;
  list_of(s).remove(s);
  s.current = session::state::closed;
  held_.store(size(), std::memory_order_relaxed);
  if (close_descriptor_) {
    close_descriptor_(s);
  } else {
    ::close(s.fd);
  }
  s.fd = -1;
  closed_.push_back(&s);
}

clock::time_point session_set::expire(clock::time_point now) {
  while (quiet_link* oldest = lingering_.quietest()) {
    auto& s = static_cast<session&>(*oldest);
    if (s.linger_until > now) return s.linger_until;
    close(s);
  }
  return clock::time_point::max();
}

std::size_t session_set::close_quietest(std::size_t count) {
  std::size_t closed = 0;
  for (quiet_list* list : {&lingering_, &silent_, &active_}) {
    while (closed < count) {
      quiet_link* oldest = list->quietest();
      if (oldest == nullptr) break;
      close(static_cast<session&>(*oldest));
      ++closed;
    }
  }
  return closed;
}

void session_set::free_closed() {
  std::erase_if(closed_, [](session* s) {
    if (s->in_flight != 0) return false;
    delete s;
    return true;
  });
}

void session_set::close_all() {
  close_quietest(size());
  for (session* s : closed_) delete s;
  closed_.clear();
}

std::size_t reclaim_batch(std::size_t held, int failures_in_a_row) {
  return std::max<std::size_t>(16, held / 64) * static_cast<std::size_t>(std::max(1, failures_in_a_row));
}

std::size_t reclaim_share(std::size_t batch, std::size_t held_here, std::size_t held_total) {
  return held_total == 0 ? 0 : batch * held_here / held_total;
}

}  // namespace net
