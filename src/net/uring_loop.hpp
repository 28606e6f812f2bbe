// An event loop over io_uring, one per thread, with the connections, answers
// and accept pacing of epoll_loop, driven by completions instead of
// readiness. One multishot accept takes new connections; each connection
// has one multishot receive that draws from a pool of provided buffers, so an
// idle connection holds no buffer; what a turn sends goes to the kernel in
// one batch with the turn's single submit-and-wait.
#pragma once

#include <liburing.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "net/listener.hpp"
#include "net/mailbox.hpp"
#include "net/serving.hpp"
#include "net/session.hpp"

namespace net {

class uring_loop {
 public:
  explicit uring_loop(serving& shared);
  ~uring_loop();
  uring_loop(const uring_loop&) = delete;
  uring_loop& operator=(const uring_loop&) = delete;

  // Whether this kernel, and the policy it runs under, lets a loop open: a
  // ring with the flags the loop needs and a registered buffer pool. Returns
  // the failure, or an empty one.
  static failure probe();

  // Sets up the ring, the buffer pool and the wake-up descriptor, and
  // prepares the accept. The ring starts disabled: the thread that calls
  // run() becomes its only submitter.
  failure open();

  // Serves until the server stops.
  void run();

  // How other threads reach the loop.
  mailbox& inbox() { return inbox_; }

  // How many connections the loop holds. Safe from any thread.
  std::size_t held() const { return sessions_.held(); }

 private:
  // Sets up the ring and the buffer pool.
  failure set_up();
  io_uring_sqe* next_sqe();
  void cancel(std::uint64_t user_data);
  void on_completion(const io_uring_cqe& done, clock::time_point now);

  void arm_accept();
  void on_accept(const io_uring_cqe& done, clock::time_point now);
  // Waits for a client in the backlog before accepting again: with no
  // descriptor left, an accept fails at once even when nobody waits.
  void await_client();
  void on_listener_ready();
  void pause_accepting(clock::time_point until);
  void resume_accepting();
  void adopt(int fd);
  void arm_wakeup();
  void on_wakeup();

  void arm_receive(session& s);
  void stop_receiving(session& s);
  void on_receive(session& s, const io_uring_cqe& done, clock::time_point now);
  void received(session& s, std::string_view bytes, clock::time_point now);
  void on_sent(session& s, int result, clock::time_point now);
  void submit_send(session& s);
  void release_output(session& s);
  void recycle(unsigned short buffer);

  // The actions of deliver(): hands the answer to the kernel; never all out
  // at once.
  template <class Loop>
  friend bool deliver(Loop&, session&, http::connection::next, std::string&, clock::time_point);
  bool send(session& s, std::string& output, http::connection::next then);
  void close(session& s) { sessions_.close(s); }
  void start_lingering(session& s, clock::time_point now);

  serving& shared_;
  io_uring ring_{};
  bool ring_open_ = false;
  mailbox inbox_;
  std::uint64_t wakeup_count_ = 0;
  io_uring_buf_ring* pool_ = nullptr;  // the provided receive buffers
  char* pool_memory_ = nullptr;
  bool accept_armed_ = false;       // its last completion has not come yet
  bool accept_cancelling_ = false;
  bool awaiting_client_ = false;  // what is armed is a wait for a client, not the accept
  clock::time_point resume_accepting_at_ = clock::time_point::max();
  session_set sessions_;
  std::string output_;                     // the answers of one receive
  std::vector<std::string> spare_outputs_;  // buffers of answers gone out, for reuse
};

}  // namespace net
