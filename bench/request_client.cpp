// A bounded load client for the instruction, allocation and system-call
// benchmarks: one keep-alive connection to 127.0.0.1, `GET /price?item=socks`
// with Host, User-Agent and Accept headers, a batch of requests per write, and
// a check that every answer arrived as "200 OK" with the body "$5.00\n".
// With -c, one connection per request instead, opened one after the other:
// the request says `Connection: close` (-c close) or is HTTP/1.0 without
// keep-alive (-c http10), and the server must close after its answer.
//
// Usage: request_client [-p PORT] [-n COUNT] [-b PER_WRITE] [-w WARMUP]
//                       [-c close|http10] [-B COMMAND] [-A COMMAND]
//   WARMUP requests go first (on the same connection, or each on its own);
//   COMMAND -B runs (sh -c) after them and -A after the COUNT measured ones,
//   so that a measurement can be switched on and off around the steady state
//   alone.
// Exits 0 when every answer arrived, 1 otherwise; gives up after 30 s.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view request =
    "GET /price?item=socks HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nUser-Agent: request_client/1\r\n"
    "Accept: */*\r\n\r\n";
constexpr std::string_view close_request =
    "GET /price?item=socks HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nUser-Agent: request_client/1\r\n"
    "Accept: */*\r\nConnection: close\r\n\r\n";
constexpr std::string_view http10_request =
    "GET /price?item=socks HTTP/1.0\r\nHost: 127.0.0.1:8000\r\nUser-Agent: request_client/1\r\n"
    "Accept: */*\r\n\r\n";
constexpr std::string_view status_line = "HTTP/1.1 200 OK\r\n";
constexpr std::string_view body = "$5.00\n";
constexpr auto give_up_after = std::chrono::seconds(30);

struct options {
  int port = 8000;
  long count = 20000;
  long per_write = 1000;
  long warmup = 1000;
  std::string_view one_per_connection;  // the request of a connection of its own, or empty
  const char* before = nullptr;
  const char* after = nullptr;
};

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "request_client: %s\n", what);
  std::exit(1);
}

// Splits one complete answer off the front of `input`; returns its size, or 0
// while it is incomplete. Fails on anything but the expected answer.
std::size_t complete_answer(std::string_view input) {
  const std::size_t head_end = input.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return 0;
  if (input.substr(0, status_line.size()) != status_line) fail("an answer was not 200 OK");
  const std::size_t length_at = input.substr(0, head_end).find("\r\nContent-Length: ");
  if (length_at == std::string_view::npos) fail("an answer had no Content-Length");
  const long length = std::strtol(input.data() + length_at + 18, nullptr, 10);
  if (length != static_cast<long>(body.size())) fail("an answer had the wrong Content-Length");
  const std::size_t total = head_end + 4 + body.size();
  if (input.size() < total) return 0;
  if (input.substr(head_end + 4, body.size()) != body) fail("an answer had the wrong body");
  return total;
}

// Sends `n` requests, `per_write` to a write, waiting for each batch's answers.
void exchange(int fd, long n, long per_write, std::string& pending) {
  const auto deadline = std::chrono::steady_clock::now() + give_up_after;
  std::string batch;
  char buffer[1 << 16];
  for (long sent = 0; sent < n;) {
    const long now = std::min(per_write, n - sent);
    batch.clear();
    for (long i = 0; i < now; ++i) batch += request;
    for (std::size_t off = 0; off < batch.size();) {
      const ssize_t w = ::send(fd, batch.data() + off, batch.size() - off, MSG_NOSIGNAL);
      if (w <= 0) fail("send failed");
      off += static_cast<std::size_t>(w);
    }
    sent += now;
    for (long answered = 0; answered < now;) {
      if (const std::size_t size = complete_answer(pending)) {
        pending.erase(0, size);
        ++answered;
        continue;
      }
      if (std::chrono::steady_clock::now() > deadline) fail("gave up waiting for answers");
      const ssize_t r = ::recv(fd, buffer, sizeof buffer, 0);
      if (r <= 0) fail("the connection ended before every answer arrived");
      pending.append(buffer, static_cast<std::size_t>(r));
    }
  }
}

// Opens a connection to 127.0.0.1:`port`; a server that stops answering ends
// the run.
int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) fail("socket failed");
  const timeval timeout{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) fail("connect to 127.0.0.1 failed");
  return fd;
}

// Opens `n` connections one after the other, each sending `request` and
// reading its one answer, then the server's end of the connection.
void one_per_connection(int port, long n, std::string_view request) {
  char buffer[4096];
  for (long i = 0; i < n; ++i) {
    const int fd = connect_to(port);
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      fail("send failed");
    std::string got;
    for (ssize_t r; (r = ::recv(fd, buffer, sizeof buffer, 0)) != 0;) {
      if (r < 0) fail("the connection broke before the server closed it");
      got.append(buffer, static_cast<std::size_t>(r));
    }
    ::close(fd);
    if (complete_answer(got) != got.size()) fail("not exactly one answer before the server closed");
    if (got.find("\r\nConnection: close\r\n") == std::string::npos) fail("the answer did not say Connection: close");
  }
}

void run_hook(const char* command) {
  if (command != nullptr && std::system(command) != 0) fail("a hook command failed");
}

options parse_options(int argc, char** argv) {
  options o;
  for (int opt; (opt = ::getopt(argc, argv, "p:n:b:w:c:B:A:")) != -1;) {
    switch (opt) {
      case 'p': o.port = std::atoi(optarg); break;
      case 'n': o.count = std::atol(optarg); break;
      case 'b': o.per_write = std::atol(optarg); break;
      case 'w': o.warmup = std::atol(optarg); break;
      case 'c':
        if (std::string_view(optarg) != "close" && std::string_view(optarg) != "http10") fail("-c takes close or http10");
        o.one_per_connection = std::string_view(optarg) == "close" ? close_request : http10_request;
        break;
      case 'B': o.before = optarg; break;
      case 'A': o.after = optarg; break;
      default: fail("usage: request_client [-p PORT] [-n COUNT] [-b PER_WRITE] [-w WARMUP] [-c close|http10] [-B CMD] [-A CMD]");
    }
  }
  if (o.count < 1 || o.per_write < 1 || o.warmup < 0 || o.port < 1 || o.port > 65535) fail("bad option value");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const options o = parse_options(argc, argv);
  if (!o.one_per_connection.empty()) {
    one_per_connection(o.port, o.warmup, o.one_per_connection);
    run_hook(o.before);
    const auto start = std::chrono::steady_clock::now();
    one_per_connection(o.port, o.count, o.one_per_connection);
    const auto took = std::chrono::steady_clock::now() - start;
    run_hook(o.after);
    std::printf("%ld connections, one answer each, in %.3f s\n", o.count, std::chrono::duration<double>(took).count());
    return 0;
  }
  const int fd = connect_to(o.port);
  std::string pending;
  if (o.warmup > 0) exchange(fd, o.warmup, o.per_write, pending);
  run_hook(o.before);
  const auto start = std::chrono::steady_clock::now();
  exchange(fd, o.count, o.per_write, pending);
  const auto took = std::chrono::steady_clock::now() - start;
  run_hook(o.after);
  ::close(fd);
  std::printf("%ld answers checked in %.3f s\n", o.count, std::chrono::duration<double>(took).count());
  return 0;
}
