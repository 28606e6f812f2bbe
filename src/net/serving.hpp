// What all event loops of one server share: the listener, the handler and
// limits every connection gets, the pacing of accept failures, and the way
// to end serving or ask every loop to close its quietest connections.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <system_error>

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

  // Handles accept's failure `code`, seen at `now`. One that cannot pass ends
  // serving and gives nothing. Any other is logged and paced, and where
  // descriptors or memory ran out, every loop closes its quietest
  // connections; gives the time until which the loop stops accepting.
  std::optional<accept_pacer::clock::time_point> accept_failed(const std::error_code& code,
                                                              accept_pacer::clock::time_point now) {
    if (!is_temporary_accept_error(code)) {
      finish({code, "accept " + listening.text() + ": " + code.message()});
      return std::nullopt;
    }
    const accept_pacer::pause pause = pacer.failed(code, now);
    // Quiet connections make room for the clients waiting in the backlog.
    if (pause.logged && is_resource_shortage(code)) reclaim_everywhere(pause.failures_in_a_row);
    return pause.until;
  }
};

}  // namespace net
