#include "http/request_parser.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <cstring>
#include <string>
#include <utility>

#include "http/host.hpp"
#include "http/per_thread.hpp"

namespace http {
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

// Strips optional whitespace (spaces and tabs) from both ends.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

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

// `header` as Beast is shown it, given that its request line, `line`, names
// no version Beast reads: with that version made "HTTP/1.1" in a copy in
// `scratch` when the line names one, and `foreign_version` set when its
// major version is not 1.
std::string_view shown_with_other_version(std::string_view header, std::string_view line,
                                                            std::string& scratch, bool& foreign_version) {
  const std::optional<int> version = named_version(line);
  if (!version) return header;  // Beast finds the line malformed
  foreign_version = *version / 10 != 1;
  scratch.assign(header);
  scratch[line.size() - 3] = scratch[line.size() - 1] = '1';
  return scratch;
}

// Why Beast refused a request line with `ec`, one of its request-line errors;
// nothing for any other error.
std::optional<refusal> request_line_refusal(const beast::error_code& ec) {
  if (ec == bhttp::error::bad_method || ec == bhttp::error::bad_version) return refusal::malformed_request_line;
  if (ec == bhttp::error::bad_target) return refusal::byte_not_in_target;
  return std::nullopt;
}

}  // namespace

request_parser::beast_side::beast_side(request_parser& owner, std::uint32_t header_bytes) : owner_(owner) {
  header_limit(header_bytes);
  // The owner counts the body itself: Beast's own limit would stop before the
  // header checks run.
  body_limit(boost::none);
}

request_parser::request_parser(std::uint32_t header_bytes, std::uint64_t body_bytes) {
  restart(header_bytes, body_bytes);
}

void request_parser::restart(std::uint32_t header_bytes, std::uint64_t body_bytes) {
  body_limit_ = body_bytes;
  facts_ = {};
  // The last request's method and target refer to bytes that may be gone by
  // now: a request without a target of its own ("*") must not copy them.
  method_ = {};
  url_.clear();
  beast_.emplace(*this, header_bytes);
}

std::size_t request_parser::put_header_of_other_version(std::string_view header, std::size_t line_end,
                                                       beast::error_code& ec) {
  const std::string_view line = header.substr(0, line_end);
  std::string& scratch = per_thread::owned().header_scratch;
  const std::string_view shown = shown_with_other_version(header, line, scratch, facts_.foreign_version);
  // The rewrite changes no byte's place: what Beast used of the copy is what
  // it used of the header.
  return put(shown, ec);
}

std::optional<refusal> request_parser::judge_request_line(std::string_view line) {
  // Beast reads a version as the eight bytes where it starts, and wants more
  // when fewer follow: an empty line and padding behind the line give it
  // them, so a cut-short version is found malformed here as it is in a whole
  // header with enough bytes after it (refusal_for() makes the rest agree).
  std::string& offer = per_thread::owned().line_offer;
  offer.assign(line).append("\r\n\r\n\r\n\r\n");
  // Whatever the parser finds after the line (no Host, say) ranks later.
  restart(static_cast<std::uint32_t>(offer.size()), 0);
  beast::error_code ec;
  put_header(offer, line.size(), ec);
  if (facts_.read_request_line) return std::nullopt;
  return request_line_refusal(ec).value_or(refusal::malformed_request_line);
}

void request_parser::copy_request_line() {
  if (method_.data() != method_storage_.data()) {
    method_storage_.assign(method_);
    method_ = method_storage_;
  }
  url_.own();
}

void request_parser::reject(beast::error_code& ec, refusal fault) {
  facts_.rejected = fault;
  ec = bhttp::error::bad_value;
}

void request_parser::on_request(bhttp::verb method, beast_view method_text, beast_view target, int version,
                                beast::error_code& ec) {
  facts_.read_request_line = true;
  if (facts_.foreign_version) return reject(ec, refusal::foreign_version);
  method_ = method_text;
  facts_.version = version;
  facts_.is_head = method == bhttp::verb::head;
  if (method == bhttp::verb::connect) return reject(ec, refusal::connect);
  if (target == "*") {
    if (method != bhttp::verb::options) return reject(ec, refusal::asterisk_not_for_options);
    facts_.is_asterisk = true;
    return;
  }
  if (!http::parse_target(target, url_)) return reject(ec, refusal::unreadable_target);
}

