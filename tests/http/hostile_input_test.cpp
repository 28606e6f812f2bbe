// Hostile bytes against the HTTP layer: request smuggling and malformed
// framing. One request on the wire must be one request to the server, never
// zero or two, however the bytes are cut up on their way in; and after any
// refusal the server answers once and closes without reading further.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/handler.hpp"
#include "http/protocol.hpp"
#include "http/refusal.hpp"
#include "net/server.hpp"
#include "support/each_backend.hpp"
#include "support/on_exit.hpp"
#include "support/connection_driver.hpp"
#include "support/http_tables.hpp"
#include "support/responses.hpp"

namespace {

using namespace std::string_literals;

// `text` `times` over.
std::string repeat(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// A well-formed request sent after every case. It must be answered after a
// request that was served and kept the connection, and never after a refusal.
const std::string next_request = "GET /next HTTP/1.1\r\nHost: x\r\n\r\n";

// A request that cases carry as body bytes. A server that misreads the
// framing answers it as a request of its own.
const std::string smuggled = "GET /evil HTTP/1.0\r\n\r\n";  // 22 bytes, 0x16
const std::string chunked_post = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
const std::string smuggled_chunks = "16\r\n" + smuggled + "\r\n0\r\n\r\n";

// Checks that `received` is one answer, the refusal `fault`, ending with
// the connection's close.
void expect_one_refusal(std::string_view received, http::refusal fault) {
  const std::vector<test_support::response> answers = test_support::parse_responses(received);
  ASSERT_EQ(answers.size(), 1u) << received;
  EXPECT_TRUE(test_support::is_refusal(answers[0], fault))
      << "got " << test_support::describe(answers[0]) << ", want " << test_support::name_of(fault);
  EXPECT_EQ(answers[0].header("Connection"), "close");
}

// A small header limit keeps the over-long cases short enough to feed byte
// by byte and to split everywhere.
constexpr http::limits table_limits{.header_bytes = 1024};

using test_support::exchange_case;
using test_support::reading;
using test_support::refused;
using R = http::refusal;

// The request is served as `call`, and so is the request after it.
reading served(std::string call) { return {{200, 200}, false, {std::move(call), "GET /next"}}; }

// The request is served as `call`, and the connection closes after it,
// lingering: the body it did not read may still be coming.
reading served_then_closed(std::string call) { return {{200}, true, {std::move(call)}, "close", 0, true}; }

// Checks each case whole, then that feeding it byte by byte and split in
// two at every point ends the same way; next_request follows every input.
void check_hostile(const std::vector<exchange_case>& cases) {
  test_support::check_cases(
      cases, {.limits = table_limits, .after = next_request, .splits = true, .never_called = "/evil"});
}

// Chunked must be the last coding, and come once: without it the body's end
// cannot be found (400). Other codings before it are not supported (501).
TEST(HostileInputTest, TransferEncodingOtherThanChunkedIsRefused) {
  // A POST whose Transfer-Encoding field is `value`, with a chunked body.
  const auto coded = [](std::string_view value) {
    return "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + std::string(value) + "\r\n\r\n" + smuggled_chunks;
  };
  check_hostile({
      {"identity alone",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n" + smuggled,
       {refused(R::chunked_not_last)}},
      {"empty", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:\r\n\r\n" + smuggled, {refused(R::chunked_not_last)}},
      {"only commas", coded(" , ,"), {refused(R::chunked_not_last)}},
      {"chunked not last", coded("chunked, gzip"), {refused(R::chunked_not_last)}},
      {"chunked not last, over two fields", coded("chunked\r\nTransfer-Encoding: gzip"), {refused(R::invalid_transfer_encoding)}},
      {"chunked, chunked", coded("chunked, chunked"), {refused(R::chunked_not_last)}},
      {"chunked in two fields", coded("chunked\r\nTransfer-Encoding: chunked"), {refused(R::invalid_transfer_encoding)}},
      {"gzip, chunked", coded("gzip, chunked"), {refused(R::unsupported_transfer_coding)}},
      {"gzip and chunked in two fields", coded("gzip\r\nTransfer-Encoding: chunked"), {refused(R::unsupported_transfer_coding)}},
      {"unknown coding", coded("xchunked"), {refused(R::chunked_not_last)}},
      {"chunked with a parameter", coded("chunked;q=1"), {refused(R::transfer_codings_not_a_list)}},
      {"vertical tab before chunked", coded("\vchunked"), {refused(R::malformed_field_value)}},
      {"space before the colon",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding : chunked\r\n\r\n" + smuggled_chunks,
       {refused(R::malformed_field_name)}},
      // An empty list element is no coding: chunked is still last.
      {"trailing comma", coded("chunked,"), {served("POST /")}},
      // Coding names are case-insensitive and surrounded by optional whitespace.
      {"Chunked", coded("Chunked"), {served("POST /")}},
      {"CHUNKED with spaces and a tab", coded("\t CHUNKED \t"), {served("POST /")}},
      {"on HTTP/1.0 with keep-alive",
       "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n" + smuggled_chunks,
       {refused(R::transfer_encoding_in_http10)}},
      {"on HTTP/1.0 with Content-Length",
       "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n" + smuggled_chunks,
       {refused(R::invalid_content_length)}},
      // A body framed both ways is refused.
      {"Content-Length then Transfer-Encoding",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n" + smuggled_chunks,
       {refused(R::invalid_transfer_encoding)}},
      {"Transfer-Encoding then Content-Length", coded("chunked\r\nContent-Length: 4"), {refused(R::invalid_content_length)}},
  });
}

TEST(HostileInputTest, InvalidContentLengthIsRefused) {
  const auto with_length = [](std::string_view value) {
    return "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::string(value) + "\r\n\r\n" + smuggled;
  };
  check_hostile({
      {"plus sign", with_length("+22"), {refused(R::invalid_content_length)}},
      {"minus sign", with_length("-22"), {refused(R::invalid_content_length)}},
      {"hex", with_length("0x16"), {refused(R::invalid_content_length)}},
      {"trailing letter", with_length("22a"), {refused(R::invalid_content_length)}},
      {"space inside", with_length("2 2"), {refused(R::invalid_content_length)}},
      {"empty", with_length(""), {refused(R::invalid_content_length)}},
      {"23 digits", with_length("99999999999999999999999"), {refused(R::invalid_content_length)}},
      {"2^64, one past the largest", with_length("18446744073709551616"), {refused(R::invalid_content_length)}},
      {"conflicting list", with_length("22, 6"), {refused(R::invalid_content_length)}},
      {"two conflicting fields",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 22\r\nContent-Length: 6\r\n\r\n" + smuggled,
       {refused(R::invalid_content_length)}},
      {"list with an empty element", with_length("22,"), {refused(R::invalid_content_length), served("POST /")}},
      {"list starting empty", with_length(", 22"), {refused(R::invalid_content_length), served("POST /")}},
      // Whitespace around the value is not part of it.
      {"surrounded by whitespace", with_length(" 22\t"), {served("POST /")}},
      {"leading zeros", with_length("0022"), {served("POST /")}},
      // Repeats of one value may be read as that value.
      {"list of one value twice", with_length("22, 22"), {refused(R::invalid_content_length), served("POST /")}},
      {"one value in two fields",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 22\r\nContent-Length: 22\r\n\r\n" + smuggled,
       {refused(R::invalid_content_length), served("POST /")}},
      // Too long to read and drop: answered without reading it, then closed.
      {"2^64 - 1", with_length("18446744073709551615"), {served_then_closed("POST /")}},
  });
}

TEST(HostileInputTest, MalformedChunkedBodiesAreRefused) {
  const auto with_chunks = [](std::string_view chunks) { return chunked_post + std::string(chunks); };
  check_hostile({
      {"size not hex", with_chunks("1g\r\nx\r\n0\r\n\r\n"), {refused(R::malformed_chunked_body)}},
      {"size with 0x", with_chunks("0x16\r\n" + smuggled + "\r\n0\r\n\r\n"), {refused(R::malformed_chunked_body)}},
      {"negative size", with_chunks("-16\r\n" + smuggled + "\r\n0\r\n\r\n"), {refused(R::malformed_chunked_body)}},
      {"17 hex digits", with_chunks("10000000000000016\r\n" + smuggled + "\r\n0\r\n\r\n"), {refused(R::malformed_chunked_body)}},
      {"space before the size", with_chunks(" 16\r\n" + smuggled + "\r\n0\r\n\r\n"), {refused(R::malformed_chunked_body)}},
      {"space after the size", with_chunks("16 \r\n" + smuggled + "\r\n0\r\n\r\n"), {refused(R::malformed_chunked_body)}},
      {"empty size line", with_chunks("\r\n" + smuggled + "\r\n0\r\n\r\n"), {refused(R::malformed_chunked_body)}},
      {"extension without a name", with_chunks("16;\r\n" + smuggled + "\r\n0\r\n\r\n"), {refused(R::malformed_chunked_body)}},
      {"extension value without a name", with_chunks("16;=v\r\n" + smuggled + "\r\n0\r\n\r\n"), {refused(R::malformed_chunked_body)}},
      {"extension value with a space", with_chunks("16;n=v v\r\n" + smuggled + "\r\n0\r\n\r\n"), {refused(R::malformed_chunked_body)}},
      {"control byte in an extension", with_chunks("16;n\x01\r\n" + smuggled + "\r\n0\r\n\r\n"), {refused(R::malformed_chunked_body)}},
      {"unterminated quoted extension", with_chunks("16;n=\"v\r\n" + smuggled + "\r\n0\r\n\r\n"), {refused(R::malformed_chunked_body)}},
      {"data not followed by CRLF", with_chunks("5\r\nhello0\r\n\r\n"), {refused(R::malformed_chunked_body)}},
      {"data shorter than its size", with_chunks("6\r\nhello\r\n0\r\n\r\n"), {refused(R::line_break_in_chunk_line)}},
      {"last chunk without its final CRLF", with_chunks("5\r\nhello\r\n0\r\n"), {refused(R::malformed_field_name)}},
      {"control byte in a trailer", with_chunks("5\r\nhello\r\n0\r\nX-T: \x01\r\n\r\n"), {refused(R::malformed_field_value)}},
      // The largest size that fits is too long to read and drop.
      {"size 2^64 - 1",
       with_chunks("ffffffffffffffff\r\n" + smuggled + "\r\n0\r\n\r\n"),
       {served_then_closed("POST /")}},
      // Valid, if unusual.
      {"leading zeros",
       with_chunks("0000000000000000016\r\n" + smuggled + "\r\n0\r\n\r\n"),
       {refused(R::malformed_chunked_body), served("POST /")}},
      {"extensions with whitespace and quoted pairs",
       with_chunks("16 ; a = b ;c=\"q\\\"d\"\r\n" + smuggled + "\r\n0;e\r\nX-T: 1\r\n\r\n"),
       {served("POST /")}},
  });
}

// The server refuses a chunk-size line or trailer line longer than the
// header limit, however it arrives: it does not wait for one without bound.
TEST(HostileInputTest, OverLongChunkLinesAreRefused) {
  const std::string beyond_limit(table_limits.header_bytes + 100, 'a');
  const std::string zeros(table_limits.header_bytes + 100, '0');
  check_hostile({
      {"long extension", chunked_post + "16;" + beyond_limit + "\r\n" + smuggled + "\r\n0\r\n\r\n", {refused(R::chunk_line_too_long)}},
      {"long run of leading zeros", chunked_post + zeros + "16\r\n" + smuggled + "\r\n0\r\n\r\n", {refused(R::chunk_line_too_long)}},
      {"long trailer", chunked_post + "5\r\nhello\r\n0\r\nX-T: " + beyond_limit + "\r\n\r\n", {refused(R::trailer_too_large)}},
  });
}

TEST(HostileInputTest, MalformedHeaderFieldsAreRefused) {
  check_hostile({
      {"space in a name", "GET / HTTP/1.1\r\nBad Name: x\r\nHost: x\r\n\r\n", {refused(R::malformed_field_name)}},
      {"control byte in a name", "GET / HTTP/1.1\r\nX\x01: y\r\nHost: x\r\n\r\n", {refused(R::malformed_field_name)}},
      {"NUL in a name", "GET / HTTP/1.1\r\nHost: x\r\nX\0: y\r\n\r\n"s, {refused(R::malformed_field_name)}},
      {"space before the colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", {refused(R::malformed_field_name)}},
      {"tab before the colon", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length\t: 22\r\n\r\n" + smuggled, {refused(R::malformed_field_name)}},
      {"bare CR in a value", "GET / HTTP/1.1\r\nHost: x\r\nX: a\rb\r\n\r\n", {refused(R::line_break_in_header)}},
      {"bare CR in a name", "GET / HTTP/1.1\r\nHost: x\r\nX\r: a\r\n\r\n", {refused(R::line_break_in_header)}},
      {"bare CR ends the request line", "GET / HTTP/1.1\rHost: x\r\n\r\n", {refused(R::line_break_in_request_line)}},
      {"NUL in a value", "GET / HTTP/1.1\r\nHost: x\r\nX: a\0b\r\n\r\n"s, {refused(R::malformed_field_value)}},
      {"NUL in Host", "GET / HTTP/1.1\r\nHost: x\0\r\n\r\n"s, {refused(R::malformed_field_value)}},
      {"DEL in a value",
       "GET / HTTP/1.1\r\nHost: x\r\nX: a\x7f"
       "b\r\n\r\n",
       {refused(R::malformed_field_value)}},
      // Whitespace-led line right after the request line: no field to fold into.
      {"indented first field", "GET / HTTP/1.1\r\n Host: x\r\nHost: x\r\n\r\n", {refused(R::line_break_in_header)}},
      {"two spaces after the method", "GET  / HTTP/1.1\r\nHost: x\r\n\r\n", {refused(R::byte_not_in_target)}},
      {"space after the version", "GET / HTTP/1.1 \r\nHost: x\r\n\r\n", {refused(R::malformed_request_line)}},
      {"tab after the method", "GET\t/ HTTP/1.1\r\nHost: x\r\n\r\n", {refused(R::malformed_request_line)}},
      {"bytes beyond ASCII in a value", "GET / HTTP/1.1\r\nHost: x\r\nX: caf\xc3\xa9\r\n\r\n", {served("GET /")}},
  });
}

// Obsolete line folding (CRLF and whitespace inside a field value) is
// refused in every field, the framing ones included, and in trailers, so no
// folded value is ever read one way here and another way elsewhere.
TEST(HostileInputTest, FoldedLinesAreRefused) {
  check_hostile({
      {"folded ordinary field", "GET / HTTP/1.1\r\nHost: x\r\nX: a\r\n b\r\n\r\n", {refused(R::line_break_in_header)}},
      {"folded with a tab", "GET / HTTP/1.1\r\nHost: x\r\nX: a\r\n\tb\r\n\r\n", {refused(R::line_break_in_header)}},
      {"folded Host", "GET / HTTP/1.1\r\nHost:\r\n x\r\n\r\n", {refused(R::line_break_in_header)}},
      {"folded Content-Length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length:\r\n 22\r\n\r\n" + smuggled, {refused(R::line_break_in_header)}},
      {"fold makes gzip, chunked",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip,\r\n chunked\r\n\r\n" + smuggled_chunks,
       {refused(R::line_break_in_header)}},
      {"fold adds gzip after chunked",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n , gzip\r\n\r\n" + smuggled_chunks,
       {refused(R::line_break_in_header)}},
      {"folded trailer", chunked_post + "5\r\nhello\r\n0\r\nX-T: a\r\n b\r\n\r\n", {refused(R::line_break_in_chunk_line)}},
      {"fold of only whitespace", "GET / HTTP/1.1\r\nHost: x\r\nX: a\r\n \r\n\r\n", {refused(R::line_break_in_header)}},
  });
}

TEST(HostileInputTest, HostMustBeOneHostAndPort) {
  const auto with_host = [](std::string_view value) {
    return "GET / HTTP/1.1\r\nHost: " + std::string(value) + "\r\n\r\n";
  };
  check_hostile({
      {"missing with an absolute target", "GET http://a/ HTTP/1.1\r\n\r\n", {refused(R::missing_host)}},
      {"repeated with one value", "GET / HTTP/1.1\r\nHost: x\r\nHost: x\r\n\r\n", {refused(R::repeated_host)}},
      {"space inside", with_host("a b"), {refused(R::malformed_host)}},
      {"slash inside", with_host("a/b"), {refused(R::malformed_host)}},
      {"user info", with_host("@x"), {refused(R::malformed_host)}},
      {"user info and host", with_host("u@x"), {refused(R::malformed_host)}},
      {"port not digits", with_host("x:abc"), {refused(R::malformed_host)}},
      {"two ports", with_host("x:80:1"), {refused(R::malformed_host)}},
      {"a list", with_host("x, y"), {refused(R::malformed_host)}},
      {"unclosed bracket", with_host("[::1"), {refused(R::malformed_host)}},
      {"IP literal that is none", with_host("[zz]"), {refused(R::malformed_host)}},
      {"IPv4 address in brackets", with_host("[127.0.0.1]"), {refused(R::malformed_host)}},
      {"IPv6 address cut short", with_host("[::1::2]"), {refused(R::malformed_host)}},
      {"text after the bracket", with_host("[::1]x"), {refused(R::malformed_host)}},
      {"IP literal in an absolute target", "GET http://[zz]/ HTTP/1.1\r\nHost: x\r\n\r\n", {refused(R::unreadable_target)}},
      {"IP literal and port", with_host("[::1]:8000"), {served("GET /")}},
      {"IPv6 address in an absolute target", "GET http://[::1]:8000/ HTTP/1.1\r\nHost: x\r\n\r\n",
       {served("GET /")}},
      {"IPvFuture", with_host("[v1.x]"), {served("GET /")}},
      {"empty port", with_host("x:"), {refused(R::malformed_host), served("GET /")}},
      // The target's authority wins over Host.
      {"absolute target naming another host", "GET http://a/ HTTP/1.1\r\nHost: b\r\n\r\n", {served("GET /")}},
  });
}

TEST(HostileInputTest, AuthorityFormAndConnectAreNeverServed) {
  check_hostile({
      {"authority form for OPTIONS", "OPTIONS x:80 HTTP/1.1\r\nHost: x:80\r\n\r\n", {refused(R::unreadable_target)}},
      {"authority form for POST",
       "POST x:80 HTTP/1.1\r\nHost: x:80\r\nContent-Length: 22\r\n\r\n" + smuggled,
       {refused(R::unreadable_target)}},
      {"CONNECT with a body",
       "CONNECT x:443 HTTP/1.1\r\nHost: x:443\r\nContent-Length: 22\r\n\r\n" + smuggled,
       {refused(R::connect)}},
      {"CONNECT with an origin-form target", "CONNECT / HTTP/1.1\r\nHost: x\r\n\r\n", {refused(R::connect)}},
      {"CONNECT on HTTP/1.0", "CONNECT x:443 HTTP/1.0\r\n\r\n", {refused(R::connect)}},
      // Methods are case-sensitive: this is not CONNECT, and its target is
      // authority form.
      {"lower-case connect", "connect x:443 HTTP/1.1\r\nHost: x:443\r\n\r\n", {refused(R::unreadable_target)}},
  });
}

TEST(HostileInputTest, EmptyLinesBeforeARequestAreSkipped) {
  check_hostile({
      {"before the first request", "\r\n\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", {served("GET /")}},
      {"many between requests", "GET / HTTP/1.1\r\nHost: x\r\n\r\n" + repeat("\r\n", 20), {served("GET /")}},
      {"after a body",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 22\r\n\r\n" + smuggled + "\r\n",
       {served("POST /")}},
  });
}

// Line ends without CR are refused, wherever they stand: before anything
// else in the request is judged (see FaultsAreJudgedInAFixedOrder).
TEST(HostileInputTest, BareLineFeedsAreRefused) {
  check_hostile({
      {"empty line before the request", "\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", {refused(R::line_break_in_request_line)}},
      {"every line", "GET / HTTP/1.1\nHost: x\n\n", {refused(R::line_break_in_request_line)}},
      {"every line, HTTP/1.0", "GET / HTTP/1.0\n\n", {refused(R::line_break_in_request_line)}},
      {"request line", "GET / HTTP/1.1\nHost: x\r\n\r\n", {refused(R::line_break_in_request_line)}},
      {"field line", "GET / HTTP/1.1\r\nHost: x\n\r\n", {refused(R::line_break_in_header)}},
      {"end of the header", "GET / HTTP/1.1\r\nHost: x\r\n\n", {refused(R::line_break_in_header)}},
      {"hides a Content-Length in a field",
       "POST / HTTP/1.1\r\nHost: x\r\nX: y\nContent-Length: 22\r\n\r\n" + smuggled,
       {refused(R::line_break_in_header)}},
      {"after a chunk size", chunked_post + "16\n" + smuggled + "\r\n0\r\n\r\n", {refused(R::line_break_in_chunk_line)}},
      {"after chunk data", chunked_post + "16\r\n" + smuggled + "\n0\r\n\r\n", {refused(R::line_break_in_chunk_line)}},
      {"after the last chunk", chunked_post + "16\r\n" + smuggled + "\r\n0\n\n", {refused(R::line_break_in_chunk_line)}},
      // The request after such an empty line is refused.
      {"empty line between requests", "GET / HTTP/1.1\r\nHost: x\r\n\r\n\n", {{{200, R::line_break_in_request_line}, true, {"GET /"}, "close", 0, true}}},
  });
}

// A higher HTTP/1 minor version is served as HTTP/1.1; any other major
// version is refused with 505.
TEST(HostileInputTest, VersionsAreOneDotSomething) {
  const auto with_version = [](std::string_view version) {
    return "GET / " + std::string(version) + "\r\nHost: x\r\n\r\n";
  };
  check_hostile({
      {"HTTP/1.2", with_version("HTTP/1.2"), {served("GET /")}},
      {"HTTP/1.9", with_version("HTTP/1.9"), {served("GET /")}},
      {"HTTP/2.0", with_version("HTTP/2.0"), {refused(R::foreign_version)}},
      {"HTTP/0.9", with_version("HTTP/0.9"), {refused(R::foreign_version)}},
      {"HTTP/9.1", with_version("HTTP/9.1"), {refused(R::foreign_version)}},
      {"two-digit minor", with_version("HTTP/1.10"), {refused(R::malformed_request_line)}},
      {"two-digit major", with_version("HTTP/11.1"), {refused(R::malformed_request_line)}},
      {"lower case", with_version("http/1.2"), {refused(R::malformed_request_line)}},
      {"no minor", with_version("HTTP/1"), {refused(R::malformed_request_line)}},
      // A 1.x request line that is malformed is not made well-formed.
      {"HTTP/1.2 after a malformed target", "GET /a b HTTP/1.2\r\nHost: x\r\n\r\n", {refused(R::malformed_request_line)}},
  });
}

// The request line and the header each must end within the header limit:
// a longer method is 501, a longer target 414, a longer header 431.
TEST(HostileInputTest, OverLongRequestLinesAndHeadersAreRefused) {
  const std::string beyond_limit(table_limits.header_bytes + 100, 'a');
  check_hostile({
      {"long method", beyond_limit + " / HTTP/1.1\r\nHost: x\r\n\r\n", {refused(R::method_too_long)}},
      {"long line without a space", "GET" + beyond_limit + "\r\nHost: x\r\n\r\n", {refused(R::method_too_long)}},
      {"long target", "GET /" + beyond_limit + " HTTP/1.1\r\nHost: x\r\n\r\n", {refused(R::target_too_long)}},
      {"long target in absolute form", "GET http://x/" + beyond_limit + " HTTP/1.1\r\nHost: x\r\n\r\n",
       {refused(R::target_too_long)}},
      {"long field", "GET / HTTP/1.1\r\nHost: x\r\nX: " + beyond_limit + "\r\n\r\n", {refused(R::header_too_large)}},
      {"many short fields", "GET / HTTP/1.1\r\nHost: x\r\n" + repeat("X: y\r\n", 300) + "\r\n", {refused(R::header_too_large)}},
  });
}

// A request with several faults gets the status of the one found first in a
// fixed order: the request line's line breaks, length and syntax, then the
// rest of the header's line breaks and size, the version, the method and
// target, the fields, the framing. It never depends on where each fault
// stands or how the bytes arrive. The one table of this order.
TEST(HostileInputTest, FaultsAreJudgedInAFixedOrder) {
  const std::string beyond_limit(table_limits.header_bytes + 100, 'a');
  check_hostile({
      {"bare LF after a foreign version", "GET / HTTP/2.0\nHost: x\n\n", {refused(R::line_break_in_request_line)}},
      {"bare LF in a field after a foreign version", "GET / HTTP/2.0\r\nHost: x\nY: z\r\n\r\n", {refused(R::line_break_in_header)}},
      {"bare CR after a foreign version", "GET / HTTP/2.0\r\nHost: x\rY: z\r\n\r\n", {refused(R::line_break_in_header)}},
      {"fold after a foreign version", "GET / HTTP/2.0\r\nHost: x\r\nX: a\r\n b\r\n\r\n", {refused(R::line_break_in_header)}},
      {"bare LF in a long target", "GET /a\nb" + beyond_limit + " HTTP/1.1\r\n\r\n", {refused(R::line_break_in_request_line)}},
      {"bare LF, then a request line that never ends", "GET /a\n" + beyond_limit, {refused(R::line_break_in_request_line)}},
      {"bare LF after a long target", "GET /" + beyond_limit + "\n HTTP/1.1\r\n\r\n", {refused(R::target_too_long)}},
      {"bare LF in a long method", "GE\nT" + beyond_limit + " / HTTP/1.1\r\n\r\n", {refused(R::line_break_in_request_line)}},
      {"long method before a control byte in it", "G\x01T" + beyond_limit + " / HTTP/1.1\r\n\r\n", {refused(R::method_too_long)}},
      {"long target before a control byte in it", "GET /\x01" + beyond_limit + " HTTP/1.1\r\n\r\n", {refused(R::target_too_long)}},
      {"malformed request line before a long field", "GET /a b HTTP/1.1\r\nX: " + beyond_limit + "\r\n\r\n",
       {refused(R::malformed_request_line)}},
      {"missing version before many fields", "GET /\r\n" + repeat("X: y\r\n", 300) + "\r\n", {refused(R::byte_not_in_target)}},
      {"long field after a foreign version", "GET / HTTP/2.0\r\nX: " + beyond_limit + "\r\n\r\n", {refused(R::header_too_large)}},
      {"malformed method before a foreign version", "G@T / HTTP/2.0\r\nHost: x\r\n\r\n", {refused(R::malformed_request_line)}},
      {"foreign version before CONNECT", "CONNECT x:443 HTTP/2.0\r\nHost: x:443\r\n\r\n", {refused(R::foreign_version)}},
      {"foreign version before a bad escape", "GET /a%zz HTTP/2.0\r\nHost: x\r\n\r\n", {refused(R::foreign_version)}},
      {"foreign version before a malformed field", "GET / HTTP/2.0\r\nBad Name: x\r\n\r\n", {refused(R::foreign_version)}},
      {"CONNECT before a malformed field", "CONNECT x:443 HTTP/1.1\r\nBad Name: x\r\n\r\n", {refused(R::connect)}},
      {"malformed Host before an unsupported coding",
       "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\nHost: a b\r\n\r\n" + smuggled_chunks,
       {refused(R::malformed_host)}},
  });
}

// A request line that can never begin a valid request is refused as soon as
// its line end arrives; a well-formed one waits for the rest of the header,
// faults ranked after the rest of the header's (505, CONNECT, a target that
// is no URL) included.
TEST(HostileInputTest, RequestLinesAreJudgedAtTheirLineEnd) {
  const std::string beyond_limit(table_limits.header_bytes + 1, 'A');
  const std::vector<exchange_case> malformed = {
      {"not a request line", "GARBAGE\r\n", {refused(R::malformed_request_line)}},
      {"no version", "GET /\r\n", {refused(R::byte_not_in_target)}},
      {"space in the target", "GET /a b HTTP/1.1\r\n", {refused(R::malformed_request_line)}},
      {"lower-case version", "GET / http/1.1\r\n", {refused(R::malformed_request_line)}},
      {"version not digits", "GET / HTTP/x.y\r\n", {refused(R::malformed_request_line)}},
      {"control byte in the method", "G\x01T / HTTP/1.1\r\n", {refused(R::malformed_request_line)}},
      {"version cut short", "GET / H\r\n", {refused(R::malformed_request_line)}},
  };
  check_hostile(malformed);
  // Served as ever: the URL takes these bytes as they come.
  check_hostile({{"hash, backslash and UTF-8 in the target", "GET /a\\b#c\xc3\xa9 HTTP/1.1\r\nHost: x\r\n\r\n",
                {served("GET /a\\b#c\xc3\xa9")}}});

  // Each line alone, with nothing after it: the refusal, or none while the
  // connection waits for more.
  const struct {
    const char* name;
    std::string input;
    std::optional<R> fault;
  } alone[] = {
      {"not a request line", "GARBAGE\r\n", R::malformed_request_line},
      {"no version", "GET /\r\n", R::byte_not_in_target},
      {"space in the target", "GET /a b HTTP/1.1\r\n", R::malformed_request_line},
      {"lower-case version", "GET / http/1.1\r\n", R::malformed_request_line},
      {"version not digits", "GET / HTTP/x.y\r\n", R::malformed_request_line},
      {"control byte in the method", "G\x01T / HTTP/1.1\r\n", R::malformed_request_line},
      {"control byte in the target", "GET /a\x01 HTTP/1.1\r\n", R::byte_not_in_target},
      {"version cut short", "GET / H\r\n", R::malformed_request_line},
      {"two spaces", "GET  / HTTP/1.1\r\n", R::byte_not_in_target},
      {"HEAD with no version", "HEAD /\r\n", R::byte_not_in_target},
      {"malformed line, then a bare LF", "G@T / HTTP/1.1\r\nX: a\nb", R::malformed_request_line},
      {"bare LF in a field", "GET / HTTP/1.1\r\nX: a\nb", R::line_break_in_header},
      {"long method", beyond_limit, R::method_too_long},
      {"long target", "GET /" + beyond_limit, R::target_too_long},
      {"well-formed", "GET / HTTP/1.1\r\n", std::nullopt},
      {"well-formed with a field", "GET / HTTP/1.1\r\nHost: x\r\n", std::nullopt},
      {"no line end yet", "GARBAGE", std::nullopt},
      {"foreign version", "GET / HTTP/2.0\r\n", std::nullopt},
      {"CONNECT", "CONNECT x:443 HTTP/1.1\r\n", std::nullopt},
      {"bad escape", "GET /a%zz HTTP/1.1\r\n", std::nullopt},
      {"relative target", "GET a/b HTTP/1.1\r\n", std::nullopt},
      {"hash, backslash and UTF-8 in the target", "GET /a\\b#c\xc3\xa9 HTTP/1.1\r\n", std::nullopt},
  };
  for (const auto& c : alone) {
    SCOPED_TRACE(c.name);
    std::vector<std::size_t> every_byte;
    for (std::size_t at = 1; at < c.input.size(); ++at) every_byte.push_back(at);
    for (const std::vector<std::size_t>& cuts : {std::vector<std::size_t>{}, every_byte}) {
      const test_support::outcome o = test_support::feed(c.input, cuts, table_limits);
      EXPECT_TRUE(o.calls.empty());
      if (!c.fault) {
        EXPECT_EQ(o.output, "");
        EXPECT_FALSE(o.close);
        continue;
      }
      EXPECT_TRUE(o.close);
      EXPECT_TRUE(o.lingered) << "the client may still be sending";
      expect_one_refusal(o.output, *c.fault);
    }
  }
}

// Tests over sockets run once on each backend.
class HostileSocketTest : public test_support::each_backend {};

INSTANTIATE_TEST_SUITE_P(Backends, HostileSocketTest, test_support::all_backends(), test_support::backend_name);

// A client on a real socket: after the refusal, the server closes the
// connection cleanly instead of reading the request behind it. A request
// line refused at its line end is answered with nothing sent after it.
TEST_P(HostileSocketTest, RefusalsCloseTheSocket) {
  const struct {
    const char* name;
    std::string input;
    R fault;
    // Sent without the request after it: answered without the rest of the header.
    bool alone = false;
  } cases[] = {
      {"conflicting Content-Length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 22, 6\r\n\r\n" + smuggled, R::invalid_content_length},
      {"chunked not last",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" + smuggled_chunks,
       R::chunked_not_last},
      {"chunk size with 0x", chunked_post + "0x16\r\n" + smuggled + "\r\n0\r\n\r\n", R::malformed_chunked_body},
      {"CONNECT", "CONNECT x:443 HTTP/1.1\r\nHost: x:443\r\n\r\n", R::connect},
      {"folded Content-Length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length:\r\n 22\r\n\r\n" + smuggled, R::line_break_in_header},
      {"long target", "GET /" + std::string(70000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", R::target_too_long},
      {"not a request line, alone", "GARBAGE\r\n", R::malformed_request_line, true},
      {"no version, alone", "GET /\r\n", R::byte_not_in_target, true},
      {"space in the target, alone", "GET /a b HTTP/1.1\r\n", R::malformed_request_line, true},
      {"lower-case version, alone", "GET / http/1.1\r\n", R::malformed_request_line, true},
      {"version not digits, alone", "GET / HTTP/x.y\r\n", R::malformed_request_line, true},
      {"control byte in the method, alone", "G\x01T / HTTP/1.1\r\n", R::malformed_request_line, true},
      {"100,000-byte method, alone", std::string(100000, 'A'), R::method_too_long, true},
  };
  const test_support::recorder handler;
  net::server_options options = loop_options();
  options.threads = 1;
  options.log = [](std::string_view line) { ADD_FAILURE() << "logged: " << line; };
  net::server server("127.0.0.1:0", handler, options);
  const net::failure failed = server.listen();
  ASSERT_FALSE(failed.code) << failed.text;
  std::thread serving([&] { server.serve(); });
  const test_support::on_exit stop_serving([&] {
    server.stop();
    if (serving.joinable()) serving.join();
  });

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    const std::string input = c.alone ? c.input : c.input + next_request;
    ASSERT_EQ(::send(fd, input.data(), input.size(), MSG_NOSIGNAL), static_cast<ssize_t>(input.size()));
    // Everything up to the end of the stream: one answer, then end of file.
    std::string received;
    char chunk[4096];
    ssize_t n;
    while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0) received.append(chunk, static_cast<std::size_t>(n));
    EXPECT_EQ(n, 0) << "no clean end of file: " << std::strerror(errno);
    ::close(fd);
    expect_one_refusal(received, c.fault);
  }
  server.stop();
  serving.join();  // before the handler's calls are read
  EXPECT_EQ(handler.calls, std::vector<std::string>{});
}

}  // namespace
