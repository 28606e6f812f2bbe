#include "http/host.hpp"

#include <boost/url/authority_view.hpp>

#include <cstdint>
#include <cstring>

#include "http/per_thread.hpp"

namespace http {
namespace {

// Whether the `size` bytes at `a` and at `b` are equal, compared a word at a
// time: for the few bytes of a host name, cheaper than a call to memcmp.
bool same_bytes(const char* a, const char* b, std::size_t size) {
  const auto word = [](const char* at) {
    std::uint64_t bytes;
    std::memcpy(&bytes, at, sizeof bytes);
    return bytes;
  };
  if (size < 8) {
    for (std::size_t at = 0; at < size; ++at)
      if (a[at] != b[at]) return false;
    return true;
  }
  // Whole words, then the last eight bytes, overlapping the words before.
  for (std::size_t at = 0; at + 8 < size; at += 8)
    if (word(a + at) != word(b + at)) return false;
  return word(a + size - 8) == word(b + size - 8);
}

// is_valid_host without its cache, keeping a valid host for the next call.
[[gnu::noinline]] bool parse_host(std::string_view text) {
  // RFC 3986's authority grammar: an IP literal must be an IPv6 address or
  // IPvFuture, a port is digits. User info and an empty host are refused.
  const auto authority = boost::urls::parse_authority(boost::urls::string_view(text.data(), text.size()));
  const bool valid = authority && !authority->has_userinfo() && !authority->encoded_host().empty();
  if (valid && text.size() <= sizeof per_thread::plain.last_valid_host.bytes) {
    std::memcpy(per_thread::plain.last_valid_host.bytes, text.data(), text.size());
    per_thread::plain.last_valid_host.size = text.size();
  }
  return valid;
}

}  // namespace

bool is_valid_host(std::string_view text) {
  // A client names the same host on every request: the last one found valid
  // on this thread is not parsed again.
  if (text.size() == per_thread::plain.last_valid_host.size && text.size() != 0 && same_bytes(text.data(), per_thread::plain.last_valid_host.bytes, text.size()))
    return true;
  return parse_host(text);
}

}  // namespace http
