// What an object takes of the heap, for the memory a connection is charged.
#pragma once

#include <cstddef>
#include <string>

namespace http {

// Bytes of heap `text` takes: its capacity once it is past the string's own
// small buffer.
inline std::size_t heap_of(const std::string& text) {
  return text.capacity() > std::string().capacity() ? text.capacity() : 0;
}

}  // namespace http
