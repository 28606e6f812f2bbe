#include "net/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "net/accept_pacer.hpp"
#include "net/uring_backend.hpp"
#include "price_list.hpp"
#include "support/each_backend.hpp"
#include "support/responses.hpp"
#include "support/ring_requests.hpp"
#include "support/stock.hpp"

namespace {

using namespace std::chrono_literals;

// Collects the server's log lines from any thread, and lets a test wait for
// them.
class log_capture {
 public:
  std::function<void(std::string_view)> sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
      changed_.notify_all();
    };
  }

  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  // Waits until `done(lines)` holds; returns whether it came to hold in time.
  template <class Predicate>
  bool wait_until(Predicate done, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done(std::as_const(lines_)); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// A server on 127.0.0.1 and an ephemeral port, serving on its own thread
// until stop() or destruction; listening at once, and serving at once
// unless `serve_now` is false (then from serve()).
class running_server {
 public:
  explicit running_server(http::handler h, net::server_options options = {}, bool serve_now = true)
      : server_("127.0.0.1:0", h, with_log(std::move(options))) {
    const net::failure failed = server_.listen();
    if (failed.code) {
      ADD_FAILURE() << "listen: " << failed.text;
      return;
    }
    port_ = server_.port();
    if (serve_now) serve();
  }

  void serve() {
    thread_ = std::thread([this] { outcome_ = server_.serve(); });
  }

  ~running_server() { stop(); }

  // Stops serving and waits for serve() to return; log() is final afterwards.
  void stop() {
    if (!thread_.joinable()) return;
    server_.stop();
    thread_.join();
    EXPECT_FALSE(outcome_.code) << "serve ended with: " << outcome_.text;
  }

  unsigned short port() const { return port_; }
  log_capture& log() { return log_; }
  // The thread that calls serve(), which runs the first loop: the lead of
  // several.
  std::thread::id serving_thread() const { return thread_.get_id(); }

 private:
  net::server_options with_log(net::server_options options) {
    options.log = log_.sink();
    return options;
  }

  log_capture log_;
  net::server server_;
  unsigned short port_ = 0;
  net::failure outcome_;
  std::thread thread_;
};

using test_support::response;

// Takes one complete response off the front of `input`, or returns nothing
// while it is incomplete. An answer to HEAD has no body whatever its
// Content-Length says.
std::optional<response> take_response(std::string& input, bool head) {
  test_support::read_result read = test_support::read_response(input, head);
  if (read.state == test_support::read_result::incomplete) return std::nullopt;
  if (read.state == test_support::read_result::malformed) {
    ADD_FAILURE() << read.problem;
    input.clear();
    return read.r;
  }
  input.erase(0, read.size);
  return read.r;
}

// What a read found after the answers: the server closed cleanly, reset the
// connection, sent more bytes, or said nothing in time.
enum class ending { eof, reset, more_bytes, timeout };

// A blocking TCP client with receive and send timeouts, so that a server
// that does not answer fails the test instead of hanging it.
class client {
 public:
  client() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) {
      ADD_FAILURE() << "socket: " << std::strerror(errno);
      return;
    }
    const timeval limit{3, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }
  explicit client(unsigned short port) : client() { connect(port); }
  ~client() { close(); }
  client(const client&) = delete;
  client& operator=(const client&) = delete;

  int fd() const { return fd_; }

  bool connect(unsigned short port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
    ADD_FAILURE() << "connect: " << std::strerror(errno);
    return false;
  }

  // Sends all of `bytes`; returns false on any failure.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads until one whole response is in and returns it, or nothing when
  // the connection ends or stays silent first.
  std::optional<response> read_response(bool head = false) {
    for (;;) {
      if (auto r = take_response(input_, head)) return r;
      if (receive() != ending::more_bytes) return std::nullopt;
    }
  }

  // Reads past the responses taken so far and tells how the connection went on.
  ending after_responses() {
    if (!input_.empty()) return ending::more_bytes;
    return receive();
  }

  // Closes with SO_LINGER 0, so that the server sees a reset.
  void reset() {
    const linger abort{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close();
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  ending receive() {
    char chunk[16 * 1024];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
      input_.append(chunk, static_cast<std::size_t>(n));
      return ending::more_bytes;
    }
    if (n == 0) return ending::eof;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return ending::timeout;
    return ending::reset;
  }

  int fd_;
  std::string input_;
};

std::string get(std::string_view target, std::string_view method = "GET") {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

struct exchange {
  std::string target;
  int status;
  std::string body;
};

// Server tests run once on each backend, and on io_uring accepting both ways.
class ServerTest : public test_support::each_backend {
 protected:
  // Options on this run's loops, `threads` of them (0: one per core).
  net::server_options backend_options(std::size_t threads = 0) const {
    net::server_options options = loop_options();
    options.threads = threads;
    return options;
  }
};

INSTANTIATE_TEST_SUITE_P(Backends, ServerTest, test_support::all_backends(), test_support::backend_name);

TEST_P(ServerTest, ServesOnTheBackendAskedFor) {
  net::server_options options = loop_options();
  options.log = [](std::string_view) {};
  net::server server("127.0.0.1:0", stock(), options);
  ASSERT_FALSE(server.listen().code);
  EXPECT_EQ(server.running_backend(), GetParam().backend);
}

TEST(ServerBackendTest, AutomaticTakesIoUringWhereTheKernelAllowsIt) {
  net::server server("127.0.0.1:0", stock(), {.log = [](std::string_view) {}});
  ASSERT_FALSE(server.listen().code);
  const bool allowed = !net::uring_backend::probe().code;
  EXPECT_EQ(server.running_backend(), allowed ? net::backend::io_uring : net::backend::epoll);
}

TEST_P(ServerTest, GetListAnswersWithTheStock) {
  running_server server(stock(), backend_options());
  client c(server.port());
  ASSERT_TRUE(c.send(get("/list")));
  const auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(r->header("Date"));
  EXPECT_TRUE(r->body == "shoes: $50.00\nsocks: $5.00\n" || r->body == "socks: $5.00\nshoes: $50.00\n") << r->body;
  server.stop();
  EXPECT_TRUE(server.log().lines().empty());
}

TEST_P(ServerTest, KeepAliveAnswersRequestsOneAfterAnother) {
  const exchange cases[] = {
      {"/price?item=socks", 200, "$5.00\n"},
      {"/price?item=hat", 404, "no such item: \"hat\"\n"},
      {"/nowhere?x=1", 404, "no such page: /nowhere?x=1\n"},
      {"/price?item=shoes", 200, "$50.00\n"},
  };
  running_server server(stock(), backend_options());
  client c(server.port());
  for (const exchange& want : cases) {
    SCOPED_TRACE(want.target);
    ASSERT_TRUE(c.send(get(want.target)));
    const auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, want.status);
    EXPECT_EQ(r->body, want.body);
    EXPECT_FALSE(r->header("Connection"));
  }
}

TEST_P(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  std::vector<exchange> wants;
  std::string requests;
  for (int i = 0; i < 16; ++i) {
    if (i % 4 == 0) {
      wants.push_back({"/price?item=socks", 200, "$5.00\n"});
    } else if (i % 4 == 1) {
      wants.push_back({"/price?item=shoes", 200, "$50.00\n"});
    } else {
      const std::string target = "/page/" + std::to_string(i);
      wants.push_back({target, 404, "no such page: " + target + "\n"});
    }
    requests += get(wants.back().target);
  }
  running_server server(stock(), backend_options());
  client c(server.port());
  ASSERT_TRUE(c.send(requests));
  for (const exchange& want : wants) {
    SCOPED_TRACE(want.target);
    const auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, want.status);
    EXPECT_EQ(r->body, want.body);
  }
}

