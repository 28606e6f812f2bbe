// Load and faults against the real pricelist program on 127.0.0.1:8000: ten
// thousand connections, slow and stuck clients, clients that break off,
// quiet connections while descriptors run out, and a long run of requests.
// The program runs as its own process, so its memory, descriptors and CPU
// time are read from /proc and its standard error is what it really writes.
// Every test is bounded in count and time; the soak's count comes from
// LOAD_SOAK_REQUESTS when set.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/huge_pages.hpp"
#include "support/memory_cgroup.hpp"
#include "support/on_exit.hpp"
#include "support/process.hpp"
#include "support/responses.hpp"
#include "support/ring_requests.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::connect_8000;
using test_support::pricelist_process;
using test_support::send_all;
using steady = std::chrono::steady_clock;

double milliseconds_since(steady::time_point start) {
  return std::chrono::duration<double, std::milli>(steady::now() - start).count();
}

// ---- The program's resources, as /proc shows them.

// Resident memory of `pid` in KiB (VmRSS), or -1.
long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

// Anonymous resident memory of `pid` in KiB (RssAnon): its heap, and not
// the pages of its binary and libraries, which the kernel may drop; or -1.
long anonymous_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("RssAnon:")) return std::stol(line.substr(8));
  return -1;
}

// Address space of `pid` in KiB (VmSize), or -1.
long address_space_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmSize:")) return std::stol(line.substr(7));
  return -1;
}

// The number of open descriptors of `pid`, or -1.
int open_descriptors(pid_t pid) {
  DIR* fds = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!fds) return -1;
  int count = 0;
  while (const dirent* entry = ::readdir(fds))
    if (entry->d_name[0] != '.') ++count;
  ::closedir(fds);
  return count;
}

// CPU time, user and system, that `pid` has used, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses: state is the
  // 3rd field, utime the 14th and stime the 15th.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::vector<std::string> values;
  for (std::string value; fields >> value;) values.push_back(value);
  if (values.size() < 13) return -1;
  return static_cast<double>(std::stoull(values[11]) + std::stoull(values[12])) /
         static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Reads `read()` every 20 ms until it gives `want` or `limit` passes;
// returns the last value read.
template <class Read>
auto poll_until_equal(Read read, decltype(read()) want, std::chrono::milliseconds limit) {
  const auto give_up = steady::now() + limit;
  auto value = read();
  while (value != want && steady::now() < give_up) {
    std::this_thread::sleep_for(20ms);
    value = read();
  }
  return value;
}

// The open descriptors of `pid` once their number has stayed the same for
// 200 ms (connections just closed take a moment to go), within 3 s.
int settled_descriptors(pid_t pid) {
  int last = open_descriptors(pid);
  int same = 0;
  for (const auto give_up = steady::now() + 3s; same < 10 && steady::now() < give_up;) {
    std::this_thread::sleep_for(20ms);
    const int now = open_descriptors(pid);
    same = now == last ? same + 1 : 0;
    last = now;
  }
  return last;
}

// ---- Requests and their answers.

// A request and the answer it must get.
struct exchange {
  std::string request;
  int status;
  std::function<bool(std::string_view body)> body_ok;
};

exchange get_exchange(std::string target, int status, std::string body) {
  return {"GET " + target + " HTTP/1.1\r\nHost: localhost:8000\r\n\r\n", status,
          [body](std::string_view got) { return got == body; }};
}

const exchange socks = get_exchange("/price?item=socks", 200, "$5.00\n");
const exchange shoes = get_exchange("/price?item=shoes", 200, "$50.00\n");
const exchange hat = get_exchange("/price?item=hat", 404, "no such item: \"hat\"\n");
const exchange list = {"GET /list HTTP/1.1\r\nHost: localhost:8000\r\n\r\n", 200, [](std::string_view got) {
                         return got == "shoes: $50.00\nsocks: $5.00\n" || got == "socks: $5.00\nshoes: $50.00\n";
                       }};

struct answer {
  int status = 0;
  std::string body;
};

// Takes one complete answer off the front of `input`, or nothing while it
// is incomplete.
std::optional<answer> take_answer(std::string& input) {
  const test_support::read_result read = test_support::read_response(input);
  if (read.state == test_support::read_result::incomplete) return std::nullopt;
  if (read.state == test_support::read_result::malformed) {
    answer garbage{-1, input};  // counts as wrong; nothing after it is read
    input.clear();
    return garbage;
  }
  input.erase(0, read.size);
  return answer{read.r.status, read.r.body};
}

bool answers(const exchange& e, const answer& a) { return a.status == e.status && e.body_ok(a.body); }

// Whether this build runs under a sanitizer, whose shadow memory takes more
// address space than any cap a test could set.
constexpr bool sanitized =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#else
    false;
#endif

// A line that says connections were closed for room: its time and what
// follows "http: ".
const std::regex shed_line(
    R"((\d{4}/\d\d/\d\d \d\d:\d\d:\d\d) http: (Closed \d+ connections? (to free memory|for new clients): .+))");

// The lines of `err` that are neither accept errors nor shed_line.
std::vector<std::string> unexpected_lines(const std::string& err) {
  static const std::regex accept_error(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: Accept error: accept tcp 127\.0\.0\.1:8000: .+; retrying in \d+(ms|s))");
  std::vector<std::string> others;
  std::istringstream lines(err);
  for (std::string text; std::getline(lines, text);)
    if (!std::regex_match(text, accept_error) && !std::regex_match(text, shed_line)) others.push_back(text);
  return others;
}

// What the shed lines of `err` say.
struct shed_report {
  std::vector<std::string> lines;  // what follows "http: "
  std::size_t closed = 0;          // the counts of all of them
  bool a_second_apart = true;      // no two in the same second
};

shed_report shed_lines_of(const std::string& err) {
  static const std::regex count(R"([Cc]losed (\d+) connection)");
  shed_report report;
  std::string last_second;
  std::istringstream lines(err);
  std::smatch m;
  for (std::string text; std::getline(lines, text);) {
    if (!std::regex_match(text, m, shed_line)) continue;
    if (m[1].str() <= last_second) report.a_second_apart = false;
    last_second = m[1].str();
    report.lines.push_back(m[2].str());
    const std::string said = m[2].str();
    for (auto at = std::sregex_iterator(said.begin(), said.end(), count); at != std::sregex_iterator(); ++at)
      report.closed += std::stoul((*at)[1].str());
  }
  return report;
}

// Raises this process's soft descriptor limit to its hard one.
void raise_descriptor_limit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}


// Reads one answer off a blocking socket, or nothing if the connection ends
// or stays silent past its receive timeout.
std::optional<answer> read_answer(int fd, std::string& input) {
  for (;;) {
    if (auto a = take_answer(input)) return a;
    char chunk[16 * 1024];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return std::nullopt;
    input.append(chunk, static_cast<std::size_t>(n));
  }
}

