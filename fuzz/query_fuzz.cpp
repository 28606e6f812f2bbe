// Query decoding against a reference written plainly from the rules
// (tests/support/reference_query.hpp), which shares no code with it:
// first_query_value, as the price lookup calls it, gives the reference's
// first value for "item" (the name the lookup asks for), for the name of
// every pair the reference finds, and for every name as the query spells it
// undecoded; the fast path that finds a value without decoding answers only
// with the reference's value.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/query.hpp"
#include "property.hpp"
#include "support/reference_query.hpp"

namespace {

using fuzz::require;

// Checks the value the server finds for `name` in `raw` against the
// reference's.
void check_value(std::string_view raw, std::string_view name) {
  std::string scratch;
  const std::string_view got = http::first_query_value(raw, name, scratch);
  require(got == test_support::reference_first_value(raw, name), "first_query_value is the reference's",
          std::string(raw) + " for " + std::string(name));
  const bool in_query = got.data() >= raw.data() && got.data() + got.size() <= raw.data() + raw.size();
  const bool in_scratch = got.data() >= scratch.data() && got.data() + got.size() <= scratch.data() + scratch.size();
  require(got.empty() || in_query || in_scratch, "the value is a view into the query or the scratch", raw);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto copy = std::make_unique<char[]>(size);
  if (size > 0) std::memcpy(copy.get(), data, size);
  const std::string_view raw(copy.get(), size);

  check_value(raw, "item");
  const std::string item = test_support::reference_first_value(raw, "item");
  if (const std::optional<std::string_view> plain = http::detail::undecoded_first_query_value(raw, "item"))
    require(*plain == item, "undecoded_first_query_value answers only with the reference's value", raw);

  // Every decoded name the reference finds, and every name as it stands
  // before its "=" (which may decode to another, or spoil its pair).
  const std::vector<std::pair<std::string, std::string>> pairs = test_support::reference_query(raw);
  for (std::size_t i = 0; i < pairs.size() && i < 8; ++i) check_value(raw, pairs[i].first);
  std::string_view rest = raw;
  for (int i = 0; i < 8 && !rest.empty(); ++i) {
    const std::string_view pair = rest.substr(0, rest.find('&'));
    rest.remove_prefix(std::min(rest.size(), pair.size() + 1));
    check_value(raw, pair.substr(0, pair.find('=')));
  }
  return 0;
}
