// Drives an http::connection the way the server's event loops do, without a
// socket: each read is received (or held while an answer is on its way), and
// the connection decides what follows its answers, through the same calls the
// loops make; the driver only carries it out, recording the bytes and the end.
//
// Each read sits in a heap buffer of exactly its size, which is spent once
// the connection has taken it: it is overwritten, kept, and under
// AddressSanitizer poisoned, so that a view kept into it fails at once (or
// shows up as wrong text without ASan), as it would when the loop reuses its
// receive buffer. Drivers on one thread share the thread's spare parser and
// spare input storage, as the connections of one loop do.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/connection.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define PRICELIST_POISON(at, size) ASAN_POISON_MEMORY_REGION((at), (size))
#define PRICELIST_UNPOISON(at, size) ASAN_UNPOISON_MEMORY_REGION((at), (size))
#else
#define PRICELIST_POISON(at, size) ((void)(at), (void)(size))
#define PRICELIST_UNPOISON(at, size) ((void)(at), (void)(size))
#endif

namespace test_support {

class connection_driver {
 public:
  // How answers leave: at once, as a socket that takes them whole (epoll's
  // common case), or each only by the next read, so that input arriving
  // meanwhile is held (io_uring's sends always complete later).
  enum class sends { at_once, later };

  explicit connection_driver(http::handler h, http::limits l = {}, sends s = sends::at_once)
      : connection_(h, l), sends_(s) {}
  ~connection_driver() {
    for (const spent_read& read : spent_) PRICELIST_UNPOISON(read.bytes.get(), read.size);
  }
  connection_driver(const connection_driver&) = delete;
  connection_driver& operator=(const connection_driver&) = delete;

  // Delivers `bytes` as one read, as the loop does: while an answer is on
  // its way the connection holds it; otherwise http::connection::receive
  // answers it and carries out what follows. `more_pending` says the socket
  // already holds more input behind it, which is what makes a connection
  // that closes linger. Nothing is read after a close.
  void receive(std::string_view bytes, bool more_pending = false) {
    if (closed_) return;
    spent_.push_back({std::make_unique<char[]>(bytes.size()), bytes.size()});
    spent_read& read = spent_.back();
    std::copy(bytes.begin(), bytes.end(), read.bytes.get());
    const std::string_view taken(read.bytes.get(), bytes.size());
    pending_ = more_pending;
    if (writing_) {
      connection_.hold(taken);
    } else {
      // The read is spent as soon as the connection acts on what it took
      // (the carrier's first call), as strict as can be about views into it.
      std::string output;
      carrier c{*this, &read};
      connection_.receive(c, taken, output);
    }
    spend(read);
  }

  // Delivers `input` in reads that end at each of `cuts` and at its end;
  // while a read is taken, the socket holds the ones after it.
  void receive_in_pieces(std::string_view input, const std::vector<std::size_t>& cuts) {
    std::size_t from = 0;
    for (const std::size_t cut : cuts) {
      receive(input.substr(from, cut - from), true);
      from = cut;
    }
    receive(input.substr(from));
  }

  // Lets the answers still on their way go out, and those they make room for.
  void flush() {
    while (writing_ && !closed_) answer_out();
  }

  const std::string& output() const { return output_; }
  bool closed() const { return closed_; }
  // The connection was dropped: closed without a last answer.
  bool dropped() const { return dropped_; }
  // Input bytes taken and not answered yet, waiting for more.
  std::size_t unconsumed() const { return connection_.held_bytes(); }
  // The connection ended lingering: after its last answer, dropping what
  // the client still sends (false: it closed at once, or is open).
  bool lingered() const { return lingered_; }

 private:
  struct spent_read {
    std::unique_ptr<char[]> bytes;
    std::size_t size;
    bool spent = false;
  };

  // Carries out what the connection decides: a send records the bytes and,
  // where answers leave later, makes the driver wait for answer_out().
  struct carrier {
    connection_driver& d;
    spent_read* read = nullptr;  // the read taken, spent at the first call

    void acting() {
      if (read != nullptr) spend(*read);
    }
    bool send(std::string& output) {
      acting();
      d.output_ += output;
      if (d.sends_ == sends::at_once) return true;
      d.writing_ = true;
      return false;
    }
    bool input_pending() const { return d.pending_; }
    void linger() {
      acting();
      d.closed_ = d.lingered_ = true;
    }
    void close() {
      acting();
      d.closed_ = true;
    }
    void drop() {
      acting();
      d.closed_ = d.dropped_ = true;
    }
  };

  // Overwrites and poisons a read, once.
  static void spend(spent_read& read) {
    if (read.spent) return;
    read.spent = true;
    std::fill(read.bytes.get(), read.bytes.get() + read.size, '#');
    PRICELIST_POISON(read.bytes.get(), read.size);
  }

  // The answer on its way is out: the connection goes on as it decides.
  void answer_out() {
    writing_ = false;
    std::string output;
    carrier c{*this};
    connection_.written(c, output);
  }

  http::connection connection_;
  sends sends_;
  bool writing_ = false;
  bool pending_ = false;  // the socket holds input behind the read taken
  std::string output_;
  std::vector<spent_read> spent_;
  bool closed_ = false;
  bool dropped_ = false;
  bool lingered_ = false;
};

}  // namespace test_support
