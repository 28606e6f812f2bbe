// Request targets and their parts: the path percent-decoded, and the URL's
// text form with the path escaped where it must be.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "http/heap.hpp"

namespace http {

// A request target in origin form ("/path?query") or absolute form
// ("http://host:port/path?query"). A url parsed in place refers to the bytes
// it was parsed from until own() gives it its own copy; copies of a url
// always hold their own.
class url {
 public:
  url() = default;
  url(const url& other);
  url& operator=(const url& other);

  std::string_view scheme() const;     // absolute form only
  std::string_view authority() const;  // absolute form only: host[:port]
  std::string_view raw_path() const {  // as sent, percent-escapes intact
    return target_.substr(path_at_, path_end_ - path_at_);
  }
  std::string_view path() const {  // percent-decoded
    return path_decoded_ ? std::string_view(decoded_path_) : raw_path();
  }
  std::string_view raw_query() const {  // after the first "?", not decoded
    return has_query() ? target_.substr(query_at_) : std::string_view();
  }
  bool has_query() const { return query_at_ != 0; }  // the target held a "?", even with nothing after it

  // The text form: [scheme "://" authority] path ["?" raw_query]. The path
  // keeps the client's own escaping where it is valid and is escaped anew
  // otherwise.
  std::string String() const;

  // Copies the target into the url's own storage, so that the url outlives
  // the bytes it was parsed from; does nothing when it holds its own already.
  void own();

  // How many bytes of heap the url's own copies take.
  std::size_t allocated() const { return heap_of(storage_) + heap_of(decoded_path_); }

  // Forgets the target: the url then refers to no bytes and is empty, while
  // its storage stays for the next target parsed into it.
  void clear() {
    target_ = {};
    path_decoded_ = false;
    scheme_size_ = path_at_ = path_end_ = query_at_ = 0;
  }

 private:
  friend bool parse_target(std::string_view target, url& parts);

  std::string_view target_;   // the caller's bytes, or storage_ once owned
  std::string storage_;
  std::string decoded_path_;  // only when the raw path holds escapes
  bool path_decoded_ = false;
  std::size_t scheme_size_ = 0;  // 0 in origin form
  std::size_t path_at_ = 0;      // where the raw path starts
  std::size_t path_end_ = 0;     // where it ends: at the "?" or the end
  std::size_t query_at_ = 0;     // where the raw query starts, after its "?"; 0 for none
};

// Parses an origin-form or absolute-form target into `parts`, which then
// refers to `target`'s bytes (see url::own) and reuses its storage: a url
// parsed again and again allocates only for a path with escapes that
// outgrows every earlier one. Returns false for any other form, a path with
// an invalid "%" escape, or a bad authority; `parts` then holds no sound URL.
bool parse_target(std::string_view target, url& parts);

// Returns `path` with every byte escaped as "%XX" except unreserved
// characters, sub-delimiters, ":", "@" and "/".
std::string escape_path(std::string_view path);

// Tells whether `raw_path` is a valid encoding as it stands: only the bytes
// escape_path keeps, and "%" followed by two hex digits.
bool is_valid_path_encoding(std::string_view raw_path);

}  // namespace http
