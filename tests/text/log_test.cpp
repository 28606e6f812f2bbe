#include "text/log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace {

// Runs each test in a fixed time zone and restores the one it found.
class LogLineTest : public testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_tz_ = tz;
    use_zone("UTC");
  }
  void TearDown() override {
    if (saved_tz_) setenv("TZ", saved_tz_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  static void use_zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  std::optional<std::string> saved_tz_;
};

// 2000-01-02 03:04:05 UTC: every field needs its leading zero.
constexpr std::time_t kJan2 = 946782245;

TEST_F(LogLineTest, StampsAndEndsTheLine) {
  const struct {
    std::time_t when;
    std::string_view message;
    std::string_view want;
  } cases[] = {
      {kJan2, "listen tcp: address already in use", "2000/01/02 03:04:05 listen tcp: address already in use\n"},
      {0, "epoch", "1970/01/01 00:00:00 epoch\n"},
      {1700000000, "x", "2023/11/14 22:13:20 x\n"},
      // A message that ends with a newline gets no second one.
      {kJan2, "done\n", "2000/01/02 03:04:05 done\n"},
      {kJan2, "a\nb", "2000/01/02 03:04:05 a\nb\n"},
      {kJan2, "two\n\n", "2000/01/02 03:04:05 two\n\n"},
      {kJan2, "", "2000/01/02 03:04:05 \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(text::log_line(c.message, c.when), c.want);
  }
}

TEST_F(LogLineTest, UsesLocalTime) {
  // Five and a half hours east of UTC, without needing a zone database.
  use_zone("<+0530>-05:30");
  EXPECT_EQ(text::log_line("m", kJan2), "2000/01/02 08:34:05 m\n");
  // West of UTC the date goes back a day.
  use_zone("<-05>5");
  EXPECT_EQ(text::log_line("m", kJan2), "2000/01/01 22:04:05 m\n");
}

}  // namespace
