/*
 * Table-driven check of http::percent_decode_into with its last argument false: each text must
 * either decode to exactly the listed bytes or be rejected.
 */
#include "http/percent.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace std::literals;

TEST(PercentDecodeTest, DecodesStrictly) {
  // An absent `want` means rejection. The NUL case needs a sized view, since a plain literal would
  // end at the zero byte.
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
    // As the path is decoded: "+" stays as it is.
    std::string got;
    ASSERT_EQ(http::percent_decode_into(got, c.text, false), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(got, *c.want);
    }
  }
}

}  // namespace