// Closes with SO_LINGER 0, so that the peer sees a reset.
void reset(int fd) {
  const linger abort{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(fd);
}

// A new client's round trip: connect, ask, and read the answer. Returns the
// time it took, or nothing if the answer did not come or was wrong.
std::optional<double> fresh_round_trip(const exchange& e) {
  const auto start = steady::now();
  const int fd = connect_8000();
  if (fd < 0) return std::nullopt;
  std::string input;
  const bool sent = send_all(fd, e.request);
  const std::optional<answer> a = sent ? read_answer(fd, input) : std::nullopt;
  const double took = milliseconds_since(start);
  ::close(fd);
  if (!a || !answers(e, *a)) return std::nullopt;
  return took;
}

// The median of five fresh round trips, or nothing if one failed.
std::optional<double> median_fresh_round_trip(const exchange& e) {
  std::vector<double> took;
  for (int i = 0; i < 5; ++i) {
    const std::optional<double> one = fresh_round_trip(e);
    if (!one) return std::nullopt;
    took.push_back(*one);
  }
  std::sort(took.begin(), took.end());
  return took[took.size() / 2];
}

// The pause after `pause` ("5ms", ..., "640ms", "1s") in a run of accept
// failures: twice as long, at most a second.
std::string doubled_pause(const std::string& pause) {
  if (pause == "1s") return "1s";
  const long ms = std::stol(pause) * 2;
  return ms >= 1000 ? "1s" : std::to_string(ms) + "ms";
}

// The most accept failures the program can log within `elapsed` of the
// first when it pauses 5 ms after it, doubling up to 1 s.
int most_failures_in(std::chrono::milliseconds elapsed) {
  int failures = 1;
  auto pause = 5ms;
  for (auto waited = pause; waited <= elapsed; waited += pause) {
    ++failures;
    pause = std::min<std::chrono::milliseconds>(pause * 2, 1s);
  }
  return failures;
}

// Many non-blocking connections to the program, read through one epoll set.
// Each answer is checked against the request it answers, in the order the
// requests went out on its connection.
class connection_set {
 public:
  connection_set() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {}
  ~connection_set() {
    for (const peer& p : peers_)
      if (p.fd >= 0) ::close(p.fd);
    ::close(epoll_);
  }
  connection_set(const connection_set&) = delete;
  connection_set& operator=(const connection_set&) = delete;

  // Opens `n` more connections; returns false on the first that fails.
  bool open(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      const int fd = connect_8000();
      if (fd < 0) {
        ADD_FAILURE() << "connect " << peers_.size() << ": " << std::strerror(errno);
        return false;
      }
      const int flags = ::fcntl(fd, F_GETFL);
      ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.u64 = peers_.size();
      ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
      peers_.push_back({.fd = fd, .input = {}, .outgoing = {}, .expected = {}});
    }
    return true;
  }

  std::size_t size() const { return peers_.size(); }

  // Sends `count` copies of the request of `e` on connection `i`, in one
  // write where the socket takes it, and expects their answers.
  void send(std::size_t i, const exchange& e, int count = 1) {
    peer& p = peers_[i];
    for (int n = 0; n < count; ++n) {
      p.outgoing += e.request;
      p.expected.push_back(&e);
    }
    flush(i);
  }

  // Sends bytes on connection `i` without expecting anything for them.
  void send_bytes(std::size_t i, std::string_view bytes) {
    peers_[i].outgoing += bytes;
    flush(i);
  }

  // Expects an answer to `e` on connection `i`, for a request sent as bytes.
  void expect(std::size_t i, const exchange& e) { peers_[i].expected.push_back(&e); }

  // Answers still to come on connection `i`.
  std::size_t outstanding(std::size_t i) const { return peers_[i].expected.size(); }

  // Answers still to come on all connections.
  std::size_t outstanding() const {
    std::size_t total = 0;
    for (const peer& p : peers_) total += p.expected.size();
    return total;
  }

  // Reads until no answer is outstanding, or until `patience` passes with
  // no answer coming: a stall, not slowness, so that bulk work on a busy or
  // sanitized build fails only when the program stops answering. Returns
  // whether all came. `after_read(i)` runs after each read on connection `i`.
  bool await_all(std::chrono::milliseconds patience, const std::function<void(std::size_t)>& after_read = {}) {
    std::size_t answered_before = answered_ + ended_;
    auto give_up = steady::now() + patience;
    while (outstanding() > 0 && steady::now() < give_up) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - steady::now());
      poll_once(static_cast<int>(std::max<long>(1, left.count())), after_read);
      if (answered_ + ended_ != answered_before) {
        answered_before = answered_ + ended_;
        give_up = steady::now() + patience;
      }
    }
    return outstanding() == 0;
  }

  // Reads from every connection with bytes waiting, waiting up to
  // `timeout_ms` for the first.
  void poll_once(int timeout_ms, const std::function<void(std::size_t)>& after_read = {}) {
    epoll_event events[256];
    const int ready = ::epoll_wait(epoll_, events, 256, timeout_ms);
    for (int k = 0; k < ready; ++k) {
      const std::size_t i = events[k].data.u64;
      if (events[k].events & EPOLLOUT) flush(i);
      if (events[k].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        receive(i);
        if (after_read) after_read(i);
      }
    }
  }

  // Closes connection `i`, forgetting what it still expected.
  void close(std::size_t i) {
    peer& p = peers_[i];
    if (p.fd < 0) return;
    ::close(p.fd);
    p.fd = -1;
    p.expected.clear();
  }

  std::size_t answered() const { return answered_; }
  std::size_t wrong() const { return wrong_; }
  std::size_t ended() const { return ended_; }
  const std::string& first_wrong() const { return first_wrong_; }

 private:
  struct peer {
    int fd;
    std::string input;
    std::string outgoing;
    std::deque<const exchange*> expected;
    bool watching_output = false;
  };

  void flush(std::size_t i) {
    peer& p = peers_[i];
    while (!p.outgoing.empty() && p.fd >= 0) {
      const ssize_t n = ::send(p.fd, p.outgoing.data(), p.outgoing.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      p.outgoing.erase(0, static_cast<std::size_t>(n));
    }
    const bool watch = !p.outgoing.empty();
    if (watch != p.watching_output && p.fd >= 0) {
      epoll_event event{};
      event.events = EPOLLIN | (watch ? EPOLLOUT : 0u);
      event.data.u64 = i;
      ::epoll_ctl(epoll_, EPOLL_CTL_MOD, p.fd, &event);
      p.watching_output = watch;
    }
  }

  void receive(std::size_t i) {
    peer& p = peers_[i];
    char chunk[64 * 1024];
    for (;;) {
      const ssize_t n = ::recv(p.fd, chunk, sizeof chunk, 0);
      if (n > 0) {
        p.input.append(chunk, static_cast<std::size_t>(n));
        if (static_cast<std::size_t>(n) < sizeof chunk) break;
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      // The program ended the connection: whatever it still owed is lost.
      if (!p.expected.empty()) note_wrong("connection " + std::to_string(i) + " ended with answers outstanding");
      ++ended_;
      ::epoll_ctl(epoll_, EPOLL_CTL_DEL, p.fd, nullptr);
      close(i);
      return;
    }
    while (std::optional<answer> a = take_answer(p.input)) {
      if (p.expected.empty()) {
        note_wrong("an answer nobody asked for: " + a->body);
        continue;
      }
      if (!answers(*p.expected.front(), *a))
        note_wrong("status " + std::to_string(a->status) + " body " + a->body + " for " + p.expected.front()->request);
      p.expected.pop_front();
      ++answered_;
    }
  }

  void note_wrong(std::string what) {
    if (wrong_++ == 0) first_wrong_ = std::move(what);
  }

  int epoll_;
  std::vector<peer> peers_;
  std::size_t answered_ = 0;
  std::size_t wrong_ = 0;
  std::size_t ended_ = 0;
  std::string first_wrong_;
};

// How the program is started: as it is, which serves on io_uring where the
// kernel allows it, or with io_uring refused, which serves on epoll.
enum class kernel_policy { as_is, io_uring_refused };

// Each test starts its own program on port 8000 and ends it by its pid.
class LoadTest : public ::testing::TestWithParam<kernel_policy> {
 protected:
  void SetUp() override {
    const int probe = test_support::listen_on_8000();
    ASSERT_GE(probe, 0) << "port 8000 is busy: stop whatever holds it (" << std::strerror(errno) << ")";
    ::close(probe);
    raise_descriptor_limit();
  }

  // Starts the program, with a descriptor limit if given, and waits until it
  // answers.
  void start(std::optional<rlimit> descriptors = std::nullopt) {
    program_.emplace(descriptors, GetParam() == kernel_policy::io_uring_refused ? NO_IO_URING : nullptr);
    ASSERT_TRUE(program_->started());
    const int fd = test_support::connect_when_ready(*program_);
    ASSERT_GE(fd, 0) << "not listening on 127.0.0.1:8000";
    std::string input;
    ASSERT_TRUE(send_all(fd, socks.request));
    const std::optional<answer> a = read_answer(fd, input);
    ::close(fd);
    ASSERT_TRUE(a && answers(socks, *a)) << "the program does not answer";
  }

  pid_t pid() const { return program_->pid(); }

  // The program still runs, and has written nothing on standard error.
  void expect_running_silently() {
    EXPECT_FALSE(program_->wait(0ms)) << "the program ended";
    EXPECT_EQ(program_->err_so_far(), "");
  }

  std::optional<pricelist_process> program_;
};

INSTANTIATE_TEST_SUITE_P(Kernels, LoadTest, ::testing::Values(kernel_policy::as_is, kernel_policy::io_uring_refused),
                         [](const ::testing::TestParamInfo<kernel_policy>& info) {
                           return info.param == kernel_policy::as_is ? "as_is" : "io_uring_refused";
                         });

TEST_P(LoadTest, SixteenThousandKeepAliveConnectionsAreServedHeldAndLetGo) {
  // Enough that their records fill whole 2 MiB blocks of the heap (below).
  constexpr std::size_t total = 16'000;
  constexpr std::size_t batch = 500;  // well inside the listen backlog
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  if (own.rlim_cur < total + 100) GTEST_SKIP() << "needs " << total + 100 << " descriptors; the limit is " << own.rlim_cur;
  start(rlimit{own.rlim_cur, own.rlim_cur});

  // A new client's round trip with no connection held, to compare with.
  const std::optional<double> alone = median_fresh_round_trip(shoes);
  ASSERT_TRUE(alone) << "a new client was not answered";
  const int descriptors_resting = settled_descriptors(pid());
  const long anonymous_resting = anonymous_kib(pid());

  const auto start_time = steady::now();
  connection_set clients;
  while (clients.size() < total) {
    const std::size_t from = clients.size();
    ASSERT_TRUE(clients.open(batch));
    for (std::size_t i = from; i < clients.size(); ++i) clients.send(i, socks);
    ASSERT_TRUE(clients.await_all(10s)) << clients.outstanding() << " answers missing after " << clients.size()
                                        << " connections";
  }
  const double opened_ms = milliseconds_since(start_time);
  EXPECT_EQ(clients.answered(), total);
  EXPECT_EQ(clients.wrong(), 0u) << clients.first_wrong();
  EXPECT_EQ(clients.ended(), 0u);
  EXPECT_GE(open_descriptors(pid()), static_cast<int>(total));

  // With all of them held open, a new client is still answered at once: a
  // server whose work per event grew with the connections held would take
  // thousands of times as long.
  const std::optional<double> fresh = median_fresh_round_trip(shoes);
  ASSERT_TRUE(fresh) << "a new client was not answered";
  // The floor absorbs a few scheduler time slices on a busy machine.
  EXPECT_LT(*fresh, 50 * *alone + 20.0) << "median ms with all held, against " << *alone << " ms with none";

  // The held connections are still served.
  for (std::size_t i = 0; i < total; i += 100) clients.send(i, list);
  EXPECT_TRUE(clients.await_all(10s)) << clients.outstanding() << " answers missing on held connections";
  EXPECT_EQ(clients.wrong(), 0u) << clients.first_wrong();
  const long anonymous_held = anonymous_kib(pid());
  const long resident_held = resident_kib(pid());
  // On io_uring, connections that wait leave the ring, whose requests stay
  // in its cache until it ends: its peak stays with the connections in use,
  // not with all those held. A hundredth of them asked again just now.
  const std::string program = std::to_string(pid());
  const std::size_t receives =
      poll_until_equal([&] { return std::max(test_support::receives_in_rings(program), total / 20); }, total / 20, 5s);
  EXPECT_LE(receives, total / 20) << "receives the rings hold with " << total << " connections waiting";

  // Once every client but the newest has gone, what their connections took
  // is given back: a heap that kept it would hold the peak of every spike
  // for good, room lost under a cap. The newest one's record sits near the
  // heap's top, as the last allocations of a spike do, so that what is given
  // back is holes inside the heap and not its end. (The sanitizers'
  // allocators keep freed memory in quarantine, and glibc's heap is not
  // theirs.)
  for (std::size_t i = 0; i + 1 < total; ++i) clients.close(i);
  EXPECT_EQ(poll_until_equal([&] { return open_descriptors(pid()); }, descriptors_resting + 1, 10s),
            descriptors_resting + 1)
      << "the program did not close its side of every connection";
  const long grown_kib = anonymous_held - anonymous_resting;
  const long anonymous_after =
      poll_until_equal([&] { return std::min(anonymous_kib(pid()), anonymous_resting + grown_kib / 4); },
                       anonymous_resting + grown_kib / 4, 5s);
  if (!sanitized) {
    EXPECT_LE(anonymous_after, anonymous_resting + grown_kib / 4)
        << "anonymous memory " << anonymous_resting << " KiB resting, " << anonymous_held << " KiB with " << total
        << " connections held, " << anonymous_kib(pid()) << " KiB once they were gone";
  }
  // And it stays given back where the kernel makes huge pages of memory in
  // use by itself: folding the process's memory as khugepaged would there
  // brings no freed page back.
  long anonymous_folded = -1;
  if (!sanitized && test_support::can_fold_into_huge_pages()) {
    test_support::fold_into_huge_pages(pid());
    anonymous_folded = anonymous_kib(pid());
    EXPECT_LE(anonymous_folded, anonymous_resting + grown_kib / 4)
        << "anonymous memory " << anonymous_after << " KiB once the clients were gone, " << anonymous_folded
        << " KiB once folded into huge pages";
  }
  clients.close(total - 1);
  expect_running_silently();
  std::printf("%zu connections served in %.0f ms; a new client then took %.2f ms (%.2f ms with none held); "
              "server RSS %ld KiB; anonymous memory %ld KiB resting, %ld KiB held, %ld KiB once they were gone, "
              "%ld KiB once folded into huge pages (-1: this test may not fold)\n",
              total, opened_ms, *fresh, *alone, resident_held, anonymous_resting, anonymous_held, anonymous_after,
              anonymous_folded);
}

// The soft and hard descriptor limits of process `pid`, from
// /proc/PID/limits; nothing if it cannot be read.
std::optional<std::pair<std::string, std::string>> descriptor_limits(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(limits, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::string_view("Max open files").size()));
    std::pair<std::string, std::string> soft_hard;
    if (fields >> soft_hard.first >> soft_hard.second) return soft_hard;
  }
  return std::nullopt;
}

