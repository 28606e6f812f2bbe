/*
 * Checks how request targets are taken apart and put back into text. Tables of accepted targets
 * are parsed into a fresh http::url each, whose accessors or String() are compared with literals,
 * while refused targets need only make parse_target return false. The last test goes the other
 * way, from raw bytes through escape_path and back through the decoder. The tests share no state,
 * so their order does not matter.
 */
#include "http/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "http/percent.hpp"

namespace {

using namespace std::literals;

// An absolute target without a path leaves both path forms empty, not "/". The NUL case needs the
// sv literal: a plain "/\0x" would end at the NUL and expect just "/".
TEST(ParseTargetTest, SplitsValidTargets) {
  const struct {
    std::string_view target;
    std::string_view scheme, authority, raw_path, path, raw_query;
    bool has_query;
  } cases[] = {
      {"/list", "", "", "/list", "/list", "", false},
      {"/", "", "", "/", "/", "", false},
      {"/li%73t", "", "", "/li%73t", "/list", "", false},
      {"/a%2Fb%2f", "", "", "/a%2Fb%2f", "/a/b/", "", false},
      {"/price?item=so%63ks", "", "", "/price", "/price", "item=so%63ks", true},
      // The query stays raw, however it is escaped.
      {"/p?%zz&a=b?c", "", "", "/p", "/p", "%zz&a=b?c", true},
      {"/price?", "", "", "/price", "/price", "", true},
      {"/%00x", "", "", "/%00x", "/\0x"sv, "", false},
      {"http://localhost:8000/nope?x=1", "http", "localhost:8000", "/nope", "/nope", "x=1", true},
      {"HTTP://Example.com/a%20b", "HTTP", "Example.com", "/a%20b", "/a b", "", false},
      {"http://[::1]:8000/list", "http", "[::1]:8000", "/list", "/list", "", false},
      {"http://localhost", "http", "localhost", "", "", "", false},
      {"http://localhost?q", "http", "localhost", "", "", "q", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    http::url got;
    // The assertion ends the whole test at the first target that fails to parse, since the pieces
    // of such a url mean nothing; later rows then go unchecked.
    ASSERT_TRUE(http::parse_target(c.target, got));
    EXPECT_EQ(got.scheme(), c.scheme);
    EXPECT_EQ(got.authority(), c.authority);
    EXPECT_EQ(got.raw_path(), c.raw_path);
    EXPECT_EQ(got.path(), c.path);
    EXPECT_EQ(got.raw_query(), c.raw_query);
    // raw_query() is empty for both "/price?" and "/list"; only this flag tells them apart.
    EXPECT_EQ(got.has_query(), c.has_query);
  }
}

// Escapes are judged within the path alone: "/a%?x=1" fails because '?' ends the path right after
// '%', whereas "%zz" inside a query is accepted above.
TEST(ParseTargetTest, RejectsOtherTargets) {
  for (const std::string_view target : {
           // Invalid escapes in the path.
           "/%", "/%4", "/a%zz", "/%-1", "/%1g", "/%g1", "/a%?x=1",
           // Neither origin form nor absolute form.
           "", "*", "localhost:8000", "list", "?x=1", "://host/", "1http://host/", "ht tp://host/",
           // Bad authorities.
           "http:///x", "http://a b/x", "http://[::1/x", "http://host:80x/", "http://@x/",
           "http://user@host/", "http://host:8000:1/",
           // An invalid escape after a valid authority.
           "http://host/%zz",
       }) {
    // PrintToString adds quotes, so even the empty target is visible in a failure.
    SCOPED_TRACE(testing::PrintToString(std::string(target)));
    http::url parts;
    EXPECT_FALSE(http::parse_target(target, parts));
  }
}

// For "/a%20b<", escaping the raw path instead of the decoded one would turn "%20" into "%2520".
// The scheme is lowercased here, though scheme() returns it as received; the host keeps its case.
TEST(UrlTest, StringIsTheTextForm) {
  const struct {
    std::string_view target;
    std::string_view want;
  } cases[] = {
      {"/list", "/list"},
      {"/shoes?size=9", "/shoes?size=9"},
      {"/x?", "/x?"},
      // The client's valid escaping stands, even where it was not needed.
      {"/a%20b", "/a%20b"},
      {"/li%73t", "/li%73t"},
      {"/a%2fb", "/a%2fb"},
      {"/-._~!$&'()*+,;=:@", "/-._~!$&'()*+,;=:@"},
      // Raw bytes that need escaping: the decoded path is escaped anew.
      {"/<x>", "/%3Cx%3E"},
      {"/{a}|^`", "/%7Ba%7D%7C%5E%60"},
      {"/caf\xc3\xa9", "/caf%C3%A9"},
      {"/a%20b<", "/a%20b%3C"},
      {"/[x]", "/%5Bx%5D"},
      // The query comes back exactly as received.
      {"/p<?q=<%zz>&", "/p%3C?q=<%zz>&"},
      {"http://localhost:8000/nope?x=1", "http://localhost:8000/nope?x=1"},
      {"HTTP://Example.COM:80/a", "http://Example.COM:80/a"},
      {"http://localhost", "http://localhost"},
      {"http://localhost?", "http://localhost?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    http::url got;
    ASSERT_TRUE(http::parse_target(c.target, got));
    EXPECT_EQ(got.String(), c.want);
  }
}

TEST(EscapePathTest, RoundTripsEveryByte) {
  // The counter is an int because an unsigned char would wrap from 255 to 0 and never end the
  // loop.
  for (int byte = 0; byte < 256; ++byte) {
    SCOPED_TRACE(byte);
    const std::string path = "/a" + std::string(1, static_cast<char>(byte)) + "b";
    const std::string escaped = http::escape_path(path);
    EXPECT_TRUE(http::is_valid_path_encoding(escaped)) << escaped;
    std::string decoded;
    EXPECT_TRUE(http::percent_decode_into(decoded, escaped, false));
    EXPECT_EQ(decoded, path);
  }
  // Pins the exact spelling, uppercase hex digits included, as the round trip would also pass with
  // lowercase ones.
  EXPECT_EQ(http::escape_path("/a b%\xff"), "/a%20b%25%FF");
}

}  // namespace
