/*
 * Exercises http::protocol on strings: request bytes go in, and the answers, the number of bytes
 * used and the close flag are checked. Many tables go through check_cases, while consume() makes
 * one direct call, parses what was written and verifies the Connection header. Where the arrival
 * of the bytes matters, test_support::feed replays an input in pieces. A recorder handler shows
 * which requests reached a handler, which separates them from those the protocol answers itself;
 * stock() and scripted supply particular answers. Tests that continue a connection call the same
 * protocol object again with the bytes not yet consumed.
 */
#include "http/protocol.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "http/handler.hpp"
#include "price_list.hpp"
#include "http/refusal.hpp"
#include "support/http_tables.hpp"
#include "support/responses.hpp"
#include "support/stock.hpp"

namespace {

// Runs a scripted body of a handler against the writer.
struct scripted {
  // Called once per request that reaches the handler, so it must give the same answer when run
  // again on a later request.
  std::function<void(http::response_writer&)> script;

  void ServeHTTP(http::response_writer& w, const http::request&) const { script(w); }
};

using test_support::check_cases;
using test_support::exchange_case;
using test_support::parse_responses;
using test_support::recorder;
using test_support::refused;
using test_support::response;
using test_support::sends;
using R = http::refusal;

// Reduces the answers to their codes, so that one assertion checks both their number and their
// order before a test indexes into them.
std::vector<int> statuses(const std::vector<response>& responses) {
  std::vector<int> codes;
  for (const response& r : responses) codes.push_back(r.status);
  return codes;
}

// Replaces Date values, which may differ between two runs a second apart.
std::string without_dates(const std::string& output) {
  // The match starts at the line break, so only a field at the start of a line counts, and it
  // stops before the CR that ends the value. The replacement puts the leading CRLF back. Being
  // static, the pattern is compiled once, which matters because the split test calls this for
  // every split.
  static const std::regex date("\r\nDate: [^\r]*");
  return std::regex_replace(output, date, "\r\nDate: -");
}

// The result of one call to protocol::consume: the raw bytes written, the same bytes parsed, and
// the progress the call reported.
struct exchange {
  std::string output;
  std::vector<response> responses;
  // Counts from the start of the input of this call, not of the connection; a caller that
  // continues must drop this many bytes first.
  std::size_t consumed = 0;
  bool close = false;
};

// Checks what holds for every answer: a closing connection says so in its
// last response.
void check_close(const exchange& e) {
  // A connection may close without having written an answer, in which case there is no header to
  // look at. Calling back() on the empty vector would be undefined.
  if (e.close && !e.responses.empty()) { EXPECT_EQ(e.responses.back().header("Connection"), "close"); }
}

// Offers `input` to the protocol once.
exchange consume(http::protocol& protocol, std::string_view input, const std::set<std::size_t>& heads = {}) {
  // The output starts empty on each call, so `responses` holds only what this call answered.
  // `heads` gives the zero-based positions of answers to HEAD: these announce a Content-Length but
  // carry no body, and the parser cannot know that from the bytes alone.
  exchange e;
  const http::protocol::progress step = protocol.consume(input, e.output);
  e.consumed = step.consumed;
  e.close = step.close;
  e.responses = parse_responses(e.output, heads);
  check_close(e);
  return e;
}

// The two requests differ only in their path, so the recorded calls and the echoed bodies tell
// which one was answered. Both leave an HTTP/1.1 connection open, so either can be followed by
// more input.
const std::string get_a = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string get_b = "GET /b HTTP/1.1\r\nHost: x\r\n\r\n";

TEST(ProtocolTest, KeepsTheConnectionAsTheVersionAndConnectionHeaderSay) {
  // A row gives the name, the input, the expected statuses, whether the connection closes, the
  // requests the handler saw and the Connection value of the last answer. In the HTTP/1.0 pair the
  // first answer keeps the connection and the second ends it, so the expected value is "close".
  check_cases({
      {"HTTP/1.1 stays open", get_a, {200}, false, {"GET /a"}, ""},
      {"Connection: close", "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", {200}, true, {"GET /a"},
       "close"},
      {"Connection: close among other tokens", "GET /a HTTP/1.1\r\nHost: x\r\nConnection: Upgrade, Close\r\n\r\n",
       {200}, true, {"GET /a"}, "close"},
      {"nothing after close is answered", "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" + get_b, {200},
       true, {"GET /a"}, "close"},
      {"HTTP/1.0 without Host closes by default", "GET /a HTTP/1.0\r\n\r\n", {200}, true, {"GET /a"}, "close"},
      {"HTTP/1.0 keep-alive stays open", "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", {200}, false,
       {"GET /a"}, "keep-alive"},
      {"HTTP/1.0 keep-alive, then one without",
       "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /b HTTP/1.0\r\n\r\n", {200, 200}, true,
       {"GET /a", "GET /b"}, "close"},
      {"any method reaches the handler", "DELETE /a?x=1 HTTP/1.1\r\nHost: x\r\n\r\n", {200}, false,
       {"DELETE /a?x=1"}, ""},
      {"absolute form, path decoded", "GET http://localhost:8000/a%62c?q=%41 HTTP/1.1\r\nHost: localhost:8000\r\n\r\n",
       {200}, false, {"GET /abc?q=%41"}, ""},
      {"empty Host", "GET /a HTTP/1.1\r\nHost:\r\n\r\n", {200}, false, {"GET /a"}, ""},
      {"IPv6 literal Host", "GET /a HTTP/1.1\r\nHost: [::1]:8000\r\n\r\n", {200}, false, {"GET /a"}, ""},
      // A higher minor version is read as the highest one served; the
      // answer says HTTP/1.1, as parse_responses checks.
      {"HTTP/1.2 is HTTP/1.1", "GET /a HTTP/1.2\r\nHost: x\r\n\r\n" + get_b, {200, 200}, false, {"GET /a", "GET /b"},
       ""},
      {"HTTP/1.9 with Connection: close", "GET /a HTTP/1.9\r\nHost: x\r\nConnection: close\r\n\r\n", {200}, true,
       {"GET /a"}, "close"},
      {"HTTP/1.9 needs Host as 1.1 does", "GET /a HTTP/1.9\r\n\r\n", {refused(R::missing_host)}},
  });
}

// A connection that ends after an answer closes at once only when nothing
// can follow: the client asked to close in a request read whole, and no
// byte after it is held or waiting in the socket. Otherwise it lingers, so
// that the kernel does not reset the connection over the answer.
TEST(ProtocolTest, LingersUnlessNothingCanFollowTheLastAnswer) {
  const std::string close_a = "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  using test_support::reading;
  // The last two values of a reading are the bytes left over and whether the connection lingers. A
  // single stray CR after the closing request is enough to linger. So is an announced body that
  // was not read, even though no byte of it has arrived.
  check_cases({
      {"Connection: close, nothing after it", close_a, {reading{{200}, true, {"GET /a"}, "close", 0, false}}},
      {"HTTP/1.0 without keep-alive", "GET /a HTTP/1.0\r\n\r\n", {reading{{200}, true, {"GET /a"}, "close", 0, false}}},
      {"Connection: close, a request after it", close_a + get_b,
       {reading{{200}, true, {"GET /a"}, "close", 0, true}}},
      {"Connection: close, a byte after it", close_a + "\r", {reading{{200}, true, {"GET /a"}, "close", 0, true}}},
      {"Expect: 100-continue, its body not read",
       "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n",
       {reading{{200}, true, {"POST /p"}, "close", 0, true}}},
      {"a refusal after an answer", get_a + "GET /a%zz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       {reading{{200, R::unreadable_target}, true, {"GET /a"}, "close", 0, true}}},
  });
  // The socket holds the next read already: what the connection cannot see
  // yet still makes it linger.
  const struct {
    const char* name;
    std::string input;
    // Offsets at which the input is divided into reads; an empty list delivers it whole.
    std::vector<std::size_t> cuts;
    bool lingers;
  } reads[] = {
      {"one read", close_a, {}, false},
      {"a request waiting behind it", close_a + get_b, {close_a.size()}, true},
  };
  for (const auto& c : reads) {
    SCOPED_TRACE(c.name);
    // Cutting at close_a.size() makes the first read end exactly with the closing request, so
    // get_b is still waiting when the answer is produced. Only the linger result may differ
    // between the two rows: both give one answer and close.
    const test_support::outcome o = test_support::feed(c.input, c.cuts);
    ASSERT_EQ(o.responses.size(), 1u);
    EXPECT_TRUE(o.close);
    EXPECT_EQ(o.lingered, c.lingers);
  }
}

TEST(ProtocolTest, AnswersPipelinedRequestsInOrder) {
  // The number that ends the last two rows is the count of bytes left unconsumed: 1 for the lone
  // CR, and 9 for "GET /b HT". Such a remainder is neither answered nor refused, because more
  // input can still complete it.
  check_cases({
      {"three in one input", get_a + "POST /c HTTP/1.1\r\nHost: x\r\n\r\n" + get_b, {200, 200, 200}, false,
       {"GET /a", "POST /c", "GET /b"}, ""},
      {"empty lines before and between requests", "\r\n\r\n" + get_a + "\r\n" + get_b + "\r\n", {200, 200}, false,
       {"GET /a", "GET /b"}, ""},
      {"only empty lines", "\r\n\r\n", {}, false, {}, ""},
      // A lone CR may be the start of another empty line.
      {"a trailing CR waits", get_a + "\r", {200}, false, {"GET /a"}, "", 1},
      {"a partial request line waits", get_a + "GET /b HT", {200}, false, {"GET /a"}, "", 9},
  });
}

// Inputs whose answers must not depend on how the bytes are split up.
TEST(ProtocolTest, SplitInputGetsTheSameAnswersAsWhole) {
  // The unsplit run is the reference here, so the rows state no expected answers. Several inputs
  // contain "GET /evil" inside a body: a parser that lost its place at some split would answer it
  // as a request of its own.
  const struct {
    const char* name;
    std::string input;
    // Zero-based positions of the answers to HEAD; {1} marks the middle one of GET, HEAD, GET.
    std::set<std::size_t> heads;
  } cases[] = {
      {"pipelined GET, HEAD, GET", get_a + "HEAD /h?q HTTP/1.1\r\nHost: x\r\n\r\n" + get_b, {1}},
      {"empty lines between", "\r\n" + get_a + "\r\n\r\n" + get_b, {}},
      {"Content-Length body that looks like a request",
       "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n\r\nGET /evil HTTP/1.1\r\n" + get_b, {}},
      {"chunked body with extension and trailer",
       "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5;n=v\r\nhello\r\n14\r\nGET /evil HTTP/1.1\r\n\r\n0\r\nX-Trailer: 1\r\n\r\n" +
           get_b,
       {}},
      {"HTTP/1.0 keep-alive then close",
       "GET http://x/a%20b HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /b HTTP/1.0\r\n\r\n", {}},
      {"Expect: 100-continue", "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\nabc",
       {}},
      {"unsupported version", get_a + "GET / HTTP/2.0\r\nHost: x\r\n\r\n", {}},
      {"missing Host", get_a + "GET / HTTP/1.1\r\n\r\n", {}},
      {"malformed chunk", "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcX0\r\n\r\n", {}},
      // Bare line breaks never form the CRLF CRLF that ends a header; they
      // must be refused however the bytes arrive, not waited on.
      {"bare LF line ends", get_a + "GET /list HTTP/1.1\nHost: x\n\n" + get_b, {}},
      {"bare CR in a field", get_a + "GET /list HTTP/1.1\r\nHost: x\rY: z\r\n\r\n", {}},
      {"bare LF after an unsupported version", "GET / HTTP/2.0\nHost: x\n\n", {}},
      {"bare LF in a field after an unsupported version", "GET / HTTP/2.0\r\nHost: x\nY: z\r\n\r\n", {}},
      {"folded field", get_a + "GET / HTTP/1.1\r\nHost: x\r\nX: a\r\n b\r\n\r\n", {}},
      {"HTTP/1.2", "GET /a HTTP/1.2\r\nHost: x\r\n\r\n" + get_b, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const recorder whole_handler;
    http::protocol whole_protocol(whole_handler);
    // Gives the whole input in one call and keeps the output, the close flag and the handler's
    // calls as the reference for all splits below.
    const exchange whole = consume(whole_protocol, c.input, c.heads);
    // Without at least one answer the comparisons below could succeed by matching nothing with
    // nothing.
    ASSERT_FALSE(whole.responses.empty());

    // One byte at a time, then every split into two pieces.
    std::vector<std::vector<std::size_t>> splits(1);
    // Cuts run from 1 to size - 1, since a cut at either end would make an empty piece. An input
    // of 3 bytes gives the splits {1, 2}, {1} and {2}.
    for (std::size_t at = 1; at < c.input.size(); ++at) {
      // The vector may reallocate when the next line appends to it, so the first entry is looked
      // up by index each time instead of through a reference kept across iterations.
      splits[0].push_back(at);
      splits.push_back({at});
    }
    // Each split runs twice, because the moment at which answers leave the output must not change
    // what is answered either.
    for (const sends how : {sends::at_once, sends::later}) {
      for (const std::vector<std::size_t>& cuts : splits) {
        // A single cut identifies a two-piece split. The inputs are far longer than two bytes, so
        // the byte-by-byte entry has many cuts and cannot be mistaken for one.
        SCOPED_TRACE(cuts.size() == 1 ? "split at " + std::to_string(cuts[0]) : std::string("byte by byte"));
        SCOPED_TRACE(how == sends::later ? "answers sent later" : "answers sent at once");
        const test_support::outcome split = test_support::feed(c.input, cuts, {}, how, c.heads);
        // Compares raw bytes, not parsed answers, so that a change in field order or spacing shows
        // up too. Only the Date values are masked, since the clock may tick between the runs.
        EXPECT_EQ(without_dates(split.output), without_dates(whole.output));
        EXPECT_EQ(split.close, whole.close);
        EXPECT_EQ(split.calls, whole_handler.calls);
        // An open connection must have used up the input, as each of these inputs ends with a
        // complete request. After a close, bytes may rightly remain: the body "abc" of the Expect
        // case is one example.
        if (!whole.close) { EXPECT_EQ(split.unconsumed, 0u); }
      }
    }
  }
}

TEST(ProtocolTest, HeadGetsTheHeadersOfGetWithoutTheBody) {
  http::protocol protocol(stock());
  // The order matters: the GET for socks follows two HEAD requests, so its body is found only if
  // both of those answers really ended after their headers. The bad escape comes last because a
  // refusal closes the connection.
  const std::string input =
      "GET /list HTTP/1.1\r\nHost: x\r\n\r\n"
      "HEAD /list HTTP/1.1\r\nHost: x\r\n\r\n"
      "HEAD /price?item=hat HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /price?item=socks HTTP/1.1\r\nHost: x\r\n\r\n"
      "HEAD /a%zz HTTP/1.1\r\nHost: x\r\n\r\n";
  // The parse fails if any HEAD answer carries body bytes.
  const exchange e = consume(protocol, input, {1, 2, 4});
  // Stops the test unless there are exactly five answers, which makes the indexes 0 to 4 below
  // valid.
  ASSERT_EQ(statuses(e.responses), (std::vector<int>{200, 200, 404, 200, 400}));
  // The same fields, apart from the Date.
  const auto without_date = [](const response& r) {
    // Works on a copy, since the answers are const and their fields are needed again afterwards.
    std::vector<std::pair<std::string, std::string>> fields = r.fields;
    std::erase_if(fields, [](const auto& field) { return field.first == "Date"; });
    return fields;
  };
  // Vectors compare element by element, so HEAD must send the fields of GET in the same order as
  // well as with the same values.
  EXPECT_EQ(without_date(e.responses[1]), without_date(e.responses[0]));
  EXPECT_EQ(e.responses[1].header("Content-Length"), "27");  // "shoes: $50.00\nsocks: $5.00\n"
  EXPECT_EQ(e.responses[2].header("Content-Length"), std::to_string(std::string_view("no such item: \"hat\"\n").size()));
  EXPECT_EQ(e.responses[3].body, "$5.00\n");
  // A refused HEAD also announces the length of the text that a GET would have received, although
  // none of that text is sent.
  EXPECT_NE(e.responses[4].header("Content-Length"), "0");
  EXPECT_TRUE(e.close);
}

TEST(ProtocolTest, ServesTheStockTable) {
  const struct {
    const char* request;
    int status;
    // The listing has no fixed order, so both orders of the two items are accepted.
    std::vector<std::string> bodies;  // any one of them
  } cases[] = {
      {"GET /list HTTP/1.1", 200, {"shoes: $50.00\nsocks: $5.00\n", "socks: $5.00\nshoes: $50.00\n"}},
      {"POST /li%73t HTTP/1.1", 200, {"shoes: $50.00\nsocks: $5.00\n", "socks: $5.00\nshoes: $50.00\n"}},
      {"GET /price?item=socks HTTP/1.1", 200, {"$5.00\n"}},
      {"GET /price?item=shoes HTTP/1.1", 200, {"$50.00\n"}},
      {"GET /price?item=hat HTTP/1.1", 404, {"no such item: \"hat\"\n"}},
      {"GET /shoes?size=9 HTTP/1.1", 404, {"no such page: /shoes?size=9\n"}},
  };
  // One connection serves all rows, so a request that left it in a bad state would show up in a
  // later row.
  http::protocol protocol(stock());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    // The rows hold only the request line; the Host field and the empty line that completes the
    // header are added here. In the second row %73 decodes to "s", so the path is /list, and POST
    // gets the same page as GET.
    const exchange e = consume(protocol, std::string(c.request) + "\r\nHost: localhost:8000\r\n\r\n");
    ASSERT_EQ(e.responses.size(), 1u);
    EXPECT_EQ(e.responses[0].status, c.status);
    EXPECT_TRUE(std::ranges::find(c.bodies, e.responses[0].body) != c.bodies.end()) << e.responses[0].body;
    EXPECT_FALSE(e.close);
  }
}

TEST(ProtocolTest, RefusesMalformedRequestsItself) {
  // The value alone is 65536 bytes; with the name and line end the field is over 64 KiB by itself,
  // whatever else the header holds.
  const std::string long_field = "X-Long: " + std::string(64 * 1024, 'a') + "\r\n";
  // Used with and without the rest of the request. The unfinished form must be refused too:
  // waiting for the end of the line would let the held bytes grow without bound.
  const std::string long_target(64 * 1024, 'a');
  // Some rows pin which refusal wins when two could apply. A malformed line with version HTTP/2.0
  // counts as malformed, not as a foreign version. With both Content-Length and Transfer-Encoding
  // present, the field that comes second is the one refused, so swapping them swaps the expected
  // refusal.
  check_cases({
      {"no version", "GET /\r\nHost: x\r\n\r\n", {refused(R::byte_not_in_target)}},
      {"text after the version", "GET / HTTP/1.1 x\r\nHost: x\r\n\r\n", {refused(R::malformed_request_line)}},
      {"lower-case version", "GET / http/1.1\r\nHost: x\r\n\r\n", {refused(R::malformed_request_line)}},
      {"not a request line", "hello\r\n\r\n", {refused(R::malformed_request_line)}},
      {"bad method token", "G@T / HTTP/1.1\r\nHost: x\r\n\r\n", {refused(R::malformed_request_line)}},
      {"control byte in target", "GET /a\x01z HTTP/1.1\r\nHost: x\r\n\r\n", {refused(R::byte_not_in_target)}},
      {"DEL in target", "GET /a\x7fz HTTP/1.1\r\nHost: x\r\n\r\n", {refused(R::byte_not_in_target)}},
      {"authority-form target", "GET localhost:8000 HTTP/1.1\r\nHost: localhost:8000\r\n\r\n", {refused(R::unreadable_target)}},
      {"relative target", "GET a/b HTTP/1.1\r\nHost: x\r\n\r\n", {refused(R::unreadable_target)}},
      {"* for GET", "GET * HTTP/1.1\r\nHost: x\r\n\r\n", {refused(R::asterisk_not_for_options)}},
      {"invalid escape", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", {refused(R::unreadable_target)}},
      {"truncated escape", "GET /a%2 HTTP/1.1\r\nHost: x\r\n\r\n", {refused(R::unreadable_target)}},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", {refused(R::missing_host)}},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", {refused(R::repeated_host)}},
      {"malformed Host", "GET / HTTP/1.1\r\nHost: bad host\r\n\r\n", {refused(R::malformed_host)}},
      {"Host with a path", "GET / HTTP/1.1\r\nHost: x/y\r\n\r\n", {refused(R::malformed_host)}},
      {"header block over 64 KiB", "GET / HTTP/1.1\r\nHost: x\r\n" + long_field + "\r\n", {refused(R::header_too_large)}},
      {"header over 64 KiB, unfinished", "GET / HTTP/1.1\r\nHost: x\r\n" + long_field, {refused(R::header_too_large)}},
      {"request line over 64 KiB", "GET /" + long_target + " HTTP/1.1\r\nHost: x\r\n\r\n", {refused(R::target_too_long)}},
      {"request line over 64 KiB, unfinished", "GET /" + long_target, {refused(R::target_too_long)}},
      {"folded field", "GET / HTTP/1.1\r\nHost: x\r\nX: a\r\n b\r\n\r\n", {refused(R::line_break_in_header)}},
      {"IP literal Host that is none", "GET / HTTP/1.1\r\nHost: [zz]\r\n\r\n", {refused(R::malformed_host)}},
      {"IP literal target that is none", "GET http://[zz]/a HTTP/1.1\r\nHost: x\r\n\r\n", {refused(R::unreadable_target)}},
      {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", {refused(R::foreign_version)}},
      {"HTTP/3.0", "GET / HTTP/3.0\r\nHost: x\r\n\r\n", {refused(R::foreign_version)}},
      {"HTTP/2.1", "GET / HTTP/2.1\r\nHost: x\r\n\r\n", {refused(R::foreign_version)}},
      {"HTTP/0.9", "GET / HTTP/0.9\r\n\r\n", {refused(R::foreign_version)}},
      {"foreign version on a malformed line", "GET /a b HTTP/2.0\r\nHost: x\r\n\r\n", {refused(R::malformed_request_line)}},
      // Without chunked last the body cannot be framed: 400. Other codings
      // before it could be, but are not supported: 501.
      {"Transfer-Encoding gzip", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", {refused(R::chunked_not_last)}},
      {"Transfer-Encoding empty", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:\r\n\r\n", {refused(R::chunked_not_last)}},
      {"Transfer-Encoding chunked, gzip",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n",
       {refused(R::chunked_not_last)}},
      {"Transfer-Encoding chunked, chunked",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n",
       {refused(R::chunked_not_last)}},
      {"Transfer-Encoding gzip, chunked",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       {refused(R::unsupported_transfer_coding)}},
      {"Transfer-Encoding on HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", {refused(R::transfer_encoding_in_http10)}},
      {"Content-Length not a number", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", {refused(R::invalid_content_length)}},
      {"negative Content-Length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", {refused(R::invalid_content_length)}},
      {"two different Content-Lengths",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       {refused(R::invalid_content_length)}},
      {"Content-Length list of different values",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1, 2\r\n\r\nab",
       {refused(R::invalid_content_length)}},
      {"Content-Length then Transfer-Encoding",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       {refused(R::invalid_transfer_encoding)}},
      {"Transfer-Encoding then Content-Length",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n",
       {refused(R::invalid_content_length)}},
      {"CONNECT", "CONNECT localhost:443 HTTP/1.1\r\nHost: localhost:443\r\n\r\n", {refused(R::connect)}},
      {"a refusal ends the connection", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n" + get_b, {refused(R::unreadable_target)}},
      {"a refusal after an answer", get_a + "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", {200, R::unreadable_target}, true,
       {"GET /a"},
       "close"},
  });
}

TEST(ProtocolTest, AnswersOptionsAsteriskItself) {
  // The expected calls leave out OPTIONS * although it gets a 200, which shows that the handler
  // was not asked. The GET after it proves that the connection remains usable.
  check_cases({
      {"OPTIONS * then GET", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n" + get_a, {200, 200}, false, {"GET /a"}, ""},
      {"OPTIONS * on HTTP/1.0", "OPTIONS * HTTP/1.0\r\n\r\n", {200}, true, {}, "close"},
  });
  const recorder handler;
  http::protocol protocol(handler);
  const exchange e = consume(protocol, "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(e.responses.size(), 1u);
  // The recorder echoes the request in its body, as the pending output test shows, so an empty
  // body again means that the protocol answered by itself.
  EXPECT_EQ(e.responses[0].body, "");
}

TEST(ProtocolTest, ReadsAndDropsRequestBodies) {
  // Only the header; each row adds its own chunks, so that a row differs from the next in its
  // framing alone.
  const std::string chunked = "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Chunk sizes are hexadecimal: 14 means 20 bytes, the length of "GET /evil HTTP/1.1" plus its
  // CRLF, and the Content-Length row holds the same 20 bytes. An answer waits for the end of the
  // body, except with Expect: 100-continue. There the answer comes at once and the connection
  // closes, because the next bytes could be the body or a new request; with no body announced it
  // stays open.
  check_cases({
      {"Content-Length body that looks like a request",
       "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n\r\nGET /evil HTTP/1.1\r\n" + get_b, {200, 200}, false,
       {"POST /p", "GET /b"}, ""},
      {"Content-Length 0", "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n" + get_b, {200, 200}, false,
       {"POST /p", "GET /b"}, ""},
      {"body not yet complete", "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", {}, false, {}, ""},
      {"chunked body that looks like a request",
       chunked + "14\r\nGET /evil HTTP/1.1\r\n\r\n0\r\n\r\n" + get_b, {200, 200}, false, {"POST /p", "GET /b"}, ""},
      {"chunked body with trailer", chunked + "3\r\nabc\r\n0\r\nX-Trailer: 1\r\n\r\n" + get_b, {200, 200}, false,
       {"POST /p", "GET /b"}, ""},
      {"chunk size not hex", chunked + "zz\r\nabc\r\n0\r\n\r\n" + get_b, {refused(R::malformed_chunked_body)}},
      {"chunk longer than its size", chunked + "3\r\nabcdef\r\n0\r\n\r\n" + get_b,
       {refused(R::malformed_chunked_body)}},
      {"Expect: 100-continue is answered at once",
       "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n", {200}, true, {"POST /p"},
       "close"},
      {"Expect: 100-continue with the body sent anyway",
       "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\nabc" + get_b, {200}, true,
       {"POST /p"}, "close"},
      {"Expect: 100-continue without a body",
       "GET /a HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n\r\n" + get_b, {200, 200}, false, {"GET /a", "GET /b"},
       ""},
  });
}

TEST(ProtocolTest, ClosesAfterABodyOverTheDiscardLimit) {
  // Sets only the limit under test; the other members keep their defaults.
  const http::limits small{.discarded_body_bytes = 16};
  const std::string chunked = "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string bytes16 = "0123456789abcdef";
  // The limit is inclusive: 16 bytes are dropped and get_b is answered, while 17 close the
  // connection. For chunks the data counts, without sizes and line ends: 8 + 8 is within the
  // limit, 8 + 9 is over it. Going over is not a refusal, so the request still gets its 200 before
  // the close.
  check_cases(
      {
          {"Content-Length at the limit", "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 16\r\n\r\n" + bytes16 + get_b,
           {200, 200}, false, {"POST /p", "GET /b"}, ""},
          {"Content-Length over the limit",
           "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\n" + bytes16 + "g" + get_b, {200}, true,
           {"POST /p"}, "close"},
          {"chunked body at the limit", chunked + "8\r\n01234567\r\n8\r\n89abcdef\r\n0\r\n\r\n" + get_b, {200, 200},
           false, {"POST /p", "GET /b"}, ""},
          {"chunked body growing over the limit", chunked + "8\r\n01234567\r\n9\r\n89abcdefg\r\n0\r\n\r\n" + get_b,
           {200}, true, {"POST /p"}, "close"},
      },
      small);

  // The long body is not read: only the header is used up.
  const recorder handler;
  http::protocol protocol(handler, small);
  const std::string header = "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n";
  const exchange e = consume(protocol, header + std::string(1000, 'x'));
  EXPECT_TRUE(e.close);
  // The header is 51 bytes and the body 1000. The announced length already exceeds the limit, so
  // not one body byte is used, even though all of them are in the input.
  EXPECT_EQ(e.consumed, header.size());
}

TEST(ProtocolTest, StopsAtThePendingOutputLimit) {
  const recorder handler;
  // With a limit of one byte a single answer is already too much, so the protocol has to pause
  // after each request.
  http::protocol protocol(handler, http::limits{.pending_output_bytes = 1});
  const std::string input = get_a + "GET /c HTTP/1.1\r\nHost: x\r\n\r\n" + get_b;

  // Output already at the limit: nothing is read.
  std::string full = "x";
  // The limit is tested before a request is read, and the one byte in `full` reaches it. Nothing
  // may be consumed, as a request taken from the input but not answered would be lost.
  EXPECT_EQ(protocol.consume(input, full).consumed, 0u);
  EXPECT_TRUE(handler.calls.empty());

  // Each call answers one request and leaves the rest for the next.
  std::string_view rest = input;
  // Gathered across the calls, so that the final comparison shows that no request was skipped,
  // repeated or reordered.
  std::vector<std::string> bodies;
  for (int call = 0; call < 3; ++call) {
    SCOPED_TRACE(call);
    // consume() passes a fresh, empty output each time, which stands for the earlier answers
    // having been sent. That leaves room for one request; its answer then passes the limit and the
    // call stops.
    const exchange e = consume(protocol, rest);
    ASSERT_EQ(e.responses.size(), 1u);
    bodies.push_back(e.responses[0].body);
    EXPECT_FALSE(e.close);
    // The next call must begin exactly where this one stopped. `rest` only points into `input`,
    // which therefore has to stay alive and unchanged during the loop.
    rest.remove_prefix(e.consumed);
  }
  EXPECT_TRUE(rest.empty());
  EXPECT_EQ(bodies, (std::vector<std::string>{"GET /a\n", "GET /c\n", "GET /b\n"}));
}

TEST(ProtocolTest, StatusCountsOnlyWhenSetFirstAndBeforeTheBody) {
  const struct {
    const char* name;
    // Stands in for the handler's body; the order of its set_status and write calls is what each
    // row varies.
    std::function<void(http::response_writer&)> script;
    int status;
    std::string body;
  } cases[] = {
      {"nothing set", [](http::response_writer& w) { w.write("x"); }, 200, "x"},
      {"no body at all", [](http::response_writer&) {}, 200, ""},
      {"set before the body",
       [](http::response_writer& w) {
         w.set_status(404);
         w.write("x");
       },
       404, "x"},
      {"set after the body",
       [](http::response_writer& w) {
         w.write("x");
         w.set_status(404);
       },
       200, "x"},
      {"set twice",
       [](http::response_writer& w) {
         w.set_status(404);
         w.set_status(500);
       },
       404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const scripted handler{c.script};
    http::protocol protocol(handler);
    // Twice on one connection: the second answer starts afresh.
    const exchange e = consume(protocol, get_a + get_a);
    ASSERT_EQ(e.responses.size(), 2u);
    for (const response& r : e.responses) {
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.body, c.body);
    }
  }
}

}  // namespace
