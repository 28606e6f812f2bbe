#include "net/confinement.hpp"

#include <linux/capability.h>
#include <linux/io_uring.h>
#include <linux/sockios.h>
#include <malloc.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/sysinfo.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <span>
#include <thread>

namespace net {
namespace {

// ---- Privileges

bool forbid_new_privileges() { return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0; }

// Empties the bounding set (which takes CAP_SETPCAP, so only a privileged
// process can, and only it needs to), the ambient set, and then the
// effective, permitted and inheritable sets. A process started as root keeps
// uid 0 but no privilege. True when no capability is left anywhere.
bool drop_capabilities() {
  bool bounding_empty = true;
  // The kernel knows capabilities up to some number, and refuses to read
  // one past it.
  for (int cap = 0;; ++cap) {
    const int held = ::prctl(PR_CAPBSET_READ, cap, 0, 0, 0);
    if (held < 0) break;
    if (held == 1 && ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) bounding_empty = false;
  }
  const bool ambient_empty = ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) == 0;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3]{};
  const bool sets_empty = ::syscall(SYS_capset, &header, none) == 0;
  return bounding_empty && ambient_empty && sets_empty;
}

// ---- The filter

// The calls each backend makes while it serves, beside those of every loop.
// The hottest come first: libseccomp's binary tree makes the order matter
// little, but a priority breaks its ties.
constexpr int epoll_calls[] = {SCMP_SYS(epoll_wait), SCMP_SYS(recvfrom), SCMP_SYS(sendto), SCMP_SYS(epoll_ctl),
                               SCMP_SYS(epoll_pwait)};
// The io_uring loop's parked connections wait in an epoll set (uring_backend.hpp).
constexpr int uring_calls[] = {SCMP_SYS(io_uring_enter), SCMP_SYS(epoll_wait), SCMP_SYS(epoll_ctl),
                               SCMP_SYS(epoll_pwait)};

// Every loop's: accepting by system call (the epoll loop always, the io_uring
// loop where the kernel cannot accept in the ring), the wake-up's eventfd,
// closing and shutting down, the cgroup files read again through the
// descriptors opened at start-up, the log, memory and its return to the
// system (malloc_trim), time, locks, and threads coming and going.
constexpr int every_loop_calls[] = {
    SCMP_SYS(accept4),     SCMP_SYS(close),           SCMP_SYS(read),
    SCMP_SYS(write),       SCMP_SYS(futex),           SCMP_SYS(shutdown),
    SCMP_SYS(poll),        SCMP_SYS(pread64),         SCMP_SYS(munmap),
    SCMP_SYS(madvise),     SCMP_SYS(brk),             SCMP_SYS(mremap),
    SCMP_SYS(clock_gettime), SCMP_SYS(gettimeofday),  SCMP_SYS(clock_nanosleep),
    SCMP_SYS(nanosleep),   SCMP_SYS(sched_yield),     SCMP_SYS(getrlimit),
    SCMP_SYS(restart_syscall), SCMP_SYS(set_robust_list), SCMP_SYS(rseq),
    SCMP_SYS(rt_sigprocmask), SCMP_SYS(gettid),       SCMP_SYS(getpid),
    SCMP_SYS(exit),        SCMP_SYS(exit_group),
};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtimes' own needs, only in the builds that carry them,
// each made as a loop's thread starts (and ends):
// - sched_getaffinity: AddressSanitizer and ThreadSanitizer both find a new
//   thread's stack with pthread_getattr_np(), which reads the thread's CPU
//   affinity and fails without it, and the runtime ends the process on
//   that failure.
// - sigaltstack: AddressSanitizer gives each thread an alternate signal
//   stack, so that a stack overflow is still reported, and takes it back
//   when the thread ends.
// - getrandom: AddressSanitizer's allocator seeds the shuffle of a size
//   class's chunks the first time it fills that class, which a loop may do
//   long after start-up (on a host of 15 processors, with a thousand
//   connections held).
constexpr int sanitizer_runtime_calls[] = {
    SCMP_SYS(sched_getaffinity),
#if defined(__SANITIZE_ADDRESS__)
    SCMP_SYS(sigaltstack),
    SCMP_SYS(getrandom),
#endif
};
constexpr std::span<const int> sanitizer_calls = sanitizer_runtime_calls;
#else
constexpr std::span<const int> sanitizer_calls;
#endif

struct filter_deleter {
  void operator()(void* ctx) const { seccomp_release(ctx); }
};
using filter = std::unique_ptr<void, filter_deleter>;

bool allow(const filter& f, int call, std::initializer_list<scmp_arg_cmp> args = {}) {
  return seccomp_rule_add_array(f.get(), SCMP_ACT_ALLOW, call, static_cast<unsigned>(args.size()), args.begin()) == 0;
}

// Calls allowed only with some arguments: each rule one allowed form.
bool allow_narrowed_calls(const filter& f) {
  bool ok = true;
  // Memory that is never executable.
  for (const int call : {SCMP_SYS(mmap), SCMP_SYS(mprotect)})
    ok &= allow(f, call, {SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)});
  // A thread of this process, never a process of its own (see
  // quiet_clone3_filter()).
  ok &= allow(f, SCMP_SYS(clone), {SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD)});
  // A signal to a thread of its own (abort() sends itself one), never to
  // another process, which a process started as root could otherwise signal.
  ok &= allow(f, SCMP_SYS(tgkill), {SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(::getpid()))});
  // Reading a limit, never setting one.
  ok &= allow(f, SCMP_SYS(prlimit64), {SCMP_A0(SCMP_CMP_EQ, 0), SCMP_A2(SCMP_CMP_EQ, 0)});
  // What a socket holds unsent and unread, weighed under memory pressure.
  for (const scmp_datum_t request : {SIOCINQ, SIOCOUTQ})
    ok &= allow(f, SCMP_SYS(ioctl), {SCMP_A1(SCMP_CMP_MASKED_EQ, 0xffffffff, request)});
  // A connection's receive buffer kept small, and its reset on close.
  for (const scmp_datum_t option : {SO_RCVBUF, SO_LINGER})
    ok &= allow(f, SCMP_SYS(setsockopt), {SCMP_A1(SCMP_CMP_EQ, SOL_SOCKET), SCMP_A2(SCMP_CMP_EQ, option)});
  return ok;
}

