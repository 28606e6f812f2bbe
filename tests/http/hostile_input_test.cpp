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
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/handler.hpp"
#include "http/protocol.hpp"
#include "net/server.hpp"
#include "support/each_backend.hpp"
#include "support/on_exit.hpp"
#include "support/connection_driver.hpp"
#include "support/responses.hpp"

namespace {

using namespace std::string_literals;

// `text` `times` over.
std::string repeat(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// Records every call and answers each with 200.
struct recorder {
  mutable std::vector<std::string> calls;

  void ServeHTTP(http::response_writer& w, const http::request& r) const {
    calls.push_back(std::string(r.method) + " " + std::string(r.url.path()));
    w.write("served\n");
  }
};

// A well-formed request sent after every case. It must be answered after a
// request that was served and kept the connection, and never after a refusal.
const std::string next_request = "GET /next HTTP/1.1\r\nHost: x\r\n\r\n";

// A request that cases carry as body bytes. A server that misreads the
// framing answers it as a request of its own.
const std::string smuggled = "GET /evil HTTP/1.0\r\n\r\n";  // 22 bytes, 0x16
const std::string chunked_post = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
const std::string smuggled_chunks = "16\r\n" + smuggled + "\r\n0\r\n\r\n";

// What came of feeding one input.
struct outcome {
  std::vector<int> statuses;
  bool close = false;
  std::vector<std::string> calls;
  std::size_t unconsumed = 0;

  bool operator==(const outcome&) const = default;
};

std::string describe(const outcome& o);

void PrintTo(const outcome& o, std::ostream* out) { *out << describe(o); }

std::string describe(const outcome& o) {
  std::ostringstream text;
  text << "answers {";
  for (const int status : o.statuses) text << ' ' << status;
  text << " }, " << (o.close ? "close" : "open") << ", calls {";
  for (const std::string& call : o.calls) text << " \"" << call << '"';
  text << " }, " << o.unconsumed << " bytes unconsumed";
  return text.str();
}

// Splits answer bytes into their statuses. Every answer must be framed by
// Content-Length, and a closing connection must say so in its last answer.
std::vector<int> statuses_of(std::string_view bytes, bool close) {
  std::string problem;
  const std::vector<test_support::response> responses = test_support::read_responses(bytes, {}, problem);
  EXPECT_EQ(problem, "");
  std::vector<int> statuses;
  for (const test_support::response& r : responses) statuses.push_back(r.status);
  if (close && !responses.empty()) {
    EXPECT_EQ(responses.back().header("Connection"), "close") << "the last answer before closing";
  }
  return statuses;
}

// A small header limit keeps the over-long cases short enough to feed byte
// by byte and to split everywhere.
constexpr http::limits table_limits{.header_bytes = 1024};

using sends = test_support::connection_driver::sends;

// Feeds `input` as the server's loop would, in reads that end at `cuts`,
// with its answers sent as `how` says.
outcome feed(std::string_view input, const std::vector<std::size_t>& cuts, sends how = sends::at_once) {
  const recorder handler;
  test_support::connection_driver connection(handler, table_limits, how);
  connection.receive_in_pieces(input, cuts);
  connection.flush();
  outcome o;
  o.close = connection.closed();
  o.statuses = statuses_of(connection.output(), o.close);
  o.calls = handler.calls;
  o.unconsumed = o.close ? 0 : connection.unconsumed();
  return o;
}

// One way a case may be answered: the statuses each answer may have, whether
// the connection then closes, and the handler calls, in order.
struct reading {
  std::vector<std::set<int>> answers;
  bool close;
  std::vector<std::string> calls;
};

// The request is refused, by the server itself, with one of `statuses`.
reading refused(std::set<int> statuses = {400}) { return {{std::move(statuses)}, true, {}}; }

// The request is served as `call`, and so is the request after it.
reading served(std::string call) { return {{{200}, {200}}, false, {std::move(call), "GET /next"}}; }

// The request is served as `call`, and the connection closes after it.
reading served_then_closed(std::string call) { return {{{200}}, true, {std::move(call)}}; }

bool matches(const outcome& o, const reading& r) {
  if (o.close != r.close || o.calls != r.calls || o.statuses.size() != r.answers.size()) return false;
  if (!o.close && o.unconsumed != 0) return false;
  for (std::size_t i = 0; i < o.statuses.size(); ++i)
    if (!r.answers[i].contains(o.statuses[i])) return false;
  return true;
}

// One hostile input, always followed by next_request, and the readings it
// may get.
struct hostile_case {
  std::string name;
  std::string input;
  std::vector<reading> allowed;
};

outcome check_whole(const hostile_case& c) {
  const std::string input = c.input + next_request;
  const outcome whole = feed(input, {});
  EXPECT_TRUE(std::ranges::any_of(c.allowed, [&](const reading& r) { return matches(whole, r); }))
      << "got " << describe(whole);
  EXPECT_TRUE(std::ranges::none_of(whole.calls, [](const std::string& call) { return call.ends_with("/evil"); }))
      << "a body was read as a request";
  return whole;
}

// Checks the whole input, then that feeding it byte by byte and split in two
// at every point ends the same way.
void check_cases(const std::vector<hostile_case>& cases) {
  for (const hostile_case& c : cases) {
    SCOPED_TRACE(c.name);
    const outcome whole = check_whole(c);
    const std::string input = c.input + next_request;
    std::vector<std::size_t> every_byte;
    for (std::size_t at = 1; at < input.size(); ++at) every_byte.push_back(at);
    const outcome bytewise = feed(input, every_byte);
    EXPECT_EQ(bytewise, whole) << "byte by byte";
    // Each byte comes while the answer before it is still on its way.
    EXPECT_EQ(feed(input, every_byte, sends::later), whole) << "byte by byte, answers sent later";
    for (std::size_t at = 1; at < input.size(); ++at) {
      const outcome split = feed(input, {at});
      if (split == whole) continue;
      ADD_FAILURE() << "split at " << at << ": " << describe(split) << "\nwhole: " << describe(whole);
      break;  // one split is enough to show it
    }
  }
}

// Chunked must be the last coding, and come once: without it the body's end
// cannot be found (400). Other codings before it are not supported (501).
TEST(HostileInputTest, TransferEncodingOtherThanChunkedIsRefused) {
  // A POST whose Transfer-Encoding field is `value`, with a chunked body.
  const auto coded = [](std::string_view value) {
    return "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + std::string(value) + "\r\n\r\n" + smuggled_chunks;
  };
  check_cases({
      {"identity alone",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n" + smuggled,
       {refused()}},
      {"empty", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:\r\n\r\n" + smuggled, {refused()}},
      {"only commas", coded(" , ,"), {refused()}},
      {"chunked not last", coded("chunked, gzip"), {refused()}},
      {"chunked not last, over two fields", coded("chunked\r\nTransfer-Encoding: gzip"), {refused()}},
      {"chunked, chunked", coded("chunked, chunked"), {refused()}},
      {"chunked in two fields", coded("chunked\r\nTransfer-Encoding: chunked"), {refused()}},
      {"gzip, chunked", coded("gzip, chunked"), {refused({501})}},
      {"gzip and chunked in two fields", coded("gzip\r\nTransfer-Encoding: chunked"), {refused({501})}},
      {"unknown coding", coded("xchunked"), {refused()}},
      {"chunked with a parameter", coded("chunked;q=1"), {refused()}},
      {"vertical tab before chunked", coded("\vchunked"), {refused()}},
      {"space before the colon",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding : chunked\r\n\r\n" + smuggled_chunks,
       {refused()}},
      // An empty list element is no coding: chunked is still last.
      {"trailing comma", coded("chunked,"), {served("POST /")}},
      // Coding names are case-insensitive and surrounded by optional whitespace.
      {"Chunked", coded("Chunked"), {served("POST /")}},
      {"CHUNKED with spaces and a tab", coded("\t CHUNKED \t"), {served("POST /")}},
      {"on HTTP/1.0 with keep-alive",
       "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n" + smuggled_chunks,
       {refused()}},
      {"on HTTP/1.0 with Content-Length",
       "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n" + smuggled_chunks,
       {refused()}},
      // A body framed both ways is refused.
      {"Content-Length then Transfer-Encoding",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n" + smuggled_chunks,
       {refused()}},
      {"Transfer-Encoding then Content-Length", coded("chunked\r\nContent-Length: 4"), {refused()}},
  });
}

TEST(HostileInputTest, InvalidContentLengthIsRefused) {
  const auto with_length = [](std::string_view value) {
    return "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::string(value) + "\r\n\r\n" + smuggled;
  };
  check_cases({
      {"plus sign", with_length("+22"), {refused()}},
      {"minus sign", with_length("-22"), {refused()}},
      {"hex", with_length("0x16"), {refused()}},
      {"trailing letter", with_length("22a"), {refused()}},
      {"space inside", with_length("2 2"), {refused()}},
      {"empty", with_length(""), {refused()}},
      {"23 digits", with_length("99999999999999999999999"), {refused()}},
      {"2^64, one past the largest", with_length("18446744073709551616"), {refused()}},
      {"conflicting list", with_length("22, 6"), {refused()}},
      {"two conflicting fields",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 22\r\nContent-Length: 6\r\n\r\n" + smuggled,
       {refused()}},
      {"list with an empty element", with_length("22,"), {refused(), served("POST /")}},
      {"list starting empty", with_length(", 22"), {refused(), served("POST /")}},
      // Whitespace around the value is not part of it.
      {"surrounded by whitespace", with_length(" 22\t"), {served("POST /")}},
      {"leading zeros", with_length("0022"), {served("POST /")}},
      // Repeats of one value may be read as that value.
      {"list of one value twice", with_length("22, 22"), {refused(), served("POST /")}},
      {"one value in two fields",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 22\r\nContent-Length: 22\r\n\r\n" + smuggled,
       {refused(), served("POST /")}},
      // Too long to read and drop: answered without reading it, then closed.
      {"2^64 - 1", with_length("18446744073709551615"), {served_then_closed("POST /")}},
  });
}

TEST(HostileInputTest, MalformedChunkedBodiesAreRefused) {
  const auto with_chunks = [](std::string_view chunks) { return chunked_post + std::string(chunks); };
  check_cases({
      {"size not hex", with_chunks("1g\r\nx\r\n0\r\n\r\n"), {refused()}},
      {"size with 0x", with_chunks("0x16\r\n" + smuggled + "\r\n0\r\n\r\n"), {refused()}},
      {"negative size", with_chunks("-16\r\n" + smuggled + "\r\n0\r\n\r\n"), {refused()}},
      {"17 hex digits", with_chunks("10000000000000016\r\n" + smuggled + "\r\n0\r\n\r\n"), {refused()}},
      {"space before the size", with_chunks(" 16\r\n" + smuggled + "\r\n0\r\n\r\n"), {refused()}},
      {"space after the size", with_chunks("16 \r\n" + smuggled + "\r\n0\r\n\r\n"), {refused()}},
      {"empty size line", with_chunks("\r\n" + smuggled + "\r\n0\r\n\r\n"), {refused()}},
      {"extension without a name", with_chunks("16;\r\n" + smuggled + "\r\n0\r\n\r\n"), {refused()}},
      {"extension value without a name", with_chunks("16;=v\r\n" + smuggled + "\r\n0\r\n\r\n"), {refused()}},
      {"extension value with a space", with_chunks("16;n=v v\r\n" + smuggled + "\r\n0\r\n\r\n"), {refused()}},
      {"control byte in an extension", with_chunks("16;n\x01\r\n" + smuggled + "\r\n0\r\n\r\n"), {refused()}},
      {"unterminated quoted extension", with_chunks("16;n=\"v\r\n" + smuggled + "\r\n0\r\n\r\n"), {refused()}},
      {"data not followed by CRLF", with_chunks("5\r\nhello0\r\n\r\n"), {refused()}},
      {"data shorter than its size", with_chunks("6\r\nhello\r\n0\r\n\r\n"), {refused()}},
      {"last chunk without its final CRLF", with_chunks("5\r\nhello\r\n0\r\n"), {refused()}},
      {"control byte in a trailer", with_chunks("5\r\nhello\r\n0\r\nX-T: \x01\r\n\r\n"), {refused()}},
      // The largest size that fits is too long to read and drop.
      {"size 2^64 - 1",
       with_chunks("ffffffffffffffff\r\n" + smuggled + "\r\n0\r\n\r\n"),
       {served_then_closed("POST /")}},
      // Valid, if unusual.
      {"leading zeros",
       with_chunks("0000000000000000016\r\n" + smuggled + "\r\n0\r\n\r\n"),
       {refused(), served("POST /")}},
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
  check_cases({
      {"long extension", chunked_post + "16;" + beyond_limit + "\r\n" + smuggled + "\r\n0\r\n\r\n", {refused()}},
      {"long run of leading zeros", chunked_post + zeros + "16\r\n" + smuggled + "\r\n0\r\n\r\n", {refused()}},
      {"long trailer", chunked_post + "5\r\nhello\r\n0\r\nX-T: " + beyond_limit + "\r\n\r\n", {refused({431})}},
  });
}

TEST(HostileInputTest, MalformedHeaderFieldsAreRefused) {
  check_cases({
      {"space in a name", "GET / HTTP/1.1\r\nBad Name: x\r\nHost: x\r\n\r\n", {refused()}},
      {"control byte in a name", "GET / HTTP/1.1\r\nX\x01: y\r\nHost: x\r\n\r\n", {refused()}},
      {"NUL in a name", "GET / HTTP/1.1\r\nHost: x\r\nX\0: y\r\n\r\n"s, {refused()}},
      {"space before the colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", {refused()}},
      {"tab before the colon", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length\t: 22\r\n\r\n" + smuggled, {refused()}},
      {"bare CR in a value", "GET / HTTP/1.1\r\nHost: x\r\nX: a\rb\r\n\r\n", {refused()}},
      {"bare CR in a name", "GET / HTTP/1.1\r\nHost: x\r\nX\r: a\r\n\r\n", {refused()}},
      {"bare CR ends the request line", "GET / HTTP/1.1\rHost: x\r\n\r\n", {refused()}},
      {"NUL in a value", "GET / HTTP/1.1\r\nHost: x\r\nX: a\0b\r\n\r\n"s, {refused()}},
      {"NUL in Host", "GET / HTTP/1.1\r\nHost: x\0\r\n\r\n"s, {refused()}},
      {"DEL in a value",
       "GET / HTTP/1.1\r\nHost: x\r\nX: a\x7f"
       "b\r\n\r\n",
       {refused()}},
      // Whitespace-led line right after the request line: no field to fold into.
      {"indented first field", "GET / HTTP/1.1\r\n Host: x\r\nHost: x\r\n\r\n", {refused()}},
      {"two spaces after the method", "GET  / HTTP/1.1\r\nHost: x\r\n\r\n", {refused()}},
      {"space after the version", "GET / HTTP/1.1 \r\nHost: x\r\n\r\n", {refused()}},
      {"tab after the method", "GET\t/ HTTP/1.1\r\nHost: x\r\n\r\n", {refused()}},
      {"bytes beyond ASCII in a value", "GET / HTTP/1.1\r\nHost: x\r\nX: caf\xc3\xa9\r\n\r\n", {served("GET /")}},
  });
}

// Obsolete line folding (CRLF and whitespace inside a field value) is
// refused in every field, the framing ones included, and in trailers, so no
// folded value is ever read one way here and another way elsewhere.
TEST(HostileInputTest, FoldedLinesAreRefused) {
  check_cases({
      {"folded ordinary field", "GET / HTTP/1.1\r\nHost: x\r\nX: a\r\n b\r\n\r\n", {refused()}},
      {"folded with a tab", "GET / HTTP/1.1\r\nHost: x\r\nX: a\r\n\tb\r\n\r\n", {refused()}},
      {"folded Host", "GET / HTTP/1.1\r\nHost:\r\n x\r\n\r\n", {refused()}},
      {"folded Content-Length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length:\r\n 22\r\n\r\n" + smuggled, {refused()}},
      {"fold makes gzip, chunked",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip,\r\n chunked\r\n\r\n" + smuggled_chunks,
       {refused()}},
      {"fold adds gzip after chunked",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n , gzip\r\n\r\n" + smuggled_chunks,
       {refused()}},
      {"folded trailer", chunked_post + "5\r\nhello\r\n0\r\nX-T: a\r\n b\r\n\r\n", {refused()}},
      {"fold of only whitespace", "GET / HTTP/1.1\r\nHost: x\r\nX: a\r\n \r\n\r\n", {refused()}},
  });
}

TEST(HostileInputTest, HostMustBeOneHostAndPort) {
  const auto with_host = [](std::string_view value) {
    return "GET / HTTP/1.1\r\nHost: " + std::string(value) + "\r\n\r\n";
  };
  check_cases({
      {"missing with an absolute target", "GET http://a/ HTTP/1.1\r\n\r\n", {refused()}},
      {"repeated with one value", "GET / HTTP/1.1\r\nHost: x\r\nHost: x\r\n\r\n", {refused()}},
      {"space inside", with_host("a b"), {refused()}},
      {"slash inside", with_host("a/b"), {refused()}},
      {"user info", with_host("@x"), {refused()}},
      {"user info and host", with_host("u@x"), {refused()}},
      {"port not digits", with_host("x:abc"), {refused()}},
      {"two ports", with_host("x:80:1"), {refused()}},
      {"a list", with_host("x, y"), {refused()}},
      {"unclosed bracket", with_host("[::1"), {refused()}},
      {"IP literal that is none", with_host("[zz]"), {refused()}},
      {"IPv4 address in brackets", with_host("[127.0.0.1]"), {refused()}},
      {"IPv6 address cut short", with_host("[::1::2]"), {refused()}},
      {"text after the bracket", with_host("[::1]x"), {refused()}},
      {"IP literal in an absolute target", "GET http://[zz]/ HTTP/1.1\r\nHost: x\r\n\r\n", {refused()}},
      {"IP literal and port", with_host("[::1]:8000"), {served("GET /")}},
      {"IPv6 address in an absolute target", "GET http://[::1]:8000/ HTTP/1.1\r\nHost: x\r\n\r\n",
       {served("GET /")}},
      {"IPvFuture", with_host("[v1.x]"), {served("GET /")}},
      {"empty port", with_host("x:"), {refused(), served("GET /")}},
      // The target's authority wins over Host.
      {"absolute target naming another host", "GET http://a/ HTTP/1.1\r\nHost: b\r\n\r\n", {served("GET /")}},
  });
}

TEST(HostileInputTest, AuthorityFormAndConnectAreNeverServed) {
  check_cases({
      {"authority form for OPTIONS", "OPTIONS x:80 HTTP/1.1\r\nHost: x:80\r\n\r\n", {refused()}},
      {"authority form for POST",
       "POST x:80 HTTP/1.1\r\nHost: x:80\r\nContent-Length: 22\r\n\r\n" + smuggled,
       {refused()}},
      {"CONNECT with a body",
       "CONNECT x:443 HTTP/1.1\r\nHost: x:443\r\nContent-Length: 22\r\n\r\n" + smuggled,
       {refused({501})}},
      {"CONNECT with an origin-form target", "CONNECT / HTTP/1.1\r\nHost: x\r\n\r\n", {refused({501})}},
      {"CONNECT on HTTP/1.0", "CONNECT x:443 HTTP/1.0\r\n\r\n", {refused({501})}},
      // Methods are case-sensitive: this is not CONNECT, and its target is
      // authority form.
      {"lower-case connect", "connect x:443 HTTP/1.1\r\nHost: x:443\r\n\r\n", {refused()}},
  });
}

TEST(HostileInputTest, EmptyLinesBeforeARequestAreSkipped) {
  check_cases({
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
  check_cases({
      {"empty line before the request", "\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", {refused()}},
      {"every line", "GET / HTTP/1.1\nHost: x\n\n", {refused()}},
      {"every line, HTTP/1.0", "GET / HTTP/1.0\n\n", {refused()}},
      {"request line", "GET / HTTP/1.1\nHost: x\r\n\r\n", {refused()}},
      {"field line", "GET / HTTP/1.1\r\nHost: x\n\r\n", {refused()}},
      {"end of the header", "GET / HTTP/1.1\r\nHost: x\r\n\n", {refused()}},
      {"hides a Content-Length in a field",
       "POST / HTTP/1.1\r\nHost: x\r\nX: y\nContent-Length: 22\r\n\r\n" + smuggled,
       {refused()}},
      {"after a chunk size", chunked_post + "16\n" + smuggled + "\r\n0\r\n\r\n", {refused()}},
      {"after chunk data", chunked_post + "16\r\n" + smuggled + "\n0\r\n\r\n", {refused()}},
      {"after the last chunk", chunked_post + "16\r\n" + smuggled + "\r\n0\n\n", {refused()}},
      // The request after such an empty line is refused.
      {"empty line between requests", "GET / HTTP/1.1\r\nHost: x\r\n\r\n\n", {{{{200}, {400}}, true, {"GET /"}}}},
  });
}

// A higher HTTP/1 minor version is served as HTTP/1.1; any other major
// version is refused with 505.
TEST(HostileInputTest, VersionsAreOneDotSomething) {
  const auto with_version = [](std::string_view version) {
    return "GET / " + std::string(version) + "\r\nHost: x\r\n\r\n";
  };
  check_cases({
      {"HTTP/1.2", with_version("HTTP/1.2"), {served("GET /")}},
      {"HTTP/1.9", with_version("HTTP/1.9"), {served("GET /")}},
      {"HTTP/2.0", with_version("HTTP/2.0"), {refused({505})}},
      {"HTTP/0.9", with_version("HTTP/0.9"), {refused({505})}},
      {"HTTP/9.1", with_version("HTTP/9.1"), {refused({505})}},
      {"two-digit minor", with_version("HTTP/1.10"), {refused()}},
      {"two-digit major", with_version("HTTP/11.1"), {refused()}},
      {"lower case", with_version("http/1.2"), {refused()}},
      {"no minor", with_version("HTTP/1"), {refused()}},
      // A 1.x request line that is malformed is not made well-formed.
      {"HTTP/1.2 after a malformed target", "GET /a b HTTP/1.2\r\nHost: x\r\n\r\n", {refused()}},
  });
}

// The request line and the header each must end within the header limit:
// a longer method is 501, a longer target 414, a longer header 431.
TEST(HostileInputTest, OverLongRequestLinesAndHeadersAreRefused) {
  const std::string beyond_limit(table_limits.header_bytes + 100, 'a');
  check_cases({
      {"long method", beyond_limit + " / HTTP/1.1\r\nHost: x\r\n\r\n", {refused({501})}},
      {"long line without a space", "GET" + beyond_limit + "\r\nHost: x\r\n\r\n", {refused({501})}},
      {"long target", "GET /" + beyond_limit + " HTTP/1.1\r\nHost: x\r\n\r\n", {refused({414})}},
      {"long target in absolute form", "GET http://x/" + beyond_limit + " HTTP/1.1\r\nHost: x\r\n\r\n",
       {refused({414})}},
      {"long field", "GET / HTTP/1.1\r\nHost: x\r\nX: " + beyond_limit + "\r\n\r\n", {refused({431})}},
      {"many short fields", "GET / HTTP/1.1\r\nHost: x\r\n" + repeat("X: y\r\n", 300) + "\r\n", {refused({431})}},
  });
}

// A request with several faults gets the status of the one found first in a
// fixed order: the request line's line breaks, length and syntax, then the
// rest of the header's line breaks and size, the version, the method and
// target, the fields, the framing. It never depends on where each fault
// stands or how the bytes arrive. The one table of this order.
TEST(HostileInputTest, FaultsAreJudgedInAFixedOrder) {
  const std::string beyond_limit(table_limits.header_bytes + 100, 'a');
  check_cases({
      {"bare LF after a foreign version", "GET / HTTP/2.0\nHost: x\n\n", {refused()}},
      {"bare LF in a field after a foreign version", "GET / HTTP/2.0\r\nHost: x\nY: z\r\n\r\n", {refused()}},
      {"bare CR after a foreign version", "GET / HTTP/2.0\r\nHost: x\rY: z\r\n\r\n", {refused()}},
      {"fold after a foreign version", "GET / HTTP/2.0\r\nHost: x\r\nX: a\r\n b\r\n\r\n", {refused()}},
      {"bare LF in a long target", "GET /a\nb" + beyond_limit + " HTTP/1.1\r\n\r\n", {refused()}},
      {"bare LF, then a request line that never ends", "GET /a\n" + beyond_limit, {refused()}},
      {"bare LF after a long target", "GET /" + beyond_limit + "\n HTTP/1.1\r\n\r\n", {refused({414})}},
      {"bare LF in a long method", "GE\nT" + beyond_limit + " / HTTP/1.1\r\n\r\n", {refused()}},
      {"long method before a control byte in it", "G\x01T" + beyond_limit + " / HTTP/1.1\r\n\r\n", {refused({501})}},
      {"long target before a control byte in it", "GET /\x01" + beyond_limit + " HTTP/1.1\r\n\r\n", {refused({414})}},
      {"malformed request line before a long field", "GET /a b HTTP/1.1\r\nX: " + beyond_limit + "\r\n\r\n",
       {refused()}},
      {"missing version before many fields", "GET /\r\n" + repeat("X: y\r\n", 300) + "\r\n", {refused()}},
      {"long field after a foreign version", "GET / HTTP/2.0\r\nX: " + beyond_limit + "\r\n\r\n", {refused({431})}},
      {"malformed method before a foreign version", "G@T / HTTP/2.0\r\nHost: x\r\n\r\n", {refused()}},
      {"foreign version before CONNECT", "CONNECT x:443 HTTP/2.0\r\nHost: x:443\r\n\r\n", {refused({505})}},
      {"foreign version before a bad escape", "GET /a%zz HTTP/2.0\r\nHost: x\r\n\r\n", {refused({505})}},
      {"foreign version before a malformed field", "GET / HTTP/2.0\r\nBad Name: x\r\n\r\n", {refused({505})}},
      {"CONNECT before a malformed field", "CONNECT x:443 HTTP/1.1\r\nBad Name: x\r\n\r\n", {refused({501})}},
      {"malformed Host before an unsupported coding",
       "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\nHost: a b\r\n\r\n" + smuggled_chunks,
       {refused()}},
  });
}

// A request line that can never begin a valid request is refused as soon as
// its line end arrives; a well-formed one waits for the rest of the header,
// faults ranked after the rest of the header's (505, CONNECT, a target that
// is no URL) included.
TEST(HostileInputTest, RequestLinesAreJudgedAtTheirLineEnd) {
  const std::string beyond_limit(table_limits.header_bytes + 1, 'A');
  const std::vector<hostile_case> malformed = {
      {"not a request line", "GARBAGE\r\n", {refused()}},
      {"no version", "GET /\r\n", {refused()}},
      {"space in the target", "GET /a b HTTP/1.1\r\n", {refused()}},
      {"lower-case version", "GET / http/1.1\r\n", {refused()}},
      {"version not digits", "GET / HTTP/x.y\r\n", {refused()}},
      {"control byte in the method", "G\x01T / HTTP/1.1\r\n", {refused()}},
      {"version cut short", "GET / H\r\n", {refused()}},
  };
  check_cases(malformed);
  // Served as ever: the URL takes these bytes as they come.
  check_cases({{"hash, backslash and UTF-8 in the target", "GET /a\\b#c\xc3\xa9 HTTP/1.1\r\nHost: x\r\n\r\n",
                {served("GET /a\\b#c\xc3\xa9")}}});

  // Each line alone, with nothing after it: the answer and its text, or
  // none (0) while the connection waits for more.
  const struct {
    const char* name;
    std::string input;
    int status;
    std::string body;
  } alone[] = {
      {"not a request line", "GARBAGE\r\n", 400, "Bad Request: malformed request line\n"},
      {"no version", "GET /\r\n", 400, "Bad Request: malformed request target\n"},
      {"space in the target", "GET /a b HTTP/1.1\r\n", 400, "Bad Request: malformed request line\n"},
      {"lower-case version", "GET / http/1.1\r\n", 400, "Bad Request: malformed request line\n"},
      {"version not digits", "GET / HTTP/x.y\r\n", 400, "Bad Request: malformed request line\n"},
      {"control byte in the method", "G\x01T / HTTP/1.1\r\n", 400, "Bad Request: malformed request line\n"},
      {"control byte in the target", "GET /a\x01 HTTP/1.1\r\n", 400, "Bad Request: malformed request target\n"},
      {"version cut short", "GET / H\r\n", 400, "Bad Request: malformed request line\n"},
      {"two spaces", "GET  / HTTP/1.1\r\n", 400, "Bad Request: malformed request target\n"},
      {"HEAD with no version", "HEAD /\r\n", 400, "Bad Request: malformed request target\n"},
      {"malformed line, then a bare LF", "G@T / HTTP/1.1\r\nX: a\nb", 400, "Bad Request: malformed request line\n"},
      {"bare LF in a field", "GET / HTTP/1.1\r\nX: a\nb", 400, "Bad Request: bare CR or LF, or a folded line\n"},
      {"long method", beyond_limit, 501, "Not Implemented: request method too long\n"},
      {"long target", "GET /" + beyond_limit, 414, "URI Too Long: request target too long\n"},
      {"well-formed", "GET / HTTP/1.1\r\n", 0, ""},
      {"well-formed with a field", "GET / HTTP/1.1\r\nHost: x\r\n", 0, ""},
      {"no line end yet", "GARBAGE", 0, ""},
      {"foreign version", "GET / HTTP/2.0\r\n", 0, ""},
      {"CONNECT", "CONNECT x:443 HTTP/1.1\r\n", 0, ""},
      {"bad escape", "GET /a%zz HTTP/1.1\r\n", 0, ""},
      {"relative target", "GET a/b HTTP/1.1\r\n", 0, ""},
      {"hash, backslash and UTF-8 in the target", "GET /a\\b#c\xc3\xa9 HTTP/1.1\r\n", 0, ""},
  };
  for (const auto& c : alone) {
    SCOPED_TRACE(c.name);
    std::vector<std::size_t> every_byte;
    for (std::size_t at = 1; at < c.input.size(); ++at) every_byte.push_back(at);
    for (const std::vector<std::size_t>& cuts : {std::vector<std::size_t>{}, every_byte}) {
      const recorder handler;
      test_support::connection_driver connection(handler, table_limits);
      connection.receive_in_pieces(c.input, cuts);
      EXPECT_TRUE(handler.calls.empty());
      if (c.status == 0) {
        EXPECT_EQ(connection.output(), "");
        EXPECT_FALSE(connection.closed());
        continue;
      }
      EXPECT_TRUE(connection.closed());
      std::string problem;
      const std::vector<test_support::response> answers =
          test_support::read_responses(connection.output(), {}, problem);
      EXPECT_EQ(problem, "");
      ASSERT_EQ(answers.size(), 1u);
      EXPECT_EQ(answers[0].status, c.status);
      EXPECT_EQ(answers[0].body, c.body);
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
    std::set<int> statuses;
    // Sent without the request after it: answered without the rest of the header.
    bool alone = false;
  } cases[] = {
      {"conflicting Content-Length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 22, 6\r\n\r\n" + smuggled, {400}},
      {"chunked not last",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" + smuggled_chunks,
       {400}},
      {"chunk size with 0x", chunked_post + "0x16\r\n" + smuggled + "\r\n0\r\n\r\n", {400}},
      {"CONNECT", "CONNECT x:443 HTTP/1.1\r\nHost: x:443\r\n\r\n", {501}},
      {"folded Content-Length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length:\r\n 22\r\n\r\n" + smuggled, {400}},
      {"long target", "GET /" + std::string(70000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", {414}},
      {"not a request line, alone", "GARBAGE\r\n", {400}, true},
      {"no version, alone", "GET /\r\n", {400}, true},
      {"space in the target, alone", "GET /a b HTTP/1.1\r\n", {400}, true},
      {"lower-case version, alone", "GET / http/1.1\r\n", {400}, true},
      {"version not digits, alone", "GET / HTTP/x.y\r\n", {400}, true},
      {"control byte in the method, alone", "G\x01T / HTTP/1.1\r\n", {400}, true},
      {"100,000-byte method, alone", std::string(100000, 'A'), {501}, true},
  };
  const recorder handler;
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
    const std::vector<int> statuses = statuses_of(received, true);
    ASSERT_EQ(statuses.size(), 1u) << received;
    EXPECT_TRUE(c.statuses.contains(statuses[0])) << statuses[0];
  }
  server.stop();
  serving.join();  // before the handler's calls are read
  EXPECT_EQ(handler.calls, std::vector<std::string>{});
}

}  // namespace