// Started with the soft descriptor limit that many systems give by default,
// 1024, below a higher hard one, the program takes the hard limit: several
// thousand keep-alive clients are all answered and held, with no accept
// error.
TEST_P(LoadTest, ASoftDescriptorLimitOf1024IsNoConnectionLimit) {
  constexpr rlim_t soft = 1024;
  constexpr std::size_t total = 3000;  // nearly three times the soft limit, in whole batches
  constexpr std::size_t batch = 500;  // well inside the listen backlog
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  if (own.rlim_max < total + 100) GTEST_SKIP() << "needs a hard limit of " << total + 100 << " descriptors; it is " << own.rlim_max;
  start(rlimit{soft, own.rlim_max});
  const auto limits = descriptor_limits(pid());
  ASSERT_TRUE(limits) << "no descriptor limits in /proc/" << pid() << "/limits";
  EXPECT_EQ(limits->first, std::to_string(own.rlim_max)) << "the soft limit; the hard one is " << limits->second;

  connection_set clients;
  while (clients.size() < total) {
    const std::size_t from = clients.size();
    ASSERT_TRUE(clients.open(batch));
    for (std::size_t i = from; i < clients.size(); ++i) clients.send(i, socks);
    ASSERT_TRUE(clients.await_all(10s)) << clients.outstanding() << " answers missing after " << clients.size()
                                        << " connections; stderr: " << program_->err_so_far();
  }
  // The held connections are still served, each of them.
  for (std::size_t i = 0; i < total; ++i) clients.send(i, list);
  EXPECT_TRUE(clients.await_all(10s)) << clients.outstanding() << " answers missing on held connections";
  EXPECT_EQ(clients.answered(), 2 * total);
  EXPECT_EQ(clients.wrong(), 0u) << clients.first_wrong();
  EXPECT_EQ(clients.ended(), 0u);
  expect_running_silently();
}