TEST_P(ServerTest, HeadThenGetOnOneConnection) {
  running_server server(stock(), backend_options());
  client c(server.port());
  // A body wrongly sent for HEAD would be read as the start of the next answer.
  ASSERT_TRUE(c.send(get("/price?item=shoes", "HEAD")));
  const auto head = c.read_response(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Length"), "7");
  ASSERT_TRUE(c.send(get("/price?item=shoes")));
  const auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "$50.00\n");
}

TEST_P(ServerTest, MalformedRequestGets400AndTheConnectionCloses) {
  const struct {
    const char* name;
    std::string request;
  } cases[] = {
      {"garbage request line", "THIS IS NOT HTTP\r\n\r\n"},
      {"missing Host", "GET /list HTTP/1.1\r\n\r\n"},
      {"target not in origin form", "GET list HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"bad escape in path", "GET /li%zzst HTTP/1.1\r\nHost: x\r\n\r\n"},
  };
  running_server server(stock(), backend_options());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client conn(server.port());
    // The well-formed request behind it must go unanswered.
    ASSERT_TRUE(conn.send(c.request + get("/list")));
    const auto r = conn.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_EQ(conn.after_responses(), ending::eof);
  }
  server.stop();
  EXPECT_TRUE(server.log().lines().empty());
}

