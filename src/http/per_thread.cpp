/*
 * Builds and destroys a thread's owned objects, and bounds their storage by multiples of the
 * header limit.
 */
#include "http/per_thread.hpp"

#include "http/connection.hpp"
#include "http/request_parser.hpp"

namespace http::per_thread {

owned_objects::owned_objects() = default;
owned_objects::~owned_objects() = default;

std::size_t most_kept(const limits& l) {
  // Widened first: in 32 bits, 4 * header would wrap to 0 at a 1 GiB limit.
  const std::size_t header = l.header_bytes;
  const std::size_t parser = sizeof(request_parser) + 3 * header;
  const std::size_t answer_body = 4 * header + 64;  // and the answer's opening words
  const std::size_t head = sizeof(head_cache::made::text);
  return largest_spare_input + parser + answer_body + header + head + 2 * (header + 8);
}

}  // namespace http::per_thread
