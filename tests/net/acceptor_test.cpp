/*
 * Checks the rule by which a loop is judged saturated, first as a function of the earlier verdict,
 * busy time and elapsed time, then as an object told when the loop wakes and waits. The times are
 * passed in, so nothing sleeps and the results do not hang on the machine's speed. The verdict
 * turns on above 0.9 busy and off below 0.5.
 */
#include "net/acceptor.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;
using net::clock;

TEST(SaturatedAfterTest, TurnsOnAboveNineTenthsAndOffBelowHalf) {
  const struct {
    // The earlier verdict, which stands between the marks: 1500 of 2000 us is 0.75, so false stays
    // false and true stays true.
    bool was;
    clock::duration busy, elapsed;
    bool want;
    const char* why;
  } cases[] = {
      {false, 1900us, 2000us, true, "above nine tenths"},
      {false, 1800us, 2000us, false, "nine tenths exactly is not above"},
      {false, 1500us, 2000us, false, "between the marks, stays off"},
      {false, 60ms, 61ms, true, "one long turn"},
      {true, 1500us, 2000us, true, "between the marks, stays on"},
      {true, 1000us, 2000us, true, "one half exactly is not below"},
      {true, 900us, 2000us, false, "below one half"},
      {true, 0us, 5s, false, "a long wait"},
      {false, 0us, 0us, false, "no time passed: as it was"},
      {true, 0us, 0us, true, "no time passed: as it was"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(net::saturated_after(c.was, c.busy, c.elapsed), c.want);
  }
}

// One turn of a loop: it wakes at `woke` and is about to wait again at
// `waits`, both from the start.
struct turn {
  clock::duration woke, waits;
  bool want;  // saturated as it is about to wait
  const char* why;
};

TEST(SaturationTest, JudgesEachWindowFromTheTurnsInIt) {
  const clock::time_point start{};
  // The rows share one object and must stay in order, as each goes on with the window the last one
  // left. By the second, 1000 and 1050 us are busy out of 2100, about 0.98.
  const turn turns[] = {
      {0us, 1000us, false, "within the first window: not judged yet"},
      {1050us, 2100us, true, "2.05 of 2.1 ms busy"},
      {2400us, 4200us, true, "1.8 of 2.1 ms busy: between the marks, stays on"},
      {14ms, 14500us, false, "a long wait ends its window as the loop wakes"},
      {15ms, 15600us, false, "1.1 of 1.6 ms busy: not judged yet"},
      {15700us, 16600us, false, "2.0 of 2.6 ms busy: between the marks, stays off"},
      {16700us, 60ms, true, "one long turn"},
  };
  net::saturation load(start);
  for (const auto& t : turns) {
    SCOPED_TRACE(t.why);
    load.woke(start + t.woke);
    EXPECT_EQ(load.about_to_wait(start + t.waits), t.want);
  }
}

}  // namespace
