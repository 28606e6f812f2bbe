// Tests of the real pricelist binary. They hold port 8000 of the loopback
// address, so they run one at a time.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "net/uring_backend.hpp"
#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::connect_when_ready;
using test_support::listen_on_8000;
using test_support::port;
using test_support::pricelist_process;

// Sends one request on `fd` and returns all the server sent until it closed.
std::string fetch(int fd, const std::string& target) {
  // Bounds each recv to five seconds. A server that never closes then ends the loop below with an
  // error, and the caller gets what had come so far instead of a hung test.
  const timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: localhost:8000\r\nConnection: close\r\n\r\n";
  // MSG_NOSIGNAL makes a connection already closed by the peer an error return, not a SIGPIPE that
  // would end the test program. A failed or partial send yields an empty answer, which the
  // callers' checks of the status line reject.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return {};
  std::string answer;
  char chunk[4096];
  // Connection: close in the request makes the end of the stream the end of the answer, so no
  // length is parsed; an error or timeout ends the loop in the same way.
  for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) answer.append(chunk, static_cast<std::size_t>(n));
  return answer;
}

class MainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The probe is closed again before the test body starts the program, which needs the port
    // itself. A fatal failure here keeps the body from running, so no test goes on to talk to
    // whatever else holds the port.
    const int probe = listen_on_8000();
    ASSERT_GE(probe, 0) << "port 8000 is busy: stop whatever holds it (" << std::strerror(errno) << ")";
    ::close(probe);
  }
};

TEST_F(MainTest, ServesTheListAndKeepsRunningSilently) {
  pricelist_process program;
  ASSERT_TRUE(program.started());
  const int fd = connect_when_ready(program);
  ASSERT_GE(fd, 0) << "not listening on 127.0.0.1:8000; stderr: " << (program.wait(0ms) ? program.err() : "");
  const std::string answer = fetch(fd, "/list");
  ::close(fd);

  const std::size_t body = answer.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos) << answer;
  EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 200 OK");
  const std::string lines = answer.substr(body + 4);
  EXPECT_TRUE(lines == "shoes: $50.00\nsocks: $5.00\n" || lines == "socks: $5.00\nshoes: $50.00\n") << lines;

  EXPECT_FALSE(program.wait(0ms)) << "the program ended while serving";
  const std::optional<int> status = program.terminate();
  ASSERT_TRUE(status);
  // The program must die of SIGTERM itself; catching the signal and exiting, even with 0, fails
  // here. Output is compared after that, so it covers the whole run.
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << "wait status " << *status;
  EXPECT_EQ(program.err(), "");
  EXPECT_EQ(program.out(), "");
}

// Whether process `pid` holds an io_uring instance.
bool holds_io_uring(pid_t pid) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(fds.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(dir)) {
    char target[64] = "";
    const ssize_t n = ::readlink((fds + "/" + entry->d_name).c_str(), target, sizeof target - 1);
    // readlink adds no terminator, so the length it returns bounds the view. The entries . and ..
    // are no links and give -1, and a target cut at 63 bytes cannot equal the 21 wanted.
    if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == "anon_inode:[io_uring]") found = true;
  }
  ::closedir(dir);
  return found;
}

// The value of field `name` in /proc/PID/status, or "" without it.
std::string status_field(pid_t pid, std::string_view name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The colon must follow at once, or a longer field name with the same start would match:
    // Seccomp must not pick up Seccomp_filters.
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
      const std::size_t value = line.find_first_not_of(" \t", name.size() + 1);
      return value == std::string::npos ? "" : line.substr(value);
    }
  }
  return "";
}

