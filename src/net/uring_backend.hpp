// How bytes move for an event loop over io_uring: completions instead of
// readiness. The ring waits for new clients on an epoll set that watches the
// listener, so that no request in the ring holds the listening socket, and
// accepts them with a request linked to that wait which never waits itself
// (by system call on kernels before 6.10); each connection has
// one multishot receive that draws from a pool of provided buffers, so an
// idle connection holds no buffer; what a turn sends goes to the kernel in one
// batch with the turn's single submit-and-wait. A connection that waits for
// input for a while (server_options::parking_delay) is parked: its receive
// is cancelled and an epoll set of the loop's own watches it instead, which
// the ring polls once for all of them. A request the ring made stays in its
// cache until the ring ends, so the ring is kept to the connections in use:
// idle ones cost the kernel an entry of the set, which goes with them.
#pragma once

#include <liburing.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "net/failure.hpp"
#include "net/recency_list.hpp"
#include "net/session.hpp"
#include "net/spare_outputs.hpp"

namespace net {

template <class Backend>
class event_loop;

// What the io_uring backend keeps of a session: the operations handed to
// the kernel whose last completion has not come yet. The session is not
// freed before then.
struct uring_extension {
  std::uint8_t in_flight = 0;
  bool receiving = false;           // a multishot receive is armed
  bool cancelling_receive = false;  // and asked to stop
  bool parking = false;             // the receive is cancelled to park the connection
  bool parked = false;              // in the parking set, with no receive
  bool sending = false;             // `unsent` is on its way
  std::uint32_t sent = 0;           // bytes of `unsent` the socket has taken
  bool idle() const { return in_flight == 0; }
};

// A session's place among those that wait for input with a receive armed,
// in the order they began to wait: the longest waiting are parked.
struct waiting_place {
  recency_link link;  // first: a link is its place's address
  clock::time_point since{};
};

// A session as the io_uring backend keeps it.
struct uring_session : session, waiting_place {
  using session::session;
  uring_extension extension{};

  // The session whose waiting_place::link `link` is.
  static uring_session& of(recency_link& link) {
    return static_cast<uring_session&>(*reinterpret_cast<waiting_place*>(&link));
  }
};

// How much later than due a connection may be parked (see
// server_options::parking_delay): parking those due together takes one
// wake-up.
inline constexpr std::chrono::milliseconds parking_slack{250};

// Narrows what a disabled ring will take once enabled to what a loop asks of
// it: polls of the listener's set, accepts, receives, sends, the wake-up's
// read, closes and cancels, with the flags the loop sets, and the ring's
// registration with its thread. A ring so restricted refuses any other
// operation (opening a file, connecting) with EACCES, so code that took over
// the process cannot use the ring to do what the process's own filter
// denies. Returns 0 or the kernel's negative error.
int restrict_to_serving(io_uring& ring);

class uring_backend {
 public:
  using session_type = uring_session;
  using loop = event_loop<uring_backend>;

  uring_backend() = default;
  ~uring_backend();
  uring_backend(const uring_backend&) = delete;
  uring_backend& operator=(const uring_backend&) = delete;

  // Whether this kernel, and the policy it runs under, lets a loop open: a
  // ring with the flags the loop needs and a registered buffer pool. Returns
  // the failure, or an empty one.
  static failure probe();

  // Sets up the ring, the buffer pool, the wake-up descriptor and the watch
  // on the listener, and prepares the wait for clients. The ring starts
  // disabled: the thread that calls start() becomes its only submitter.
  failure open(loop& l);
  failure start(loop& l);
  // Submits what the turn queued and waits for completions until `deadline`
  // at most, and handles them.
  failure wait(loop& l, clock::time_point deadline);
  // Hands the kernel what the last turn queued: descriptors to close among
  // it. Then gives up the ring's registration with this thread (start()),
  // which only this thread can, so that the ring may end on any other.
  void submit_queued();
  // Ends the ring, which cancels what is in flight: the sessions it pointed
  // to go after it.
  void end();

  bool start_accepting(loop& l);
  void stop_accepting(loop& l);

  void adopt(loop&, session_type& s) {
    arm_receive(s);
    note_waiting(s);
  }
  // Hands the answer to the kernel: never all out at once.
  bool send(loop& l, session_type& s, std::string& output);
  void read_on(loop& l, session_type& s, clock::time_point now);
  void linger(loop& l, session_type& s, clock::time_point now);
  void close(session_type& s);
  // The receive pool and the answer buffers kept for reuse.
  std::size_t kept() const;

 private:
  failure set_up();
  io_uring_sqe* next_sqe();
  void cancel(std::uint64_t user_data);
  void on_completion(loop& l, const io_uring_cqe& done, clock::time_point now);

  void reserve(unsigned entries);
  void arm_listener_poll();
  void on_listener_ready(loop& l, const io_uring_cqe& done, clock::time_point now);
  void on_linked_listener_failed(loop& l, const io_uring_cqe& done, clock::time_point now);
  void queue_accept(std::uint64_t data, bool linked);
  void on_accepted(loop& l, const io_uring_cqe& done, std::uint64_t data, clock::time_point now);
  void take_the_rest(loop& l, clock::time_point now);
  void arm_wakeup(loop& l);

  void arm_receive(session_type& s);
  void stop_receiving(session_type& s);
  void note_waiting(session_type& s);
  void park_the_waiting();
  void park(session_type& s);
  void arm_parking_poll();
  void on_parked_ready();
  void unpark(session_type& s);
  void on_receive(loop& l, session_type& s, const io_uring_cqe& done, clock::time_point now);
  void on_sent(loop& l, session_type& s, int result, clock::time_point now);
  void submit_send(session_type& s);
  void recycle(unsigned short buffer);

  io_uring ring_{};
  bool ring_open_ = false;
  int listener_ = -1;
  int readiness_set_ = -1;  // the listener's epoll set, shared by all loops: see listener::readiness_set()
  std::uint64_t wakeup_count_ = 0;
  io_uring_buf_ring* pool_ = nullptr;  // the provided receive buffers
  char* pool_memory_ = nullptr;
  bool listener_poll_armed_ = false;  // a poll of `readiness_set_` (and its linked accept) whose last completion has not come yet
  bool listener_poll_cancelling_ = false;
  bool accept_in_ring_ = true;  // the kernel accepts for the loop (Linux 6.10): see open()
  std::uint64_t listener_poll_data_ = 0;  // the armed poll's: whether an accept is linked to it
  clock::duration parking_delay_{};
  int parking_set_ = -1;       // the epoll set that watches parked connections
  std::size_t parked_ = 0;     // connections in it
  bool parking_poll_armed_ = false;
  recency_list waiting_;       // waiting_place::link of those that wait with a receive armed
  clock::time_point turn_time_{};  // when the last wait ended
  spare_outputs spares_;
};

}  // namespace net
