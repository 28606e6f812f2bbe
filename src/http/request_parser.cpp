#include "http/request_parser.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <string>
#include <utility>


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

}  // namespace

std::optional<rejection> request_line_refusal(const beast::error_code& ec) {
  if (ec == bhttp::error::bad_method || ec == bhttp::error::bad_version) return malformed_request_line;
  if (ec == bhttp::error::bad_target) return rejection{400, "malformed request target"};
  return std::nullopt;
}

request_parser::beast_side::beast_side(request_parser& owner, std::uint32_t header_bytes) : owner_(owner) {
  header_limit(header_bytes);
  // The owner counts the body itself: Beast's own limit would stop before the
  // header checks run.
  body_limit(boost::none);
}

request_parser::request_parser(std::uint32_t header_bytes, std::uint64_t body_bytes, bool foreign_version) {
  restart(header_bytes, body_bytes, foreign_version);
}

void request_parser::restart(std::uint32_t header_bytes, std::uint64_t body_bytes, bool foreign_version) {
  body_limit_ = body_bytes;
  facts_ = {};
  facts_.foreign_version = foreign_version;
  // The last request's method and target refer to bytes that may be gone by
  // now: a request without a target of its own ("*") must not copy them.
  method_ = {};
  url_.clear();
  beast_.emplace(*this, header_bytes);
}

void request_parser::keep_request_line() {
  if (method_.data() != method_storage_.data()) {
    method_storage_.assign(method_);
    method_ = method_storage_;
  }
  url_.keep();
}

void request_parser::reject(beast::error_code& ec, int status, std::string_view detail) {
  facts_.rejected = rejection{status, detail};
  ec = bhttp::error::bad_value;
}

void request_parser::on_request(bhttp::verb method, beast_view method_text, beast_view target, int version,
                                beast::error_code& ec) {
  facts_.read_request_line = true;
  if (facts_.foreign_version) return reject(ec, 505, "only HTTP/1.0 and HTTP/1.1");
  method_ = method_text;
  facts_.version = version;
  facts_.is_head = method == bhttp::verb::head;
  if (method == bhttp::verb::connect) return reject(ec, 501, "CONNECT is not supported");
  if (target == "*") {
    if (method != bhttp::verb::options) return reject(ec, 400, "\"*\" is a target for OPTIONS only");
    facts_.is_asterisk = true;
    return;
  }
  if (!http::parse_target(target, url_)) return reject(ec, 400, "malformed request target");
}

rejection request_parser::refusal(const beast::error_code& ec) const {
  if (facts_.rejected) return *facts_.rejected;
  if (const std::optional<rejection> line_fault = request_line_refusal(ec)) return *line_fault;
  // Offered a whole header, Beast wants more of a request line only when its
  // version is cut short by the header's end (and says header_limit instead
  // when the header fills the limit): a malformed line, as request_line_fault
  // finds it.
  if (!facts_.read_request_line && (ec == bhttp::error::need_more || ec == bhttp::error::header_limit)) return malformed_request_line;
  if (ec == bhttp::error::need_more) return {400, "malformed request header"};
  if (ec == bhttp::error::bad_field) return {400, "malformed header field name"};
  if (ec == bhttp::error::bad_value) return {400, "malformed header field value"};
  if (ec == bhttp::error::bad_content_length || ec == bhttp::error::multiple_content_length)
    return {400, "invalid Content-Length"};
  if (ec == bhttp::error::bad_transfer_encoding) return {400, "invalid Transfer-Encoding"};
  if (ec == bhttp::error::bad_chunk || ec == bhttp::error::bad_chunk_extension) return {400, "malformed chunked body"};
  return {400, "malformed request"};
}

void request_parser::on_field(bhttp::field name, beast_view field_value, beast::error_code& ec) {
  if (name == bhttp::field::transfer_encoding) return on_transfer_encoding(field_value);
  if (name == bhttp::field::expect) return on_expect(field_value);
  ++facts_.host_fields;
  const std::string_view value = field_value;
  // An empty Host is what a client sends for a target without authority.
  if (!value.empty() && !is_valid_host(value)) return reject(ec, 400, "malformed Host header");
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
  if (facts_.version >= 11 && facts_.host_fields == 0) return reject(ec, 400, "missing Host header");
  if (facts_.host_fields > 1) return reject(ec, 400, "more than one Host header");
  if (facts_.transfer_encoding_fields > 0) {
    if (facts_.version < 11) return reject(ec, 400, "Transfer-Encoding in an HTTP/1.0 request");
    if (!facts_.transfer_codings_valid) return reject(ec, 400, "Transfer-Encoding is not a list of plain codings");
    // Unless chunked comes last, and once, the body's end cannot be found:
    // the request cannot be read, let alone answered.
    if (!facts_.last_coding_chunked || facts_.chunked_codings > 1)
      return reject(ec, 400, "chunked is not the last transfer coding");
    if (facts_.transfer_codings > 1) return reject(ec, 501, "unsupported transfer coding");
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
