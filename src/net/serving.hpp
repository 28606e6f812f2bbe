// What all event loops of one server share: the listener, the handler and
// limits every connection gets, the pacing of accept failures, and the way
// to end serving or ask every loop to close its quietest connections.
#pragma once

#include <poll.h>

#include <atomic>
#include <functional>
#include <system_error>

#include "http/handler.hpp"
#include "http/limits.hpp"
#include "net/accept_pacer.hpp"
#include "net/listener.hpp"

namespace net {

// What a loop does after accept() failed.
struct after_accept_failure {
  enum class action {
    stop_serving,  // the failure cannot pass: serving has ended
    pause,         // stop accepting until `until`
    await_client,  // nobody was waiting: accept again once a client is
  } what;
  accept_pacer::clock::time_point until{};
};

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
  // serving. Any other is logged and paced, and where descriptors or memory
  // ran out, every loop closes its quietest connections.
  after_accept_failure accept_failed(const std::error_code& code, accept_pacer::clock::time_point now) {
    using action = after_accept_failure::action;
    if (!is_temporary_accept_error(code)) {
      finish(step_failure("accept " + listening.text(), code));
      return {action::stop_serving};
    }
    // accept() takes a descriptor before it looks for a connection, so with
    // none left it fails even when no client waits: that is no failure yet.
    if (is_resource_shortage(code) && !client_waiting()) return {action::await_client};
    const accept_pacer::pause pause = pacer.failed(code, now);
    // Quiet connections make room for the clients waiting in the backlog.
    if (pause.logged && is_resource_shortage(code)) reclaim_everywhere(pause.failures_in_a_row);
    return {action::pause, pause.until};
  }

  // Whether a connection waits in the listener's backlog.
  bool client_waiting() const {
    pollfd listener{listening.fd(), POLLIN, 0};
    return ::poll(&listener, 1, 0) > 0;
  }
};

}  // namespace net
