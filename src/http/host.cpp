#include "http/host.hpp"

#include <boost/url/authority_view.hpp>
#include <boost/url/grammar/parse.hpp>
#include <boost/url/rfc/pct_encoded_rule.hpp>
#include <boost/url/rfc/sub_delim_chars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <algorithm>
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

// Whether `text` is a registered name and an optional port. Boost.URL 1.81
// reads a host that begins like an IPv4 address ("1.2.3.4.example",
// "127.0.0.1x") as that address and then refuses the rest, though the
// grammar makes the whole a registered name: a host it refuses is read
// again as one.
bool is_registered_name_and_port(std::string_view text) {
  const std::size_t colon = std::min(text.find(':'), text.size());
  const std::string_view name = text.substr(0, colon);
  if (name.empty()) return false;
  for (const char c : text.substr(std::min(colon + 1, text.size())))
    if (c < '0' || c > '9') return false;
  namespace urls = boost::urls;
  constexpr auto name_chars = urls::unreserved_chars + urls::sub_delim_chars;
  return urls::grammar::parse(urls::string_view(name.data(), name.size()), urls::pct_encoded_rule(name_chars))
      .has_value();
}

// is_valid_host without its cache, keeping a valid host for the next call.
[[gnu::noinline]] bool parse_host(std::string_view text) {
  // RFC 3986's authority grammar: an IP literal must be an IPv6 address or
  // IPvFuture, a port is digits. User info and an empty host are refused.
  const auto authority = boost::urls::parse_authority(boost::urls::string_view(text.data(), text.size()));
  const bool valid = authority ? !authority->has_userinfo() && !authority->encoded_host().empty()
                               : is_registered_name_and_port(text);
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
