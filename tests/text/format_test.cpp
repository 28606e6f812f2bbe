#include "text/format.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

// A type with its own text form, as "%s" prints it.
struct label {
  std::string text;
  std::string String() const { return "<" + text + ">"; }
};

TEST(FormatTest, TextPlaceholders) {
  const std::string with_nul("a\0b", 3);
  EXPECT_EQ(text::format("%s: %s\n", std::string("shoes"), label{"50"}), "shoes: <50>\n");
  EXPECT_EQ(text::format("[%s]", "literal"), "[literal]");
  EXPECT_EQ(text::format("[%s]", std::string_view("view")), "[view]");
  EXPECT_EQ(text::format("[%s]", ""), "[]");
  // Bytes go through unchanged, an embedded NUL included.
  EXPECT_EQ(text::format("%s", with_nul), with_nul);
  EXPECT_EQ(text::format("%q", std::string("a\"b\n")), "\"a\\\"b\\n\"");
  EXPECT_EQ(text::format("%q", with_nul), "\"a\\x00b\"");
  EXPECT_EQ(text::format("%q", label{"x"}), "\"<x>\"");
  EXPECT_EQ(text::format("no such item: %q\n", ""), "no such item: \"\"\n");
}

TEST(FormatTest, FixedPointRoundsTheExactValueHalvesToEven) {
  const struct {
    double number;
    std::string_view want;
  } cases[] = {
      {5, "5.00"},
      {0.125, "0.12"},
      {0.375, "0.38"},
      {2.5, "2.50"},
      {-2.5, "-2.50"},
      // 2.675 is stored as 2.67499999999999982...
      {2.675, "2.67"},
      {0.005, "0.01"},  // stored as 0.005000000000000000104...
      {-0.0, "-0.00"},
      {-0.001, "-0.00"},
      {1e20, "100000000000000000000.00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(text::format("%.2f", c.number), c.want);
  }
  // Floats and integers are printed from their own value.
  EXPECT_EQ(text::format("%.2f", 2.675f), "2.67");
  EXPECT_EQ(text::format("%.2f", 0.045f), "0.05");
  EXPECT_EQ(text::format("%.2f", 7), "7.00");
}

TEST(FormatTest, PercentSigns) {
  EXPECT_EQ(text::format("100%%"), "100%");
  EXPECT_EQ(text::format("%%s"), "%s");
  EXPECT_EQ(text::format("%%%s%%", "x"), "%x%");
  EXPECT_EQ(text::format("%% %q", "y"), "% \"y\"");
}

TEST(FormatTest, MismatchesAreMarked) {
  const struct {
    std::string got;
    std::string_view want;
  } cases[] = {
      // A placeholder without an argument.
      {text::format("a %s b"), "a %!s b"},
      {text::format("%s and %q", "x"), "x and %!q"},
      {text::format("%.2f"), "%!.2f"},
      // A verb that does not suit the argument.
      {text::format("%.2f", "x"), "%!.2f"},
      {text::format("%s", 5), "%!s"},
      {text::format("%q", 1.5), "%!q"},
      {text::format("%d", 5), "%!d"},
      {text::format("%d", "x"), "%!d"},
      {text::format("[%v]", label{"x"}), "[%!v]"},
      // An argument without a placeholder is dropped.
      {text::format("plain", "x", 1), "plain"},
      {text::format("%s", "a", "b"), "a"},
      {text::format("%%", "x"), "%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(FormatTest, FormatToAppends) {
  std::string out = "head ";
  text::format_to(out, "%s=%.2f", "x", 1.0);
  EXPECT_EQ(out, "head x=1.00");
}

}  // namespace
