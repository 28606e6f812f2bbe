// The HTTP/1.x conversation on one connection, without the socket: bytes the
// client sent go in, the bytes of the answers come out. Each complete request
// is answered in order, by the handler or, for requests the server refuses,
// by the server itself.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http/handler.hpp"
#include "http/request_parser.hpp"

namespace http {

struct limits {
  // Request line and header fields together; beyond it the answer is 431.
  std::uint32_t header_bytes = 64 * 1024;
  // Body bytes read and dropped to keep a connection open; a longer body is
  // answered without being read and the connection closes.
  std::uint64_t discarded_body_bytes = 1024 * 1024;
  // Answer bytes gathered before they must be sent.
  std::size_t pending_output_bytes = 64 * 1024;
};

// How far earlier calls scanned the pending header, chunk-size line or
// trailer section without finding its end, so that input arriving a little
// at a time is not scanned again from the start each time.
struct scan_memo {
  std::size_t scanned = 0;
  std::size_t line_end = std::string_view::npos;  // end of a complete last-chunk line
};

class protocol {
 public:
  explicit protocol(handler h, limits l = {});

  struct progress {
    std::size_t consumed = 0;  // input bytes used up; the rest must be offered again with more
    bool close = false;        // send the output, then close: nothing more is read
  };

  // Answers the complete requests at the front of `input`, appending the
  // answers to `output`. Stops early once `output` holds the pending-output
  // limit, leaving the rest of the input unconsumed.
  progress consume(std::string_view input, std::string& output);

  // The limits this conversation keeps to.
  const limits& bounds() const { return limits_; }

 private:
  // Appends the answer to the current request; returns whether the
  // connection may stay open after it.
  bool answer(std::string& output, bool must_close);
  // Appends the server's own refusal of the current request, which stopped
  // the parser with `ec`; `input` starts where that request started.
  void refuse(std::string& output, const boost::beast::error_code& ec, std::string_view input);

  handler handler_;
  limits limits_;
  // Only while a request is being read: an idle connection holds no parser.
  std::unique_ptr<request_parser> parser_;
  scan_memo memo_;
};

// Appends a complete response: status line, Content-Type, Date,
// Content-Length, a Connection header where `connection` is not empty, and
// the body unless `omit_body` (an answer to HEAD).
void append_response(std::string& output, int status, std::string_view connection, std::string_view body,
                     bool omit_body);

}  // namespace http
