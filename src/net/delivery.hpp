// What a loop does with the answers a conversation produced, the same for
// every loop: send them, then read on, resume the conversation, linger or
// close, as the conversation said. The loop supplies the actions.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "http/connection.hpp"
#include "net/session.hpp"

namespace net {

// After the last answer, what the client still sends is read and dropped for
// a while before closing, so that unread input does not make the kernel reset
// the connection and destroy the answer in flight.
inline constexpr std::chrono::seconds linger_time{1};
inline constexpr std::uint32_t linger_bytes = 1024 * 1024;

// Sends `output` with `loop.send(s, output, then)`, which returns whether all
// of it went out at once (false: the session now waits for its answer to go
// out, with `then` kept as `s.after_write`, or it is closed). Then does what
// `then` says, resuming the conversation for as long as it has more to
// answer. Returns whether the loop should read on.
template <class Loop>
bool deliver(Loop& loop, session& s, http::connection::next then, std::string& output, clock::time_point now) {
  using next = http::connection::next;
  for (;;) {
    if (then == next::drop) {
      loop.close(s);
      return false;
    }
    if (!output.empty() && !loop.send(s, output, then)) return false;
    if (then == next::close) {
      loop.start_lingering(s, now);
      return false;
    }
    if (then == next::read) return true;
    output.clear();
    then = s.conversation.resume(output);
  }
}

// What follows once a session's pending answer is all out: resumes the
// conversation into `output` where it had more to answer, or where input
// came while the answer was on its way.
inline http::connection::next after_written(session& s, std::string& output) {
  using next = http::connection::next;
  output.clear();
  const bool more = s.after_write == next::resume || (s.after_write == next::read && s.conversation.has_unanswered());
  return more ? s.conversation.resume(output) : s.after_write;
}

}  // namespace net