refusal request_parser::refusal_for(const beast::error_code& ec) const {
  if (facts_.rejected) return *facts_.rejected;
  if (const std::optional<refusal> line_fault = request_line_refusal(ec)) return *line_fault;
  // Offered a whole header, Beast wants more of a request line only when its
  // version is cut short by the header's end (and says header_limit instead
  // when the header fills the limit): a malformed line, as
  // judge_request_line() finds it.
  if (!facts_.read_request_line && (ec == bhttp::error::need_more || ec == bhttp::error::header_limit))
    return refusal::malformed_request_line;
  if (ec == bhttp::error::need_more) return refusal::malformed_header;
  if (ec == bhttp::error::bad_field) return refusal::malformed_field_name;
  if (ec == bhttp::error::bad_value) return refusal::malformed_field_value;
  if (ec == bhttp::error::bad_content_length || ec == bhttp::error::multiple_content_length)
    return refusal::invalid_content_length;
  if (ec == bhttp::error::bad_transfer_encoding) return refusal::invalid_transfer_encoding;
  if (ec == bhttp::error::bad_chunk || ec == bhttp::error::bad_chunk_extension) return refusal::malformed_chunked_body;
  return refusal::malformed_request;
}

void request_parser::on_field(bhttp::field name, beast_view field_value, beast::error_code& ec) {
  if (name == bhttp::field::transfer_encoding) return on_transfer_encoding(field_value);
  if (name == bhttp::field::expect) return on_expect(field_value);
  ++facts_.host_fields;
  const std::string_view value = field_value;
  // An empty Host is what a client sends for a target without authority.
  if (!value.empty() && !is_valid_host(value)) return reject(ec, refusal::malformed_host);
}

void request_parser::on_transfer_encoding(beast_view value) {
  ++facts_.transfer_encoding_fields;
  const bhttp::opt_token_list codings(value);
  if (!bhttp::validate_list(codings)) facts_.transfer_codings_valid = false;
  for (const beast_view coding : codings) {
    const bool chunked = beast::iequals(coding, "chunked");
    ++facts_.transfer_codings;
    facts_.chunked_codings += chunked;
    facts_.last_coding_chunked = chunked;
  }
}

void request_parser::on_expect(std::string_view value) {
  if (beast::iequals(trim(value), "100-continue")) facts_.expects_continue = true;
}

void request_parser::on_header(beast::error_code& ec) {
  if (facts_.version >= 11 && facts_.host_fields == 0) return reject(ec, refusal::missing_host);
  if (facts_.host_fields > 1) return reject(ec, refusal::repeated_host);
  if (facts_.transfer_encoding_fields > 0) {
    if (facts_.version < 11) return reject(ec, refusal::transfer_encoding_in_http10);
    if (!facts_.transfer_codings_valid) return reject(ec, refusal::transfer_codings_not_a_list);
    // Unless chunked comes last, and once, the body's end cannot be found:
    // the request cannot be read, let alone answered.
    if (!facts_.last_coding_chunked || facts_.chunked_codings > 1)
      return reject(ec, refusal::chunked_not_last);
    if (facts_.transfer_codings > 1) return reject(ec, refusal::unsupported_transfer_coding);
  }
  if (const auto length = beast_->content_length(); length && *length > body_limit_) facts_.body_too_long = true;
  facts_.at_chunk_line = beast_->chunked();
}

void request_parser::count_body(std::uint64_t bytes, beast::error_code& ec) {
  facts_.body_seen += bytes;
  if (facts_.body_seen > body_limit_) {
    facts_.body_too_long = true;
    ec = bhttp::error::body_limit;
  }
}

void request_parser::on_chunk_header(std::uint64_t size, beast::error_code& ec) {
  facts_.at_chunk_line = false;
  count_body(size, ec);
}

}  // namespace http