TEST_P(LoadTest, SlowClientsDoNotDelayANormalOne) {
  constexpr std::size_t slow = 1000;
  constexpr int groups = 4;  // each tick, one group in turn sends a byte
  constexpr auto tick = 10ms;
  start();
  // A normal client, as a command-line tool would be: a new connection for
  // each request, one every few milliseconds. First alone, for a baseline.
  std::vector<double> alone;
  for (int i = 0; i < 100; ++i) {
    const std::optional<double> took = fresh_round_trip(shoes);
    ASSERT_TRUE(took) << "the normal client was not answered without the slow ones";
    alone.push_back(*took);
    std::this_thread::sleep_for(5ms);
  }
  std::sort(alone.begin(), alone.end());
  const double alone_median = alone[alone.size() / 2];

  // About 50 bytes, one every 40 ms per client: two seconds of trickling.
  const exchange& trickled = socks;
  connection_set clients;
  ASSERT_TRUE(clients.open(slow));

  std::atomic<bool> trickling = true;
  std::vector<double> round_trips;
  bool normal_failed = false;
  // Then the same client while the others trickle.
  std::thread normal([&] {
    while (trickling) {
      const std::optional<double> took = fresh_round_trip(shoes);
      if (!took) {
        normal_failed = true;
        break;
      }
      round_trips.push_back(*took);
      std::this_thread::sleep_for(5ms);
    }
  });
  test_support::on_exit stop_normal([&] {
    trickling = false;
    if (normal.joinable()) normal.join();
  });

  const std::string& request = trickled.request;
  const auto trickle_start = steady::now();
  auto next_tick = steady::now();
  for (std::size_t at = 0; at < request.size(); ++at) {
    for (int group = 0; group < groups; ++group) {
      for (std::size_t i = static_cast<std::size_t>(group); i < slow; i += groups) {
        clients.send_bytes(i, request.substr(at, 1));
        if (at + 1 == request.size()) clients.expect(i, trickled);
      }
      next_tick += tick;
      std::this_thread::sleep_until(next_tick);
    }
  }
  const double trickle_ms = milliseconds_since(trickle_start);
  trickling = false;
  normal.join();  // before its results are read

  EXPECT_TRUE(clients.await_all(10s)) << clients.outstanding() << " slow clients not answered";
  EXPECT_EQ(clients.wrong(), 0u) << clients.first_wrong();
  ASSERT_FALSE(normal_failed) << "the normal client was not answered";
  ASSERT_FALSE(round_trips.empty());
  std::sort(round_trips.begin(), round_trips.end());
  const double median = round_trips[round_trips.size() / 2];
  const double worst = round_trips.back();
  // A server that let the trickle hold up others would keep the normal
  // client waiting whole ticks each time, or for the whole trickle. The
  // median is held to the client's own without the crowd (plus two ticks
  // for a busy machine); a single round trip, which one scheduling delay
  // can stretch, only to half the trickle.
  const double tick_ms = std::chrono::duration<double, std::milli>(tick).count();
  EXPECT_LT(median, 10 * alone_median + 2 * tick_ms)
      << "median round trip in ms, against " << alone_median << " ms alone";
  EXPECT_LT(worst, trickle_ms / 2) << "slowest round trip in ms";
  expect_running_silently();
  std::printf(
      "%zu slow clients trickled for %.0f ms; normal client: %zu round trips, median %.2f ms (%.2f ms alone), "
      "worst %.2f ms\n",
      slow, trickle_ms, round_trips.size(), median, alone_median, worst);
}

