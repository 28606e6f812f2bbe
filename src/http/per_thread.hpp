// What each thread that serves connections keeps for itself, all of it here.
// A thread answers one request at a time, and most requests within the read
// that brought them, so one of each per thread serves all its connections
// and spares an allocation per request:
//
//   plain (bytes only, reached without a construction guard):
//     last_dated       the current second and its HTTP date, made once a second
//     date_text        the bytes of that date
//     heads            the answer heads made this second, for the last few kinds
//     last_valid_host  the last Host value found valid, so a repeat is one compare
//   owned (built by prepare() before the thread serves):
//     spare_parser     a request parser between requests
//     spare_input      storage for input held while a request is incomplete
//     answer_body      the body of the answer being made
//     header_scratch   a header rewritten before Beast reads it (another version)
//     head_text        a head being made, before it goes into `heads`
//     line_offer       a request line on its own, shown to Beast for judgement
//
// Their rules:
// - One thread: each is reached only from the thread that owns it, and only
//   by the HTTP layer, never from a handler, which sees its response writer
//   and request alone.
// - Lent by move: a connection that needs one for longer than a call (the
//   spare parser, the spare input storage) takes it by move and gives it back
//   once its request is answered; meanwhile another connection of the thread
//   gets a fresh one. Nothing else outlives the call that uses it, and no
//   view into one survives the next use.
// - Freed at thread exit, as thread_local objects are.
#pragma once

#include <array>
#include <cstddef>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "http/limits.hpp"
#include "http/response.hpp"

namespace http {

class request_parser;

// The current second and its HTTP date.
struct dated_second {
  std::time_t second;
  std::string_view text;
};

// The heads of the answers a thread made this second. Heads change only
// with the date, and a server gives the same few answers over and over, so
// each thread keeps the heads it made this second for the last few kinds and
// copies them whole. Plain bytes, no strings: the cache needs no per-thread
// construction, so finding a head made is a few compares.
struct head_cache {
  struct made {
    int status = 0;  // 0: free
    connection_header connection = connection_header::none;
    std::size_t body_size = 0;
    std::size_t size = 0;
    // The longest head: "HTTP/1.1 ", 20 digits, a space, a 34-byte reason,
    // the Content-Type line and "Date: " (49), the date (29), the
    // Content-Length line's start (18), 20 digits and the Connection line
    // with the empty line (28): 208 bytes.
    char text[208];

    bool is_for(int s, connection_header c, std::size_t n) const {
      return status == s && connection == c && body_size == n;
    }
  };
  std::time_t second = -1;
  std::array<made, 8> slots{};
  std::size_t oldest = 0;  // the slot made longest ago, made anew next: round and round
  std::size_t last = 0;  // the slot used last: answers of a kind come in runs
};

// The last host this thread found valid, in a fixed buffer.
struct host_cache {
  std::size_t size = 0;  // 0: nothing held, as no empty host is valid
  char bytes[64] = {};
};

namespace per_thread {

struct plain_objects {
  dated_second last_dated{-1, {}};
  char date_text[32] = {};
  head_cache heads;
  host_cache last_valid_host;
};

// Constant-initialized and trivially destroyed: a plain load away.
inline thread_local plain_objects plain;

struct owned_objects {
  // Out of line, where a request_parser is a complete type.
  owned_objects();
  ~owned_objects();
  owned_objects(const owned_objects&) = delete;
  owned_objects& operator=(const owned_objects&) = delete;

  std::unique_ptr<request_parser> spare_parser;
  std::string spare_input;
  std::string answer_body;
  std::string header_scratch;
  std::string head_text;
  std::string line_offer;
};

inline owned_objects& owned() {
  thread_local owned_objects objects;
  return objects;
}

// Builds this thread's owned objects now, before it serves. Built at its
// first request instead, they would register their destructor with the C
// library then, which allocates, and which ends the whole process where
// that allocation fails: a thread whose first request came once memory had
// run out would take every connection with it.
inline void prepare() { owned(); }

// The most a thread keeps in all of these at once, between requests within
// `l`, as allocated: the spare input storage at its largest kept size; the
// spare parser with the copies of a method and a target and the decoded
// path, each within the header; the answer body, which the handlers here
// make from the target, each byte escaped in at most four; the rewritten
// header; the head being made; and the request line offered on its own,
// twice. What the server keeps per thread in any case, off its budget.
std::size_t most_kept(const limits& l);

}  // namespace per_thread
}  // namespace http