TEST_P(ServerTest, BodyBeyondTheDiscardLimitIsAnsweredIntact) {
  const struct {
    const char* name;
    std::string header;
    std::string (*frame)(const std::string& piece);
  } cases[] = {
      {"Content-Length", "Content-Length: 4194304\r\n", [](const std::string& piece) { return piece; }},
      {"chunked", "Transfer-Encoding: chunked\r\n",
       [](const std::string& piece) { return "4000\r\n" + piece + "\r\n"; }},
  };
  net::server_options options = backend_options();
  options.request_limits.discarded_body_bytes = 1024;
  running_server server(stock(), options);
  const std::string piece(16 * 1024, 'b');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client conn(server.port());
    ASSERT_TRUE(conn.send("POST /price?item=socks HTTP/1.1\r\nHost: x\r\n" + c.header + "\r\n"));
    // The client goes on sending the body before and after the answer comes;
    // a server that closed at once would reset the connection under it.
    bool sent_all = true;
    for (int i = 0; i < 4 && sent_all; ++i) sent_all = conn.send(c.frame(piece));
    const auto r = conn.read_response();
    ASSERT_TRUE(r) << "the answer was lost";
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "$5.00\n");
    EXPECT_EQ(r->header("Connection"), "close");
    for (int i = 0; i < 12 && sent_all; ++i) sent_all = conn.send(c.frame(piece));
    EXPECT_TRUE(sent_all) << "the server reset the connection while the body came: " << std::strerror(errno);
    EXPECT_EQ(conn.after_responses(), ending::eof);
  }
}

// A request whose body has not all come is held while its input storage
// grows; nothing of the request before it may be read by then. Here the
// request before it had a long target, in input that has since been given
// back, and the one held (OPTIONS *) has no target of its own to replace it.
// Each piece arrives as a read of its own.
TEST_P(ServerTest, ARequestHeldForItsBodyReadsNothingOfTheOneBefore) {
  const std::string pieces[] = {
      "GET /price?item=socks&pad=" + std::string(3000, 'p') + " HTTP/1.1\r\nHost: x\r\nX-A: aaa",
      "aaa\r\n\r\nOP",
      "TIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nX-Long: " + std::string(30000, 'l') + "\r\n\r\nab",
      "cde",
  };
  running_server server(stock(), backend_options());
  client c(server.port());
  for (const std::string& piece : pieces) {
    ASSERT_TRUE(c.send(piece));
    std::this_thread::sleep_for(50ms);
  }
  const auto price = c.read_response();
  ASSERT_TRUE(price);
  EXPECT_EQ(price->status, 200);
  EXPECT_EQ(price->body, "$5.00\n");
  const auto options = c.read_response();
  ASSERT_TRUE(options);
  EXPECT_EQ(options->status, 200);
  EXPECT_EQ(options->body, "");
  ASSERT_TRUE(c.send(get("/price?item=shoes")));
  const auto shoes = c.read_response();
  ASSERT_TRUE(shoes);
  EXPECT_EQ(shoes->body, "$50.00\n");
}

TEST_P(ServerTest, ClientsThatHangUpLeaveTheLogEmpty) {
  const struct {
    const char* name;
    void (*misbehave)(unsigned short port);
  } cases[] = {
      {"connect and close", [](unsigned short port) { client c(port); }},
      {"half a request, then close",
       [](unsigned short port) {
         client c(port);
         c.send("GET /list HTTP/1.1\r\nHo");
       }},
      {"reset", [](unsigned short port) { client(port).reset(); }},
      {"half a request, then reset",
       [](unsigned short port) {
         client c(port);
         c.send("GET /li");
         c.reset();
       }},
      {"reset with answers unread",
       [](unsigned short port) {
         client c(port);
         std::string requests;
         for (int i = 0; i < 8; ++i) requests += get("/list");
         c.send(requests);
         c.reset();
       }},
  };
  // One thread: each hang-up is handled before the next client is served.
  net::server_options options = backend_options();
  options.threads = 1;
  running_server server(stock(), options);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.misbehave(server.port());
    client next(server.port());
    ASSERT_TRUE(next.send(get("/price?item=socks")));
    const auto r = next.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "$5.00\n");
  }
  server.stop();
  EXPECT_EQ(server.log().lines(), std::vector<std::string>{});
}

// Answers "/big" with a large body and anything else with "ok".
struct big_answers {
  void ServeHTTP(http::response_writer& w, const http::request& r) const {
    w.write(r.url.path() == "/big" ? std::string(256 * 1024, 'x') : std::string("ok\n"));
  }
};

enum class pipelined { blocked, reset, went_on };

