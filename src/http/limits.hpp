// How much one client may make a connection hold or send: the HTTP layer
// keeps to these, and the server hands them to every connection.
#pragma once

#include <cstddef>
#include <cstdint>

namespace http {

struct limits {
  // Request line and header fields together; beyond it the answer is 431,
  // or 414 when the request line alone is longer.
  std::uint32_t header_bytes = 64 * 1024;
  // Body bytes read and dropped to keep a connection open; a longer body is
  // answered without being read and the connection closes.
  std::uint64_t discarded_body_bytes = 1024 * 1024;
  // Answer bytes gathered before they must be sent.
  std::size_t pending_output_bytes = 64 * 1024;
};

}  // namespace http
