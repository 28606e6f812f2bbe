// One HTTP/1.x request read by Beast's parser, keeping only what the server
// needs of it: method, target and the facts that decide framing and the
// answer. Header fields are checked as they arrive and never stored; the
// body is counted and dropped.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/url.hpp"

namespace http {

// An answer the server gives by itself instead of calling the handler.
struct rejection {
  int status;
  std::string_view detail;  // static text
};

class request_parser : public boost::beast::http::basic_parser<true> {
 public:
  request_parser(std::uint32_t header_bytes, std::uint64_t body_bytes);

  std::string_view method() const { return method_; }
  const http::url& url() const { return url_; }
  int version() const { return version_; }
  bool is_head() const { return is_head_; }
  // The target was "*" (OPTIONS only).
  bool is_asterisk() const { return is_asterisk_; }
  // The client waits for "100 Continue" before it sends the body.
  bool expects_continue() const { return expects_continue_ && is_header_done() && !is_done(); }
  // A chunked body is at a chunk-size line (or the CRLF and line after a
  // chunk's data), not inside a chunk's data.
  bool at_chunk_line() const { return at_chunk_line_; }
  // The body is longer than the server will read to keep the connection.
  bool body_too_long() const { return body_too_long_; }
  // Why the request must be refused, once the parser has stopped with an error.
  const std::optional<rejection>& rejected() const { return rejected_; }

  // Copies method and target into the parser so that they outlive the input
  // buffer they were parsed from.
  void keep_request_line();

 private:
  using beast_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb method, beast_view method_text, beast_view target, int version,
                       boost::beast::error_code& ec) override;
  void on_response_impl(int, beast_view, int, boost::beast::error_code&) override {}
  void on_field_impl(boost::beast::http::field name, beast_view name_text, beast_view value,
                     boost::beast::error_code& ec) override;
  void on_header_impl(boost::beast::error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::beast::error_code&) override {}
  std::size_t on_body_impl(beast_view body, boost::beast::error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, beast_view, boost::beast::error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t, beast_view body, boost::beast::error_code& ec) override;
  void on_finish_impl(boost::beast::error_code&) override {}

  void reject(boost::beast::error_code& ec, int status, std::string_view detail);
  void count_body(std::uint64_t bytes, boost::beast::error_code& ec);

  std::uint64_t body_limit_;
  std::uint64_t body_seen_ = 0;
  std::string_view method_;
  std::string_view target_;
  std::string kept_request_line_;  // method and target, once keep_request_line() ran
  http::url url_;
  int version_ = 0;
  int host_fields_ = 0;
  int transfer_encoding_fields_ = 0;
  bool chunked_only_ = false;
  bool is_head_ = false;
  bool is_asterisk_ = false;
  bool expects_continue_ = false;
  bool body_too_long_ = false;
  bool at_chunk_line_ = false;
  std::optional<rejection> rejected_;
};

}  // namespace http
