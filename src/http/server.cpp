#include "http/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "http/connection.hpp"
#include "text/log.hpp"

namespace http {
namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;
using namespace net::experimental::awaitable_operators;

namespace {

constexpr auto as_values = net::as_tuple(net::use_awaitable);

// After the last answer, what the client still sends is read and dropped for
// a while before closing, so that unread input does not make the kernel reset
// the connection and destroy the answer in flight.
constexpr auto linger_time = 1s;
constexpr std::size_t linger_bytes = 1024 * 1024;

std::error_code to_std(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return {ec.value(), std::system_category()};
  return ec;
}

serve_error failure(const error_code& ec, std::string text) {
  text += ec.message();
  return {to_std(ec), std::move(text)};
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
  const std::string host = endpoint.address().to_string();
  const std::string port = std::to_string(endpoint.port());
  return endpoint.address().is_v6() ? "[" + host + "]:" + port : host + ":" + port;
}

net::awaitable<void> drain(tcp::socket& socket) {
  char sink[4096];
  for (std::size_t total = 0; total < linger_bytes;) {
    auto [ec, n] = co_await socket.async_read_some(net::buffer(sink), as_values);
    if (ec) co_return;
    total += n;
  }
}

// Ends the connection after the last answer has been written.
net::awaitable<void> close_after_answer(tcp::socket& socket) {
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  net::steady_timer deadline(socket.get_executor(), linger_time);
  co_await (drain(socket) || deadline.async_wait(as_values));
  socket.close(ignored);
}

}  // namespace

std::chrono::milliseconds accept_retry_delay(int failures_in_a_row) {
  std::chrono::milliseconds delay = 5ms;
  for (int n = 1; n < failures_in_a_row && delay < 1s; ++n) delay *= 2;
  return std::min<std::chrono::milliseconds>(delay, 1s);
}

std::string format_duration(std::chrono::milliseconds pause) {
  if (pause.count() % 1000 == 0) return std::to_string(pause.count() / 1000) + "s";
  return std::to_string(pause.count()) + "ms";
}

bool is_temporary_accept_error(const std::error_code& code) {
  if (code.category() != std::system_category()) return false;
  switch (code.value()) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM:  // resources may come back
    case EAGAIN: case EINTR: case ECONNABORTED: case ECONNRESET: case ETIMEDOUT:
    case EPERM:  // a firewall refused this one connection
    // Network errors Linux reports from accept() for the new connection itself.
    case ENETDOWN: case EPROTO: case ENOPROTOOPT: case EHOSTDOWN: case ENONET: case EHOSTUNREACH:
    case EOPNOTSUPP: case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

struct server::state {
  state(std::string address, handler h, server_options opts)
      : address(std::move(address)), handler_(h), options(std::move(opts)) {
    if (options.threads == 0) options.threads = std::max(1u, std::thread::hardware_concurrency());
    if (!options.log) options.log = [](std::string_view line) { text::log(line); };
    for (std::size_t i = 0; i < options.threads; ++i) contexts.push_back(std::make_unique<net::io_context>(1));
    acceptor.emplace(*contexts.front());
  }

  net::awaitable<void> accept_loop();
  net::awaitable<void> serve_connection(tcp::socket socket);
  void finish(serve_error why);

  std::string address;
  handler handler_;
  server_options options;
  // One single-threaded context per thread: a connection lives on one of
  // them for good, so nothing it owns is ever touched by two threads.
  std::vector<std::unique_ptr<net::io_context>> contexts;
  std::optional<tcp::acceptor> acceptor;
  std::string listen_text;  // "tcp 127.0.0.1:8000", for error lines
  std::atomic<bool> stopping = false;
  serve_error outcome;
};

void server::state::finish(serve_error why) {
  if (stopping.exchange(true)) return;
  outcome = std::move(why);
  for (auto& context : contexts) context->stop();
}

net::awaitable<void> server::state::accept_loop() {
  net::steady_timer pause(*contexts.front());
  int failures_in_a_row = 0;
  std::size_t next_context = 0;
  for (;;) {
    net::io_context& home = *contexts[next_context];
    auto [ec, socket] = co_await acceptor->async_accept(home, as_values);
    if (stopping) co_return;
    if (!ec) {
      failures_in_a_row = 0;
      next_context = (next_context + 1) % contexts.size();
      // A connection that fails in any way just ends; nothing escapes it.
      net::co_spawn(home, serve_connection(std::move(socket)), [](std::exception_ptr) {});
      continue;
    }
    const std::error_code code = to_std(ec);
    if (!is_temporary_accept_error(code)) co_return finish(failure(ec, "accept " + listen_text + ": "));
    const auto delay = accept_retry_delay(++failures_in_a_row);
    options.log("http: Accept error: accept " + listen_text + ": " + ec.message() + "; retrying in " +
                format_duration(delay));
    pause.expires_after(delay);
    co_await pause.async_wait(as_values);
  }
}

net::awaitable<void> server::state::serve_connection(tcp::socket socket) {
  connection peer(std::move(socket), handler_, options.request_limits);
  for (;;) {
    switch (peer.advance()) {
      case connection::wait::readable: {
        // A read, not a bare wait: Asio re-arms the poller for every wait but
        // not for a read, and that saves a system call per request.
        const auto [ec, n] = co_await peer.socket.async_read_some(peer.landing_area(), as_values);
        if (ec) co_return;
        peer.landed(n);
        break;
      }
      case connection::wait::written: {
        const auto [ec, n] = co_await net::async_write(peer.socket, net::buffer(peer.unsent), as_values);
        if (ec) co_return;
        std::string().swap(peer.unsent);
        break;
      }
      case connection::wait::closed:
        co_return co_await close_after_answer(peer.socket);
      case connection::wait::nothing:
        co_return;  // a hang-up or reset is an ordinary end
    }
  }
}

server::server(std::string address, handler h, server_options options)
    : state_(std::make_unique<state>(std::move(address), h, std::move(options))) {}

server::~server() { stop(); }

serve_error server::listen() {
  state& s = *state_;
  const std::size_t colon = s.address.rfind(':');
  const std::string host = colon == std::string::npos ? s.address : s.address.substr(0, colon);
  const std::string port = colon == std::string::npos ? "" : s.address.substr(colon + 1);
  error_code ec;
  tcp::resolver resolver(*s.contexts.front());
  const auto results = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
  if (ec) return failure(ec, "listen tcp: lookup " + host + ": ");
  // Prefer IPv4 where the name has both: it is what most local clients try.
  auto chosen = std::find_if(results.begin(), results.end(), [](const auto& r) { return r.endpoint().address().is_v4(); });
  if (chosen == results.end()) chosen = results.begin();
  const tcp::endpoint endpoint = chosen->endpoint();
  s.listen_text = "tcp " + endpoint_text(endpoint);
  const std::string prefix = "listen " + s.listen_text + ": ";
  tcp::acceptor& acceptor = *s.acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return failure(ec, prefix + "socket: ");
  // Lets a restarted server bind while old connections sit in TIME_WAIT.
  // Never SO_REUSEPORT: a second server on a taken port must fail.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return failure(ec, prefix + "setsockopt: ");
  acceptor.bind(endpoint, ec);
  if (ec) return failure(ec, prefix + "bind: ");
  acceptor.listen(tcp::acceptor::max_listen_connections, ec);
  if (ec) return failure(ec, prefix + "listen: ");
  if (endpoint.port() == 0) s.listen_text = "tcp " + endpoint_text(acceptor.local_endpoint(ec));
  return {};
}

unsigned short server::port() const {
  error_code ec;
  return state_->acceptor->local_endpoint(ec).port();
}

serve_error server::serve() {
  state& s = *state_;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> keep_running;
  for (auto& context : s.contexts) keep_running.push_back(net::make_work_guard(*context));
  net::co_spawn(*s.contexts.front(), s.accept_loop(), [&s](std::exception_ptr thrown) {
    if (thrown) s.finish({std::make_error_code(std::errc::io_error), "accept loop failed"});
  });
  std::vector<std::jthread> threads;
  for (std::size_t i = 1; i < s.contexts.size(); ++i) threads.emplace_back([&s, i] { s.contexts[i]->run(); });
  s.contexts.front()->run();
  threads.clear();  // joins
  return s.outcome;
}

void server::stop() {
  if (state_) state_->finish({});
}

serve_error server::listen_and_serve() {
  if (serve_error why = listen(); why.code) return why;
  return serve();
}

}  // namespace http
