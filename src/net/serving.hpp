// What all event loops of one server share: the listener, the handler and
// limits every connection gets, the pacing of accept failures, the memory
// budget (pressure.hpp), and the server that reaches every loop, to end
// serving or to ask them all to close their quietest connections.
#pragma once

#include <poll.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <utility>
#include <system_error>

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
  // Asks every loop to close its share of the quietest connections, the
  // n-th time in a row that descriptors or memory ran out.
  virtual void reclaim_everywhere(int failures_in_a_row) = 0;
  // The memory every loop uses for its clients, all together, as last
  // counted. Safe from any thread.
  virtual std::size_t memory_used() const = 0;
  // Asks every loop to close its quietest connections until its share of
  // `excess`, in proportion to what its sessions use, is freed.
  virtual void reclaim_memory_everywhere(std::size_t excess) = 0;
  // Wakes every loop but the lead, to look at `serving::lead_saturated`.
  virtual void wake_followers() = 0;

 protected:
  ~all_loops() = default;
};

struct serving {
  serving(const listener& l, http::handler h, const http::limits& lim, std::function<void(std::string_view)> log,
          all_loops& server, budget memory_budget)
      : listening(l),
        handler(h),
        limits(lim),
        pacer(std::move(log), l.text()),
        loops(server),
        memory(std::move(memory_budget)) {}

  const listener& listening;
  http::handler handler;
  http::limits limits;
  accept_pacer pacer;
  std::atomic<bool> stopping = false;
  all_loops& loops;
  // The most memory clients may make the server hold.
  budget memory;
  // Whether the lead loop is saturated, so that the others watch the
  // listener too (saturation.hpp). Written by the lead alone.
  std::atomic<bool> lead_saturated = false;

  // Handles accept's failure `code`, seen at `now`; returns until when
  // accepting pauses, or nothing. One that cannot pass ends serving. Any
  // other is logged and paced, and where descriptors or memory ran out,
  // every loop closes its quietest connections.
  std::optional<accept_pacer::clock::time_point> accept_failed(const std::error_code& code,
                                                               accept_pacer::clock::time_point now) {
    if (!is_temporary_accept_error(code)) {
      loops.finish(step_failure("accept " + listening.text(), code));
      return std::nullopt;
    }
    // accept() takes a descriptor before it looks for a connection, so with
    // none left it fails even when no client waits: that is no failure yet,
    // and the listener's next readiness says when a client comes.
    if (is_resource_shortage(code) && !client_waiting()) return std::nullopt;
    const accept_pacer::pause pause = pacer.failed(code, now);
    // Quiet connections make room for the clients waiting in the backlog.
    if (pause.logged && is_resource_shortage(code)) loops.reclaim_everywhere(pause.failures_in_a_row);
    return pause.until;
  }

  // Whether a connection waits in the listener's backlog.
  bool client_waiting() const {
    pollfd listener{listening.fd(), POLLIN, 0};
    return ::poll(&listener, 1, 0) > 0;
  }
};

}  // namespace net
