// What all event loops of one server share: the listener, the handler and
// limits every connection gets, the pacing of accept failures, pressure
// (pressure.hpp: the memory budget, and what reaches every loop when
// descriptors or memory run out), and the server that ends serving.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string_view>
#include <utility>

#include "http/handler.hpp"
#include "http/limits.hpp"
#include "net/accept_pacer.hpp"
#include "net/listener.hpp"
#include "net/pressure.hpp"

namespace net {

// What a loop asks of the server it serves in, which reaches every loop.
class all_loops {
 public:
  // Ends serving with an error, `why` (the first call wins), and wakes every
  // loop.
  virtual void finish(failure why) = 0;
  // Wakes every loop but the lead, to look at `serving::lead_saturated`.
  virtual void wake_followers() = 0;

 protected:
  ~all_loops() = default;
};

struct serving {
  serving(const listener& l, http::handler h, const http::limits& lim, std::function<void(std::string_view)> log,
          all_loops& server, budget_sources memory_budget)
      : listening(l),
        handler(h),
        limits(lim),
        pacer(log, l.text()),
        loops(server),
        pressure(std::move(memory_budget), std::move(log), l.text()) {}

  const listener& listening;
  http::handler handler;
  http::limits limits;
  accept_pacer pacer;
  std::atomic<bool> stopping = false;
  all_loops& loops;
  // The memory budget, and what reaches every loop when descriptors or
  // memory run out.
  net::pressure pressure;
  // Whether the lead loop is saturated, so that the others watch the
  // listener too (saturation.hpp). Written by the lead alone.
  std::atomic<bool> lead_saturated = false;
  // io_uring loops: the ring accepts where the kernel can (server_options).
  bool accept_in_ring = true;
  std::chrono::milliseconds parking_delay{1000};  // io_uring loops: server_options
};

}  // namespace net
