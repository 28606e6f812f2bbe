#include "net/uring_loop.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "net/delivery.hpp"

namespace net {
namespace {

using namespace std::chrono_literals;
using next = http::connection::next;

constexpr unsigned submission_entries = 1024;
constexpr unsigned completion_entries = 8192;
constexpr unsigned completions_per_batch = 256;
// Needs Linux 6.1 (DEFER_TASKRUN), which also has every operation the loop
// uses: multishot accept (5.19), provided buffer rings (5.19) and multishot
// receive (6.0).
constexpr unsigned setup_flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN | IORING_SETUP_SUBMIT_ALL |
                                 IORING_SETUP_CQSIZE;

// The receive pool: a fixed cost per loop, shared by all its connections.
constexpr unsigned pool_buffers = 256;  // a power of two
constexpr unsigned buffer_size = 4 * 1024;
constexpr int pool_group = 0;
constexpr std::size_t pool_ring_bytes = pool_buffers * sizeof(io_uring_buf);

// Input taken in while an answer is on its way, before the loop stops
// receiving from the connection until the answer is out: a client that does
// not read its answers is no longer read from.
constexpr std::size_t unread_limit = 64 * 1024;
// Answer buffers kept for reuse, and the largest kept.
constexpr std::size_t spare_outputs = 64;
constexpr std::size_t largest_spare = 256 * 1024;

// What a completion belongs to: 0 for a cancellation's own, the accept, the
// wake-up, or a session's address with its operation in the low bits.
constexpr std::uint64_t ignored_data = 0;
constexpr std::uint64_t accept_data = 1;
constexpr std::uint64_t wakeup_data = 2;
constexpr std::uint64_t listener_ready_data = 3;
constexpr std::uint64_t op_receive = 1;
constexpr std::uint64_t op_send = 2;
constexpr std::uint64_t op_mask = 7;
static_assert(alignof(session) > op_mask);

std::uint64_t data_of(const session& s, std::uint64_t op) { return reinterpret_cast<std::uintptr_t>(&s) | op; }

std::error_code error_of(int negative) { return {-negative, std::system_category()}; }

failure fail(int negative, const std::string& step) {
  const std::error_code code = error_of(negative);
  return {code, step + ": " + code.message()};
}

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

failure uring_loop::probe() {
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

uring_loop::uring_loop(serving& shared)
    : shared_(shared), sessions_([this](session& s) {
        if (!ring_open_) {
          ::close(s.fd);
          return;
        }
        // An operation in flight holds the socket: closing the descriptor
        // alone would not end it.
        if (s.receiving && !s.cancelling_receive) cancel(data_of(s, op_receive));
        if (s.sending) cancel(data_of(s, op_send));
        // Closed by the ring, after the requests before it: one for this
        // descriptor may still wait in the submission queue, and a number
        // closed now could name another socket by the time it is submitted.
        io_uring_sqe* sqe = next_sqe();
        io_uring_prep_close(sqe, s.fd);
        io_uring_sqe_set_data64(sqe, ignored_data);
      }) {}

uring_loop::~uring_loop() {
  // Ending the ring cancels what is in flight; the sessions and buffers it
  // pointed to go after it.
  if (ring_open_) io_uring_queue_exit(&ring_);
  ring_open_ = false;
  sessions_.close_all();
  if (pool_memory_ != nullptr) ::munmap(pool_, pool_ring_bytes + std::size_t{pool_buffers} * buffer_size);
}

failure uring_loop::open() {
  if (failure failed = on_own_thread([this] { return set_up(); }); failed.code) return failed;
  if (failure failed = inbox_.open(0); failed.code) return failed;
  // Submitted by run()'s first turn.
  arm_wakeup();
  arm_accept();
  return {};
}

failure uring_loop::set_up() {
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
  io_uring_buf_ring_init(pool_);
  for (unsigned i = 0; i < pool_buffers; ++i)
    io_uring_buf_ring_add(pool_, pool_memory_ + std::size_t{i} * buffer_size, buffer_size,
                          static_cast<unsigned short>(i), io_uring_buf_ring_mask(pool_buffers), static_cast<int>(i));
  io_uring_buf_ring_advance(pool_, pool_buffers);
  return {};
}

void uring_loop::run() {
  // liburing 2.3 declares io_uring_enable_rings() but its shared library
  // does not export it: the system call, as it would make it.
  if (::syscall(__NR_io_uring_register, ring_.ring_fd, IORING_REGISTER_ENABLE_RINGS, nullptr, 0) != 0) {
    shared_.finish(fail(-errno, "io_uring_register"));
    return;
  }
  io_uring_cqe* batch[completions_per_batch];
  clock::time_point next_expiry = clock::time_point::max();
  while (!shared_.stopping.load(std::memory_order_relaxed)) {
    const clock::time_point deadline = std::min(next_expiry, resume_accepting_at_);
    __kernel_timespec timeout{};
    if (deadline != clock::time_point::max()) {
      const auto wait = std::max(clock::duration::zero(), deadline - clock::now());
      timeout.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
      timeout.tv_nsec = (wait - std::chrono::seconds(timeout.tv_sec)).count();
    }
    io_uring_cqe* first = nullptr;
    const int rc = io_uring_submit_and_wait_timeout(&ring_, &first, 1,
                                                    deadline == clock::time_point::max() ? nullptr : &timeout, nullptr);
    if (rc < 0 && rc != -ETIME && rc != -EINTR && rc != -EAGAIN && rc != -EBUSY) {
      shared_.finish(fail(rc, "io_uring_enter"));
      break;
    }
    const clock::time_point now = clock::now();
    for (;;) {
      const unsigned ready = io_uring_peek_batch_cqe(&ring_, batch, completions_per_batch);
      for (unsigned i = 0; i < ready; ++i) on_completion(*batch[i], now);
      io_uring_cq_advance(&ring_, ready);
      if (ready < completions_per_batch) break;
    }
    if (resume_accepting_at_ <= now) resume_accepting();
    next_expiry = sessions_.expire(now);
    sessions_.free_closed();
  }
  // Hand the kernel what the last turn queued: descriptors to close among it.
  io_uring_submit(&ring_);
}

io_uring_sqe* uring_loop::next_sqe() {
  io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
  // A full submission queue goes to the kernel early, within the turn.
  while (sqe == nullptr) {
    io_uring_submit(&ring_);
    sqe = io_uring_get_sqe(&ring_);
  }
  return sqe;
}

void uring_loop::cancel(std::uint64_t user_data) {
  io_uring_sqe* sqe = next_sqe();
  io_uring_prep_cancel64(sqe, user_data, 0);
  io_uring_sqe_set_data64(sqe, ignored_data);
}

void uring_loop::on_completion(const io_uring_cqe& done, clock::time_point now) {
  const std::uint64_t data = done.user_data;
  if (data == ignored_data) return;
  if (data == accept_data) return on_accept(done, now);
  if (data == listener_ready_data) return on_listener_ready();
  if (data == wakeup_data) return on_wakeup();
  session& s = *reinterpret_cast<session*>(data & ~op_mask);
  if ((data & op_mask) == op_receive) return on_receive(s, done, now);
  on_sent(s, done.res, now);
}

void uring_loop::arm_accept() {
  io_uring_sqe* sqe = next_sqe();
  io_uring_prep_multishot_accept(sqe, shared_.listening.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  io_uring_sqe_set_data64(sqe, accept_data);
  accept_armed_ = true;
}

void uring_loop::on_accept(const io_uring_cqe& done, clock::time_point now) {
  if (!(done.flags & IORING_CQE_F_MORE)) accept_armed_ = accept_cancelling_ = false;
  if (done.res >= 0) {
    shared_.pacer.succeeded();
    adopt(done.res);
    // Another loop's failure pauses every loop.
    if (shared_.pacer.paused(now)) pause_accepting(shared_.pacer.paused_until());
  } else if (done.res != -ECANCELED) {
    const after_accept_failure next = shared_.accept_failed(error_of(done.res), now);
    switch (next.what) {
      case after_accept_failure::action::stop_serving:
        return;
      case after_accept_failure::action::pause:
        pause_accepting(next.until);
        break;
      case after_accept_failure::action::await_client:
        // An accept armed now would fail again at once: wait for a client.
        if (!accept_armed_) await_client();
        return;
    }
  }
  // The kernel may end a multishot accept of its own accord.
  if (!accept_armed_ && resume_accepting_at_ == clock::time_point::max()) arm_accept();
}

void uring_loop::await_client() {
  io_uring_sqe* sqe = next_sqe();
  io_uring_prep_poll_add(sqe, shared_.listening.fd(), POLLIN);
  io_uring_sqe_set_data64(sqe, listener_ready_data);
  // The wait stands in for the accept: a pause cancels it alike.
  accept_armed_ = awaiting_client_ = true;
}

void uring_loop::on_listener_ready() {
  accept_armed_ = accept_cancelling_ = awaiting_client_ = false;
  if (resume_accepting_at_ == clock::time_point::max()) arm_accept();
}

void uring_loop::pause_accepting(clock::time_point until) {
  resume_accepting_at_ = until;
  if (accept_armed_ && !accept_cancelling_) {
    cancel(awaiting_client_ ? listener_ready_data : accept_data);
    accept_cancelling_ = true;
  }
}

void uring_loop::resume_accepting() {
  resume_accepting_at_ = clock::time_point::max();
  // Still armed: its cancellation has not completed yet, and its last
  // completion re-arms it.
  if (!accept_armed_) arm_accept();
}

void uring_loop::adopt(int fd) {
  session* s = sessions_.add(fd, shared_.handler, shared_.limits);
  if (s == nullptr) return;
  arm_receive(*s);
}

void uring_loop::arm_wakeup() {
  io_uring_sqe* sqe = next_sqe();
  io_uring_prep_read(sqe, inbox_.fd(), &wakeup_count_, sizeof wakeup_count_, 0);
  io_uring_sqe_set_data64(sqe, wakeup_data);
}

void uring_loop::on_wakeup() {
  if (const std::size_t count = inbox_.take_reclaim_request()) sessions_.close_quietest(count);
  arm_wakeup();
}

void uring_loop::arm_receive(session& s) {
  io_uring_sqe* sqe = next_sqe();
  io_uring_prep_recv_multishot(sqe, s.fd, nullptr, 0, 0);
  sqe->flags |= IOSQE_BUFFER_SELECT;
  sqe->buf_group = pool_group;
  io_uring_sqe_set_data64(sqe, data_of(s, op_receive));
  s.receiving = true;
  ++s.in_flight;
}

void uring_loop::stop_receiving(session& s) {
  if (!s.receiving || s.cancelling_receive) return;
  cancel(data_of(s, op_receive));
  s.cancelling_receive = true;
}

void uring_loop::on_receive(session& s, const io_uring_cqe& done, clock::time_point now) {
  if (!(done.flags & IORING_CQE_F_MORE)) {
    s.receiving = s.cancelling_receive = false;
    --s.in_flight;
  }
  const bool has_buffer = done.flags & IORING_CQE_F_BUFFER;
  const auto buffer = static_cast<unsigned short>(done.flags >> IORING_CQE_BUFFER_SHIFT);
  if (done.res > 0) {
    received(s, {pool_memory_ + std::size_t{buffer} * buffer_size, static_cast<std::size_t>(done.res)}, now);
  } else if (done.res == 0) {
    // The client shut its side: once the answers it asked for are out, the
    // conversation is over.
    s.peer_closed = true;
    if (s.current != session::state::writing) close(s);
  } else if (done.res != -ENOBUFS && done.res != -ECANCELED) {
    close(s);  // reset: an ordinary end
  }
  if (has_buffer) recycle(buffer);
  // The pool ran dry, the loop stopped receiving, or the kernel ended the
  // receive: arm it again where input is wanted. Buffers are back in the pool
  // by the time the request reaches the kernel at the end of the turn.
  const bool wanted = s.current == session::state::reading || s.current == session::state::lingering ||
                      (s.current == session::state::writing && s.unread.size() < unread_limit);
  if (!s.receiving && !s.peer_closed && wanted) arm_receive(s);
}

void uring_loop::received(session& s, std::string_view bytes, clock::time_point now) {
  switch (s.current) {
    case session::state::reading: {
      sessions_.touch(s);
      output_.clear();
      const next then = s.conversation.take(bytes, output_);
      deliver(*this, s, then, output_, now);
      break;
    }
    case session::state::writing:
      // Answered once the answer on its way is out, so that answers leave in
      // order.
      sessions_.touch(s);
      s.unread.append(bytes);
      if (s.unread.size() >= unread_limit) stop_receiving(s);
      break;
    case session::state::lingering:
      s.drained += static_cast<std::uint32_t>(bytes.size());
      if (s.drained >= linger_bytes) close(s);
      break;
    case session::state::closed:
      break;
  }
}

bool uring_loop::send(session& s, std::string& output, next then) {
  s.unsent.swap(output);
  if (!spare_outputs_.empty()) {
    output.swap(spare_outputs_.back());
    spare_outputs_.pop_back();
  }
  s.after_write = then;
  s.current = session::state::writing;
  submit_send(s);
  return false;
}

void uring_loop::submit_send(session& s) {
  io_uring_sqe* sqe = next_sqe();
  io_uring_prep_send(sqe, s.fd, s.unsent.data(), s.unsent.size(), MSG_NOSIGNAL);
  io_uring_sqe_set_data64(sqe, data_of(s, op_send));
  s.sending = true;
  ++s.in_flight;
}

void uring_loop::on_sent(session& s, int result, clock::time_point now) {
  s.sending = false;
  --s.in_flight;
  if (s.current == session::state::closed) return;
  if (result <= 0) return close(s);
  sessions_.touch(s);
  if (static_cast<std::size_t>(result) < s.unsent.size()) {
    s.unsent.erase(0, static_cast<std::size_t>(result));
    return submit_send(s);
  }
  release_output(s);
  s.current = session::state::reading;
  next then = after_written(s, output_);
  if (!deliver(*this, s, then, output_, now)) return;
  // Answer what came meanwhile, as reads of the epoll loop would take it: a
  // piece at a time, each piece's answers in one send. The receive may have
  // brought more than the limit before its cancellation took effect.
  while (!s.unread.empty()) {
    const std::size_t piece = std::min(s.unread.size(), unread_limit);
    output_.clear();
    then = s.conversation.take(std::string_view(s.unread).substr(0, piece), output_);
    if (piece == s.unread.size()) {
      std::string().swap(s.unread);
    } else {
      s.unread.erase(0, piece);
    }
    if (!deliver(*this, s, then, output_, now)) return;
  }
  if (s.peer_closed) return close(s);
  if (!s.receiving) arm_receive(s);
}

void uring_loop::release_output(session& s) {
  if (spare_outputs_.size() < spare_outputs && s.unsent.capacity() <= largest_spare) {
    s.unsent.clear();
    spare_outputs_.push_back(std::move(s.unsent));
  }
  std::string().swap(s.unsent);
}

void uring_loop::recycle(unsigned short buffer) {
  io_uring_buf_ring_add(pool_, pool_memory_ + std::size_t{buffer} * buffer_size, buffer_size, buffer,
                        io_uring_buf_ring_mask(pool_buffers), 0);
  io_uring_buf_ring_advance(pool_, 1);
}

void uring_loop::start_lingering(session& s, clock::time_point now) {
  ::shutdown(s.fd, SHUT_WR);
  sessions_.linger(s, now + linger_time);
  // Input already taken in counts as dropped.
  s.drained = static_cast<std::uint32_t>(std::min<std::size_t>(s.unread.size(), linger_bytes));
  std::string().swap(s.unread);
  if (s.peer_closed || s.drained >= linger_bytes) return close(s);
  if (!s.receiving) arm_receive(s);
}

}  // namespace net
