#include "http/request_line.hpp"

#include <boost/beast/core/error.hpp>
#include <cstring>

#include "http/per_thread.hpp"
#include "http/request_parser.hpp"

namespace http {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Tells whether the request line `line` (without its CRLF) ends in the
// version HTTP/1.0 or HTTP/1.1, the only ones Beast reads: then Beast may be
// shown it as it is.
bool names_version_beast_reads(std::string_view line) {
  if (line.size() < 9) return false;
  const char* const version = line.data() + line.size() - 9;
  // The compiler makes the fixed-size comparison one load and compare.
  return std::memcmp(version, " HTTP/1.", 8) == 0 && (version[8] == '1' || version[8] == '0');
}

// The version that the request line `line` (without its CRLF) names,
// 10 * major + minor, when the line is "method SP target SP HTTP/d.d";
// nothing otherwise.
std::optional<int> named_version(std::string_view line) {
  if (line.size() < 9) return std::nullopt;
  const std::string_view version = line.substr(line.size() - 9);
  if (version.substr(0, 6) != " HTTP/" || !is_digit(version[6]) || version[7] != '.' || !is_digit(version[8]))
    return std::nullopt;
  // A request line has exactly two spaces: method, target, version.
  const std::size_t first = line.find(' ');
  if (first >= line.size() - 9 || line.find(' ', first + 1) != line.size() - 9) return std::nullopt;
  return (version[6] - '0') * 10 + (version[8] - '0');
}

// `header` with the version of its request line, "HTTP/d.d" just before
// `line_end`, made "HTTP/1.1"; the copy lives in `scratch`.
std::string_view with_version_11(std::string_view header, std::size_t line_end, std::string& scratch) {
  scratch.assign(header);
  scratch[line_end - 3] = scratch[line_end - 1] = '1';
  return scratch;
}

// shown_to_beast for a header whose request line `line` names no version
// Beast reads. Out of line, so that the common case pays nothing to set it
// up.
[[gnu::noinline]] std::string_view shown_with_other_version(std::string_view header, std::string_view line,
                                                            std::string& scratch, bool& foreign_version) {
  const std::optional<int> version = named_version(line);
  if (!version) return header;  // Beast finds the line malformed
  foreign_version = *version / 10 != 1;
  return with_version_11(header, line.size(), scratch);
}

}  // namespace

std::string_view shown_to_beast(std::string_view header, std::size_t line_end, std::string& scratch,
                                bool& foreign_version) {
  const std::string_view line = header.substr(0, line_end);
  if (names_version_beast_reads(line)) return header;
  return shown_with_other_version(header, line, scratch, foreign_version);
}

std::optional<rejection> request_line_fault(std::string_view line) {
  // Beast reads a version as the eight bytes where it starts, and wants more
  // when fewer follow: an empty line and padding behind the line give it
  // them, so a cut-short version is found malformed here as it is in a whole
  // header with enough bytes after it (refusal() makes the rest agree).
  per_thread::owned_objects& mine = per_thread::owned();
  std::string& offer = mine.line_offer;
  offer.assign(line).append("\r\n\r\n\r\n\r\n");
  // Shown to Beast as a whole header would be.
  std::string& rewritten = mine.line_rewritten;
  bool foreign_version = false;  // refused later in the order, not here
  const std::string_view shown = shown_to_beast(offer, line.size(), rewritten, foreign_version);
  // Whatever the parser finds after the line (no Host, say) ranks later.
  request_parser parser(static_cast<std::uint32_t>(shown.size()), 0);
  boost::beast::error_code ec;
  parser.put(shown, ec);
  if (parser.read_request_line()) return std::nullopt;
  return request_line_refusal(ec).value_or(malformed_request_line);
}

}  // namespace http
