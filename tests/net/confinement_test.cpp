// The process confined as the server confines itself, in a child of the
// test: what serving never does fails, and what it does still works,
// pressure included. Each loop's filter differs, so each is tried.
#include "net/confinement.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "net/pressure.hpp"
#include "net/server.hpp"
#include "net/uring_backend.hpp"
#include "support/stock.hpp"

namespace {

using namespace std::chrono_literals;

// A child process that runs `body` with the write end of a pipe, and what it
// wrote there.
struct child {
  template <class Body>
  explicit child(Body body) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return;
    }
    pid = ::fork();
    // The child runs body and leaves by _exit, so it does not return into the test runner it was
    // forked from, nor run its exit handlers or flush its copied buffers.
    if (pid == 0) {
      ::close(report[0]);
      body(report[1]);
      ::_exit(0);
    }
    ::close(report[1]);
    // The parent has just closed its own write end; left open, it would keep report() from ever
    // seeing the end of the stream.
    from = report[0];
  }
  ~child() {
    // A child not yet reaped is killed and waited for, so a test that stops early leaves none
    // behind. Whoever reaps it first must set pid to -1, or a process that got the number later
    // could be signalled.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (from >= 0) ::close(from);
  }
  child(const child&) = delete;
  child& operator=(const child&) = delete;

  // Everything the child writes, until it ends.
  std::string report() {
    std::string text;
    char chunk[4096];
    for (ssize_t n; (n = ::read(from, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
    return text;
  }

  pid_t pid = -1;
  int from = -1;
};

void say(int to, const std::string& text) { [[maybe_unused]] const ssize_t n = ::write(to, text.data(), text.size()); }

// The result of a call as a negative errno, or what it returned.
long result_of(long rc) { return rc < 0 ? -errno : rc; }

// Port 0 leaves the choice to the kernel when binding; port_of then finds what it chose.
sockaddr_in loopback(unsigned short port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

unsigned short port_of(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  return ntohs(address.sin_port);
}

int listening_socket() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const sockaddr_in address = loopback(0);
  ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::listen(fd, 16);
  return fd;
}

// The kernel completes the connection into the listener's backlog without an accept, so one thread
// can make both ends.
int connected_to(int listener) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = loopback(port_of(listener));
  ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  return fd;
}

// A ring as a loop has it: created disabled, restricted, then enabled.
struct restricted_ring {
  restricted_ring() {
    io_uring_params params{};
    // Restrictions can be registered only while a ring is disabled, so it starts that way. If
    // creating it fails, open stays false and the destructor leaves the ring alone.
    params.flags = IORING_SETUP_R_DISABLED;
    if (io_uring_queue_init_params(8, &ring, &params) != 0) return;
    open = true;
    restricted = net::restrict_to_serving(ring) == 0;
  }
  ~restricted_ring() {
    if (open) io_uring_queue_exit(&ring);
  }
  // Enabled where a loop enables its ring: on its thread, once confined.
  long enable() {
    // A raw call reports failure in errno, as result_of expects; liburing's own functions return a
    // negative errno instead, which run() passes on unchanged.
    return result_of(::syscall(__NR_io_uring_register, ring.ring_fd, IORING_REGISTER_ENABLE_RINGS, nullptr, 0));
  }
  // Submits one request that `prepare` makes and returns its result.
  template <class Prepare>
  long run(Prepare prepare) {
    io_uring_sqe* sqe = io_uring_get_sqe(&ring);
    prepare(sqe);
    // A negative value from here or from the wait is a failure of the ring itself; a request the
    // ring refuses is submitted all the same and carries its errno in the completion.
    if (const int rc = io_uring_submit(&ring); rc < 0) return rc;
    io_uring_cqe* done = nullptr;
    if (const int rc = io_uring_wait_cqe(&ring, &done); rc < 0) return rc;
    const long res = done->res;
    io_uring_cqe_seen(&ring, done);
    return res;
  }
  io_uring ring{};
  bool open = false;
  bool restricted = false;
};

class ConfinementTest : public ::testing::TestWithParam<net::backend> {
 protected:
  void SetUp() override {
    if (GetParam() != net::backend::io_uring) return;
    if (const net::failure refused = net::uring_backend::probe(); refused.code)
      GTEST_SKIP() << "no io_uring here: " << refused.text;
  }
  bool on_uring() const { return GetParam() == net::backend::io_uring; }
};

INSTANTIATE_TEST_SUITE_P(Loops, ConfinementTest, ::testing::Values(net::backend::epoll, net::backend::io_uring),
                         [](const ::testing::TestParamInfo<net::backend>& info) {
                           return info.param == net::backend::epoll ? "epoll" : "io_uring";
                         });

TEST_P(ConfinementTest, WhatServingNeverDoesFailsAndWhatItDoesWorks) {
  const bool uring = on_uring();
  child confined([uring](int report) {
    // What the server has by the time it confines itself: a listener, a
    // connection, a file opened at start-up, its rings, and a thread it ran.
    const int listener = listening_socket();
    const int client = connected_to(listener);
    // The three bytes the client sends next stay unread on this end: the table below expects
    // exactly 3 there.
    const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    ::send(client, "GET", 3, 0);
    // Left unbound and unconnected, so the refusals of connect, bind and listen cannot come from
    // the socket's state.
    const int spare = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int file = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    const int wakeup = ::eventfd(0, EFD_CLOEXEC);
    restricted_ring ring;
    std::thread([] {}).join();
    // Last, a client left waiting while no descriptor is free: the lowest
    // free descriptor is the limit.
    const int waiting = connected_to(listener);
    ::tzset();  // which would take a descriptor
    // dup returns the lowest free number, and closing it frees it again. With 14 as the lowest, a
    // limit of 14 allows descriptors 0 to 13, all in use, so nothing new can be opened. Only the
    // soft limit is lowered, and before confining, since setrlimit is refused afterwards.
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    rlimit no_more{};
    ::getrlimit(RLIMIT_NOFILE, &no_more);
    no_more.rlim_cur = static_cast<rlim_t>(lowest_free);
    ::setrlimit(RLIMIT_NOFILE, &no_more);

    const net::confinement done = net::confine(uring ? net::backend::io_uring : net::backend::epoll);
    // Reported, yet the attempts still run, so one run shows everything that is off.
    if (!done.no_new_privileges || !done.filter_loaded) say(report, "not confined\n");
    if (::geteuid() == 0 && !done.capabilities_dropped) say(report, "capabilities kept\n");

    void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    char text[64];
    // A live listener, so connect has a peer to reach and its refusal is not for want of one.
    const sockaddr_in somewhere = loopback(port_of(listener));
    struct attempt {
      const char* name;
      long want;  // what the call returns: a negative errno, or 0 for any success
      std::function<long()> call;
    };
    const int on = 1;
    // The attempts run in order on shared descriptors. Accepting with none left comes before
    // closing a connection, which frees one. EPERM for new files and sockets shows the filter at
    // work, as the full descriptor table alone would give EMFILE. clone3 answers ENOSYS because
    // glibc falls back to clone on that error, which starting a thread may need. Signal 0 delivers
    // nothing, so the parent is unharmed even if it gets through.
    std::vector<attempt> attempts = {
        // Denied: files, programs, processes, new sockets, tracing, privileges.
        {"open a file", -EPERM, [] { return result_of(::open("/etc/hostname", O_RDONLY)); }},
        {"run a program", -EPERM, [] {
           char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
           return result_of(::execve(argv[0], argv, nullptr));
         }},
        {"fork", -EPERM, [] { return result_of(::fork()); }},
        {"clone3", -ENOSYS, [] { return result_of(::syscall(SYS_clone3, nullptr, 0)); }},
        {"make a socket", -EPERM, [] { return result_of(::socket(AF_INET, SOCK_STREAM, 0)); }},
        {"make a unix socket", -EPERM, [] { return result_of(::socket(AF_UNIX, SOCK_STREAM, 0)); }},
        {"connect", -EPERM, [&] {
           return result_of(::connect(spare, reinterpret_cast<const sockaddr*>(&somewhere), sizeof somewhere));
         }},
        {"bind", -EPERM, [&] {
           const sockaddr_in any = loopback(0);
           return result_of(::bind(spare, reinterpret_cast<const sockaddr*>(&any), sizeof any));
         }},
        {"listen", -EPERM, [&] { return result_of(::listen(spare, 1)); }},
        {"be traced", -EPERM, [] { return result_of(::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr)); }},
        {"signal another process", -EPERM, [] { return result_of(::kill(::getppid(), 0)); }},
        {"signal another process's thread", -EPERM,
         [] { return result_of(::syscall(SYS_tgkill, ::getppid(), ::getppid(), 0)); }},
        {"map executable memory", -EPERM, [] {
           void* at = ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
           return at == MAP_FAILED ? -errno : 0;
         }},
        {"make memory executable", -EPERM, [&] { return result_of(::mprotect(page, 4096, PROT_READ | PROT_EXEC)); }},
        {"set a limit", -EPERM, [] {
           const rlimit some{64, 64};
           return result_of(::setrlimit(RLIMIT_NOFILE, &some));
         }},
        {"regain a capability", -EPERM, [] {
           __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
           __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3]{};
           // CAP_NET_BIND_SERVICE is number 10, below 32, so its bit belongs in the first of the
           // two 32-bit words.
           sets[0].effective = sets[0].permitted = 1u << CAP_NET_BIND_SERVICE;
           return result_of(::syscall(SYS_capset, &header, sets));
         }},
        {"another ioctl", -EPERM, [&] { return result_of(::ioctl(accepted, FIONBIO, &on)); }},
        {"another socket option", -EPERM,
         [&] { return result_of(::setsockopt(accepted, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on)); }},
        {"a new ring", -EPERM, [] {
           io_uring_params params{};
           return result_of(::syscall(__NR_io_uring_setup, 8, &params));
         }},
        // Allowed: what the loops do while serving and under pressure.
        {"a thread", 0, [] {
           std::thread([] {}).join();
           return 0L;
         }},
        {"much memory, given back", 0, [] {
           // Filling 64 MiB touches the pages, so the kernel has to supply them under the filter;
           // one byte is read back to confirm.
           std::vector<char> big(64 << 20, 'x');
           const long sum = big[12345] == 'x' ? 0 : -1;
           big = {};
           net::return_freed_pages();
           return sum;
         }},
        {"read a file open from the start", 0, [&] { return result_of(::pread(file, text, sizeof text, 0)) > 0 ? 0 : -1; }},
        {"accept with no descriptor left", -EMFILE,
         [&] { return result_of(::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)); }},
        {"what a socket holds unread", 3, [&] { return static_cast<long>(net::kernel_queues_of(accepted).unread); }},
        {"keep the input queue small", 0,
         [&] { return result_of(::setsockopt(accepted, SOL_SOCKET, SO_RCVBUF, &on, sizeof on)); }},
        {"reset when closed", 0, [&] {
           // On with zero seconds: closing then drops the connection with a reset. It is allowed
           // on the same socket that is refused SO_REUSEPORT, so the filter has to tell options
           // apart.
           const linger reset{1, 0};
           return result_of(::setsockopt(accepted, SOL_SOCKET, SO_LINGER, &reset, sizeof reset));
         }},
        {"wake a loop", 0, [&] {
           // An eventfd takes eight bytes and adds them to its counter. The ring attempt that
           // reads the wake-up depends on this write: with the counter at 0 it would wait, so the
           // ring attempts are appended after this one.
           const std::uint64_t one = 1;
           return result_of(::write(wakeup, &one, sizeof one)) == sizeof one ? 0 : -1;
         }},
        {"shut down a connection", 0, [&] { return result_of(::shutdown(accepted, SHUT_WR)); }},
        {"close a connection", 0, [&] { return result_of(::close(accepted)); }},
        {"write the log", 0, [&] { return result_of(::write(STDERR_FILENO, "", 0)); }},
    };
    if (uring) {
      // Enabling comes first, as a disabled ring takes no submissions. EACCES is the ring's own
      // restriction answering and EPERM the system call filter: requests in a ring do not pass
      // through that filter, so both are needed.
      const std::vector<attempt> ring_attempts = {
          {"enable a ring", 0, [&] { return ring.enable(); }},
          {"register other than the ring's thread", -EPERM,
           [&] { return result_of(::syscall(__NR_io_uring_register, ring.ring.ring_fd, IORING_REGISTER_PROBE, nullptr, 0)); }},
          {"open a file through a ring", -EACCES,
           [&] { return ring.run([](io_uring_sqe* sqe) { io_uring_prep_openat(sqe, AT_FDCWD, "/etc/hostname", O_RDONLY, 0); }); }},
          {"connect through a ring", -EACCES, [&] {
             return ring.run([&](io_uring_sqe* sqe) {
               io_uring_prep_connect(sqe, spare, reinterpret_cast<const sockaddr*>(&somewhere), sizeof somewhere);
             });
           }},
          {"read the wake-up through a ring", 8, [&] {
             return ring.run([&](io_uring_sqe* sqe) { io_uring_prep_read(sqe, wakeup, text, 8, 0); });
           }},
      };
      attempts.insert(attempts.end(), ring_attempts.begin(), ring_attempts.end());
    }
    for (const attempt& a : attempts) {
      const long got = a.call();
      // A want of 0 accepts anything not negative; other values must match exactly, so 3 unread
      // bytes or 8 read ones are checked as numbers.
      const bool ok = a.want == 0 ? got >= 0 : got == a.want;
      // Only mismatches are written, so an empty report means each attempt went as wanted. A call
      // that returns a bare -1 is shown as the text of errno 1, EPERM, whatever went wrong.
      if (!ok)
        say(report, std::string(a.name) + ": got " + (got < 0 ? std::strerror(static_cast<int>(-got)) : std::to_string(got)) +
                        ", want " + (a.want < 0 ? std::strerror(static_cast<int>(-a.want)) : std::to_string(a.want)) +
                        "\n");
    }
    (void)waiting;
  });
  // Read to the end before waiting: a child blocked on a full pipe would never exit.
  EXPECT_EQ(confined.report(), "");
  int status = 0;
  const pid_t pid = confined.pid;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  confined.pid = -1;
  // A child killed half-way could leave an empty report too; the exit status tells that from a
  // pass.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
}

}  // namespace