// Pipelines `request` on `c` until the server stops reading from it, which
// it does once its answers can go no further, or resets it; bounded in bytes
// and time.
pipelined pipeline_until_blocked(client& c, const std::string& request) {
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  bool waited = false;
  for (std::size_t sent = 0; sent < (64u << 20) && std::chrono::steady_clock::now() < give_up;) {
    const std::size_t at = sent % request.size();
    const ssize_t n = ::send(c.fd(), request.data() + at, request.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      waited = false;
      continue;
    }
    if (errno == ECONNRESET || errno == EPIPE) return pipelined::reset;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ADD_FAILURE() << std::strerror(errno);
      return pipelined::went_on;
    }
    // Full for now; blocked once the server, given time, takes no more.
    if (waited) return pipelined::blocked;
    std::this_thread::sleep_for(20ms);
    waited = true;
  }
  return pipelined::went_on;
}

// A client with small socket buffers of its own, so that the server's
// answers to it soon have nowhere to go.
void shrink_buffers(client& c) {
  const int small = 4096;
  ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ::setsockopt(c.fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
}

TEST_P(ServerTest, AClientThatNeverReadsDoesNotHoldUpOthers) {
  const big_answers handler;
  net::server_options options = backend_options();
  options.threads = 1;  // both connections share one thread
  running_server server(handler, options);

  client stuck;
  shrink_buffers(stuck);
  ASSERT_TRUE(stuck.connect(server.port()));
  EXPECT_EQ(pipeline_until_blocked(stuck, get("/big")), pipelined::blocked)
      << "the server kept reading from a client that does not read";

  client other(server.port());
  ASSERT_TRUE(other.send(get("/small")));
  const auto r = other.read_response();
  ASSERT_TRUE(r) << "a client that does not read stopped another from being served";
  EXPECT_EQ(r->body, "ok\n");
}

// The most the kernel holds for any established connection to local port
// `port`, from /proc/net/tcp's tx_queue:rx_queue: answer bytes not yet
// taken, and input not yet read.
struct queued_bytes {
  std::size_t unsent = 0, unread = 0;
};
queued_bytes most_queued(unsigned short port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  queued_bytes most;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    if (local.size() < 5 || std::stoul(local.substr(local.size() - 4), nullptr, 16) != port || state != "01") continue;
    const std::size_t colon = queues.find(':');
    most.unsent = std::max<std::size_t>(most.unsent, std::stoul(queues.substr(0, colon), nullptr, 16));
    most.unread = std::max<std::size_t>(most.unread, std::stoul(queues.substr(colon + 1), nullptr, 16));
  }
  return most;
}

TEST_P(ServerTest, TheKernelQueuesLittleForAClientThatLeavesItsAnswersUnread) {
  // Left to itself, the kernel grows both buffers of a connection to
  // megabytes: the send buffer as answers go out fast, the receive buffer
  // while the loop reads fast. Once the answers back up and the loop reads
  // no more, the client's further requests and its answers would fill them,
  // memory charged to the server.
  const big_answers handler;
  net::server_options options = backend_options();
  options.threads = 1;
  running_server server(handler, options);
  client stuck;
  const int small = 4096;
  ::setsockopt(stuck.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(stuck.connect(server.port()));
  EXPECT_EQ(pipeline_until_blocked(stuck, get("/small")), pipelined::blocked);
  const queued_bytes queued = most_queued(server.port());
  EXPECT_LT(queued.unsent, 256u * 1024) << "the kernel queued megabytes of answers for a client that reads nothing";
  EXPECT_LT(queued.unread, 256u * 1024) << "the kernel queued megabytes of input from a client that reads nothing";
}

// How many TCP sockets on local port `port` are closed (no longer
// established or listening) yet still hold answer bytes in the kernel, from
// /proc/net/tcp: "sl local rem st tx_queue:rx_queue ...", in hex.
std::size_t closed_with_bytes_queued(unsigned short port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  std::size_t count = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    if (local.size() < 5 || std::stoul(local.substr(local.size() - 4), nullptr, 16) != port) continue;
    const bool open = state == "01" || state == "0A";
    if (!open && std::stoul(queues.substr(0, queues.find(':')), nullptr, 16) > 0) ++count;
  }
  return count;
}

