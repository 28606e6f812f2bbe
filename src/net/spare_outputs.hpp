// Answer buffers kept for reuse. An answer that cannot go out at once (sent
// in part, or on its way in the ring) leaves with the loop's answer buffer,
// and a kept one takes its place; once the answer is all out, its buffer is
// kept again. Serving goes on without allocating, even for a client that
// reads slower than it asks.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "http/heap.hpp"

namespace net {

class spare_outputs {
 public:
  // Reserved at once: keeping a buffer then allocates nothing.
  spare_outputs() { kept_.reserve(most_kept); }

  // Gives `output`, whose buffer just left with an answer, a kept one.
  void refill(std::string& output) {
    if (kept_.empty()) return;
    output.swap(kept_.back());
    kept_.pop_back();
  }

  // `done` is all out: keeps its buffer, unless enough are kept or it is
  // too large to keep, and leaves `done` empty with no buffer.
  void keep(std::string& done) {
    if (kept_.size() < most_kept && done.capacity() <= largest_kept) {
      done.clear();
      kept_.push_back(std::move(done));
    }
    std::string().swap(done);
  }

  // The heap the kept buffers hold.
  std::size_t memory_used() const {
    std::size_t bytes = 0;
    for (const std::string& spare : kept_) bytes += http::heap_of(spare);
    return bytes;
  }

 private:
  static constexpr std::size_t most_kept = 64;
  static constexpr std::size_t largest_kept = 256 * 1024;
  std::vector<std::string> kept_;
};

}  // namespace net
