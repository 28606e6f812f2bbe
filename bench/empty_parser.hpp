// Beast's request parser with every callback empty: what Beast alone does
// with a request. The header limit is the server's (64 KiB) and the body is
// unlimited, as the server's parser has them. A subclass overrides the
// callbacks it needs.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>

class empty_parser : public boost::beast::http::basic_parser<true> {
 public:
  empty_parser() {
    header_limit(64 * 1024);
    body_limit(boost::none);
  }

 protected:
  using view = boost::beast::string_view;
  using error = boost::beast::error_code;

  void on_request_impl(boost::beast::http::verb, view, view, int, error&) override {}
  void on_response_impl(int, view, int, error&) override {}
  void on_field_impl(boost::beast::http::field, view, view, error&) override {}
  void on_header_impl(error&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error&) override {}
  std::size_t on_body_impl(view body, error&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, view, error&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, view body, error&) override { return body.size(); }
  void on_finish_impl(error&) override {}
};
