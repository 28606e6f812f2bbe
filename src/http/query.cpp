#include "http/query.hpp"

#include <array>

#include "http/percent.hpp"

namespace http {
namespace {

// What a byte means in a form-encoded query.
enum class query_byte : unsigned char { plain, pair_end, spoiler, equals, encoded };

// "&" ends a pair, ";" spoils it, the first "=" ends its name, "%" and "+"
// are decoded; every other byte stands for itself.
constexpr std::array<query_byte, 256> query_bytes = [] {
  std::array<query_byte, 256> table{};
  table['&'] = query_byte::pair_end;
  table[';'] = query_byte::spoiler;
  table['='] = query_byte::equals;
  table['%'] = table['+'] = query_byte::encoded;
  return table;
}();

// Bytes that a value holds as they stand: all but "&", which ends it, ";",
// which spoils its pair, and "%" and "+", which decoding changes.
constexpr std::array<unsigned char, 256> plain_in_value = [] {
  std::array<unsigned char, 256> table{};
  for (int c = 0; c < 256; ++c)
    table[c] = query_bytes[c] == query_byte::plain || query_bytes[c] == query_byte::equals;
  return table;
}();

// One pair of a raw query, not decoded yet.
struct raw_pair {
  std::string_view name;
  std::string_view value;
  bool skipped = false;        // empty or holding ";": it does not count
  bool name_encoded = false;   // holds "%" or "+": decoding changes it
  bool value_encoded = false;
};

// Splits the first pair off the front of `raw_query`, with its "&", and
// tells in the same pass over its bytes what decoding it takes.
raw_pair take_pair(std::string_view& raw_query) {
  raw_pair pair;
  std::size_t equals = std::string_view::npos;
  std::size_t at = 0;
  for (; at < raw_query.size(); ++at) {
    const query_byte kind = query_bytes[static_cast<unsigned char>(raw_query[at])];
    if (kind == query_byte::plain) continue;
    if (kind == query_byte::pair_end) break;
    if (kind == query_byte::spoiler) pair.skipped = true;
    if (kind == query_byte::equals && equals == std::string_view::npos) equals = at;
    if (kind == query_byte::encoded) (equals == std::string_view::npos ? pair.name_encoded : pair.value_encoded) = true;
  }
  const std::string_view whole = raw_query.substr(0, at);
  raw_query.remove_prefix(at == raw_query.size() ? at : at + 1);
  pair.skipped = pair.skipped || whole.empty();
  pair.name = whole.substr(0, equals);
  if (equals != std::string_view::npos) pair.value = whole.substr(equals + 1);
  return pair;
}

// Form-decodes `raw` as a view: `raw` itself unless it is `encoded`, else its
// decoding in `scratch`. Returns nothing on a bad escape.
std::optional<std::string_view> form_decoded(std::string_view raw, bool encoded, std::string& scratch) {
  if (!encoded) return raw;
  scratch.clear();
  if (!percent_decode_into(scratch, raw, true)) return std::nullopt;
  return std::string_view(scratch);
}

// undecoded_first_query_value past a first pair that does not answer it
// plainly: pair by pair, until one that decoding would change.
[[gnu::noinline]] std::optional<std::string_view> undecoded_search(std::string_view raw_query, std::string_view name) {
  while (!raw_query.empty()) {
    const raw_pair pair = take_pair(raw_query);
    if (pair.skipped) continue;
    if (pair.name_encoded) return std::nullopt;
    if (pair.name != name) continue;
    if (pair.value_encoded) return std::nullopt;
    return pair.value;
  }
  return std::string_view();
}

}  // namespace

namespace detail {

std::optional<std::string_view> undecoded_first_query_value(std::string_view raw_query, std::string_view name) {
  // Most queries start with the pair asked for, plainly: "item=socks". Its
  // name is compared in place, each byte also checked to need no decoding.
  const std::size_t name_size = name.size();
  if (raw_query.size() <= name_size || raw_query[name_size] != '=') return undecoded_search(raw_query, name);
  for (std::size_t at = 0; at < name_size; ++at)
    if (raw_query[at] != name[at] || query_bytes[static_cast<unsigned char>(name[at])] != query_byte::plain)
      return undecoded_search(raw_query, name);
  // The value runs to the first "&"; a later "=" is part of it.
  std::size_t end = name_size + 1;
  for (; end < raw_query.size(); ++end)
    if (plain_in_value[static_cast<unsigned char>(raw_query[end])] == 0) break;
  if (end != raw_query.size() && raw_query[end] != '&') return undecoded_search(raw_query, name);
  return std::string_view(raw_query.data() + name_size + 1, end - name_size - 1);
}

std::string_view decoded_first_query_value(std::string_view raw_query, std::string_view name, std::string& scratch) {
  while (!raw_query.empty()) {
    const raw_pair pair = take_pair(raw_query);
    if (pair.skipped) continue;
    const std::optional<std::string_view> pair_name = form_decoded(pair.name, pair.name_encoded, scratch);
    if (!pair_name || *pair_name != name) continue;
    // A pair with a bad escape in its value is skipped, like one in its name.
    if (const std::optional<std::string_view> value = form_decoded(pair.value, pair.value_encoded, scratch)) return *value;
  }
  scratch.clear();
  return {};
}

}  // namespace detail

}  // namespace http
