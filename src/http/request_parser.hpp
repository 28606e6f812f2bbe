// One HTTP/1.x request read by Beast's parser, keeping only what the server
// needs of it: a copy of method and target, and the facts that decide framing
// and the answer. Header fields are checked as they arrive and never stored;
// the body is counted and dropped.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/rejection.hpp"
#include "http/url.hpp"

namespace http {

class request_parser final : public boost::beast::http::basic_parser<true> {
 public:
  // With `foreign_version`, the request line named a major version other
  // than 1 (and Beast is shown 1.1): the request is refused once the line
  // is otherwise found well-formed.
  request_parser(std::uint32_t header_bytes, std::uint64_t body_bytes, bool foreign_version = false);

  // Makes `parser` a fresh parser for the next request, as the constructor
  // would, in the same storage; the method's and target's copies keep their
  // capacity, so a parser restarted per request allocates nothing.
  static void restart(request_parser& parser, std::uint32_t header_bytes, std::uint64_t body_bytes,
                      bool foreign_version);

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
  // Why the request must be refused, once the parser has stopped with `ec`,
  // or with need_more although it was offered a whole header.
  rejection refusal(const boost::beast::error_code& ec) const;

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
  std::string method_;
  http::url url_;
  int version_ = 0;
  int host_fields_ = 0;
  // The Transfer-Encoding fields together, as one list of codings.
  int transfer_encoding_fields_ = 0;
  int transfer_codings_ = 0;
  int chunked_codings_ = 0;
  bool transfer_codings_valid_ = true;
  bool last_coding_chunked_ = false;
  bool foreign_version_;
  bool is_head_ = false;
  bool is_asterisk_ = false;
  bool expects_continue_ = false;
  bool body_too_long_ = false;
  bool at_chunk_line_ = false;
  bool read_request_line_ = false;
  std::optional<rejection> rejected_;
};

// Why Beast finds `line`, a request line without its CRLF and with no CR or
// LF in it, malformed; nothing when it is well-formed. The verdict is the one
// a request_parser reaches on any whole header that starts with the line:
// refusal() with the same status and text. A version other than 1.x passes,
// as it does there, to be refused later in the order.
std::optional<rejection> request_line_fault(std::string_view line);

}  // namespace http