TEST_P(LoadTest, AClientThatNeverReadsIsNoLongerReadFrom) {
  start();
  // Warm up the program's buffers before taking its memory as the baseline.
  {
    connection_set warm;
    ASSERT_TRUE(warm.open(8));
    for (std::size_t i = 0; i < warm.size(); ++i) warm.send(i, list, 64);
    ASSERT_TRUE(warm.await_all(10s));
  }
  const long before_kib = resident_kib(pid());

  const int stuck = connect_8000(4096);
  ASSERT_GE(stuck, 0);
  std::string burst;
  for (int i = 0; i < 1024; ++i) burst += list.request;
  // Pipeline until the socket has taken nothing for a second: the program
  // has stopped reading. Bounded in bytes and time.
  std::size_t sent = 0;
  bool stopped = false;
  const auto start_time = steady::now();
  while (sent < (512u << 20) && steady::now() < start_time + 30s) {
    const ssize_t n = ::send(stuck, burst.data(), burst.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
    pollfd writable{stuck, POLLOUT, 0};
    if (::poll(&writable, 1, 1000) == 0) {
      stopped = true;
      break;
    }
  }
  const double stop_ms = milliseconds_since(start_time);
  ASSERT_TRUE(stopped) << "the program kept reading from a client that does not read; sent " << sent << " bytes";

  const long after_kib = resident_kib(pid());
  EXPECT_LT(after_kib - before_kib, 64 * 1024)
      << "resident memory grew from " << before_kib << " to " << after_kib << " KiB";
  // Others are served meanwhile, and the stuck client is still not read.
  const std::optional<double> fresh = fresh_round_trip(socks);
  EXPECT_TRUE(fresh) << "another client was not answered";
  pollfd writable{stuck, POLLOUT, 0};
  EXPECT_EQ(::poll(&writable, 1, 0), 0) << "the program read from the stuck client again";
  reset(stuck);
  expect_running_silently();
  std::printf("stuck client: %zu MiB sent before the program stopped reading (%.0f ms); RSS %ld -> %ld KiB\n",
              sent >> 20, stop_ms, before_kib, after_kib);
}

// Clients that pipeline a thousand requests per write and keep the socket
// full get no more than their share: a new client is still answered at once.
TEST_P(LoadTest, PipeliningClientsDoNotStarveANewOne) {
  constexpr std::size_t pipeliners = 4;
  constexpr int per_write = 1000;
  constexpr auto duration = 2s;
  start();
  const std::optional<double> alone = median_fresh_round_trip(shoes);
  ASSERT_TRUE(alone) << "a new client was not answered";

  connection_set clients;
  ASSERT_TRUE(clients.open(pipeliners));
  const auto top_up = [&](std::size_t i) {
    if (clients.outstanding(i) < per_write) clients.send(i, socks, per_write);
  };
  std::atomic<bool> loading = true;
  std::vector<double> round_trips;
  bool fresh_failed = false;
  std::thread fresh([&] {
    while (loading) {
      std::this_thread::sleep_for(20ms);
      const std::optional<double> took = fresh_round_trip(shoes);
      if (!took) {
        fresh_failed = true;
        return;
      }
      round_trips.push_back(*took);
    }
  });
  test_support::on_exit stop_fresh([&] {
    loading = false;
    if (fresh.joinable()) fresh.join();
  });

  for (std::size_t i = 0; i < pipeliners; ++i) top_up(i);
  for (const auto give_up = steady::now() + duration; steady::now() < give_up;) clients.poll_once(10, top_up);
  loading = false;
  fresh.join();  // before its results are read

  EXPECT_EQ(clients.wrong(), 0u) << clients.first_wrong();
  ASSERT_FALSE(fresh_failed) << "a new client was not answered while others pipelined";
  ASSERT_FALSE(round_trips.empty());
  std::sort(round_trips.begin(), round_trips.end());
  const double median = round_trips[round_trips.size() / 2];
  // A loop that read one client for as long as it kept sending would keep
  // the new one waiting for seconds; the floor absorbs a busy machine.
  EXPECT_LT(median, 10 * *alone + 20.0) << "median ms, against " << *alone << " ms with no load";
  expect_running_silently();
  std::printf("%zu clients pipelining %d requests per write answered %zu times in %lld ms; a new client: median "
              "%.2f ms, worst %.2f ms (%.2f ms with no load), %zu round trips\n",
              pipeliners, per_write, clients.answered(), static_cast<long long>(duration / 1ms), median,
              round_trips.back(), *alone, round_trips.size());
}

TEST_P(LoadTest, ClientsThatBreakOffLeaveNoTrace) {
  constexpr int rounds = 100;
  start();
  const int baseline = settled_descriptors(pid());
  ASSERT_GT(baseline, 0);

  std::string pipelined;
  for (int i = 0; i < 400; ++i) pipelined += list.request;
  std::size_t half_closed_answered = 0;
  for (int round = 0; round < rounds; ++round) {
    // Reset in the middle of a request.
    int fd = connect_8000();
    ASSERT_GE(fd, 0);
    send_all(fd, "GET /list HTTP/1.1\r\nHo");
    reset(fd);

    // Reset in the middle of the answers: many asked for, one byte read.
    fd = connect_8000(4096);
    ASSERT_GE(fd, 0);
    send_all(fd, pipelined);
    char byte;
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 1);
    reset(fd);

    // Half-close after a request: the answer still comes, then the end.
    fd = connect_8000();
    ASSERT_GE(fd, 0);
    send_all(fd, socks.request);
    ::shutdown(fd, SHUT_WR);
    std::string input;
    const std::optional<answer> a = read_answer(fd, input);
    if (a && answers(socks, *a)) ++half_closed_answered;
    char more;
    EXPECT_EQ(::recv(fd, &more, 1, 0), 0) << "no end of file after the answer to a half-closed request";
    ::close(fd);

    // Vanish: without a word, after half a request, and with answers unread.
    ::close(connect_8000());
    fd = connect_8000();
    send_all(fd, "GET /price?item=so");
    ::close(fd);
    fd = connect_8000();
    send_all(fd, pipelined);
    ::close(fd);
  }
  EXPECT_EQ(half_closed_answered, static_cast<std::size_t>(rounds));

  // The program serves on, and every connection's descriptor is given back
  // once it has lingered after its last answer.
  EXPECT_TRUE(fresh_round_trip(socks));
  const int after = poll_until_equal([&] { return open_descriptors(pid()); }, baseline, 3s);
  EXPECT_EQ(after, baseline) << "descriptors before and after";
  expect_running_silently();
}

