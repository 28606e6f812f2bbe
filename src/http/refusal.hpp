// Every request the server refuses: it answers by itself, without calling
// the handler, with the entry's status and a body of one line, "Reason:
// text", and closes the connection.
//
// The entries stand in the order that decides between them: a request with
// several faults is refused for the one that comes first here, wherever each
// stands in the request. The request line's own faults (up to
// byte_not_in_target) are judged as soon as its line end arrives, or once it
// passes the header limit without one, and refused at once; the rest of the
// header waits until it is whole, since an earlier fault may still follow.
// A body's faults are found as it is read, once its header was sound.
// docs/refusals.md shows this table; a test holds the two to each other.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace http {

enum class refusal : std::uint8_t {
  // The request line.
  line_break_in_request_line,  // a bare CR or LF in it
  method_too_long,             // no line end within the header limit, nor a space ending the method
  target_too_long,             // no line end within the header limit: the target grew long
  malformed_request_line,      // not method SP target SP HTTP/d.d, or a method that is no token
  byte_not_in_target,          // a control byte in the target
  // The rest of the header, as a whole.
  line_break_in_header,  // a bare CR or LF, or a folded line
  header_too_large,      // no empty line within the header limit
  // What the request line says: an HTTP version other than 1.x (a higher
  // 1.x is read as 1.1), a method or a target the server does not serve.
  foreign_version,
  connect,
  asterisk_not_for_options,
  unreadable_target,  // neither origin nor absolute form, a bad "%" escape, or a bad authority
  // The header fields, whichever comes first in the header.
  malformed_header,
  malformed_field_name,
  malformed_field_value,
  malformed_host,
  invalid_content_length,
  invalid_transfer_encoding,
  // The header as a whole, once it is complete.
  missing_host,
  repeated_host,
  transfer_encoding_in_http10,
  transfer_codings_not_a_list,
  chunked_not_last,
  unsupported_transfer_coding,
  // The body, as it is read.
  line_break_in_chunk_line,  // in a chunk-size line or the trailer section
  chunk_line_too_long,
  malformed_chunked_body,
  trailer_too_large,
  // Whatever else the parser finds wrong.
  malformed_request,
};

// What goes out for a refusal: the status, its reason phrase (the one in the
// status line) and the text after it in the body.
struct refusal_answer {
  refusal fault;
  int status;
  std::string_view reason;
  std::string_view text;
};

inline constexpr std::array refusals = {
    refusal_answer{refusal::line_break_in_request_line, 400, "Bad Request", "bare CR or LF, or a folded line"},
    refusal_answer{refusal::method_too_long, 501, "Not Implemented", "request method too long"},
    refusal_answer{refusal::target_too_long, 414, "URI Too Long", "request target too long"},
    refusal_answer{refusal::malformed_request_line, 400, "Bad Request", "malformed request line"},
    refusal_answer{refusal::byte_not_in_target, 400, "Bad Request", "malformed request target"},
    refusal_answer{refusal::line_break_in_header, 400, "Bad Request", "bare CR or LF, or a folded line"},
    refusal_answer{refusal::header_too_large, 431, "Request Header Fields Too Large", "request header too large"},
    refusal_answer{refusal::foreign_version, 505, "HTTP Version Not Supported", "only HTTP/1.0 and HTTP/1.1"},
    refusal_answer{refusal::connect, 501, "Not Implemented", "CONNECT is not supported"},
    refusal_answer{refusal::asterisk_not_for_options, 400, "Bad Request", "\"*\" is a target for OPTIONS only"},
    refusal_answer{refusal::unreadable_target, 400, "Bad Request", "malformed request target"},
    refusal_answer{refusal::malformed_header, 400, "Bad Request", "malformed request header"},
    refusal_answer{refusal::malformed_field_name, 400, "Bad Request", "malformed header field name"},
    refusal_answer{refusal::malformed_field_value, 400, "Bad Request", "malformed header field value"},
    refusal_answer{refusal::malformed_host, 400, "Bad Request", "malformed Host header"},
    refusal_answer{refusal::invalid_content_length, 400, "Bad Request", "invalid Content-Length"},
    refusal_answer{refusal::invalid_transfer_encoding, 400, "Bad Request", "invalid Transfer-Encoding"},
    refusal_answer{refusal::missing_host, 400, "Bad Request", "missing Host header"},
    refusal_answer{refusal::repeated_host, 400, "Bad Request", "more than one Host header"},
    refusal_answer{refusal::transfer_encoding_in_http10, 400, "Bad Request",
                   "Transfer-Encoding in an HTTP/1.0 request"},
    refusal_answer{refusal::transfer_codings_not_a_list, 400, "Bad Request",
                   "Transfer-Encoding is not a list of plain codings"},
    refusal_answer{refusal::chunked_not_last, 400, "Bad Request", "chunked is not the last transfer coding"},
    refusal_answer{refusal::unsupported_transfer_coding, 501, "Not Implemented", "unsupported transfer coding"},
    refusal_answer{refusal::line_break_in_chunk_line, 400, "Bad Request", "bare CR or LF, or a folded line"},
    refusal_answer{refusal::chunk_line_too_long, 400, "Bad Request", "chunk-size line too long"},
    refusal_answer{refusal::malformed_chunked_body, 400, "Bad Request", "malformed chunked body"},
    refusal_answer{refusal::trailer_too_large, 431, "Request Header Fields Too Large", "trailer section too large"},
    refusal_answer{refusal::malformed_request, 400, "Bad Request", "malformed request"},
};

// The answer to `fault`.
constexpr const refusal_answer& answer_to(refusal fault) { return refusals[static_cast<std::size_t>(fault)]; }

// Each entry stands at its refusal's own place, so that the order of the
// enumeration and of the table are one.
static_assert([] {
  for (std::size_t i = 0; i < refusals.size(); ++i)
    if (static_cast<std::size_t>(refusals[i].fault) != i) return false;
  return refusals.size() == static_cast<std::size_t>(refusal::malformed_request) + 1;
}());

}  // namespace http