TEST_P(ServerTest, ClientsThatLeaveAnswersUnreadAreResetForRoom) {
  // Small answers, asked for faster than they are read, until each client's
  // answers fill the server's send buffer, under a budget that cannot hold
  // them all: the loop closes some of them for room, and those must be
  // reset, not closed gracefully with their answers left queued.
  constexpr std::size_t stuck_clients = 16, allowance = 32 * 1024;
  const big_answers handler;
  net::server_options options = backend_options();
  options.threads = 1;
  // The io_uring loop's receive pool (1 MiB) counts as the loop's.
  options.memory_budget = (1u << 20) + stuck_clients * allowance;
  running_server server(handler, options);

  std::vector<std::unique_ptr<client>> stuck;
  std::vector<bool> reset;
  for (std::size_t i = 0; i < stuck_clients; ++i) {
    stuck.push_back(std::make_unique<client>());
    shrink_buffers(*stuck.back());
    ASSERT_TRUE(stuck.back()->connect(server.port()));
    reset.push_back(pipeline_until_blocked(*stuck.back(), get("/small")) == pipelined::reset);
  }
  client talking(server.port());
  ASSERT_TRUE(talking.send(get("/small")));
  ASSERT_TRUE(talking.read_response()) << "the client in use lost its connection";

  // Reset later, the error waits on the socket. A graceful close would not
  // show: its end waits behind answers the client never reads.
  for (std::size_t i = 0; i < stuck.size(); ++i) {
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(stuck[i]->fd(), SOL_SOCKET, SO_ERROR, &error, &length);
    if (error == ECONNRESET) reset[i] = true;
  }
  EXPECT_GT(std::count(reset.begin(), reset.end(), true), 0) << "none reset: what the kernel queues for them was not counted, or they were closed gracefully";
  // Closed gracefully, a connection would keep its queued answers, charged
  // to the process, for as long as the kernel tries to deliver them.
  EXPECT_EQ(closed_with_bytes_queued(server.port()), 0u) << "closed for room, yet answers still queued";
}

// 256 KiB in which each byte depends on `n` and on its place, so that an
// answer with a piece lost, repeated or shifted differs.
std::string numbered_body(std::string_view n) {
  std::string body(256 * 1024, '\0');
  const std::size_t seed = std::hash<std::string_view>{}(n);
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 31 + i / 4093 + seed) % 26);
  return body;
}

// Answers "/numbered/N" with numbered_body(N).
struct numbered_answers {
  void ServeHTTP(http::response_writer& w, const http::request& r) const {
    w.write(numbered_body(r.url.path().substr(std::string_view("/numbered/").size())));
  }
};

TEST_P(ServerTest, LargeAnswersTakenSlowlyArriveWholeAndInOrder) {
  const numbered_answers handler;
  running_server server(handler, backend_options());
  client c;
  // A small window, and more than the largest send buffer (4 MiB by
  // default) to send: the answers go out over many partial sends.
  const int small = 4096;
  ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(c.connect(server.port()));
  constexpr int answers = 24;
  std::string requests;
  for (int i = 0; i < answers; ++i) requests += get("/numbered/" + std::to_string(i));
  ASSERT_TRUE(c.send(requests));
  for (int i = 0; i < answers; ++i) {
    SCOPED_TRACE(i);
    const auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->body == numbered_body(std::to_string(i))) << "answer " << i << " differs";
  }
}

// A client that sends more after its last request, in the same write, must
// still get that request's whole answer and then the end of the connection,
// not a reset: the server lingers, reading and dropping what follows,
// instead of closing with input unread. The answer is large and read slowly,
// so that it is still on its way when the connection ends; and more than
// one read's worth of input can follow, still in the socket then.
TEST_P(ServerTest, MoreAfterTheLastRequestDoesNotCostItsAnswer) {
  const std::string close = "GET /numbered/1 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::string many;
  while (many.size() < 100 * 1024) many += get("/numbered/2");
  const struct {
    const char* name;
    std::string bytes;
    int status;
  } cases[] = {
      {"Connection: close alone", close, 200},
      {"Connection: close, then more requests", close + get("/numbered/2") + get("/numbered/3"), 200},
      {"Connection: close, then 100 KiB of requests", close + many, 200},
      {"HTTP/1.0, then more requests", "GET /numbered/1 HTTP/1.0\r\n\r\n" + get("/numbered/2"), 200},
      {"a request answered 400, then more", get("/li%zz") + get("/numbered/2") + get("/numbered/3"), 400},
  };
  const numbered_answers handler;
  running_server server(handler, backend_options());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client conn;
    const int small = 4096;
    ::setsockopt(conn.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(conn.connect(server.port()));
    ASSERT_TRUE(conn.send(c.bytes));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the server has ended the connection by now
    const auto r = conn.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.status == 200) {
      EXPECT_TRUE(r->body == numbered_body("1")) << "the answer arrived cut or changed";
    }
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_EQ(conn.after_responses(), ending::eof);
  }
  server.stop();
  EXPECT_TRUE(server.log().lines().empty());
}

