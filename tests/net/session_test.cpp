#include "net/session.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "net/mailbox.hpp"
#include "net/pressure.hpp"
#include "support/stock.hpp"

namespace {

using namespace std::chrono_literals;
using state = net::session::state;
using session = net::session_of<net::no_extension>;

// A set of sessions on /dev/null descriptors, listed in the order they were
// added.
struct fixture {
  net::plain_close closer;
  net::session_set<session> set{closer};
  std::vector<session*> added;

  explicit fixture(int count) {
    for (int i = 0; i < count; ++i) added.push_back(set.add(::open("/dev/null", O_RDONLY | O_CLOEXEC), stock(), {}));
  }

  // Which sessions are still open, by the index they were added at.
  std::vector<int> open() const {
    std::vector<int> indices;
    for (int i = 0; i < static_cast<int>(added.size()); ++i)
      if (added[i]->current != state::closed) indices.push_back(i);
    return indices;
  }
};

// The quietest go first: the stalled (clients that leave their answers
// unread), then the lingering, then the silent (never sent a byte), then the
// rest by oldest progress; within each, the oldest first.
TEST(SessionSetTest, ClosesTheQuietestFirst) {
  enum class act { add, touch, stall, linger };
  struct step {
    act what;
    int index = 0;  // the session acted on, by the order added (add: none)
  };
  struct closing {
    std::size_t count;        // asked to close_quietest()
    std::vector<int> open;    // which are open afterwards
  };
  const auto adds = [](int n) { return std::vector<step>(static_cast<std::size_t>(n), step{act::add}); };
  const auto then = [](std::vector<step> steps, std::initializer_list<step> more) {
    steps.insert(steps.end(), more);
    return steps;
  };
  const struct {
    const char* name;
    std::vector<step> steps;
    std::vector<closing> closings;
  } cases[] = {
      // Progress on 0 and 2 makes 1, 3 and 4 the quietest, in that order.
      {"by oldest progress", then(adds(5), {{act::touch, 0}, {act::touch, 2}}), {{2, {0, 2, 4}}, {10, {}}}},
      // 0 spoke before 1 and 2 were even accepted, yet they have said nothing.
      {"the silent before those that spoke",
       {{act::add}, {act::touch, 0}, {act::add}, {act::add}},
       {{1, {0, 2}}, {1, {0}}}},
      // 3 is the most recently active, but it is done: it goes first.
      {"the lingering before the active", then(adds(4), {{act::linger, 3}}), {{2, {1, 2}}}},
      // 3 made progress last, but its client reads nothing: it goes before
      // the lingering 2 and the silent 4.
      {"the stalled before the lingering and the silent",
       then(adds(4), {{act::touch, 0}, {act::touch, 1}, {act::touch, 2}, {act::touch, 3}, {act::stall, 3},
                      {act::linger, 2}, {act::add}}),
       {{1, {0, 1, 2, 4}}, {1, {0, 1, 4}}, {1, {0, 1}}, {1, {1}}}},
      // Among the stalled too, the oldest progress goes first: 2 stalled
      // first, then sent a byte more.
      {"the stalled among themselves by oldest progress",
       then(adds(3), {{act::stall, 2}, {act::stall, 0}, {act::touch, 2}}),
       {{1, {1, 2}}, {1, {1}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture f(0);
    const auto now = net::clock::now();
    for (const step& s : c.steps) {
      switch (s.what) {
        case act::add:
          f.added.push_back(f.set.add(::open("/dev/null", O_RDONLY | O_CLOEXEC), stock(), {}));
          break;
        case act::touch: f.set.touch(*f.added[s.index]); break;
        case act::stall: f.set.stall(*f.added[s.index], 0); break;
        case act::linger: f.set.linger(*f.added[s.index], now + 1s); break;
      }
    }
    for (const closing& closed : c.closings) {
      const std::size_t open_before = f.open().size();
      EXPECT_EQ(f.set.close_quietest(closed.count), std::min(closed.count, open_before));
      EXPECT_EQ(f.open(), closed.open);
    }
    for (const session* s : f.added)
      if (s->current == state::closed) { EXPECT_EQ(s->fd, -1); }
    f.set.free_closed();
  }
}

TEST(SessionSetTest, LingeringEndsAtItsDeadline) {
  fixture f(3);
  const auto now = net::clock::now();
  f.set.linger(*f.added[0], now + 1s);
  f.set.linger(*f.added[1], now + 2s);
  // Progress while lingering does not keep a session open longer.
  f.set.touch(*f.added[0]);
  EXPECT_EQ(f.set.expire(now + 500ms), now + 1s);
  EXPECT_EQ(f.set.expire(now + 1s), now + 2s);
  EXPECT_EQ(f.open(), (std::vector<int>{1, 2}));
  EXPECT_EQ(f.set.expire(now + 3s), net::clock::time_point::max());
  EXPECT_EQ(f.open(), std::vector<int>{2});
}

TEST(SessionSetTest, QuietMemoryIsWhatTheQuietSessionsCost) {
  // Each session costs connection_cost once counted; kernel queues of a
  // stalled one add to it.
  constexpr std::size_t each = net::session_set<session>::connection_cost;
  fixture f(3);
  for (session* s : f.added) f.set.recount(*s);
  EXPECT_EQ(f.set.quiet_cost(), 3 * each) << "none has sent a byte";
  f.set.touch(*f.added[0]);
  f.set.touch(*f.added[1]);
  EXPECT_EQ(f.set.quiet_cost(), each) << "two made progress";
  f.set.stall(*f.added[0], 1000);
  f.set.recount(*f.added[0]);
  EXPECT_EQ(f.set.quiet_cost(), 2 * each + 1000) << "one leaves its answers unread, with what the kernel queued";
  f.set.unstall(*f.added[0]);
  f.set.recount(*f.added[0]);
  EXPECT_EQ(f.set.quiet_cost(), each) << "its answers went out";
  f.set.linger(*f.added[1], net::clock::now() + 1s);
  EXPECT_EQ(f.set.quiet_cost(), 2 * each) << "one lingers";
  f.set.close(*f.added[2]);
  f.set.close(*f.added[1]);
  EXPECT_EQ(f.set.quiet_cost(), 0u) << "closed ones are not quiet, they are gone";
  EXPECT_EQ(f.set.total_cost(), each) << "the one in use";
  f.set.free_closed();
}

// A session in use that holds `extra` bytes of its client's input besides
// its connection (gone with it when closed): touched, so it made progress
// now.
void hold(net::session_set<session>& set, session& s, std::size_t extra) {
  if (extra > 0) s.connection.hold(std::string(extra, 'x'));
  set.touch(s);
  set.recount(s);
}

TEST(SessionSetTest, PastTheQuietOnesRoundingToTheNearestClosesOneInUseOnlyForHalfItsCost) {
  constexpr std::size_t each = net::session_set<session>::connection_cost;
  using net::share_rounding;
  // Sessions in the order added: 'i' never sent a byte, 'a' made progress
  // and costs `each`, 'b' made progress and holds 3 * each besides (4 * each
  // in all). Those that made progress did in the order added.
  const struct {
    const char* name;
    std::string sessions;
    double asked;  // in `each`
    share_rounding rounding;
    std::vector<int> open;
  } cases[] = {
      {"rounding up, a tenth closes a whole one", "aa", 0.1, share_rounding::up, {1}},
      {"to the nearest, a tenth closes none in use", "aa", 0.1, share_rounding::nearest, {0, 1}},
      {"to the nearest, half closes one", "aa", 0.5, share_rounding::nearest, {1}},
      {"to the nearest, one and four tenths closes one", "aa", 1.4, share_rounding::nearest, {1}},
      {"rounding up, one and four tenths closes two", "aa", 1.4, share_rounding::up, {}},
      {"a quiet one goes whatever it costs", "ia", 0.1, share_rounding::nearest, {1}},
      {"a large one needs half of itself", "ba", 1.9, share_rounding::nearest, {0, 1}},
      {"a large one needs half of itself: given", "ba", 2.0, share_rounding::nearest, {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture f(static_cast<int>(c.sessions.size()));
    for (std::size_t i = 0; i < c.sessions.size(); ++i) {
      if (c.sessions[i] != 'i') hold(f.set, *f.added[i], c.sessions[i] == 'b' ? 3 * each : 0);
      f.set.recount(*f.added[i]);
    }
    const std::size_t asked = static_cast<std::size_t>(c.asked * static_cast<double>(each));
    f.set.close_quietest_worth(asked, c.rounding);
    EXPECT_EQ(f.open(), c.open);
    f.set.free_closed();
  }
}

// Two loops as pressure asks them, each with its own sessions: one holds
// many holders in use, the other only a client that keeps asking.
struct loop_of_sessions {
  explicit loop_of_sessions(net::pressure& shared) : pressure(shared, sessions.set.figures(), inbox) {
    EXPECT_EQ(inbox.open(EFD_NONBLOCK).code, std::error_code{});
    shared.add(pressure);
  }
  fixture sessions{0};
  net::mailbox inbox;
  net::loop_pressure pressure;
};

TEST(SessionSetTest, ALoopAskedASmallShareKeepsItsClientInUseWhileAnotherClosesOlderOnes) {
  constexpr std::size_t each = net::session_set<session>::connection_cost;
  net::pressure shared({});
  loop_of_sessions holders(shared), talking(shared);
  for (int i = 0; i < 40; ++i) {
    holders.sessions.added.push_back(holders.sessions.set.add(::open("/dev/null", O_RDONLY | O_CLOEXEC), stock(), {}));
    hold(holders.sessions.set, *holders.sessions.added.back(), 4 * each);
  }
  talking.sessions.added.push_back(talking.sessions.set.add(::open("/dev/null", O_RDONLY | O_CLOEXEC), stock(), {}));
  hold(talking.sessions.set, *talking.sessions.added.back(), 0);
  // Shed after shed, a few holders' worth each time, as under a flood.
  for (int shed = 0; shed < 10; ++shed) {
    SCOPED_TRACE(::testing::Message() << "shed " << shed);
    shared.reclaim_memory_everywhere(3 * 5 * each);
    holders.pressure.woken(holders.sessions.set);
    talking.pressure.woken(talking.sessions.set);
    EXPECT_EQ(talking.sessions.open(), std::vector<int>{0}) << "its loop holds a fortieth of what is in use";
    EXPECT_EQ(holders.sessions.open().size(), 40u - 3 * (shed + 1)) << "the other loop frees what was asked";
  }
  holders.sessions.set.free_closed();
}

}  // namespace