TEST_P(LoadTest, QuietConnectionsCannotLockNewClientsOut) {
  constexpr rlim_t limit = 256;
  constexpr std::size_t quiet = 300;  // more than the program has descriptors for
  // The hard limit too: the program raises its soft limit to the hard one.
  start(rlimit{limit, limit});
  const double cpu_before = cpu_seconds(pid());
  const auto pressure_start = steady::now();

  // A busy client asks every few milliseconds on one keep-alive connection
  // for the whole test; it must never lose that connection.
  std::atomic<bool> busy_running = true;
  std::atomic<bool> busy_lost = false;
  std::atomic<int> busy_answers = 0;
  const int busy_fd = connect_8000();
  ASSERT_GE(busy_fd, 0);
  std::thread busy([&] {
    std::string input;
    while (busy_running) {
      const std::optional<answer> a = send_all(busy_fd, socks.request) ? read_answer(busy_fd, input) : std::nullopt;
      if (!a || !answers(socks, *a)) {
        busy_lost = true;
        return;
      }
      ++busy_answers;
      std::this_thread::sleep_for(3ms);
    }
  });
  test_support::on_exit stop_busy([&] {
    busy_running = false;
    if (busy.joinable()) busy.join();
  });
  // In use once it has been answered: until its first request has come, it
  // is a client that never sent a byte, the quietest kind, and on a loaded
  // machine its thread may start after the quiet clients have filled the
  // descriptors.
  for (const auto give_up = steady::now() + 5s; busy_answers == 0 && !busy_lost && steady::now() < give_up;)
    std::this_thread::sleep_for(1ms);
  ASSERT_GT(busy_answers, 0) << "the busy client was not answered before the quiet ones came";

  // Quiet clients of three kinds: silent, half a request head, and one
  // answered request followed by silence. Those the program cannot take yet
  // wait in the listen backlog.
  connection_set clients;
  ASSERT_TRUE(clients.open(quiet));
  for (std::size_t i = 0; i < clients.size(); ++i) {
    if (i % 3 == 1) clients.send_bytes(i, "GET /price?item=socks HTTP/1.1\r\nHo");
    if (i % 3 == 2) clients.send(i, socks);
  }

  // Descriptors run out: the program says so.
  std::string err;
  for (const auto give_up = steady::now() + 5s; err.find('\n') == std::string::npos && steady::now() < give_up;) {
    pollfd readable{program_->err_fd(), POLLIN, 0};
    ::poll(&readable, 1, 100);
    err += program_->err_so_far();
  }
  ASSERT_NE(err.find('\n'), std::string::npos) << "descriptors never ran out";

  // Yet a new client is answered, because the quietest connections make room.
  const std::optional<double> fresh = fresh_round_trip(shoes);
  ASSERT_TRUE(fresh) << "a new client was locked out";
  EXPECT_LT(*fresh, 2000.0) << "ms a new client waited";

  // Pressure costs next to no CPU: a server that retried at once would spin.
  std::this_thread::sleep_for(1s);
  const double cpu_share = (cpu_seconds(pid()) - cpu_before) / (milliseconds_since(pressure_start) / 1000);
  EXPECT_LT(cpu_share, 0.25) << "share of a core used under pressure";

  busy_running = false;
  busy.join();  // before its results are read
  ::close(busy_fd);
  EXPECT_FALSE(busy_lost) << "the busy client's connection was closed or went unanswered";
  clients.poll_once(100);
  EXPECT_GT(clients.ended(), 0u) << "no quiet connection was closed";

  // Standard error holds accept errors, and lines that say how many
  // connections were closed for the clients waiting, a second apart at most.
  err += program_->err_so_far();
  const auto failing_for =
      std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - pressure_start);
  static const std::regex line(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: Accept error: accept tcp 127\.0\.0\.1:8000: Too many open files; retrying in (\d+(?:ms|s)))");
  static const std::regex shed(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: Closed \d+ connections? for new clients: accept tcp 127\.0\.0\.1:8000: Too many open files)");
  // Each run of failures waits 5 ms, then twice as long each time; an
  // accept that succeeds ends the run, and the next starts at 5 ms again.
  std::istringstream lines(err);
  int failures = 0, sheds = 0, longest_run = 0, run = 0;
  std::string previous_pause;
  for (std::string text; std::getline(lines, text);) {
    if (std::regex_match(text, shed)) {
      ++sheds;
      continue;
    }
    ++failures;
    std::smatch found;
    EXPECT_TRUE(std::regex_match(text, found, line)) << "line " << failures + sheds << ": " << text;
    const std::string pause = found.size() > 1 ? found[1].str() : "";
    const bool next_of_run = !previous_pause.empty() && pause != "5ms";
    if (next_of_run) {
      EXPECT_EQ(pause, doubled_pause(previous_pause)) << "line " << failures + sheds << ": " << text;
    }
    run = next_of_run ? run + 1 : 1;
    longest_run = std::max(longest_run, run);
    previous_pause = pause;
  }
  EXPECT_GT(sheds, 0) << "connections were closed, and no line says so";
  EXPECT_TRUE(shed_lines_of(err).a_second_apart) << err;
  EXPECT_LE(longest_run, most_failures_in(failing_for)) << "too many retries in a row for " << failing_for.count() << " ms";
  EXPECT_FALSE(program_->wait(0ms)) << "the program ended";
  std::printf(
      "descriptor limit %d, %zu quiet clients: a new client took %.1f ms; %zu quiet connections closed; busy client "
      "answered %d times; %d accept failures logged; %.3f of a core used\n",
      static_cast<int>(limit), quiet, *fresh, clients.ended(), busy_answers.load(), failures, cpu_share);
}

