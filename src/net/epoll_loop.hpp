// An event loop over epoll, one per thread: accepts from the shared listener
// and drives each connection it accepted as a small state machine, until the
// server stops. Readiness is edge-triggered, and a connection is registered
// once: nothing re-arms it per request.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "net/listener.hpp"
#include "net/mailbox.hpp"
#include "net/serving.hpp"
#include "net/session.hpp"

namespace net {

class epoll_loop {
 public:
  explicit epoll_loop(serving& shared);
  ~epoll_loop();
  epoll_loop(const epoll_loop&) = delete;
  epoll_loop& operator=(const epoll_loop&) = delete;

  // Creates the epoll set and the wake-up descriptor and watches the listener.
  failure open();

  // Serves until the server stops.
  void run();

  // How other threads reach the loop.
  mailbox& inbox() { return inbox_; }

  // How many connections the loop holds. Safe from any thread.
  std::size_t held() const { return sessions_.held(); }

 private:
  void accept_ready(clock::time_point now);
  void pause_accepting(clock::time_point until);
  void resume_accepting();
  void adopt(int fd);

  void on_event(session& s, unsigned events, clock::time_point now);
  void read_and_answer(session& s, clock::time_point now);
  void flush(session& s, clock::time_point now);

  // The actions of deliver(): sends what the socket takes now and keeps the
  // rest; returns whether all went out.
  template <class Loop>
  friend bool deliver(Loop&, session&, http::connection::next, std::string&, clock::time_point);
  bool send(session& s, std::string& output, http::connection::next then);
  void close(session& s) { sessions_.close(s); }
  void start_lingering(session& s, clock::time_point now);
  void drain(session& s);

  serving& shared_;
  int epoll_ = -1;
  mailbox inbox_;
  bool accepting_ = false;
  clock::time_point resume_accepting_at_ = clock::time_point::max();
  session_set sessions_;
  std::unique_ptr<char[]> scratch_;  // every read lands here first
  std::string output_;               // the answers of one read, sent at once
};

}  // namespace net
