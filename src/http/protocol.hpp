// The HTTP/1.x rules for one client's byte stream, without the socket: bytes the
// client sent go in, the bytes of the answers come out. Each complete request
// is answered in order, by the handler or, for requests the server refuses,
// by the server itself.
//
// A request with several faults is refused for the first of them in this
// order, wherever each stands in the request:
//   1. a bare CR or LF in the request line (400);
//   2. a request line that does not end within the header limit: its method
//      does not either (no space in it, 501), else its target (414);
//   3. a malformed request line: not method SP target SP HTTP/d.d, a method
//      that is no token, a control byte in the target (400);
//   4. a bare CR or LF, or a folded line, in the rest of the header (400);
//   5. a header that does not end within the limit (431);
//   6. an HTTP version other than 1.x (505); a higher 1.x is read as 1.1;
//   7. CONNECT (501), a target that is no URL the server reads (400);
//   8. a malformed header field, Host or Content-Length, in field order (400);
//   9. once the header is complete: Host missing or repeated, Transfer-Encoding
//      without chunked as its only last coding (400), or with other codings
//      before it (501);
//  10. the body: its framing (400), and its length (answered, then closed).
// The request line's own faults (1 to 3) are judged as soon as its line end
// arrives, or once it passes the limit without one, and refused at once;
// the rest waits for the whole header, since an earlier fault may follow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http/gates.hpp"
#include "http/handler.hpp"
#include "http/limits.hpp"
#include "http/rejection.hpp"

namespace http {

class request_parser;


class protocol {
 public:
  explicit protocol(handler h, limits l = {});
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

  // The limits this protocol keeps to.
  const limits& bounds() const { return limits_; }

 private:
  // Where the byte stream stands between two pieces of input.
  enum class phase : std::uint8_t {
    idle,        // between requests: waiting for a whole header; no parser
    body,        // inside a body of known length or a chunk's data
    chunk_line,  // at a chunk-size line, or the last chunk's trailer section
    closed,      // answered for the last time: nothing more is read
  };

  // Hands `offer` to the parser and acts on what it found; returns how many
  // bytes it used and, through `stop`, whether this call must stop.
  std::size_t parse(std::string_view offer, std::string& output, bool& stop);
  // Appends the answer to the current request, and closes after it where
  // `must_close` or the request says so.
  void answer(std::string& output, bool must_close);
  // Appends the server's own refusal and closes.
  void refuse(std::string& output, const rejection& why);
  // allocated() while a parser is held.
  std::size_t parser_allocated() const;
  // Ends the current request: its parser becomes the thread's spare, unless
  // the thread has one already.
  void give_back_parser();

  handler handler_;
  limits limits_;
  // Only while a request is being read: an idle connection holds no parser.
  std::unique_ptr<request_parser> parser_;
  scan_memo memo_;
  phase phase_ = phase::idle;
  bool asked_to_close_ = false;  // closed as the last request read whole asked
};

}  // namespace http