// Answers "ok" and notes the thread that serves each path as it begins:
// "/slow" takes 2 ms, and "/hold" holds its thread until released.
class thread_noting_handler {
 public:
  void ServeHTTP(http::response_writer& w, const http::request& r) const {
    std::unique_lock lock(mutex_);
    threads_[std::string(r.url.path())] = std::this_thread::get_id();
    changed_.notify_all();
    if (r.url.path() == "/hold") changed_.wait(lock, [this] { return released_; });
    lock.unlock();
    if (r.url.path() == "/slow") std::this_thread::sleep_for(2ms);
    w.write("ok\n");
  }

  // Waits until a request for `path` is being served; returns whether one
  // was in time.
  bool wait_for(const std::string& path) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 3s, [&] { return threads_.contains(path); });
  }

  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  // The thread that last served `path`, or none.
  std::thread::id thread_of(const std::string& path) const {
    std::lock_guard lock(mutex_);
    const auto found = threads_.find(path);
    return found == threads_.end() ? std::thread::id{} : found->second;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable std::map<std::string, std::thread::id> threads_;
  bool released_ = false;
};

// Releases a handler's held requests as the test ends, whether it passed or
// not, so that the server can stop.
struct release_at_end {
  thread_noting_handler& handler;
  ~release_at_end() { handler.release(); }
};

// The other loops take new clients while the lead is saturated. The lead is
// made saturated by one client's 30 pipelined requests of 2 ms each,
// answered in one turn; that client's next request, sent while the turn
// runs, is served in the turn after it, where it holds the lead: so the lead
// keeps its last word (saturated) until released, and the clients that come
// meanwhile must be served by another loop. With io_uring, the first of them
// may wake the held lead's poll, and the second wakes the other loop's,
// which then accepts both.
TEST_P(ServerTest, OtherLoopsTakeNewClientsWhileTheLeadIsSaturated) {
  thread_noting_handler handler;
  running_server server(handler, backend_options(2));
  const release_at_end release{handler};
  const std::thread::id lead = server.serving_thread();

  // A client of the lead's. The lead takes every client while it keeps up;
  // a lead that did not keep up (its first turns, or a thread kept off its
  // core by others) may have let the other loop take this one: then another,
  // after a pause longer than the lead's window.
  std::optional<client> busy;
  for (int tries = 0; tries < 50 && handler.thread_of("/where") != lead; ++tries) {
    std::this_thread::sleep_for(20ms);
    busy.emplace(server.port());
    ASSERT_TRUE(busy->send(get("/where")));
    ASSERT_TRUE(busy->read_response());
  }
  ASSERT_EQ(handler.thread_of("/where"), lead);

  std::string slow;
  for (int i = 0; i < 30; ++i) slow += get("/slow");
  ASSERT_TRUE(busy->send(slow));
  ASSERT_TRUE(handler.wait_for("/slow"));
  ASSERT_TRUE(busy->send(get("/hold")));
  ASSERT_TRUE(handler.wait_for("/hold"));

  client second(server.port()), third(server.port());
  ASSERT_TRUE(second.send(get("/second")));
  ASSERT_TRUE(third.send(get("/third")));
  EXPECT_TRUE(second.read_response()) << "no loop took a client while the lead was saturated";
  EXPECT_TRUE(third.read_response()) << "no loop took a client while the lead was saturated";
  EXPECT_NE(handler.thread_of("/second"), lead);
  EXPECT_NE(handler.thread_of("/third"), lead);

  handler.release();
  for (int i = 0; i < 31; ++i) ASSERT_TRUE(busy->read_response()) << "answer " << i;
}

// Clients that queue while the loop is busy are each taken and answered
// once it is free. On io_uring, the accept linked to the wake takes the first
// and a chain of accepts the rest of the turn's share, which grows while
// clients queue: a second crowd finds the share grown.
TEST_P(ServerTest, ClientsThatQueueWhileTheLoopIsBusyAreEachAnswered) {
  thread_noting_handler handler;
  running_server server(handler, backend_options(1));
  const release_at_end release{handler};
  client busy(server.port());
  ASSERT_TRUE(busy.send(get("/hold")));
  ASSERT_TRUE(handler.wait_for("/hold"));

  for (int crowd = 0; crowd < 2; ++crowd) {
    SCOPED_TRACE("crowd " + std::to_string(crowd));
    std::vector<client> queued(300);
    for (client& c : queued) ASSERT_TRUE(c.connect(server.port()) && c.send(get("/queued")));
    if (crowd == 0) handler.release();
    for (std::size_t i = 0; i < queued.size(); ++i) {
      const auto r = queued[i].read_response();
      ASSERT_TRUE(r) << "client " << i;
      EXPECT_EQ(r->body, "ok\n");
    }
  }
  ASSERT_TRUE(busy.read_response());
}

