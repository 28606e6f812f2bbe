// Answer buffers kept for reuse. An answer that cannot go out at once (sent
// in part, or on its way in the ring) leaves with the loop's answer buffer,
// and a kept one takes its place; once the answer is all out, its buffer is
// kept again. Serving goes on without allocating, even for a client that
// reads slower than it asks.
//
// Under AddressSanitizer a kept buffer is spent: its answer's bytes are
// overwritten, so that a send still reading them shows wrong bytes to the
// client, and the buffer is poisoned until lent out again, so that a view
// kept into it fails at once.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "http/heap.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace net {

class spare_outputs {
 public:
  // Reserved at once: keeping a buffer then allocates nothing.
  spare_outputs() { kept_.reserve(most_buffers); }
  ~spare_outputs() {
    for (std::string& spare : kept_) lend(spare);
  }
  spare_outputs(const spare_outputs&) = delete;
  spare_outputs& operator=(const spare_outputs&) = delete;

  // Gives `output`, whose buffer just left with an answer, a kept one.
  void refill(std::string& output) {
    if (kept_.empty()) return;
    output.swap(kept_.back());
    kept_.pop_back();
    lend(output);
  }

  // `done` is all out: keeps its buffer, unless enough are kept or it is
  // too large to keep, and leaves `done` empty with no buffer.
  void keep(std::string& done) {
    if (kept_.size() < most_buffers && done.capacity() <= largest_kept) {
      spend(done);
      kept_.push_back(std::move(done));
    }
    std::string().swap(done);
  }

  // The heap the kept buffers hold.
  std::size_t kept() const {
    std::size_t bytes = 0;
    for (const std::string& spare : kept_) bytes += http::heap_of(spare);
    return bytes;
  }

 private:
  // Whether `buffer`'s bytes are on the heap, not inside the string itself.
  static bool on_heap(const std::string& buffer) { return buffer.capacity() > std::string().capacity(); }

  // Empties `buffer`; under ASan, overwrites and poisons it first.
  static void spend([[maybe_unused]] std::string& buffer) {
#if defined(__SANITIZE_ADDRESS__)
    std::fill(buffer.begin(), buffer.end(), '\xDD');
    buffer.clear();
    if (on_heap(buffer)) ASAN_POISON_MEMORY_REGION(buffer.data(), buffer.capacity() + 1);
#else
    buffer.clear();
#endif
  }

  // Makes a spent buffer usable again.
  static void lend([[maybe_unused]] std::string& buffer) {
#if defined(__SANITIZE_ADDRESS__)
    if (on_heap(buffer)) ASAN_UNPOISON_MEMORY_REGION(buffer.data(), buffer.capacity() + 1);
#endif
  }

  static constexpr std::size_t most_buffers = 64;
  static constexpr std::size_t largest_kept = 256 * 1024;
  std::vector<std::string> kept_;
};

}  // namespace net