// Enabling the ring on its loop's thread, and registering it with that
// thread and back. Whatever else a ring could be asked to register (files,
// buffers, restrictions undone) is refused.
bool allow_ring_registration(const filter& f) {
  bool ok = true;
  for (const scmp_datum_t op : {IORING_REGISTER_ENABLE_RINGS, IORING_REGISTER_RING_FDS, IORING_UNREGISTER_RING_FDS})
    ok &= allow(f, SCMP_SYS(io_uring_register), {SCMP_A1(SCMP_CMP_EQ, op)});
  return ok;
}

bool add_calls(const filter& f, std::span<const int> calls, std::uint8_t priority) {
  bool ok = true;
  for (const int call : calls) {
    ok &= allow(f, call);
    seccomp_syscall_priority(f.get(), call, priority);
  }
  return ok;
}

filter new_filter(std::uint32_t action_otherwise) {
  filter f(seccomp_init(action_otherwise));
  // Every thread, and a call of another architecture's numbering fails as
  // any other call not allowed does: the process is never killed by it.
  if (f && (seccomp_attr_set(f.get(), SCMP_FLTATR_CTL_TSYNC, 1) != 0 ||
            seccomp_attr_set(f.get(), SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ERRNO(EPERM)) != 0))
    return {};
  return f;
}

// The calls serving makes. Each call it denies is written to the kernel's
// log (audit type 1326, with the call's number), where an operator, and the
// tests, see a call the process needed and was refused.
// clone3 is left to quiet_clone3_filter() where that is in place.
filter serving_filter(backend serving_backend, bool clone3_answered) {
  filter f = new_filter(SCMP_ACT_ERRNO(EPERM));
  if (!f || seccomp_attr_set(f.get(), SCMP_FLTATR_CTL_LOG, 1) != 0) return {};
  // A binary tree: a call is found in a few comparisons, whatever its place.
  seccomp_attr_set(f.get(), SCMP_FLTATR_CTL_OPTIMIZE, 2);
  bool ok = true;
  if (serving_backend == backend::io_uring) {
    ok &= add_calls(f, uring_calls, 255);
    ok &= allow_ring_registration(f);
  } else {
    ok &= add_calls(f, epoll_calls, 255);
  }
  ok &= add_calls(f, every_loop_calls, 128);
  ok &= add_calls(f, sanitizer_calls, 0);
  ok &= allow_narrowed_calls(f);
  ok &= seccomp_rule_add(f.get(), clone3_answered ? SCMP_ACT_ALLOW : SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0) == 0;
  if (!ok) return {};
  return f;
}

// A thread of this process, never a process of its own: clone only with
// CLONE_THREAD, and clone3, whose flags a filter cannot see, answered as if
// the kernel had none, so that glibc falls back to clone. glibc tries clone3
// at every thread's start: this filter answers it and logs nothing. Where
// filters differ the kernel takes the most restrictive answer, so the
// serving filter allows clone3 and this one's answer stands.
filter quiet_clone3_filter() {
  filter f = new_filter(SCMP_ACT_ALLOW);
  if (!f || seccomp_rule_add(f.get(), SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0) != 0)
    return {};
  return f;
}

// What the C library reads from a file once, when first needed, it is made
// to read now, while it still can: the time zone, for the log's local time;
// whether the kernel overcommits strictly, which malloc asks the first time
// a thread's heap shrinks (refused, it would take the answer to be no, and
// on a strict host keep freed memory charged as committed); and how many
// processors there are, which malloc counts (reading /sys and /proc) to
// bound its arenas the first time a thread needs a new one past the eighth,
// as a loop thread does when it is first given a client on a machine of
// many cores. Its bound is set to what it would find: 8 arenas a processor.
void read_what_the_c_library_reads_once() {
  ::tzset();
  ::mallopt(M_ARENA_MAX, 8 * std::max(1, ::get_nprocs()));
  std::thread([] {
    // Blocks below the mmap threshold, freed from the top of this thread's
    // heap down: past the trim threshold, the heap shrinks.
    constexpr std::size_t block = 96 * 1024;
    void* blocks[8];
    for (void*& b : blocks) {
      b = std::malloc(block);
      if (b != nullptr) static_cast<volatile char*>(b)[0] = 1;
    }
    for (auto b = std::rbegin(blocks); b != std::rend(blocks); ++b) std::free(*b);
  }).join();
}

}  // namespace

confinement confine(backend serving_backend) {
  read_what_the_c_library_reads_once();
  confinement done;
  done.no_new_privileges = forbid_new_privileges();
  done.capabilities_dropped = drop_capabilities();
  // A filter takes no new privileges first, or a privilege of its own.
  if (done.no_new_privileges) {
    // First, as the serving filter denies loading another.
    const filter quiet = quiet_clone3_filter();
    const bool clone3_answered = quiet && seccomp_load(quiet.get()) == 0;
    const filter serving = serving_filter(serving_backend, clone3_answered);
    done.filter_loaded = serving && seccomp_load(serving.get()) == 0;
  }
  return done;
}

}  // namespace net
