#include "net/uring_backend.hpp"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "net/event_loop.hpp"

namespace net {
namespace {

using namespace std::chrono_literals;

constexpr unsigned submission_entries = 1024;
constexpr unsigned completion_entries = 8192;
constexpr unsigned completions_per_batch = 256;
// Needs Linux 6.1 (DEFER_TASKRUN), which also has every operation the loop
// uses: provided buffer rings (5.19) and multishot receive (6.0).
constexpr unsigned setup_flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN | IORING_SETUP_SUBMIT_ALL |
                                 IORING_SETUP_CQSIZE;

// The receive pool: a fixed cost per loop, shared by all its connections.
constexpr unsigned pool_buffers = 256;  // a power of two
constexpr unsigned buffer_size = 4 * 1024;
constexpr int pool_group = 0;
constexpr std::size_t pool_ring_bytes = pool_buffers * sizeof(io_uring_buf);

// Parked connections unparked at most per wake of the ring's poll of them.
constexpr int unparked_per_wake = 256;

// Input a connection may hold while an answer is on its way, before the
// backend stops receiving from it until the answer is out: a client that
// does not read its answers is no longer read from.
constexpr std::size_t unread_limit = 64 * 1024;


// What a completion belongs to: 0 for a cancellation's own, the wait for
// clients, the wake-up, an accept (linked to the wait, amid a chain of
// them, or the last of a chain), or a session's address with its operation
// in the low bits.
constexpr std::uint64_t ignored_data = 0;
constexpr std::uint64_t listener_poll_data = 1;
constexpr std::uint64_t wakeup_data = 2;
constexpr std::uint64_t linked_accept_data = 3;
constexpr std::uint64_t more_accept_data = 4;
constexpr std::uint64_t last_accept_data = 5;
constexpr std::uint64_t listener_poll_linked_data = 6;  // the wait for clients, with an accept linked to it
constexpr std::uint64_t parking_poll_data = 7;          // the wait for input on parked connections
constexpr std::uint64_t op_receive = 1;
constexpr std::uint64_t op_send = 2;
constexpr std::uint64_t op_mask = 7;
static_assert(alignof(uring_backend::session_type) > op_mask);

// An accept that never waits for a client: with none queued it ends at once
// with EAGAIN instead of waiting in the ring, where it would hold the
// listener (see open()). IORING_ACCEPT_DONTWAIT, Linux 6.10; liburing 2.3
// does not name it, and older kernels refuse it with EINVAL.
constexpr std::uint16_t accept_dont_wait = 1U << 1;

std::uint64_t data_of(const uring_backend::session_type& s, std::uint64_t op) { return reinterpret_cast<std::uintptr_t>(&s) | op; }

std::error_code error_of(int negative) { return {-negative, std::system_category()}; }

std::error_code last_error() { return {errno, std::system_category()}; }

failure fail(int negative, std::string step) { return step_failure(std::move(step), error_of(negative)); }

failure setup_ring(io_uring& ring, unsigned extra_flags) {
  io_uring_params params{};
  params.flags = setup_flags | extra_flags;
  params.cq_entries = completion_entries;
  if (const int rc = io_uring_queue_init_params(submission_entries, &ring, &params); rc < 0)
    return fail(rc, "io_uring_setup");
  // One wait with a timeout per turn, without a timeout request.
  if (!(params.features & IORING_FEAT_EXT_ARG)) {
    io_uring_queue_exit(&ring);
    return fail(-EOPNOTSUPP, "io_uring_setup");
  }
  return {};
}

// Registers `ring_memory` (page-aligned, pool_ring_bytes) as the ring of
// provided buffers of group `pool_group`.
int register_pool(io_uring& ring, void* ring_memory) {
  io_uring_buf_reg registration{};
  registration.ring_addr = reinterpret_cast<std::uintptr_t>(ring_memory);
  registration.ring_entries = pool_buffers;
  registration.bgid = pool_group;
  return io_uring_register_buf_ring(&ring, &registration, 0);
}

// Runs `set_up` on a thread of its own and waits for it. The kernel ties the
// thread that creates a ring to it, and when the ring ends it interrupts that
// thread (a blocking call with a timeout fails with EINTR) to let go of it. A
// thread gone by then spares the caller of listen().
template <class SetUp>
failure on_own_thread(SetUp set_up) {
  failure outcome;
  std::thread([&] { outcome = set_up(); }).join();
  return outcome;
}

}  // namespace

int restrict_to_serving(io_uring& ring) {
  constexpr std::uint8_t operations[] = {IORING_OP_POLL_ADD, IORING_OP_ACCEPT, IORING_OP_RECV, IORING_OP_SEND,
                                         IORING_OP_READ,     IORING_OP_CLOSE,  IORING_OP_ASYNC_CANCEL};
  // start() and submit_queued() register and unregister the ring with its thread.
  constexpr std::uint8_t register_operations[] = {IORING_REGISTER_RING_FDS, IORING_UNREGISTER_RING_FDS};
  io_uring_restriction allowed[std::size(operations) + std::size(register_operations) + 1]{};
  std::size_t n = 0;
  for (const std::uint8_t op : operations) {
    allowed[n].opcode = IORING_RESTRICTION_SQE_OP;
    allowed[n++].sqe_op = op;
  }
  for (const std::uint8_t op : register_operations) {
    allowed[n].opcode = IORING_RESTRICTION_REGISTER_OP;
    allowed[n++].register_op = op;
  }
  allowed[n].opcode = IORING_RESTRICTION_SQE_FLAGS_ALLOWED;
  allowed[n++].sqe_flags = IOSQE_IO_LINK | IOSQE_CQE_SKIP_SUCCESS | IOSQE_BUFFER_SELECT;
  // liburing 2.3's shared library does not export
  // io_uring_register_restrictions(): the system call, as it would make it.
  if (::syscall(__NR_io_uring_register, ring.ring_fd, IORING_REGISTER_RESTRICTIONS, allowed, n) != 0) return -errno;
  return 0;
}

failure uring_backend::probe() {
  return on_own_thread([] {
    io_uring ring{};
    if (failure failed = setup_ring(ring, 0); failed.code) return failed;
    void* memory = ::mmap(nullptr, pool_ring_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    failure outcome;
    if (memory == MAP_FAILED) {
      outcome = fail(-errno, "mmap");
    } else if (const int rc = register_pool(ring, memory); rc < 0) {
      outcome = fail(rc, "io_uring_register_buf_ring");
    }
    io_uring_queue_exit(&ring);
    if (memory != MAP_FAILED) ::munmap(memory, pool_ring_bytes);
    return outcome;
  });
}

uring_backend::~uring_backend() {
  end();
  if (parking_set_ >= 0) ::close(parking_set_);
  if (pool_memory_ != nullptr) ::munmap(pool_, pool_ring_bytes + std::size_t{pool_buffers} * buffer_size);
}

void uring_backend::end() {
  if (ring_open_) io_uring_queue_exit(&ring_);
  ring_open_ = false;
}

failure uring_backend::open(loop& l) {
  listener_ = l.serving().listening.fd();
  if (failure failed = on_own_thread([this] { return set_up(); }); failed.code) return failed;
  if (failure failed = l.inbox().open(0); failed.code) return failed;
  // A request in the ring holds the file it names until the ring is torn
  // down, which the kernel finishes only some time after the process has
  // exited: the ring must never name the listener, or the port would stay
  // taken after exit. It polls an epoll set instead, which holds no
  // reference to what it watches: the listener closes with the process.
  // The set is the listener's own, one for all loops: each loop's poll of
  // it waits exclusively, so that a new client wakes one loop, not all.
  readiness_set_ = l.serving().listening.readiness_set();
  if (readiness_set_ < 0) return step_failure("epoll_create1", last_error());
  // Where the kernel can, the poll of the set carries an accept linked to
  // it that never waits: a new client costs no system call of its own. A
  // linked request names its file only once it runs, and this one never
  // waits in the ring, so it holds nothing at exit either.
  accept_in_ring_ = l.serving().accept_in_ring;
  parking_delay_ = l.serving().parking_delay;
  parking_set_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (parking_set_ < 0) return step_failure("epoll_create1", last_error());
  // Submitted by the first turn. A follower watches the listener once the
  // lead asks it to.
  arm_wakeup(l);
  if (l.acceptor().watching()) arm_listener_poll();
  return {};
}

failure uring_backend::set_up() {
  if (failure failed = setup_ring(ring_, IORING_SETUP_R_DISABLED); failed.code) return failed;
  ring_open_ = true;
  // Resident from the start: the kernel hands the buffers out in turn, so
  // all of them are soon in use anyway, and the pool is a fixed cost.
  const std::size_t bytes = pool_ring_bytes + std::size_t{pool_buffers} * buffer_size;
  void* memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (memory == MAP_FAILED) return fail(-errno, "mmap");
  pool_ = static_cast<io_uring_buf_ring*>(memory);
  pool_memory_ = static_cast<char*>(memory) + pool_ring_bytes;
  if (const int rc = register_pool(ring_, pool_); rc < 0) return fail(rc, "io_uring_register_buf_ring");
  // Last, as nothing can be registered after it but what the loop needs once
  // it runs. A kernel that cannot restrict a ring still serves.
  restrict_to_serving(ring_);
  io_uring_buf_ring_init(pool_);
  for (unsigned i = 0; i < pool_buffers; ++i)
    io_uring_buf_ring_add(pool_, pool_memory_ + std::size_t{i} * buffer_size, buffer_size,
                          static_cast<unsigned short>(i), io_uring_buf_ring_mask(pool_buffers), static_cast<int>(i));
  io_uring_buf_ring_advance(pool_, pool_buffers);
  return {};
}

failure uring_backend::start(loop&) {
  // liburing 2.3 declares io_uring_enable_rings() but its shared library
  // does not export it: the system call, as it would make it.
  if (::syscall(__NR_io_uring_register, ring_.ring_fd, IORING_REGISTER_ENABLE_RINGS, nullptr, 0) != 0)
    return fail(-errno, "io_uring_register");
  // Each enter names the ring by its index among this thread's registered
  // rings rather than by descriptor: the kernel skips looking the file up.
  // Optional: without it the ring is named by descriptor.
  io_uring_register_ring_fd(&ring_);
  return {};
}

void uring_backend::submit_queued() {
  io_uring_submit(&ring_);
  io_uring_unregister_ring_fd(&ring_);
}

failure uring_backend::wait(loop& l, clock::time_point deadline) {
  park_the_waiting();
  if (recency_link* oldest = waiting_.quietest())
    deadline = std::min(deadline, session_type::of(*oldest).since + parking_delay_ + parking_slack);
  const bool timed = deadline != clock::time_point::max();
  // One clock reading for both that need it.
  const clock::time_point before = timed || l.acceptor().judges_load() ? clock::now() : clock::time_point{};
  __kernel_timespec timeout{};
  if (timed) {
    const auto wait = std::max(clock::duration::zero(), deadline - before);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
    timeout.tv_sec = seconds.count();
    timeout.tv_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(wait - seconds).count();
  }
  io_uring_cqe* first = nullptr;
  l.acceptor().about_to_wait(before);
  const int rc = io_uring_submit_and_wait_timeout(&ring_, &first, 1, timed ? &timeout : nullptr, nullptr);
  if (rc < 0 && rc != -ETIME && rc != -EINTR && rc != -EAGAIN && rc != -EBUSY) return fail(rc, "io_uring_enter");
  const clock::time_point now = clock::now();
  turn_time_ = now;
  l.acceptor().woke(now);
  io_uring_cqe* batch[completions_per_batch];
  for (;;) {
    const unsigned ready = io_uring_peek_batch_cqe(&ring_, batch, completions_per_batch);
    for (unsigned i = 0; i < ready; ++i) on_completion(l, *batch[i], now);
    io_uring_cq_advance(&ring_, ready);
    if (ready < completions_per_batch) break;
  }
  return {};
}

io_uring_sqe* uring_backend::next_sqe() {
  io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
  // A full submission queue goes to the kernel early, within the turn.
  while (sqe == nullptr) {
    io_uring_submit(&ring_);
    sqe = io_uring_get_sqe(&ring_);
  }
  return sqe;
}

void uring_backend::cancel(std::uint64_t user_data) {
  io_uring_sqe* sqe = next_sqe();
  io_uring_prep_cancel64(sqe, user_data, 0);
  io_uring_sqe_set_data64(sqe, ignored_data);
}

void uring_backend::on_completion(loop& l, const io_uring_cqe& done, clock::time_point now) {
  const std::uint64_t data = done.user_data;
  if (data == ignored_data) return;
  if (data == listener_poll_data) return on_listener_ready(l, done, now);
  if (data == listener_poll_linked_data) return on_linked_listener_failed(l, done, now);
  if (data == linked_accept_data || data == more_accept_data || data == last_accept_data)
    return on_accepted(l, done, data, now);
  if (data == wakeup_data) {
    l.woken();
    return arm_wakeup(l);
  }
  if (data == parking_poll_data) return on_parked_ready();
  auto& s = *reinterpret_cast<session_type*>(data & ~op_mask);
  if ((data & op_mask) == op_receive) return on_receive(l, s, done, now);
  on_sent(l, s, done.res, now);
}

void uring_backend::reserve(unsigned entries) {
  while (io_uring_sq_space_left(&ring_) < entries) io_uring_submit(&ring_);
}

void uring_backend::arm_listener_poll() {
  // One shot, armed again after each round of accepts: the poll looks at the
  // listener's state when it is armed, so no client is missed. A link
  // reaches the kernel whole, in one submission.
  if (accept_in_ring_) reserve(2);
  io_uring_sqe* sqe = next_sqe();
  io_uring_prep_poll_add(sqe, readiness_set_, POLLIN | EPOLLEXCLUSIVE);
  listener_poll_data_ = accept_in_ring_ ? listener_poll_linked_data : listener_poll_data;
  io_uring_sqe_set_data64(sqe, listener_poll_data_);
  if (accept_in_ring_) {
    // Ready, the poll posts nothing: the wait runs on to its accept, whose
    // completion is the one the loop wakes for.
    sqe->flags |= IOSQE_IO_LINK | IOSQE_CQE_SKIP_SUCCESS;
    queue_accept(linked_accept_data, false);
  }
  listener_poll_armed_ = true;
}

void uring_backend::queue_accept(std::uint64_t data, bool linked) {
  io_uring_sqe* sqe = next_sqe();
  io_uring_prep_accept(sqe, listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  sqe->ioprio |= accept_dont_wait;
  if (linked) sqe->flags |= IOSQE_IO_LINK;
  io_uring_sqe_set_data64(sqe, data);
}

void uring_backend::on_accepted(loop& l, const io_uring_cqe& done, std::uint64_t data, clock::time_point now) {
  const int result = done.res;
  const bool watched = data == linked_accept_data;
  // Never run, for its poll failed: the poll's completion ended the watch.
  if (watched && (result == -ECANCELED || result == -EINVAL)) return;
  // Run once its poll was ready: it ends the watch.
  if (watched) listener_poll_armed_ = listener_poll_cancelling_ = false;
  if (result >= 0) {
    l.acceptor().accepted(result);
    // The kernel says whether more clients queue behind this one: with
    // none, a client that comes alone costs no accept that finds none.
    const bool more_queue = done.flags & IORING_CQE_F_SOCK_NONEMPTY;
    if (watched && more_queue) take_the_rest(l, now);
    if (watched && !more_queue) l.acceptor().accepts_ended(true);
    if (data == last_accept_data && more_queue) l.acceptor().accepts_ended(false);
  } else if (result == -EAGAIN) {
    l.acceptor().accepts_ended(true);
  } else if (result != -ECANCELED && result != -EINTR) {
    // Out of descriptors or memory: a pause, as for accept4.
    l.acceptor().accept_failed(error_of(result), now);
  }
  if (watched && !listener_poll_armed_ && l.acceptor().watching()) arm_listener_poll();
}

void uring_backend::take_the_rest(loop& l, clock::time_point now) {
  // The wake brought a client and more queue: the rest of the readiness's
  // share goes to the kernel as a chain of accepts, which ends at the first
  // to find none.
  const int rest = l.acceptor().accepts_per_turn() - 1;
  if (rest == 0) return l.acceptor().accepts_ended(false);
  if (!l.acceptor().may_accept(now)) return;
  for (int i = 1; i <= rest; ++i) queue_accept(i == rest ? last_accept_data : more_accept_data, i < rest);
}

void uring_backend::on_linked_listener_failed(loop& l, const io_uring_cqe& done, clock::time_point now) {
  // Only a poll that failed comes here: ready, it posts nothing, and its
  // accept says what came of the wake. Cancelled though the loop never
  // asked, the link was refused (a kernel before 6.10 knows no accept that
  // never waits; the accept's own completion may not even come): from now
  // on the loop accepts by system call. Either way the poll ended as a lone
  // one cancelled does, and its accept never ran.
  if (done.res == -ECANCELED && !listener_poll_cancelling_) accept_in_ring_ = false;
  on_listener_ready(l, done, now);
}

void uring_backend::on_listener_ready(loop& l, const io_uring_cqe& done, clock::time_point now) {
  listener_poll_armed_ = listener_poll_cancelling_ = false;
  // Paused: resuming arms the poll again.
  if (!l.acceptor().accepting()) return;
  // Ready: accepts even where the loop has stopped watching since, for the
  // exclusive wake went to this poll alone. Cancelled as the loop stopped
  // watching, or by a pause that has ended since: the wake may have come to
  // this poll just before, and then no other poll had it, so it looks too.
  if (done.res > 0 || done.res == -ECANCELED) l.acceptor().accept_waiting(listener_, now);
  if (!listener_poll_armed_ && l.acceptor().watching()) arm_listener_poll();
}

void uring_backend::stop_accepting(loop&) {
  if (listener_poll_armed_ && !listener_poll_cancelling_) {
    cancel(listener_poll_data_);
    listener_poll_cancelling_ = true;
  }
}

bool uring_backend::start_accepting(loop&) {
  // Still armed: its cancellation has not completed yet, and its completion
  // arms it again.
  if (!listener_poll_armed_) arm_listener_poll();
  return true;
}

void uring_backend::arm_wakeup(loop& l) {
  io_uring_sqe* sqe = next_sqe();
  io_uring_prep_read(sqe, l.inbox().fd(), &wakeup_count_, sizeof wakeup_count_, 0);
  io_uring_sqe_set_data64(sqe, wakeup_data);
}

void uring_backend::close(session_type& s) {
  if (s.link.newer != nullptr) waiting_.remove(s.link);
  if (!ring_open_) {
    ::close(s.fd);
    return;
  }
  if (s.extension.parked) {
    // Out of the set before the session goes: the set may have reported it
    // ready already, and the next look at the set must not name it.
    ::epoll_ctl(parking_set_, EPOLL_CTL_DEL, s.fd, nullptr);
    s.extension.parked = false;
    --parked_;
  }
  // An operation in flight holds the socket: closing the descriptor alone
  // would not end it.
  if (s.extension.receiving && !s.extension.cancelling_receive) cancel(data_of(s, op_receive));
  if (s.extension.sending) cancel(data_of(s, op_send));
  // Closed by the ring, after the requests before it: one for this
  // descriptor may still wait in the submission queue, and a number closed
  // now could name another socket by the time it is submitted.
  io_uring_sqe* sqe = next_sqe();
  io_uring_prep_close(sqe, s.fd);
  io_uring_sqe_set_data64(sqe, ignored_data);
}

void uring_backend::arm_receive(session_type& s) {
  io_uring_sqe* sqe = next_sqe();
  io_uring_prep_recv_multishot(sqe, s.fd, nullptr, 0, 0);
  sqe->flags |= IOSQE_BUFFER_SELECT;
  sqe->buf_group = pool_group;
  io_uring_sqe_set_data64(sqe, data_of(s, op_receive));
  s.extension.receiving = true;
  ++s.extension.in_flight;
}

void uring_backend::stop_receiving(session_type& s) {
  if (!s.extension.receiving || s.extension.cancelling_receive) return;
  cancel(data_of(s, op_receive));
  s.extension.cancelling_receive = true;
}

void uring_backend::on_receive(loop& l, session_type& s, const io_uring_cqe& done, clock::time_point now) {
  if (!(done.flags & IORING_CQE_F_MORE)) {
    s.extension.receiving = s.extension.cancelling_receive = false;
    --s.extension.in_flight;
  }
  const bool has_buffer = done.flags & IORING_CQE_F_BUFFER;
  const auto buffer = static_cast<unsigned short>(done.flags >> IORING_CQE_BUFFER_SHIFT);
  if (done.res > 0) {
    s.extension.parking = false;  // input came before the receive ended: no longer idle
    s.input_pending = done.flags & IORING_CQE_F_SOCK_NONEMPTY;
    l.received(s, {pool_memory_ + std::size_t{buffer} * buffer_size, static_cast<std::size_t>(done.res)}, now);
  } else if (done.res == 0) {
    l.ended(s);
  } else if (done.res == -ENOBUFS) {
    l.waiting(s);  // the pool ran dry with its client's bytes in the socket
  } else if (done.res != -ECANCELED) {
    l.close(s);  // reset: an ordinary end
  }
  if (has_buffer) recycle(buffer);
  // A client that does not read its answers is no longer read from.
  const bool writing = s.current == session::state::writing;
  if (writing && s.connection.held_bytes() >= unread_limit) {
    stop_receiving(s);
    l.stalled(s);
  }
  // The pool ran dry, the loop stopped receiving, or the kernel ended the
  // receive: arm it again where input is wanted. Buffers are back in the pool
  // by the time the request reaches the kernel at the end of the turn.
  const bool wanted = s.current == session::state::reading || s.current == session::state::lingering ||
                      (writing && s.connection.held_bytes() < unread_limit);
  if (!s.extension.receiving && !s.peer_closed && wanted) {
    if (s.extension.parking && s.current == session::state::reading) return park(s);
    arm_receive(s);
  }
  s.extension.parking = false;
  note_waiting(s);
}

bool uring_backend::send(loop&, session_type& s, std::string& output) {
  s.unsent.swap(output);
  s.extension.sent = 0;
  spares_.refill(output);
  submit_send(s);
  return false;
}

void uring_backend::submit_send(session_type& s) {
  io_uring_sqe* sqe = next_sqe();
  io_uring_prep_send(sqe, s.fd, s.unsent.data() + s.extension.sent, s.unsent.size() - s.extension.sent, MSG_NOSIGNAL);
  io_uring_sqe_set_data64(sqe, data_of(s, op_send));
  s.extension.sending = true;
  ++s.extension.in_flight;
}

void uring_backend::on_sent(loop& l, session_type& s, int result, clock::time_point now) {
  s.extension.sending = false;
  --s.extension.in_flight;
  if (s.current == session::state::closed) return;
  if (result <= 0) return l.close(s);
  l.progress(s);
  // What is left goes from where the socket stopped, without moving it.
  s.extension.sent += static_cast<std::uint32_t>(result);
  if (s.extension.sent < s.unsent.size()) {
    // Taken in part: the client leaves the send buffer full.
    l.stalled(s);
    return submit_send(s);
  }
  spares_.keep(s.unsent);
  l.written(s, now);
}

void uring_backend::read_on(loop& l, session_type& s, clock::time_point) {
  // The end of the stream came while the answer was on its way.
  if (s.peer_closed) return l.close(s);
  if (!s.extension.receiving) arm_receive(s);
  note_waiting(s);
}

void uring_backend::linger(loop& l, session_type& s, clock::time_point) {
  if (s.peer_closed) return l.close(s);
  if (!s.extension.receiving) arm_receive(s);
  note_waiting(s);
}

void uring_backend::note_waiting(session_type& s) {
  const bool waits = s.current == session::state::reading && s.extension.receiving && !s.extension.cancelling_receive;
  if (waits) {
    s.since = turn_time_;
    waiting_.touch(s.link);
  } else if (s.link.newer != nullptr) {
    waiting_.remove(s.link);
  }
}

void uring_backend::park_the_waiting() {
  // The list is in the order the sessions began to wait: the first not due
  // ends the walk.
  while (recency_link* oldest = waiting_.quietest()) {
    session_type& s = session_type::of(*oldest);
    if (turn_time_ - s.since < parking_delay_) return;
    waiting_.remove(s.link);
    // Its receive's last completion parks it, unless input comes first.
    stop_receiving(s);
    s.extension.parking = true;
  }
}

void uring_backend::park(session_type& s) {
  s.extension.parking = false;
  // Level-triggered: input that came since the receive ended is reported at
  // once. One report, after which the session leaves the set.
  epoll_event watch{};
  watch.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  watch.data.ptr = &s;
  if (::epoll_ctl(parking_set_, EPOLL_CTL_ADD, s.fd, &watch) != 0) {
    // No room in the kernel for the entry: it goes on waiting in the ring.
    arm_receive(s);
    return note_waiting(s);
  }
  s.extension.parked = true;
  ++parked_;
  if (!parking_poll_armed_) arm_parking_poll();
}

void uring_backend::arm_parking_poll() {
  io_uring_sqe* sqe = next_sqe();
  io_uring_prep_poll_add(sqe, parking_set_, POLLIN);
  io_uring_sqe_set_data64(sqe, parking_poll_data);
  parking_poll_armed_ = true;
}

void uring_backend::on_parked_ready() {
  parking_poll_armed_ = false;
  epoll_event ready[unparked_per_wake];
  const int n = ::epoll_wait(parking_set_, ready, unparked_per_wake, 0);
  for (int i = 0; i < n; ++i) unpark(*static_cast<session_type*>(ready[i].data.ptr));
  // Armed again while some are parked: those still ready wake it at once.
  if (parked_ > 0) arm_parking_poll();
}

void uring_backend::unpark(session_type& s) {
  ::epoll_ctl(parking_set_, EPOLL_CTL_DEL, s.fd, nullptr);
  s.extension.parked = false;
  --parked_;
  arm_receive(s);
  note_waiting(s);
}

std::size_t uring_backend::kept() const {
  std::size_t bytes = pool_memory_ != nullptr ? pool_ring_bytes + std::size_t{pool_buffers} * buffer_size : 0;
  return bytes + spares_.kept();
}

void uring_backend::recycle(unsigned short buffer) {
  io_uring_buf_ring_add(pool_, pool_memory_ + std::size_t{buffer} * buffer_size, buffer_size, buffer,
                        io_uring_buf_ring_mask(pool_buffers), 0);
  io_uring_buf_ring_advance(pool_, 1);
}

}  // namespace net