// The program serves on io_uring where the kernel allows it and on epoll
// where it is refused, as in most containers, without a word either way;
// on either, it serves confined: its system calls filtered, no new
// privileges, and no capability even when started as root (with
// CAP_SETPCAP, which empties the bounding set too).
TEST_F(MainTest, ServesConfinedWhetherOrNotIoUringIsAllowed) {
  const bool privileged = status_field(::getpid(), "CapEff") != "0000000000000000";
  const struct {
    const char* name;
    const char* launcher;
    bool io_uring;
  } cases[] = {
      {"as started", nullptr, !net::uring_backend::probe().code},
      {"io_uring refused", NO_IO_URING, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pricelist_process program(std::nullopt, c.launcher);
    ASSERT_TRUE(program.started());
    const int fd = connect_when_ready(program);
    ASSERT_GE(fd, 0) << "not listening on 127.0.0.1:8000; stderr: " << (program.wait(0ms) ? program.err() : "");
    const std::string answer = fetch(fd, "/price?item=socks");
    ::close(fd);
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 200 OK");
    EXPECT_TRUE(answer.ends_with("\r\n\r\n$5.00\n")) << answer;
    EXPECT_EQ(holds_io_uring(program.pid()), c.io_uring);
    EXPECT_EQ(status_field(program.pid(), "Seccomp"), "2");
    EXPECT_EQ(status_field(program.pid(), "NoNewPrivs"), "1");
    // In small pages, so that the kernel never folds freed heap pages back
    // into a huge page where it backs memory with huge pages by default.
    EXPECT_EQ(status_field(program.pid(), "THP_enabled"), "0");
    for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapAmb"})
      EXPECT_EQ(status_field(program.pid(), set), "0000000000000000") << set;
    if (privileged) {
      EXPECT_EQ(status_field(program.pid(), "CapBnd"), "0000000000000000");
    }
    EXPECT_FALSE(program.wait(0ms)) << "the program ended while serving";
    program.terminate();
    EXPECT_EQ(program.err(), "");
    EXPECT_EQ(program.out(), "");
  }
}

TEST_F(MainTest, PortTakenLogsOneLineAndExits1) {
  const int taken = listen_on_8000();
  ASSERT_GE(taken, 0) << std::strerror(errno);
  pricelist_process program;
  ASSERT_TRUE(program.started());
  const std::optional<int> status = program.wait(5s);
  ::close(taken);
  ASSERT_TRUE(status) << "still running with port 8000 taken";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << "wait status " << *status;

  const std::string err = program.err();
  // regex_match covers the whole text and the dot matches no line break, so a second line on
  // stderr fails the test.
  static const std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d listen tcp 127\.0\.0\.1:8000: bind: .+\n)");
  EXPECT_TRUE(std::regex_match(err, line)) << err;
  EXPECT_TRUE(err.ends_with(std::string(": ") + std::strerror(EADDRINUSE) + "\n")) << err;
  EXPECT_EQ(program.out(), "");
}

// One socket of /proc/net/tcp or /proc/net/tcp6.
struct tcp_entry {
  std::vector<unsigned char> address;  // 4 or 16 bytes, network order
  unsigned port;
  unsigned state;
};

// Reads a /proc/net/tcp table. Addresses there are hex words of the address
// as it sits in memory, so each word is turned back into its bytes in host
// order.
std::vector<tcp_entry> read_tcp_table(const char* path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);  // column titles
  std::vector<tcp_entry> entries;
  while (std::getline(file, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    const std::size_t colon = local.find(':');
    // Eight hex digits make one word: a colon at 8 means an IPv4 address, at 32 an IPv6 one. A
    // colon off such a boundary skips the line.
    if (colon == std::string::npos || colon % 8 != 0) continue;
    tcp_entry entry;
    for (std::size_t word = 0; word < colon; word += 8) {
      const auto value = static_cast<std::uint32_t>(std::stoul(local.substr(word, 8), nullptr, 16));
      unsigned char bytes[4];
      std::memcpy(bytes, &value, 4);
      entry.address.insert(entry.address.end(), bytes, bytes + 4);
    }
    // Unlike the address, the port is printed as a plain number: 1F40 is 8000.
    entry.port = static_cast<unsigned>(std::stoul(local.substr(colon + 1), nullptr, 16));
    entry.state = static_cast<unsigned>(std::stoul(state, nullptr, 16));
    entries.push_back(entry);
  }
  return entries;
}

// 127.0.0.0/8, ::1, or 127.0.0.0/8 mapped into IPv6.
bool is_loopback(const std::vector<unsigned char>& a) {
  if (a.size() == 4) return a[0] == 127;
  static const unsigned char v6_loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const unsigned char v4_mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // Compares 16 bytes, so an address that is not 4 bytes long must hold at least 16. In a mapped
  // address byte 12 is the first of the IPv4 part, where 127 is looked for.
  return std::memcmp(a.data(), v6_loopback, 16) == 0 || (std::memcmp(a.data(), v4_mapped, 12) == 0 && a[12] == 127);
}

TEST_F(MainTest, ListensOnLoopbackOnly) {
  pricelist_process program;
  ASSERT_TRUE(program.started());
  const int fd = connect_when_ready(program);
  ASSERT_GE(fd, 0) << "not listening on 127.0.0.1:8000";
  ::close(fd);

  constexpr unsigned listen_state = 0x0A;
  int listeners = 0;
  // Both tables matter: an IPv6 socket that also takes IPv4 clients is listed in tcp6 alone.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    for (const tcp_entry& entry : read_tcp_table(table)) {
      // Connections of the port, such as the one just closed, carry the same local port in another
      // state and do not count.
      if (entry.port != port || entry.state != listen_state) continue;
      ++listeners;
      EXPECT_TRUE(is_loopback(entry.address)) << table << ": a listener on port 8000 outside loopback";
    }
  }
  // Without this, tables that could not be read would pass, as the loop would check nothing.
  EXPECT_GE(listeners, 1) << "no listener on port 8000 in /proc/net/tcp*";
}

}  // namespace
