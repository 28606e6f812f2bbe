// Responses as a client reads them off the wire: a status line, header
// fields and a body framed by Content-Length. Shared by the tests and the
// fuzz targets, so it reports problems as values instead of failing a test.
#pragma once

#include <charconv>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_support {

struct response {
  int status = 0;
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> fields;  // in the order sent
  std::string body;

  // The value of the first field named `name` (exact case), or nothing.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [field, value] : fields)
      if (field == name) return value;
    return std::nullopt;
  }
};

// What reading one response off the front of some bytes came to.
struct read_result {
  enum { complete, incomplete, malformed } state = incomplete;
  response r;
  std::size_t size = 0;         // the bytes it took, when complete
  std::size_t head_size = 0;    // of those, the status line and fields with the empty line after them
  std::size_t content_length = 0;
  std::string problem;          // what is wrong, when malformed
};

namespace detail {

inline bool is_digits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

inline bool has_control_byte(std::string_view text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  return false;
}

}  // namespace detail

// Reads the response at the front of `bytes`. An answer to HEAD (`head`)
// has no body whatever its Content-Length says. It is malformed unless its
// status line is "HTTP/1.1 NNN reason", each field line is "Name: value"
// without control bytes, and Content-Length is there and a number.
inline read_result read_response(std::string_view bytes, bool head = false) {
  read_result result;
  const std::size_t end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    // A status line that cannot become one is wrong already.
    if (!std::string_view("HTTP/1.1 ").starts_with(bytes.substr(0, 9))) {
      result.state = read_result::malformed;
      result.problem = "not a response: " + std::string(bytes.substr(0, 80));
    }
    return result;
  }
  const auto fail = [&](std::string problem) {
    result.state = read_result::malformed;
    result.problem = std::move(problem);
    return result;
  };
  std::string_view lines = bytes.substr(0, end + 2);
  const std::string_view status_line = lines.substr(0, lines.find("\r\n"));
  lines.remove_prefix(status_line.size() + 2);
  if (status_line.size() < 14 || !status_line.starts_with("HTTP/1.1 ") ||
      !detail::is_digits(status_line.substr(9, 3)) || status_line[12] != ' ' ||
      detail::has_control_byte(status_line))
    return fail("bad status line: " + std::string(status_line));
  result.r.status_line = status_line;
  std::from_chars(status_line.data() + 9, status_line.data() + 12, result.r.status);
  while (!lines.empty()) {
    const std::string_view line = lines.substr(0, lines.find("\r\n"));
    lines.remove_prefix(line.size() + 2);
    const std::size_t colon = line.find(": ");
    if (colon == std::string_view::npos || colon == 0 || detail::has_control_byte(line))
      return fail("bad header line: " + std::string(line));
    result.r.fields.emplace_back(line.substr(0, colon), line.substr(colon + 2));
  }
  const std::optional<std::string> length = result.r.header("Content-Length");
  if (!length || !detail::is_digits(*length) || length->size() > 18)
    return fail("bad Content-Length: " + length.value_or("(none)"));
  result.head_size = end + 4;
  std::from_chars(length->data(), length->data() + length->size(), result.content_length);
  const std::size_t body_size = head ? 0 : result.content_length;
  if (bytes.size() - result.head_size < body_size) return result;  // incomplete
  result.r.body = bytes.substr(result.head_size, body_size);
  result.size = result.head_size + body_size;
  result.state = read_result::complete;
  return result;
}

// Reads every response in `bytes`, those numbered in `heads` being answers
// to HEAD. Stops at the first that is malformed or cut short, and says why
// in `problem`; leaves `problem` empty when all of `bytes` were read.
inline std::vector<response> read_responses(std::string_view bytes, const std::set<std::size_t>& heads,
                                            std::string& problem) {
  std::vector<response> responses;
  problem.clear();
  while (!bytes.empty()) {
    read_result next = read_response(bytes, heads.contains(responses.size()));
    if (next.state != read_result::complete) {
      problem = next.state == read_result::malformed ? next.problem : "cut short: " + std::string(bytes.substr(0, 80));
      break;
    }
    bytes.remove_prefix(next.size);
    responses.push_back(std::move(next.r));
  }
  return responses;
}

}  // namespace test_support
