#include "http/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/host.hpp"
#include "http/percent.hpp"
#include "http/query.hpp"
#include "support/reference_query.hpp"

namespace {

using namespace std::literals;

// The value the server finds for `name` in `raw_query`, as its own string.
std::string value_of(std::string_view raw_query, std::string_view name) {
  std::string scratch;
  return std::string(http::first_query_value(raw_query, name, scratch));
}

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
    const std::optional<http::url> got = http::parse_target(c.target);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->scheme(), c.scheme);
    EXPECT_EQ(got->authority(), c.authority);
    EXPECT_EQ(got->raw_path(), c.raw_path);
    EXPECT_EQ(got->path(), c.path);
    EXPECT_EQ(got->raw_query(), c.raw_query);
    EXPECT_EQ(got->has_query(), c.has_query);
  }
}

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
    SCOPED_TRACE(testing::PrintToString(std::string(target)));
    EXPECT_FALSE(http::parse_target(target).has_value());
  }
}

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
    const std::optional<http::url> got = http::parse_target(c.target);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->String(), c.want);
  }
}

TEST(PercentDecodeTest, DecodesStrictly) {
  const struct {
    std::string_view text;
    std::optional<std::string_view> want;
  } cases[] = {
      {"", ""},
      {"plain+text", "plain+text"},
      {"%41%62%2b", "Ab+"},
      {"%e6%97%A5", "\xe6\x97\xa5"},
      {"a%00b", "a\0b"sv},
      {"%25", "%"},
      {"%", std::nullopt},
      {"%4", std::nullopt},
      {"a%zz", std::nullopt},
      {"%-1", std::nullopt},
      {"%1g", std::nullopt},
      {"%+1", std::nullopt},
      {"%41%", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<std::string> got = http::percent_decode(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

TEST(EscapePathTest, RoundTripsEveryByte) {
  for (int byte = 0; byte < 256; ++byte) {
    SCOPED_TRACE(byte);
    const std::string path = "/a" + std::string(1, static_cast<char>(byte)) + "b";
    const std::string escaped = http::escape_path(path);
    EXPECT_TRUE(http::is_valid_path_encoding(escaped)) << escaped;
    EXPECT_EQ(http::percent_decode(escaped), path);
  }
  EXPECT_EQ(http::escape_path("/a b%\xff"), "/a%20b%25%FF");
}

TEST(IsValidHostTest, Table) {
  const struct {
    std::string_view text;
    bool want;
  } cases[] = {
      {"localhost", true},
      {"localhost:8000", true},
      {"127.0.0.1:8000", true},
      {"[::1]:8000", true},
      {"[::1]", true},
      {"host:", true},
      {"a-b.example_~", true},
      {"a%41", true},
      {"", false},
      {":8000", false},
      {"a b", false},
      {"a/b", false},
      {"[::1", false},
      {"[]", false},
      {"[::1]x", false},
      {"::1", false},
      {"host:80x", false},
      {"host:-1", false},
      {"@x", false},
      {"user@host", false},
      {"a%zz", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(http::is_valid_host(c.text), c.want);
  }
}

TEST(IsValidHostTest, RemembersNoHostThatDiffersByOneByte) {
  // A valid host is remembered; a host of the same length that differs from
  // it in any one byte, at any length around and past the remembered bytes,
  // must still be judged by itself.
  for (std::size_t size = 1; size <= 70; ++size) {
    const std::string valid(size, 'a');
    for (std::size_t at = 0; at < size; ++at) {
      std::string other = valid;
      other[at] = ' ';
      SCOPED_TRACE(testing::Message() << "size " << size << ", byte " << at);
      ASSERT_TRUE(http::is_valid_host(valid));
      ASSERT_FALSE(http::is_valid_host(other));
    }
  }
}

TEST(FirstQueryValueTest, FindsEachNameAsTheQueryDecodes) {
  // Each query decoded whole: the pairs that count, in query order. The first
  // pair of each name gives its value; any other name has none.
  using pairs = std::vector<std::pair<std::string, std::string>>;
  const struct {
    std::string_view raw;
    pairs want;
  } cases[] = {
      {"", {}},
      {"item=socks", {{"item", "socks"}}},
      {"b=1&a=2&b=3", {{"b", "1"}, {"a", "2"}, {"b", "3"}}},
      {"item=socks;x", {}},
      {"a=1;b=2&c=3", {{"c", "3"}}},
      {";&c=3", {{"c", "3"}}},
      {"&&a=1&", {{"a", "1"}}},
      {"item", {{"item", ""}}},
      {"item=", {{"item", ""}}},
      {"=x", {{"", "x"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"a+b=c+d", {{"a b", "c d"}}},
      {"%61=%62%2B%26", {{"a", "b+&"}}},
      {"a%zz=1&b=2", {{"b", "2"}}},
      {"a=%&b=2", {{"b", "2"}}},
      {"a=%4&b=%1g&c=%-1&d=ok", {{"d", "ok"}}},
      {"%00=%00", {{"\0"s, "\0"s}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(test_support::reference_query(c.raw), c.want);
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      std::string_view first = c.want[i].second;
      for (std::size_t j = 0; j < i; ++j)
        if (c.want[j].first == c.want[i].first) {
          first = c.want[j].second;
          break;
        }
      EXPECT_EQ(value_of(c.raw, c.want[i].first), first) << "for " << testing::PrintToString(c.want[i].first);
    }
    // Names the query holds only undecoded, or in a skipped pair, or not at all.
    for (const std::string_view other : {"a%zz"sv, "item=socks"sv, "x"sv, "%61"sv, "d=ok"sv})
      EXPECT_EQ(value_of(c.raw, other), test_support::reference_first_value(c.raw, other)) << "for " << other;
  }
}

TEST(FirstQueryValueTest, Table) {
  // `decoded`: the value's bytes differ from the query's, so the view form
  // must point into its scratch string rather than into the query.
  const struct {
    std::string_view raw;
    std::string_view want;
    bool decoded;
  } cases[] = {
      {"item=socks", "socks", false},
      {"item=socks&item=hat", "socks", false},
      {"other=socks", "", false},
      {"", "", false},
      {"item", "", false},
      {"item=&item=socks", "", false},
      {"items=x&item=so%63ks", "socks", true},
      {"item=%zz&item=socks", "socks", false},
      {"item=a%2&item=b", "b", false},
      {"it%zzm=a&item=b", "b", false},
      {"item=socks;x&item=hat", "hat", false},
      {"it%65m=a+b", "a b", true},
      {"it%65m=socks", "socks", false},
      {"Item=socks", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(value_of(c.raw, "item"), c.want);
    EXPECT_EQ(test_support::reference_first_value(c.raw, "item"), c.want);
    std::string scratch = "left over";
    const std::string_view view = http::first_query_value(c.raw, "item", scratch);
    EXPECT_EQ(view, c.want);
    if (!view.empty()) {
      const bool in_query = view.data() >= c.raw.data() && view.data() + view.size() <= c.raw.data() + c.raw.size();
      EXPECT_EQ(in_query, !c.decoded);
    }
  }
}

TEST(FirstQueryValueTest, NamesAreComparedDecoded) {
  // Names other than "item": a name whose bytes would split or decode in a
  // query never matches those bytes as they stand.
  const struct {
    std::string_view raw, name, want;
  } cases[] = {
      {"a&b=1", "a&b", ""},
      {"a%26b=1", "a&b", "1"},
      {"a=b=1", "a=b", ""},
      {"a;b=1", "a;b", ""},
      {"a+b=1", "a+b", ""},
      {"a+b=1", "a b", "1"},
      {"a%2Bb=1", "a+b", "1"},
      {"a%25=1", "a%", "1"},
      {"=1", "", "1"},
      {"x=0&=1", "", "1"},
      {"itemx=1&item=2", "item", "2"},
      {"ite=1&item=2", "item", "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.raw << " for " << c.name);
    EXPECT_EQ(value_of(c.raw, c.name), c.want);
    EXPECT_EQ(test_support::reference_first_value(c.raw, c.name), c.want);
  }
}

TEST(UndecodedFirstQueryValueTest, Table) {
  // Nothing where decoding is needed to tell the answer, otherwise the
  // first "item" value as a view into the query.
  const struct {
    std::string_view raw;
    std::optional<std::string_view> want;
  } cases[] = {
      {"item=socks", "socks"},
      {"item=a=b&item=c", "a=b"},
      {"item=&item=socks", ""},
      {"other=1&item=socks", "socks"},
      {"x=%41&item=socks", "socks"},
      {"item=socks;x&item=hat", "hat"},
      {"item=x&it%65m=y", "x"},
      {"", ""},
      {"other=1", ""},
      {"item=so%63ks", std::nullopt},
      {"item=a+b", std::nullopt},
      {"item=a%zz&item=b", std::nullopt},
      {"it%65m=socks", std::nullopt},
      {"a+b=1&item=socks", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    const std::optional<std::string_view> got = http::detail::undecoded_first_query_value(c.raw, "item");
    EXPECT_EQ(got, c.want);
    if (got) {
      EXPECT_EQ(*got, test_support::reference_first_value(c.raw, "item"));
      if (!got->empty()) {
        EXPECT_TRUE(got->data() >= c.raw.data() && got->data() + got->size() <= c.raw.data() + c.raw.size());
      }
    }
  }
}

}  // namespace
