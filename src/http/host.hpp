// The host a request names, in its Host header or an absolute target.
#pragma once

#include <string_view>

namespace http {

// Tells whether `text` is host[":" port] by RFC 3986: a registered name, an
// IPv4 address or a bracketed IPv6 address or IPvFuture, and an optional run
// of digits; no user info and no empty host.
bool is_valid_host(std::string_view text);

}  // namespace http
