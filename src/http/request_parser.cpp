#include "http/request_parser.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>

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

request_parser::request_parser(std::uint32_t header_bytes, std::uint64_t body_bytes, bool foreign_version)
    : body_limit_(body_bytes), foreign_version_(foreign_version) {
  header_limit(header_bytes);
  // The parser counts the body itself: Beast's own limit would stop before the
  // header checks run.
  basic_parser::body_limit(boost::none);
}

void request_parser::reject(beast::error_code& ec, int status, std::string_view detail) {
  rejected_ = rejection{status, detail};
  ec = bhttp::error::bad_value;
}

void request_parser::on_request_impl(bhttp::verb method, beast_view method_text, beast_view target, int version,
                                     beast::error_code& ec) {
  if (foreign_version_) return reject(ec, 505, "only HTTP/1.0 and HTTP/1.1");
  // Copies: the input they are in is gone once this request takes more than one read.
  method_.assign(method_text);
  version_ = version;
  is_head_ = method == bhttp::verb::head;
  if (method == bhttp::verb::connect) return reject(ec, 501, "CONNECT is not supported");
  if (target == "*") {
    if (method != bhttp::verb::options) return reject(ec, 400, "\"*\" is a target for OPTIONS only");
    is_asterisk_ = true;
    return;
  }
  std::optional<http::url> parsed = http::parse_target(target);
  if (!parsed) return reject(ec, 400, "malformed request target");
  url_ = std::move(*parsed);
}

rejection request_parser::refusal(const beast::error_code& ec) const {
  if (rejected_) return *rejected_;
  if (ec == bhttp::error::bad_method || ec == bhttp::error::bad_version) return {400, "malformed request line"};
  if (ec == bhttp::error::bad_target) return {400, "malformed request target"};
  if (ec == bhttp::error::bad_field) return {400, "malformed header field name"};
  if (ec == bhttp::error::bad_value) return {400, "malformed header field value"};
  if (ec == bhttp::error::bad_content_length || ec == bhttp::error::multiple_content_length)
    return {400, "invalid Content-Length"};
  if (ec == bhttp::error::bad_transfer_encoding) return {400, "invalid Transfer-Encoding"};
  if (ec == bhttp::error::bad_chunk || ec == bhttp::error::bad_chunk_extension) return {400, "malformed chunked body"};
  return {400, "malformed request"};
}

void request_parser::on_field_impl(bhttp::field name, beast_view, beast_view field_value, beast::error_code& ec) {
  const std::string_view value = field_value;
  switch (name) {
    case bhttp::field::host:
      ++host_fields_;
      // An empty Host is what a client sends for a target without authority.
      if (!value.empty() && !is_valid_host(value)) return reject(ec, 400, "malformed Host header");
      return;
    case bhttp::field::transfer_encoding: {
      ++transfer_encoding_fields_;
      const bhttp::opt_token_list codings(field_value);
      if (!bhttp::validate_list(codings)) transfer_codings_valid_ = false;
      for (const beast_view coding : codings) {
        const bool chunked = beast::iequals(coding, "chunked");
        ++transfer_codings_;
        chunked_codings_ += chunked;
        last_coding_chunked_ = chunked;
      }
      return;
    }
    case bhttp::field::expect:
      if (beast::iequals(trim(value), "100-continue")) expects_continue_ = true;
      return;
    default:
      return;
  }
}

void request_parser::on_header_impl(beast::error_code& ec) {
  if (version_ >= 11 && host_fields_ == 0) return reject(ec, 400, "missing Host header");
  if (host_fields_ > 1) return reject(ec, 400, "more than one Host header");
  if (transfer_encoding_fields_ > 0) {
    if (version_ < 11) return reject(ec, 400, "Transfer-Encoding in an HTTP/1.0 request");
    if (!transfer_codings_valid_) return reject(ec, 400, "Transfer-Encoding is not a list of plain codings");
    // Unless chunked comes last, and once, the body's end cannot be found:
    // the request cannot be read, let alone answered.
    if (!last_coding_chunked_ || chunked_codings_ > 1)
      return reject(ec, 400, "chunked is not the last transfer coding");
    if (transfer_codings_ > 1) return reject(ec, 501, "unsupported transfer coding");
  }
  if (const auto length = content_length(); length && *length > body_limit_) body_too_long_ = true;
  at_chunk_line_ = chunked();
}

void request_parser::count_body(std::uint64_t bytes, beast::error_code& ec) {
  body_seen_ += bytes;
  if (body_seen_ > body_limit_) {
    body_too_long_ = true;
    ec = bhttp::error::body_limit;
  }
}

std::size_t request_parser::on_body_impl(beast_view body, beast::error_code& ec) {
  count_body(body.size(), ec);
  return body.size();
}

void request_parser::on_chunk_header_impl(std::uint64_t size, beast_view, beast::error_code& ec) {
  at_chunk_line_ = false;
  count_body(size, ec);
}

std::size_t request_parser::on_chunk_body_impl(std::uint64_t remain, beast_view body, beast::error_code&) {
  if (body.size() == remain) at_chunk_line_ = true;  // the chunk's data ends here
  return body.size();                                 // counted with its chunk header
}

}  // namespace http
