// Restarts of the real pricelist program on 127.0.0.1:8000, made as a
// supervisor makes them: the program holds a few thousand idle connections,
// is killed, and a new one is started as soon as the old one is reaped. The
// new one must listen and answer at once, on either loop: nothing the old
// process held may keep the port taken once it is gone.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.hpp"
#include "support/responses.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::connect_8000;
using test_support::pricelist_process;
using test_support::send_all;

// Connections the program holds when it is killed: the more a ring holds,
// the longer the kernel takes to tear it down after the process is gone.
constexpr std::size_t held_count = 2000;
constexpr int restarts = 10;


// Reads one answer from `fd`, or nothing if the connection ends or stays
// silent past its receive timeout.
std::optional<test_support::response> read_answer(int fd) {
  std::string input;
  for (;;) {
    const test_support::read_result read = test_support::read_response(input);
    if (read.state == test_support::read_result::complete) return read.r;
    if (read.state == test_support::read_result::malformed) return std::nullopt;
    char chunk[4096];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return std::nullopt;
    input.append(chunk, static_cast<std::size_t>(n));
  }
}

// Connections that were each answered once and are now idle, reset when
// they go so that no TIME_WAIT is left behind.
class held_connections {
 public:
  held_connections() = default;
  ~held_connections() {
    const linger abort{1, 0};
    for (const int fd : fds_) {
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      ::close(fd);
    }
  }
  held_connections(const held_connections&) = delete;
  held_connections& operator=(const held_connections&) = delete;

  // Opens `count` connections and has each answered; returns what failed,
  // or an empty text.
  std::string open(std::size_t count) {
    static constexpr std::string_view request = "GET /price?item=socks HTTP/1.1\r\nHost: localhost:8000\r\n\r\n";
    for (std::size_t i = 0; i < count; ++i) {
      const int fd = connect_8000();
      if (fd < 0) return "connect " + std::to_string(i) + ": " + std::strerror(errno);
      fds_.push_back(fd);
      if (!send_all(fd, request)) return "send " + std::to_string(i) + ": " + std::strerror(errno);
    }
    // Answered, so accepted: the program holds each of them.
    for (std::size_t i = 0; i < fds_.size(); ++i) {
      const std::optional<test_support::response> answer = read_answer(fds_[i]);
      if (!answer || answer->body != "$5.00\n") return "connection " + std::to_string(i) + " was not answered";
    }
    return {};
  }

 private:
  std::vector<int> fds_;
};

// Whether a new client is answered /list by the program listening now.
::testing::AssertionResult lists_stock() {
  const int fd = connect_8000();
  if (fd < 0) return ::testing::AssertionFailure() << "connect: " << std::strerror(errno);
  const bool sent = send_all(fd, "GET /list HTTP/1.1\r\nHost: localhost:8000\r\n\r\n");
  const std::optional<test_support::response> answer = sent ? read_answer(fd) : std::nullopt;
  ::close(fd);
  if (!answer) return ::testing::AssertionFailure() << "no answer to /list";
  const bool stock = answer->body == "shoes: $50.00\nsocks: $5.00\n" || answer->body == "socks: $5.00\nshoes: $50.00\n";
  if (answer->status != 200 || !stock)
    return ::testing::AssertionFailure() << "status " << answer->status << ", body " << answer->body;
  return ::testing::AssertionSuccess();
}

// How the program is started: as it is, which serves on io_uring where the
// kernel allows it, or with io_uring refused, which serves on epoll.
enum class kernel_policy { as_is, io_uring_refused };

struct restart_case {
  kernel_policy policy;
  int signal;
};

std::string name_of(const restart_case& c) {
  return std::string(c.policy == kernel_policy::as_is ? "as_is_" : "io_uring_refused_") + sigabbrev_np(c.signal);
}

// How GoogleTest shows a case in its output.
void PrintTo(const restart_case& c, std::ostream* out) { *out << name_of(c); }

class RestartTest : public ::testing::TestWithParam<restart_case> {
 protected:
  void SetUp() override {
    const int probe = test_support::listen_on_8000();
    ASSERT_GE(probe, 0) << "port 8000 is busy: stop whatever holds it (" << std::strerror(errno) << ")";
    ::close(probe);
    // The held connections and the program's ends of them, which it inherits.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < held_count + 100)
      GTEST_SKIP() << "needs " << held_count + 100 << " descriptors; the limit is " << limit.rlim_cur;
  }

  // Starts a program and waits until it listens; returns what failed, or an
  // empty text.
  std::string start(std::optional<pricelist_process>& program) {
    program.emplace(std::nullopt, GetParam().policy == kernel_policy::io_uring_refused ? NO_IO_URING : nullptr);
    if (!program->started()) return "not started";
    const int fd = test_support::connect_when_ready(*program);
    if (fd >= 0) ::close(fd);
    if (fd < 0 || program->wait(0ms)) return "not listening: " + program->err();
    return {};
  }
};

INSTANTIATE_TEST_SUITE_P(
    Kernels, RestartTest,
    ::testing::Values(restart_case{kernel_policy::as_is, SIGKILL}, restart_case{kernel_policy::as_is, SIGTERM},
                      restart_case{kernel_policy::io_uring_refused, SIGKILL},
                      restart_case{kernel_policy::io_uring_refused, SIGTERM}),
    [](const ::testing::TestParamInfo<restart_case>& info) { return name_of(info.param); });

TEST_P(RestartTest, ANewProgramListensAsSoonAsTheOldOneIsReaped) {
  std::optional<pricelist_process> program;
  std::string failed = start(program);
  ASSERT_EQ(failed, "");
  for (int round = 1; round <= restarts; ++round) {
    SCOPED_TRACE("restart " + std::to_string(round));
    held_connections held;
    failed = held.open(held_count);
    ASSERT_EQ(failed, "");

    ASSERT_EQ(::kill(program->pid(), GetParam().signal), 0) << std::strerror(errno);
    const std::optional<int> status = program->wait(5s);
    ASSERT_TRUE(status) << "the program did not end";
    ASSERT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == GetParam().signal) << "wait status " << *status;

    // At once: no pause, no check that the port is free.
    failed = start(program);
    ASSERT_EQ(failed, "");
    // The old listener, while it outlives its process, still completes
    // connections, which are then reset: what the new program says tells.
    const ::testing::AssertionResult listed = lists_stock();
    const bool ended = program->wait(listed ? 0ms : 500ms).has_value();
    ASSERT_TRUE(listed) << (ended ? "; the new program ended: " + program->err() : "; the new program runs");
    ASSERT_FALSE(ended) << "the new program ended: " << program->err();
  }
}

}  // namespace
