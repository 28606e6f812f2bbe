// What all event loops of one server share: the listener, the handler and
// limits every connection gets, the pacing of accept failures, and the way
// to end serving or ask every loop to close its quietest connections.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

#include "http/handler.hpp"
#include "http/protocol.hpp"
#include "net/accept_pacer.hpp"
#include "net/listener.hpp"

namespace net {

struct serving {
  serving(const listener& l, http::handler h, const http::limits& lim, std::function<void(std::string_view)> log)
      : listening(l), handler(h), limits(lim), pacer(std::move(log), l.text()) {}

  const listener& listening;
  http::handler handler;
  http::limits limits;
  accept_pacer pacer;
  std::atomic<bool> stopping = false;

  // Ends serving with `why` (the first call wins) and wakes every loop.
  std::function<void(failure why)> finish;
  // Asks every loop to close its quietest connections, the n-th time in a
  // run of accept failures.
  std::function<void(int failures_in_a_row)> reclaim_everywhere;
};

}  // namespace net