// A connection that waits for input leaves the ring (which keeps every
// request it ever made until it ends) for an epoll set, and comes back to it
// when its client sends, ends or resets: whatever it was in the middle of.
TEST_P(ServerTest, IdleConnectionsLeaveTheRingAndComeBackAsTheirClientsDoMore) {
  if (GetParam().backend != net::backend::io_uring) GTEST_SKIP() << "the epoll loop holds no request per connection";
  net::server_options options = backend_options(1);
  options.parking_delay = 50ms;
  running_server server(stock(), options);

  constexpr std::size_t answered = 32;
  std::vector<client> clients(answered + 3);
  for (std::size_t i = 0; i < answered; ++i) {
    ASSERT_TRUE(clients[i].connect(server.port()) && clients[i].send(get("/list")));
    ASSERT_TRUE(clients[i].read_response()) << "client " << i;
  }
  client& halfway = clients[answered];  // waits in the middle of a request
  client& ending = clients[answered + 1];
  client& resetting = clients[answered + 2];
  ASSERT_TRUE(halfway.connect(server.port()) && halfway.send("GET /price?item=so"));
  ASSERT_TRUE(ending.connect(server.port()) && resetting.connect(server.port()));
  ASSERT_GE(test_support::receives_in_rings(), answered) << "a receive for each connection answered, while it is new";

  // Parked within the delay and its slack, on a machine that may be slow.
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  while (test_support::receives_in_rings() > 0 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(test_support::receives_in_rings(), 0u) << "idle connections still hold receives in the ring";

  for (std::size_t i = 0; i < answered; ++i) {
    ASSERT_TRUE(clients[i].send(get("/price?item=shoes"))) << "client " << i;
    const auto r = clients[i].read_response();
    ASSERT_TRUE(r) << "client " << i << " went unanswered once parked";
    EXPECT_EQ(r->body, "$50.00\n");
  }
  ASSERT_TRUE(halfway.send("cks HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  const auto r = halfway.read_response();
  ASSERT_TRUE(r) << "the request begun before parking went unanswered";
  EXPECT_EQ(r->body, "$5.00\n");
  ASSERT_EQ(::shutdown(ending.fd(), SHUT_WR), 0);
  EXPECT_EQ(ending.after_responses(), ending::eof) << "a parked connection's end went unnoticed";
  resetting.reset();

  // Every connection parks again, and goes for good when its client has.
  for (std::size_t i = 0; i < answered; ++i) clients[i].close();
  while (test_support::receives_in_rings() > 0 && std::chrono::steady_clock::now() < give_up + 5s)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(test_support::receives_in_rings(), 0u);
  client next(server.port());
  ASSERT_TRUE(next.send(get("/price?item=socks")));
  EXPECT_TRUE(next.read_response());
  server.stop();
  EXPECT_EQ(server.log().lines(), std::vector<std::string>{});
}

TEST(AcceptRetryDelayTest, DoublesFrom5msUpTo1s) {
  const struct {
    int failures;
    std::chrono::milliseconds want;
  } cases[] = {
      {1, 5ms},   {2, 10ms},  {3, 20ms}, {4, 40ms}, {5, 80ms},
      {6, 160ms}, {7, 320ms}, {8, 640ms}, {9, 1s},  {20, 1s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failures);
    EXPECT_EQ(net::accept_retry_delay(c.failures), c.want);
  }
}

TEST(FormatDurationTest, WritesMillisecondsOrSeconds) {
  const struct {
    std::chrono::milliseconds pause;
    const char* want;
  } cases[] = {{5ms, "5ms"}, {640ms, "640ms"}, {1s, "1s"}};
  for (const auto& c : cases) EXPECT_EQ(net::format_duration(c.pause), c.want);
}

TEST(IsTemporaryAcceptErrorTest, ResourceShortagesAndAbortsPass) {
  const struct {
    int error;
    bool want;
  } cases[] = {
      {EMFILE, true}, {ENFILE, true}, {ENOBUFS, true}, {ENOMEM, true},
      {ECONNABORTED, true}, {EBADF, false}, {EINVAL, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::strerror(c.error));
    EXPECT_EQ(net::is_temporary_accept_error({c.error, std::system_category()}), c.want);
  }
}

// Lowers the soft descriptor limit of the process and restores it when it
// goes out of scope.
class descriptor_limit {
 public:
  explicit descriptor_limit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    ok_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~descriptor_limit() { restore(); }
  bool ok() const { return ok_; }
  void restore() {
    if (ok_) ::setrlimit(RLIMIT_NOFILE, &saved_);
    ok_ = false;
  }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

// The most accept failures a server can log within `elapsed` of the first
// when it pauses 5 ms after it, doubling up to 1 s.
std::size_t most_failures_in(std::chrono::milliseconds elapsed) {
  std::size_t failures = 1;
  auto pause = 5ms;
  for (auto waited = pause; waited <= elapsed; waited += pause) {
    ++failures;
    pause = std::min<std::chrono::milliseconds>(pause * 2, 1s);
  }
  return failures;
}

TEST_P(ServerTest, AcceptBacksOffWhileDescriptorsRunOut) {
  net::server_options options = backend_options();
  options.threads = 1;
  // Serving starts once the limit is lowered, so that the first accept
  // already meets it.
  running_server server(stock(), options, false);
  log_capture& log = server.log();
  const std::string prefix =
      "http: Accept error: accept tcp 127.0.0.1:" + std::to_string(server.port()) + ": Too many open files; retrying in ";

  // Make every descriptor the test will need while no new one can be opened.
  client first, second;
  const int spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(spare, 0);
  const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  descriptor_limit limit(static_cast<rlim_t>(lowest_free));
  ASSERT_TRUE(limit.ok()) << std::strerror(errno);
  server.serve();

  // The connection waits in the backlog while the server cannot take it.
  const auto first_waits = std::chrono::steady_clock::now();
  ASSERT_TRUE(first.connect(server.port()));
  ASSERT_TRUE(log.wait_until([](const auto& lines) { return lines.size() >= 4; }, 5s)) << "no accept errors logged";
  const std::vector<std::string> early = log.lines();
  const char* const pauses[] = {"5ms", "10ms", "20ms", "40ms"};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(early[i], prefix + pauses[i]);
  // Measures a rate: a server that retries at once logs thousands here.
  std::this_thread::sleep_for(1s);
  const auto waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - first_waits);
  EXPECT_LE(log.lines().size(), most_failures_in(waited)) << "in " << waited.count() << " ms";

  // One descriptor frees up: the next try takes the waiting connection.
  ::close(spare);
  ASSERT_TRUE(first.send(get("/price?item=socks")));
  auto r = first.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "$5.00\n");

  // Failing again after that success, the server starts over at 5 ms.
  const auto second_run = [&](const std::vector<std::string>& lines) -> std::ptrdiff_t {
    if (lines.empty()) return 0;
    return std::find(lines.begin() + 1, lines.end(), prefix + "5ms") - lines.begin();
  };
  ASSERT_TRUE(second.connect(server.port()));
  ASSERT_TRUE(log.wait_until([&](const auto& lines) { return second_run(lines) < std::ssize(lines); }, 5s))
      << "no new run of pauses from 5ms after a successful accept";

  // With descriptors back, the server serves the waiting client.
  limit.restore();
  ASSERT_TRUE(second.send(get("/price?item=shoes")));
  r = second.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "$50.00\n");

  // Each run of failures doubles its pause from 5 ms, up to 1 s. In the
  // second run the server held the first client's connection, and closed it
  // for the client waiting: one line says so.
  server.stop();
  const char* const run[] = {"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s"};
  std::vector<std::string> lines = log.lines();
  const std::string shed = "http: Closed 1 connection for new clients: accept tcp 127.0.0.1:" +
                           std::to_string(server.port()) + ": Too many open files";
  EXPECT_EQ(std::count(lines.begin(), lines.end(), shed), 1);
  std::erase(lines, shed);
  const std::ptrdiff_t restart = second_run(lines);
  for (std::ptrdiff_t i = 0; i < std::ssize(lines); ++i) {
    const std::ptrdiff_t in_run = std::min<std::ptrdiff_t>(i < restart ? i : i - restart, std::ssize(run) - 1);
    EXPECT_EQ(lines[i], prefix + run[in_run]) << "line " << i;
  }
}

TEST(ServerListenTest, PortAlreadyTakenFailsWithBind) {
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(taken, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const std::string port = std::to_string(ntohs(address.sin_port));

  net::server server("127.0.0.1:" + port, stock(), {.log = [](std::string_view) {}});
  const net::failure failed = server.listen();
  ::close(taken);
  EXPECT_EQ(failed.code, std::error_code(EADDRINUSE, std::system_category()));
  EXPECT_NE(failed.text.find("listen tcp 127.0.0.1:" + port + ": bind: " + std::strerror(EADDRINUSE)),
            std::string::npos)
      << failed.text;
}

TEST(ServerListenTest, UnresolvableNameFailsWithLookup) {
  net::server server("no-such-host.invalid:0", stock(), {.log = [](std::string_view) {}});
  const net::failure failed = server.listen();
  EXPECT_TRUE(failed.code);
  EXPECT_NE(failed.text.find("lookup"), std::string::npos) << failed.text;
}

}  // namespace
