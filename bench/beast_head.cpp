// Beast's request parser, made anew and offered one request head, with every
// callback empty: what parsing a head with Beast costs by itself. Linked into
// the bare loops (built with -DPARSE_HEADS) to make them the floor of a
// server that parses each request with Beast and does nothing else.
#include <cstddef>

#include "empty_parser.hpp"

extern "C" int parse_head(const char* head, std::size_t size) {
  empty_parser parser;
  boost::beast::error_code ec;
  parser.put(boost::asio::const_buffer(head, size), ec);
  return parser.is_header_done() ? 0 : -1;
}