// Memory runs out while clients send long unfinished heads: the program
// closes connections to make room, as when descriptors run out, and serves
// on. An allocation failure that escaped a loop would end the process.
TEST_P(LoadTest, RunningOutOfMemoryClosesConnectionsInsteadOfEndingTheProgram) {
  // 170 MiB of heads in all: more than the cap and more than the 64 MiB each
  // loop thread's malloc arena reserves before the cap is set, which the cap
  // does not count.
  constexpr std::size_t clients_count = 3000;
  constexpr long headroom_kib = 48 * 1024;
  if (sanitized) GTEST_SKIP() << "sanitizers' shadow memory does not fit under an address-space cap";
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  if (own.rlim_cur < clients_count + 100)
    GTEST_SKIP() << "needs " << clients_count + 100 << " descriptors; the limit is " << own.rlim_cur;
  start(rlimit{own.rlim_cur, own.rlim_cur});

  // Cap the address space a fixed amount above where it rests: well below
  // what the unfinished heads below take, all together.
  const long resting_kib = address_space_kib(pid());
  ASSERT_GT(resting_kib, 0);
  const rlimit cap{static_cast<rlim_t>(resting_kib + headroom_kib) * 1024,
                   static_cast<rlim_t>(resting_kib + headroom_kib) * 1024};
  ASSERT_EQ(::prlimit(pid(), RLIMIT_AS, &cap, nullptr), 0) << std::strerror(errno);

  // Each client sends 60 KiB of a head that never ends: within the header
  // limit, so the program must hold it.
  const std::string unfinished = "GET /list HTTP/1.1\r\nHost: localhost:8000\r\nX-Pad: " + std::string(60 * 1024, 'a');
  connection_set clients;
  ASSERT_TRUE(clients.open(clients_count));
  for (std::size_t i = 0; i < clients.size(); ++i) clients.send_bytes(i, unfinished);
  for (const auto give_up = steady::now() + 3s; steady::now() < give_up;) clients.poll_once(50);

  ASSERT_FALSE(program_->wait(0ms)) << "the program ended: " << program_->err();
  const std::optional<double> fresh = fresh_round_trip(socks);
  EXPECT_TRUE(fresh) << "a new client was not answered";
  EXPECT_GT(clients.ended(), 0u) << "no connection was closed, so memory never ran out: the test shows nothing";
  EXPECT_FALSE(program_->wait(0ms)) << "the program ended";
  // Past the second after the last close, its count is written too.
  std::this_thread::sleep_for(1100ms);
  const std::string err = program_->err_so_far();
  EXPECT_EQ(unexpected_lines(err), std::vector<std::string>{});
  const shed_report shed = shed_lines_of(err);
  EXPECT_GT(shed.closed, 0u) << "connections were closed for memory, and no line says so";
  EXPECT_TRUE(shed.a_second_apart) << err;
  std::printf("address space capped at %ld KiB (%ld resting): %zu of %zu unfinished heads' connections closed; a new "
              "client took %.2f ms\n",
              resting_kib + headroom_kib, resting_kib, clients.ended(), clients_count, fresh.value_or(-1));
}

// The program under a memory cap, as an operator sets one: a cgroup whose
// limit is its resting usage and 64 MiB, where passing it gets the process
// killed; set before it starts, or lowered while it serves. Clients send long
// unfinished heads, far more than the cap holds, in one shape after many idle
// keep-alive connections, which the kernel charges for too: the program
// keeps within its budget by closing the quietest connections, so it lives,
// a new client is answered at once, and a client that keeps asking keeps its
// connection although it was the first to connect and always holds part of
// a request.
TEST_P(LoadTest, UnderAMemoryCapUnfinishedHeadsCloseConnectionsInsteadOfGettingTheProgramKilled) {
  constexpr std::size_t clients_count = 3000;
  constexpr std::size_t per_round = 250;
  constexpr std::uint64_t headroom = 64ull << 20;
  // Freed memory waits in the sanitizers' quarantine, out of any count the
  // program keeps, so the cap would end the run for that alone.
  if (sanitized) GTEST_SKIP() << "sanitizers hold freed memory in quarantine, which no budget of the program counts";
  const struct {
    const char* name;
    bool capped_while_serving;  // else capped before it starts
    std::size_t idle;           // keep-alive connections answered once and held idle before the heads
  } shapes[] = {
      {"capped before start-up", false, 0},
      {"cap lowered while serving", true, 0},
      {"idle keep-alive connections, then heads", false, 12'000},
  };
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    if (own.rlim_cur < clients_count + shape.idle + 100) {
      std::printf("%s: skipped, needs %zu descriptors; the limit is %llu\n", shape.name,
                  clients_count + shape.idle + 100, static_cast<unsigned long long>(own.rlim_cur));
      continue;
    }
    std::string why_not;
    std::optional<test_support::memory_cgroup> cgroup = test_support::memory_cgroup::make(why_not);
    if (!cgroup) GTEST_SKIP() << "no writable memory cgroup: " << why_not;

    // Its resting usage, from a run in the cgroup without a cap: capped
    // while it runs, or stopped and started again under the cap.
    ASSERT_EQ(cgroup->run_inside([&] { start(rlimit{own.rlim_cur, own.rlim_cur}); }), 0) << "cannot enter " << cgroup->path();
    std::this_thread::sleep_for(200ms);
    const std::uint64_t resting = cgroup->usage();
    ASSERT_GT(resting, 0u);
    if (shape.capped_while_serving) {
      ASSERT_EQ(cgroup->limit(resting + headroom), 0) << "cannot cap " << cgroup->path();
    } else {
      program_->terminate();
      ASSERT_EQ(cgroup->limit(resting + headroom), 0) << "cannot cap " << cgroup->path();
      ASSERT_EQ(cgroup->run_inside([&] { start(rlimit{own.rlim_cur, own.rlim_cur}); }), 0);
    }

    connection_set talking;
    ASSERT_TRUE(talking.open(1));
    // Its request in two parts: the program holds the first until the next round.
    const std::string_view ask = shoes.request;
    const std::string_view first_part = ask.substr(0, ask.size() - 2), rest = ask.substr(ask.size() - 2);
    std::size_t talking_answers = 0;
    bool talking_holds_part = false;
    const auto talk = [&] {
      if (talking_holds_part) {
        talking.send_bytes(0, rest);
        talking.expect(0, shoes);
        if (talking.await_all(2s)) ++talking_answers;
      }
      talking.send_bytes(0, first_part);
      talking_holds_part = true;
    };
    // The talking client asks before any other connects, and again between
    // batches of idle connections, as a client in use does: a client that
    // had not sent a byte yet would be among the quietest.
    talk();
    connection_set idle;
    constexpr std::size_t idle_batch = 1000;
    while (idle.size() < shape.idle) {
      const std::size_t first = idle.size();
      ASSERT_TRUE(idle.open(std::min(idle_batch, shape.idle - first)));
      for (std::size_t i = first; i < idle.size(); ++i) idle.send(i, socks);
      ASSERT_TRUE(idle.await_all(60s)) << idle.outstanding() << " idle connections' answers missing";
      talk();
    }

    // Each client sends 60 KiB of a head that never ends: within the header
    // limit, so the program holds it until it closes the connection.
    const std::string unfinished = "GET /list HTTP/1.1\r\nHost: localhost:8000\r\nX-Pad: " + std::string(60 * 1024, 'a');
    connection_set clients;
    std::vector<double> fresh_trips;
    bool fresh_failed = false;
    // The talking client asks between every few heads, as a client in use
    // does: then only the clients whose heads came since are newer than it,
    // and fewer than the budget holds.
    constexpr std::size_t talk_every = 50;
    while (clients.size() < clients_count && !program_->wait(0ms)) {
      const std::size_t first = clients.size();
      if (!clients.open(per_round)) break;
      for (std::size_t i = first; i < clients.size(); ++i) {
        clients.send_bytes(i, unfinished);
        if ((i + 1) % talk_every == 0) talk();
      }
      // The round's heads are on their way: a new client comes while they
      // are held, and while the program closes holders to keep within its
      // budget.
      for (const auto settle = steady::now() + 100ms; steady::now() < settle;) {
        clients.poll_once(10);
        idle.poll_once(0);
      }
      for (int i = 0; i < 3; ++i) {
        const std::optional<double> fresh = fresh_round_trip(socks);
        fresh_failed |= !fresh;
        if (fresh) fresh_trips.push_back(*fresh);
      }
    }
    // Every connection closed is in the log once the second after the last
    // close is over: the counts of its lines add up to those closed.
    std::string err;
    shed_report shed;
    for (const auto give_up = steady::now() + 3s; steady::now() < give_up;) {
      clients.poll_once(50);
      idle.poll_once(0);
      err += program_->err_so_far();
      shed = shed_lines_of(err);
      if (shed.closed == clients.ended() + idle.ended() && steady::now() > give_up - 2s) break;
    }

    const std::optional<int> ended = program_->wait(0ms);
    ASSERT_FALSE(ended) << "the program ended"
                        << (ended && WIFSIGNALED(*ended) ? std::string(": ") + strsignal(WTERMSIG(*ended)) : "")
                        << "; the kernel killed " << cgroup->oom_kills() << " for passing the cap";
    EXPECT_EQ(cgroup->oom_kills(), 0);
    EXPECT_EQ(clients.size(), clients_count);
    EXPECT_GT(clients.ended() + idle.ended(), 0u)
        << "no connection was closed, so the cap was never near: the test shows nothing";
    EXPECT_FALSE(fresh_failed) << "a new client went unanswered";
    // The median: on a shared machine a single trip may wait for the CPU.
    ASSERT_FALSE(fresh_trips.empty());
    std::sort(fresh_trips.begin(), fresh_trips.end());
    const double median_fresh = fresh_trips[fresh_trips.size() / 2];
    EXPECT_LT(median_fresh, 50.0) << "ms for a new client's round trip, the median of " << fresh_trips.size();
    EXPECT_EQ(talking.ended(), 0u) << "the client that kept asking lost its connection";
    EXPECT_EQ(talking.wrong(), 0u) << talking.first_wrong();
    EXPECT_EQ(unexpected_lines(err), std::vector<std::string>{});
    EXPECT_EQ(shed.closed, clients.ended() + idle.ended() + talking.ended())
        << "closed connections the log does not count\n" << err;
    EXPECT_TRUE(shed.a_second_apart) << err;
    // The lines give the cap the budget comes from.
    char cap[64];
    std::snprintf(cap, sizeof cap, "the memory cgroup's limit of %.1f MiB", static_cast<double>(resting + headroom) / (1 << 20));
    for (const std::string& line : shed.lines) {
      if (line.find("to free memory: ") == std::string::npos) continue;
      EXPECT_NE(line.find(cap), std::string::npos) << line;
    }
    std::printf(
        "%s: cgroup %s capped at %llu KiB (%llu resting), at most %llu KiB used: %zu of %zu unfinished heads' "
        "connections and %zu of %zu idle ones closed; new clients took %.2f ms (median of %zu; the slowest %.2f ms); "
        "the talking client was answered %zu times; %zu lines in the log, the first: %s\n",
        shape.name, cgroup->v2() ? "v2" : "v1", static_cast<unsigned long long>((resting + headroom) >> 10),
        static_cast<unsigned long long>(resting >> 10), static_cast<unsigned long long>(cgroup->peak() >> 10),
        clients.ended(), clients_count, idle.ended(), shape.idle, median_fresh, fresh_trips.size(),
        fresh_trips.back(), talking_answers, shed.lines.size(), shed.lines.empty() ? "-" : shed.lines.front().c_str());
    program_->terminate();
  }
}

