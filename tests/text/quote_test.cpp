#include "text/quote.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

TEST(QuoteTest, Escapes) {
  using namespace std::string_view_literals;
  const struct {
    std::string_view input;
    std::string_view want;
  } cases[] = {
      {"", R"("")"},
      {"hat", R"("hat")"},
      {"a b~!", R"("a b~!")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      // Other control bytes and DEL as two lowercase hex digits.
      {"\0\x01\x1b\x1f\x7f"sv, R"("\x00\x01\x1b\x1f\x7f")"},
      // Bytes outside valid UTF-8, one escape per byte.
      {"a\x80z", R"("a\x80z")"},        // lone continuation byte
      {"\xbf", R"("\xbf")"},
      {"\xe6\x97", R"("\xe6\x97")"},    // truncated three-byte sequence
      {"\xe6\x97z", R"("\xe6\x97z")"},
      {"\xc3", R"("\xc3")"},            // truncated at the end
      {"\xc0\xaf", R"("\xc0\xaf")"},    // overlong "/"
      {"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate U+D800
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\xf5\xf8\xfe\xff", R"("\xf5\xf8\xfe\xff")"},
      // A bad byte does not swallow the valid character after it.
      {"\xc3\xc3\xa9", "\"\\xc3\xc3\xa9\""},
      // Printable non-ASCII stays as it is.
      {"\xc3\xa9", "\"\xc3\xa9\""},                            // é
      {"\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\""},  // 日本
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},            // 😀
      {"e\xcc\x81", "\"e\xcc\x81\""},                          // e + combining acute
      // Characters that are not printable.
      {"\xc2\xa0", R"("\u00a0")"},           // no-break space
      {"\xe2\x80\x8b", R"("\u200b")"},       // zero-width space
      {"\xc2\x85", R"("\u0085")"},           // C1 control NEL
      {"\xe2\x80\xa8", R"("\u2028")"},       // line separator
      {"\xef\xbb\xbf", R"("\ufeff")"},       // byte order mark
      {"\xef\xbf\xbf", R"("\uffff")"},       // noncharacter
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},  // private use, plane 15
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},  // noncharacter, last code point
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag, a format character
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.input)));
    EXPECT_EQ(text::quote(c.input), c.want);
  }
}

TEST(QuoteTest, AppendQuotedAppends) {
  std::string out = "no such item: ";
  text::append_quoted(out, "a\tb");
  EXPECT_EQ(out, R"(no such item: "a\tb")");
}

TEST(QuoteTest, EverySingleByteComesOutPrintable) {
  for (int byte = 0; byte < 256; ++byte) {
    SCOPED_TRACE(byte);
    const std::string got = text::quote(std::string(1, static_cast<char>(byte)));
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got.front(), '"');
    EXPECT_EQ(got.back(), '"');
    for (const char c : got) {
      const auto out = static_cast<unsigned char>(c);
      EXPECT_TRUE(out >= 0x20 && out < 0x7F) << "raw byte " << int{out};
    }
    // Alone, a byte is either printable ASCII or escaped.
    if (byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\') {
      const char want[] = {'"', static_cast<char>(byte), '"'};
      EXPECT_EQ(got, std::string_view(want, sizeof want));
    } else {
      EXPECT_EQ(got[1], '\\');
    }
  }
}

}  // namespace
