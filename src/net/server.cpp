#include "net/server.hpp"

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "http/per_thread.hpp"
#include "net/epoll_backend.hpp"
#include "net/event_loop.hpp"
#include "net/pressure.hpp"
#include "net/serving.hpp"
#include "net/uring_backend.hpp"
#include "text/log.hpp"

namespace net {

using epoll_loop = event_loop<epoll_backend>;
using uring_loop = event_loop<uring_backend>;

struct server::state final : all_loops {
  state(std::string addr, http::handler h, server_options opts)
      : address(std::move(addr)), handler_(h), options(std::move(opts)) {
    if (options.threads == 0) options.threads = std::max(1u, std::thread::hardware_concurrency());
    if (!options.log) options.log = [](std::string_view line) { text::log(line); };
  }

  void finish(failure why) override {
    {
      std::lock_guard lock(mutex);
      if (serving->stopping.exchange(true)) return;
      outcome = std::move(why);
    }
    for_each_loop([](auto& loop) { loop.inbox().wake(); });
  }

  void wake_followers() override {
    bool lead = true;
    for_each_loop([&lead](auto& loop) {
      if (!lead) loop.inbox().wake();
      lead = false;
    });
  }

  template <class Visit>
  void for_each_loop(Visit visit) {
    for (auto& loop : epoll_loops) visit(*loop);
    for (auto& loop : uring_loops) visit(*loop);
  }

  // Makes one loop of type Loop per thread and opens each, the first the
  // lead where there are others; on failure, none is kept.
  template <class Loop>
  failure open_loops(std::vector<std::unique_ptr<Loop>>& loops) {
    for (std::size_t i = 0; i < options.threads; ++i) {
      const loop_role role = options.threads == 1 ? loop_role::alone : i == 0 ? loop_role::lead : loop_role::follower;
      loops.push_back(std::make_unique<Loop>(*serving, role));
      if (failure failed = loops.back()->open(); failed.code) {
        loops.clear();
        return failed;
      }
    }
    return {};
  }

  // Makes and opens the loops of the backend the options choose.
  failure open_chosen_loops() {
    // Loops are made at listen() rather than in serve(), so that their
    // descriptors exist before serving starts, whatever the descriptor limit
    // is by then.
    switch (options.backend) {
      case backend::epoll:
        return open_loops(epoll_loops);
      case backend::io_uring:
        return open_loops(uring_loops);
      case backend::automatic:
        break;
    }
    // io_uring is refused in many containers and where the administrator
    // turned it off: such a host is served by epoll, without a word.
    if (!uring_backend::probe().code && !open_loops(uring_loops).code) return {};
    return open_loops(epoll_loops);
  }

  // Runs the loops, the first on this thread and the others on their own,
  // until all have returned. A thread that cannot start ends serving.
  template <class Loop>
  void run(std::vector<std::unique_ptr<Loop>>& loops) {
    if (loops.empty()) return;
    std::vector<std::jthread> threads;
    try {
      threads.reserve(loops.size() - 1);
      for (std::size_t i = 1; i < loops.size(); ++i) threads.emplace_back([&loops, i] { loops[i]->run(); });
    } catch (const std::system_error& e) {
      finish({e.code(), std::string("thread: ") + e.what()});
    } catch (const std::bad_alloc&) {
      finish({std::make_error_code(std::errc::not_enough_memory), "thread: out of memory"});
    }
    loops.front()->run();
  }  // joins

  std::string address;
  http::handler handler_;
  server_options options;
  listener listening;
  std::unique_ptr<net::serving> serving;  // what every loop shares
  // The loops of the one backend chosen.
  std::vector<std::unique_ptr<epoll_loop>> epoll_loops;
  std::vector<std::unique_ptr<uring_loop>> uring_loops;
  std::mutex mutex;  // guards outcome between loops and stop()
  failure outcome;
};

server::server(std::string address, http::handler h, server_options options)
    : state_(std::make_unique<state>(std::move(address), h, std::move(options))) {}

server::~server() { stop(); }

failure server::listen() {
  state& s = *state_;
  if (failure failed = s.listening.open(s.address); failed.code) return failed;
  // Found before the loops are made: what each loop's thread keeps in any
  // case is counted apart.
  budget_sources memory = s.options.memory_budget
                      ? budget_sources{*s.options.memory_budget, {}}
                      : budget_from_kernel(s.options.threads, http::per_thread::most_kept(s.options.request_limits));
  s.serving = std::make_unique<net::serving>(s.listening, s.handler_, s.options.request_limits, s.options.log, s,
                                       std::move(memory));
  s.serving->accept_in_ring = s.options.accept_in_ring;
  s.serving->parking_delay = s.options.parking_delay;
  if (failure failed = s.open_chosen_loops(); failed.code) return failed;
  // When descriptors or memory run out, every loop is asked.
  s.for_each_loop([&s](auto& loop) { s.serving->pressure.add(loop.pressure()); });
  return {};
}

unsigned short server::port() const { return state_->listening.port(); }

backend server::running_backend() const {
  if (!state_->uring_loops.empty()) return backend::io_uring;
  return state_->epoll_loops.empty() ? backend::automatic : backend::epoll;
}

failure server::serve() {
  state& s = *state_;
  if (s.epoll_loops.empty() && s.uring_loops.empty())
    return {std::make_error_code(std::errc::not_connected), "serve: not listening"};
  // Only one backend has loops.
  s.run(s.epoll_loops);
  s.run(s.uring_loops);
  std::lock_guard lock(s.mutex);
  return s.outcome;
}

void server::stop() {
  if (state_ && state_->serving) state_->finish({});
}

}  // namespace net