TEST_P(LoadTest, SoakOverKeepAliveConnectionsLeaksNothing) {
  constexpr std::size_t connections = 64;
  constexpr int depth = 16;       // requests in flight per connection
  std::size_t total = 4'000'000;  // about 20 s on two cores
  if (const char* configured = std::getenv("LOAD_SOAK_REQUESTS")) total = std::stoull(configured);
  const std::size_t warm_up = std::max<std::size_t>(total / 10, connections * depth);
  ASSERT_GT(total, warm_up) << "LOAD_SOAK_REQUESTS too small";
  start();

  const exchange* const cycle[] = {&socks, &shoes, &hat, &list};
  connection_set clients;
  ASSERT_TRUE(clients.open(connections));
  std::vector<std::size_t> sent(connections, 0);
  std::size_t sent_total = 0;
  // Tops a connection up to `depth` requests in flight, a batch at a time.
  const auto top_up = [&](std::size_t i, std::size_t until) {
    const std::size_t in_flight = clients.outstanding(i);
    if (in_flight > depth / 2) return;
    for (std::size_t n = in_flight; n < depth && sent_total < until; ++n, ++sent_total)
      clients.send(i, *cycle[sent[i]++ % 4]);
  };
  const auto run = [&](std::size_t until) {
    for (std::size_t i = 0; i < connections; ++i) top_up(i, until);
    // No answer for 30 s is a stall; a slow machine only takes longer.
    return clients.await_all(30s, [&](std::size_t i) { top_up(i, until); });
  };

  const auto start_time = steady::now();
  ASSERT_TRUE(run(warm_up));
  const long warm_kib = resident_kib(pid());
  ASSERT_TRUE(run(total)) << clients.outstanding() << " answers missing";
  const double took_ms = milliseconds_since(start_time);
  const long end_kib = resident_kib(pid());

  EXPECT_EQ(clients.answered(), total);
  EXPECT_EQ(clients.wrong(), 0u) << clients.first_wrong();
  EXPECT_EQ(clients.ended(), 0u);
  // A leak of one byte a request grows by 3.5 MiB over the run. Under the
  // sanitizers their runtime moves resident memory with no leak: the stack
  // frames ASan keeps apart, to catch uses after return, take new pages as
  // calls cycle through them (about 1 MiB over the soak on a host of 15
  // processors, up to 2.4 MiB on 2), and each thread's share of
  // the quarantine fills at its loop's pace (the asan stage keeps both
  // quarantines small; 15 MiB of growth on a host of 15 processors before
  // that). There this bound only catches a gross leak (four bytes a request
  // is 15 MiB); the release build holds the program to 2 MiB.
  const long allowed_kib = sanitized ? 12 * 1024 : 2 * 1024;
  EXPECT_LE(end_kib - warm_kib, allowed_kib) << "resident memory grew from " << warm_kib << " to " << end_kib << " KiB";
  expect_running_silently();
  std::printf(
      "soak: %zu requests over %zu connections in %.0f ms (%.0f/s); RSS after warm-up %ld KiB, at end %ld KiB\n", total,
      connections, took_ms, static_cast<double>(total) * 1000 / took_ms, warm_kib, end_kib);
}

}  // namespace
