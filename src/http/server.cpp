/*
 * One listener is shared by several epoll loops. listen() must come first: it opens the socket,
 * builds the data the loops share and then the loops. serve() runs them until serving ends and
 * returns the outcome. A stop and a failure both end in state::finish, which records why and wakes
 * the loops.
 */
#include "http/server.hpp"

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "net/epoll_loop.hpp"
#include "net/serving.hpp"
#include "text/log.hpp"

namespace http {

struct server::state {
  state(std::string addr, handler h, server_options opts)
      : address(std::move(addr)), handler_(h), options(std::move(opts)) {
    // hardware_concurrency() may return 0; at least one loop is needed, since serve() takes an
    // empty list to mean not listening.
    if (options.threads == 0) options.threads = std::max(1u, std::thread::hardware_concurrency());
    if (!options.log) options.log = [](std::string_view line) { text::log(line); };
  }

  void finish(serve_error why) {
    {
      std::lock_guard lock(mutex);
      // The first call decides the outcome: a stop() after a failure, such as the destructor's,
      // returns here and leaves the failure for serve() to report.
      if (shared->stopping.exchange(true)) return;
      outcome = std::move(why);
    }
    for (auto& loop : loops) loop->wake();
  }

  std::string address;
  handler handler_;
  server_options options;
  net::listener listening;
  std::unique_ptr<net::serving> shared;
  std::vector<std::unique_ptr<net::epoll_loop>> loops;
  std::mutex mutex;  // guards outcome between loops and stop()
  serve_error outcome;
};

server::server(std::string address, handler h, server_options options)
    : state_(std::make_unique<state>(std::move(address), h, std::move(options))) {}

server::~server() { stop(); }

serve_error server::listen() {
  state& s = *state_;
  if (serve_error failed = s.listening.open(s.address); failed.code) return failed;
  s.shared = std::make_unique<net::serving>(s.listening, s.handler_, s.options.request_limits, s.options.log);
  // Capturing the state by reference works because it lives on the heap, at one address for the
  // server's lifetime.
  s.shared->finish = [&s](serve_error why) { s.finish(std::move(why)); };
  s.shared->reclaim_everywhere = [&s](int failures_in_a_row) {
    for (auto& loop : s.loops) loop->request_reclaim(failures_in_a_row);
  };
  // Loops are made here rather than in serve(), so that their descriptors
  // exist before serving starts, whatever the descriptor limit is by then.
  for (std::size_t i = 0; i < s.options.threads; ++i) {
    s.loops.push_back(std::make_unique<net::epoll_loop>(*s.shared));
    if (serve_error failed = s.loops.back()->open(); failed.code) return failed;
  }
  return {};
}

unsigned short server::port() const { return state_->listening.port(); }

serve_error server::serve() {
  state& s = *state_;
  if (s.loops.empty()) return {std::make_error_code(std::errc::not_connected), "serve: not listening"};
  {
    std::vector<std::jthread> threads;
    // Starts at 1 because loop 0 runs on the calling thread: four loops take three new threads.
    for (std::size_t i = 1; i < s.loops.size(); ++i) threads.emplace_back([&s, i] { s.loops[i]->run(); });
    s.loops.front()->run();
  }  // joins
  std::lock_guard lock(s.mutex);
  return s.outcome;
}

void server::stop() {
  if (state_ && state_->shared) state_->finish({});
}

serve_error server::listen_and_serve() {
  if (serve_error why = listen(); why.code) return why;
  return serve();
}

}  // namespace http
