// Query decoding against a reference written plainly from the rules
// (tests/support/reference_query.hpp), which shares no code with it:
// parse_query gives the reference's pairs; first_query_value gives the
// reference's first value for "item" (the name the price lookup asks for)
// and for the names of the first few pairs; the fast path that finds a
// value without decoding answers only with the reference's value.
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/url.hpp"
#include "property.hpp"
#include "support/reference_query.hpp"

namespace {

using fuzz::require;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto copy = std::make_unique<char[]>(size);
  if (size > 0) std::memcpy(copy.get(), data, size);
  const std::string_view raw(copy.get(), size);

  const std::vector<std::pair<std::string, std::string>> want = test_support::reference_query(raw);
  const std::vector<http::query_pair> pairs = http::parse_query(raw);
  require(pairs.size() == want.size(), "parse_query finds the reference's pairs", raw);
  for (std::size_t i = 0; i < pairs.size(); ++i)
    require(pairs[i].name == want[i].first && pairs[i].value == want[i].second,
            "parse_query decodes each pair as the reference does", raw);

  const std::string item = test_support::reference_first_value(raw, "item");
  require(http::first_query_value(raw, "item") == item, "first_query_value(\"item\") is the reference's", raw);
  if (const std::optional<std::string_view> plain = http::undecoded_first_query_value(raw, "item"))
    require(*plain == item, "undecoded_first_query_value answers only with the reference's value", raw);
  for (std::size_t i = 0; i < want.size() && i < 4; ++i)
    require(http::first_query_value(raw, want[i].first) == test_support::reference_first_value(raw, want[i].first),
            "first_query_value agrees with the reference for every name", want[i].first);

  std::size_t separators = 0;
  for (const char c : raw) separators += c == '&';
  require(pairs.size() <= separators + 1, "no more pairs than \"&\"-separated parts", raw);
  return 0;
}
