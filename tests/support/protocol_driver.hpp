// Drives an http::protocol the way the server's connection loop does, without
// a socket: each read offers what the last call left unconsumed plus the new
// bytes, and while the output is full it is "sent" and the protocol is asked
// again. Each offer sits in a fresh heap buffer of exactly its size, which
// is overwritten and kept once spent: a view kept into an old buffer shows up
// as wrong text, or to ASan as a read past the end.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/protocol.hpp"

namespace test_support {

class protocol_driver {
 public:
  explicit protocol_driver(http::handler h, http::limits l = {}) : conversation_(h, l), limits_(l) {}

  // Delivers `bytes` as one read. Nothing is read after a close.
  void receive(std::string_view bytes) {
    if (closed_) return;
    pending_ += bytes;
    for (;;) {
      const std::size_t size = pending_.size();
      auto offer = std::make_unique<char[]>(size);
      std::copy(pending_.begin(), pending_.end(), offer.get());
      std::string output;
      const http::protocol::progress step = conversation_.consume(std::string_view(offer.get(), size), output);
      output_ += output;
      pending_.assign(offer.get() + step.consumed, size - step.consumed);
      std::fill(offer.get(), offer.get() + size, '#');
      spent_.push_back(std::move(offer));
      if (step.close) {
        closed_ = true;
        return;
      }
      if (output.size() < limits_.pending_output_bytes) return;  // waiting for more input
      // The output was full; a round that then consumed nothing would loop forever.
      if (step.consumed == 0) {
        stalled_ = true;
        return;
      }
    }
  }

  // Delivers `input` in reads that end at each of `cuts` and at its end.
  void receive_in_pieces(std::string_view input, const std::vector<std::size_t>& cuts) {
    std::size_t from = 0;
    for (const std::size_t cut : cuts) {
      receive(input.substr(from, cut - from));
      from = cut;
    }
    receive(input.substr(from));
  }

  const std::string& output() const { return output_; }
  bool closed() const { return closed_; }
  // Input bytes offered and not consumed, waiting for more.
  std::size_t unconsumed() const { return pending_.size(); }
  // A full output came back with nothing consumed.
  bool stalled() const { return stalled_; }

 private:
  http::protocol conversation_;
  http::limits limits_;
  std::string pending_;
  std::string output_;
  std::vector<std::unique_ptr<char[]>> spent_;
  bool closed_ = false;
  bool stalled_ = false;
};

}  // namespace test_support
