// Form-decoding of a request's query: pairs split at "&" and then at the
// first "="; "+" is a space and "%XX" a byte. Empty pairs, pairs holding ";"
// and pairs with an invalid escape are skipped.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace http {

namespace detail {

// The value first_query_value() gives, as a view into `raw_query`, found
// without decoding: nothing when a pair read before the answer is certain
// holds "%" or "+". The fast path that answers most queries.
std::optional<std::string_view> undecoded_first_query_value(std::string_view raw_query, std::string_view name);

// The value first_query_value() gives, decoding every pair on the way.
std::string_view decoded_first_query_value(std::string_view raw_query, std::string_view name, std::string& scratch);

}  // namespace detail

// The value of the first pair of `raw_query` named `name`, both decoded, or
// an empty string when there is none: a view into `raw_query` where decoding
// changes no byte, otherwise into `scratch`, which holds the decoded bytes.
// Valid while both are.
inline std::string_view first_query_value(std::string_view raw_query, std::string_view name, std::string& scratch) {
  if (const std::optional<std::string_view> value = detail::undecoded_first_query_value(raw_query, name)) return *value;
  return detail::decoded_first_query_value(raw_query, name, scratch);
}

}  // namespace http
