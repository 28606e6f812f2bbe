// The HTTP/1.x rules for one client's byte stream, without the socket: bytes the
// client sent go in, the bytes of the answers come out. Each complete request
// is answered in order, by the handler or, for requests the server refuses,
// by the server itself: for the first of its faults in the order of
// http/refusal.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http/gates.hpp"
#include "http/handler.hpp"
#include "http/limits.hpp"
#include "http/refusal.hpp"

namespace http {

class request_parser;


class protocol {
 public:
  explicit protocol(handler h, http::limits l = {});
  ~protocol();
  protocol(const protocol&) = delete;
  protocol& operator=(const protocol&) = delete;

  struct progress {
    std::size_t consumed = 0;  // input bytes used up; the rest must be offered again with more
    bool close = false;        // send the output, then close: nothing more is read
    // With `close`: the client asked to close in a request read whole, so
    // it sends nothing more; otherwise input may follow (a refusal, a body
    // not read).
    bool asked = false;
  };

  // Answers the complete requests at the front of `input`, appending the
  // answers to `output`. Stops early once `output` holds the pending-output
  // limit, leaving the rest of the input unconsumed.
  progress consume(std::string_view input, std::string& output);

  // How many bytes of heap the protocol takes for a request in
  // progress: its parser with the copies of method and target.
  std::size_t allocated() const { return parser_ ? parser_allocated() : 0; }

  // Whether no request has begun since the last one ended (or none has
  // come yet): the input it was offered ended where a request does.
  bool between_requests() const { return phase_ == phase::idle; }

  // The limits this protocol keeps to.
  const http::limits& limits() const { return limits_; }

 private:
  // Where the byte stream stands between two pieces of input.
  enum class phase : std::uint8_t {
    idle,        // between requests: waiting for a whole header; no parser
    body,        // inside a body of known length or a chunk's data
    chunk_line,  // at a chunk-size line, or the last chunk's trailer section
    closed,      // answered for the last time: nothing more is read
  };

  // Hands `offer` to the parser, a whole header whose request line ends at
  // `line_end` or, with npos, more of the request after it, and acts on what it
  // found; returns how many bytes it used and, through `stop`, whether this
  // call must stop.
  std::size_t parse(std::string_view offer, std::size_t line_end, std::string& output, bool& stop);
  // Appends the answer to the current request, and closes after it where
  // `must_close` or the request says so.
  void answer(std::string& output, bool must_close);
  // Appends the server's own refusal and closes.
  void refuse(std::string& output, refusal fault);
  // allocated() while a parser is held.
  std::size_t parser_allocated() const;
  // Ends the current request: its parser becomes the thread's spare, unless
  // the thread has one already.
  void give_back_parser();

  handler handler_;
  http::limits limits_;
  // Only while a request is being read: an idle connection holds no parser.
  std::unique_ptr<request_parser> parser_;
  scan_memo memo_;
  phase phase_ = phase::idle;
  bool asked_to_close_ = false;  // closed as the last request read whole asked
};

}  // namespace http
