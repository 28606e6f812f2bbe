// Request targets: parsing, the text form, percent-decoding and escaping.
//
// Properties:
// - a parsed target's text form parses again to the same decoded path, the
//   same query and the same text form;
// - the decoded path is the raw path percent-decoded, and the url's parts
//   make up the target;
// - escaping any bytes gives a valid path encoding that decodes back to them;
// - a valid path encoding always decodes, and decoding never reads past its
//   input (the input sits in a heap buffer of exactly its size).
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/host.hpp"
#include "http/percent.hpp"
#include "http/url.hpp"
#include "property.hpp"

namespace {

using fuzz::require;

// The target put back together from the parts of its url.
std::string reassembled(const http::url& url) {
  std::string text;
  if (!url.scheme().empty()) text.append(url.scheme()).append("://").append(url.authority());
  text += url.raw_path();
  if (url.has_query()) text.append("?").append(url.raw_query());
  return text;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

void check_target(std::string_view target) {
  http::url url;
  if (!http::parse_target(target, url)) return;
  require(reassembled(url) == target, "the url's parts make up the target", reassembled(url));
  std::string decoded;
  require(http::percent_decode_into(decoded, url.raw_path(), false) && decoded == url.path(),
          "the path is the raw path percent-decoded", url.path());
  require(url.has_query() || url.raw_query().empty(), "a query needs a \"?\"");

  const std::string text = url.String();
  http::url again;
  require(http::parse_target(text, again), "the text form parses", text);
  require(again.path() == url.path(), "the text form keeps the decoded path", text);
  require(again.raw_query() == url.raw_query() && again.has_query() == url.has_query(),
          "the text form keeps the query", text);
  require(again.scheme() == lower(url.scheme()) && again.authority() == url.authority(),
          "the text form keeps scheme and authority", text);
  require(again.String() == text, "the text form is stable", text);
  require(http::is_valid_path_encoding(again.raw_path()), "the text form's path is validly encoded", text);
}

void check_escaping(std::string_view bytes) {
  const std::string escaped = http::escape_path(bytes);
  require(http::is_valid_path_encoding(escaped), "escape_path gives a valid path encoding", escaped);
  std::string decoded;
  require(http::percent_decode_into(decoded, escaped, false) && decoded == bytes,
          "escaped bytes decode back to themselves", escaped);
}

void check_decoding(std::string_view text) {
  std::string decoding;
  const std::optional<std::string> decoded =
      http::percent_decode_into(decoding, text, false) ? std::optional(decoding) : std::nullopt;
  if (http::is_valid_path_encoding(text)) require(decoded.has_value(), "a valid path encoding decodes", text);
  if (!decoded) return;
  require(decoded->size() <= text.size(), "decoding never lengthens", text);
  // Without "%" decoding changes nothing.
  if (text.find('%') == std::string_view::npos) require(*decoded == text, "bytes without \"%\" stay as they are", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An exact-size copy: ASan reports any read past the end.
  const auto copy = std::make_unique<char[]>(size);
  if (size > 0) std::memcpy(copy.get(), data, size);
  const std::string_view input(copy.get(), size);

  check_decoding(input);
  check_escaping(input);
  check_target(input);
  (void)http::is_valid_host(input);  // must not crash on anything
  return 0;
}
