// Query decoding: parse_query and first_query_value read a query the same
// way. The first pair named "item" (the name the price lookup asks for) from
// parse_query has the value first_query_value finds, or there is no such
// pair and the value is empty; the same holds for the names of the first
// few pairs. Where the value is found without decoding, it is that value.
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/url.hpp"
#include "property.hpp"

namespace {

using fuzz::require;

std::string first_value(const std::vector<http::query_pair>& pairs, std::string_view name) {
  for (const http::query_pair& pair : pairs)
    if (pair.name == name) return pair.value;
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto copy = std::make_unique<char[]>(size);
  if (size > 0) std::memcpy(copy.get(), data, size);
  const std::string_view raw(copy.get(), size);

  const std::vector<http::query_pair> pairs = http::parse_query(raw);
  require(first_value(pairs, "item") == http::first_query_value(raw, "item"),
          "first_query_value(\"item\") is the first \"item\" pair of parse_query", raw);
  if (const std::optional<std::string_view> plain = http::undecoded_first_query_value(raw, "item"))
    require(*plain == http::first_query_value(raw, "item"), "undecoded_first_query_value answers only as decoding would", raw);
  for (std::size_t i = 0; i < pairs.size() && i < 4; ++i)
    require(first_value(pairs, pairs[i].name) == http::first_query_value(raw, pairs[i].name),
            "first_query_value agrees with parse_query for every name", pairs[i].name);

  std::size_t separators = 0;
  for (const char c : raw) separators += c == '&';
  require(pairs.size() <= separators + 1, "no more pairs than \"&\"-separated parts", raw);
  return 0;
}
