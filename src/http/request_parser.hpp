// One HTTP/1.x request read by Beast's parser, keeping only what the server
// needs of it: method and target, and the facts that decide framing and the
// answer. Header fields are checked as they arrive and never stored;
// the body is counted and dropped.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "http/refusal.hpp"
#include "http/url.hpp"

namespace http {

class request_parser {
 public:
  request_parser(std::uint32_t header_bytes, std::uint64_t body_bytes);
  // Beast's part refers back to this object, which therefore stays where it is.
  request_parser(const request_parser&) = delete;
  request_parser& operator=(const request_parser&) = delete;

  // Makes this a fresh parser for the next request, as the constructor
  // would: Beast's parser is made anew, while the storage for copies of the
  // method and target stays, so a parser restarted per request allocates
  // nothing.
  void restart(std::uint32_t header_bytes, std::uint64_t body_bytes);

  // Parses the whole header `header`, whose request line ends at `line_end`,
  // and as much after it as Beast can; returns how many bytes it used.
  // Beast reads only the versions 1.0 and 1.1, so it is shown a higher 1.x
  // as 1.1; another major version is refused, but only once the rest of the
  // request line is found well-formed, so it is shown as 1.1 as well.
  std::size_t put_header(std::string_view header, std::size_t line_end, boost::beast::error_code& ec) {
    if (names_version_beast_reads(header.substr(0, line_end))) return put(header, ec);
    return put_header_of_other_version(header, line_end, ec);
  }
  // Parses as much of `bytes`, more of the request after its header, as
  // Beast can; returns how many it used.
  std::size_t put(std::string_view bytes, boost::beast::error_code& ec) {
    return beast_->put(boost::asio::const_buffer(bytes.data(), bytes.size()), ec);
  }
  // Judges `line`, a request line without its CRLF and with no CR or LF in
  // it, on its own: why it is malformed, or nothing when it is well-formed.
  // The verdict is the one put_header() reaches on any whole header that
  // starts with the line; a version other than 1.x passes, as it does there,
  // to be refused later in the order. The parser must be restarted after.
  std::optional<refusal> judge_request_line(std::string_view line);
  // Copies method and target, so that they outlive the bytes given to put().
  void copy_request_line();
  // How many bytes of heap the parser takes, itself and its copies.
  std::size_t allocated() const { return sizeof *this + heap_of(method_storage_) + url_.allocated(); }
  bool is_header_done() const { return beast_->is_header_done(); }
  bool is_done() const { return beast_->is_done(); }
  // The connection may carry another request after this one.
  bool keep_alive() const { return beast_->keep_alive(); }
  // Method and target refer to the bytes given to put() until
  // copy_request_line() copies them: a request answered within the put()
  // that read its header needs no copy.
  std::string_view method() const { return method_; }
  const http::url& url() const { return url_; }
  int version() const { return facts_.version; }
  bool is_head() const { return facts_.is_head; }
  // The target was "*" (OPTIONS only).
  bool is_asterisk() const { return facts_.is_asterisk; }
  // The client waits for "100 Continue" before it sends the body.
  bool expects_continue() const { return facts_.expects_continue && is_header_done() && !is_done(); }
  // A chunked body is at a chunk-size line (or the CRLF and line after a
  // chunk's data), not inside a chunk's data.
  bool at_chunk_line() const { return facts_.at_chunk_line; }
  // The body is longer than the server will read to keep the connection.
  bool body_too_long() const { return facts_.body_too_long; }
  // Why the request must be refused, once the parser has stopped with `ec`,
  // or with need_more although it was offered a whole header.
  refusal refusal_for(const boost::beast::error_code& ec) const;

 private:
  using beast_view = boost::beast::string_view;

  // Beast's parser, handing what it finds to its owner. Beast's parser has
  // no reset, so it is made anew for each request; it is small.
  class beast_side final : public boost::beast::http::basic_parser<true> {
   public:
    beast_side(request_parser& owner, std::uint32_t header_bytes);

   private:
    void on_request_impl(boost::beast::http::verb method, beast_view method_text, beast_view target, int version,
                         boost::beast::error_code& ec) override {
      owner_.on_request(method, method_text, target, version, ec);
    }
    void on_response_impl(int, beast_view, int, boost::beast::error_code&) override {}
    void on_field_impl(boost::beast::http::field name, beast_view, beast_view value,
                       boost::beast::error_code& ec) override {
      // Most fields of a request are none of these: passed by without a call.
      using boost::beast::http::field;
      if (name == field::host || name == field::transfer_encoding || name == field::expect)
        owner_.on_field(name, value, ec);
    }
    void on_header_impl(boost::beast::error_code& ec) override { owner_.on_header(ec); }
    void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::beast::error_code&) override {}
    std::size_t on_body_impl(beast_view body, boost::beast::error_code& ec) override {
      owner_.count_body(body.size(), ec);
      return body.size();
    }
    void on_chunk_header_impl(std::uint64_t size, beast_view, boost::beast::error_code& ec) override {
      owner_.on_chunk_header(size, ec);
    }
    std::size_t on_chunk_body_impl(std::uint64_t remain, beast_view body, boost::beast::error_code&) override {
      if (body.size() == remain) owner_.facts_.at_chunk_line = true;  // the chunk's data ends here
      return body.size();                                              // counted with its chunk header
    }
    void on_finish_impl(boost::beast::error_code&) override {}

    request_parser& owner_;
  };

  // What one request has shown so far, apart from the copies of its method
  // and target.
  struct request_facts {
    std::uint64_t body_seen = 0;
    int version = 0;
    int host_fields = 0;
    // The Transfer-Encoding fields together, as one list of codings.
    int transfer_encoding_fields = 0;
    int transfer_codings = 0;
    int chunked_codings = 0;
    bool transfer_codings_valid = true;
    bool last_coding_chunked = false;
    bool foreign_version = false;
    bool is_head = false;
    bool is_asterisk = false;
    bool expects_continue = false;
    bool body_too_long = false;
    bool at_chunk_line = false;
    bool read_request_line = false;
    std::optional<refusal> rejected;
  };

  // Tells whether the request line `line` (without its CRLF) ends in the
  // version HTTP/1.0 or HTTP/1.1, the only ones Beast reads: then Beast may
  // be shown it as it is.
  static bool names_version_beast_reads(std::string_view line) {
    if (line.size() < 9) return false;
    const char* const version = line.data() + line.size() - 9;
    // The compiler makes the fixed-size comparison one load and compare.
    return std::memcmp(version, " HTTP/1.", 8) == 0 && (version[8] == '1' || version[8] == '0');
  }
  // put_header() for a header whose request line names another version.
  std::size_t put_header_of_other_version(std::string_view header, std::size_t line_end, boost::beast::error_code& ec);

  void on_request(boost::beast::http::verb method, beast_view method_text, beast_view target, int version,
                  boost::beast::error_code& ec);
  // Host, Transfer-Encoding or Expect; the others need nothing.
  void on_field(boost::beast::http::field name, beast_view value, boost::beast::error_code& ec);
  // The fields that are rare in requests, apart from the common path.
  void on_transfer_encoding(beast_view value);
  void on_expect(std::string_view value);
  void on_header(boost::beast::error_code& ec);
  void on_chunk_header(std::uint64_t size, boost::beast::error_code& ec);
  void reject(boost::beast::error_code& ec, refusal fault);
  void count_body(std::uint64_t bytes, boost::beast::error_code& ec);

  std::uint64_t body_limit_ = 0;
  request_facts facts_;
  std::string_view method_;
  std::string method_storage_;
  http::url url_;
  std::optional<beast_side> beast_;
};

}  // namespace http
