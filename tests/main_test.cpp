// Tests of the real pricelist binary. They hold port 8000 of the loopback
// address, so they run one at a time.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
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
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;

constexpr unsigned short port = 8000;

sockaddr_in loopback_8000() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A socket bound to 127.0.0.1:8000 and listening, or -1 with errno set.
int listen_on_8000() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Connections of earlier tests in TIME_WAIT must not count as busy.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in address = loopback_8000();
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// Reads everything `fd` gives until end of file, waiting at most `limit`.
std::string read_all(int fd, std::chrono::milliseconds limit) {
  std::string text;
  const auto give_up = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
    pollfd ready{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
      ADD_FAILURE() << "no end of file in time";
      return text;
    }
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return text;
    text.append(chunk, static_cast<std::size_t>(n));
  }
}

// The pricelist program, run with its standard output and error on pipes.
// It is ended by its pid when the object goes, if it has not ended already.
class pricelist_process {
 public:
  pricelist_process() {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    char* argv[] = {const_cast<char*>(PRICELIST_BINARY), nullptr};
    const int failed = ::posix_spawn(&pid_, PRICELIST_BINARY, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
    if (failed != 0) {
      ADD_FAILURE() << "spawn " << PRICELIST_BINARY << ": " << std::strerror(failed);
      pid_ = -1;
    }
  }

  ~pricelist_process() {
    terminate();
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }

  pricelist_process(const pricelist_process&) = delete;
  pricelist_process& operator=(const pricelist_process&) = delete;

  bool started() const { return pid_ > 0; }

  // Waits up to `limit` for the program to end; returns its wait status, or
  // nothing while it still runs.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    if (status_) return status_;
    if (pid_ <= 0) return std::nullopt;
    const int exited = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (exited >= 0) {
      pollfd ready{exited, POLLIN, 0};
      ::poll(&ready, 1, static_cast<int>(limit.count()));
      ::close(exited);
    } else if (limit.count() > 0) {
      ADD_FAILURE() << "pidfd_open: " << std::strerror(errno);
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    return status_;
  }

  // Ends the program with SIGTERM if it still runs; returns its wait status.
  std::optional<int> terminate() {
    if (status_ || pid_ <= 0) return status_;
    ::kill(pid_, SIGTERM);
    int status = 0;
    if (::waitpid(pid_, &status, 0) == pid_) status_ = status;
    return status_;
  }

  // What the program wrote; only once it has ended.
  std::string out() { return read_all(out_, 2s); }
  std::string err() { return read_all(err_, 2s); }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::optional<int> status_;
};

// Connects to 127.0.0.1:8000, trying again until the program listens, it
// ends, or about 5 s pass. Returns the connected socket or -1.
int connect_when_ready(pricelist_process& program) {
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < give_up) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback_8000();
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    ::close(fd);
    if (program.wait(20ms)) return -1;  // ended instead of listening
  }
  return -1;
}

// Sends one request on `fd` and returns all the server sent until it closed.
std::string fetch(int fd, const std::string& target) {
  const timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: localhost:8000\r\nConnection: close\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return {};
  std::string answer;
  char chunk[4096];
  for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) answer.append(chunk, static_cast<std::size_t>(n));
  return answer;
}

class MainTest : public ::testing::Test {
 protected:
  void SetUp() override {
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
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << "wait status " << *status;
  EXPECT_EQ(program.err(), "");
  EXPECT_EQ(program.out(), "");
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
    if (colon == std::string::npos || colon % 8 != 0) continue;
    tcp_entry entry;
    for (std::size_t word = 0; word < colon; word += 8) {
      const auto value = static_cast<std::uint32_t>(std::stoul(local.substr(word, 8), nullptr, 16));
      unsigned char bytes[4];
      std::memcpy(bytes, &value, 4);
      entry.address.insert(entry.address.end(), bytes, bytes + 4);
    }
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
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    for (const tcp_entry& entry : read_tcp_table(table)) {
      if (entry.port != port || entry.state != listen_state) continue;
      ++listeners;
      EXPECT_TRUE(is_loopback(entry.address)) << table << ": a listener on port 8000 outside loopback";
    }
  }
  EXPECT_GE(listeners, 1) << "no listener on port 8000 in /proc/net/tcp*";
}

}  // namespace
