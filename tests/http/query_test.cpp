#include "http/query.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/reference_query.hpp"

namespace {

using namespace std::literals;

// The value the server finds for `name` in `raw_query`, as its own string.
std::string value_of(std::string_view raw_query, std::string_view name) {
  std::string scratch;
  return std::string(http::first_query_value(raw_query, name, scratch));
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
