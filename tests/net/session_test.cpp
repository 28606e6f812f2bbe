#include "net/session.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "support/stock.hpp"

namespace {

using namespace std::chrono_literals;
using state = net::session::state;
using session = net::session_of<net::no_extension>;

// A set of sessions on /dev/null descriptors, listed in the order they were
// added.
struct fixture {
  net::session_set<session> set;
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

TEST(SessionSetTest, ClosesTheQuietestFirst) {
  fixture f(5);
  // Progress on 0 and 2 makes 1, 3 and 4 the quietest, in that order.
  f.set.touch(*f.added[0]);
  f.set.touch(*f.added[2]);
  EXPECT_EQ(f.set.close_quietest(2), 2u);
  EXPECT_EQ(f.open(), (std::vector<int>{0, 2, 4}));
  EXPECT_EQ(f.added[1]->fd, -1);
  EXPECT_EQ(f.set.close_quietest(10), 3u);
  EXPECT_EQ(f.open(), std::vector<int>{});
  EXPECT_EQ(f.set.size(), 0u);
  f.set.free_closed();
}

TEST(SessionSetTest, ClosesThoseThatNeverSpokeBeforeThoseThatDid) {
  fixture f(1);
  // 0 spoke before 1 and 2 were even accepted, yet they have said nothing.
  f.set.touch(*f.added[0]);
  f.added.push_back(f.set.add(::open("/dev/null", O_RDONLY | O_CLOEXEC), stock(), {}));
  f.added.push_back(f.set.add(::open("/dev/null", O_RDONLY | O_CLOEXEC), stock(), {}));
  EXPECT_EQ(f.set.close_quietest(1), 1u);
  EXPECT_EQ(f.open(), (std::vector<int>{0, 2}));
  EXPECT_EQ(f.set.close_quietest(1), 1u);
  EXPECT_EQ(f.open(), std::vector<int>{0});
}

TEST(SessionSetTest, ClosesLingeringSessionsBeforeActiveOnes) {
  fixture f(4);
  const auto now = net::clock::now();
  // 3 is the most recently active, but it is done: it goes first.
  f.set.linger(*f.added[3], now + 1s);
  EXPECT_EQ(f.set.close_quietest(2), 2u);
  EXPECT_EQ(f.open(), (std::vector<int>{1, 2}));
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
  EXPECT_EQ(f.set.quiet_memory(), 3 * each) << "none has sent a byte";
  f.set.touch(*f.added[0]);
  f.set.touch(*f.added[1]);
  EXPECT_EQ(f.set.quiet_memory(), each) << "two made progress";
  f.set.stall(*f.added[0], 1000);
  f.set.recount(*f.added[0]);
  EXPECT_EQ(f.set.quiet_memory(), 2 * each + 1000) << "one leaves its answers unread, with what the kernel queued";
  f.set.unstall(*f.added[0]);
  f.set.recount(*f.added[0]);
  EXPECT_EQ(f.set.quiet_memory(), each) << "its answers went out";
  f.set.linger(*f.added[1], net::clock::now() + 1s);
  EXPECT_EQ(f.set.quiet_memory(), 2 * each) << "one lingers";
  f.set.close(*f.added[2]);
  f.set.close(*f.added[1]);
  EXPECT_EQ(f.set.quiet_memory(), 0u) << "closed ones are not quiet, they are gone";
  EXPECT_EQ(f.set.memory_used(), each) << "the one in use";
  f.set.free_closed();
}

TEST(ReclaimBatchTest, AtLeastSixteenAndMoreForEachFailureInARun) {
  const struct {
    std::size_t held;
    int failures;
    std::size_t want;
  } cases[] = {
      {0, 1, 16}, {100, 1, 16}, {6400, 1, 100}, {6400, 3, 300}, {250'000, 1, 3906}, {100, 4, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.held << " held, failure " << c.failures);
    EXPECT_EQ(net::reclaim_batch(c.held, c.failures), c.want);
  }
}

TEST(ReclaimShareTest, EachLoopClosesItsPartInProportion) {
  const struct {
    std::size_t batch, held_here, held_total, want;
  } cases[] = {
      {16, 120, 240, 8},  // an even spread
      {16, 240, 240, 16},  // one loop holds everything
      {16, 10, 250, 0},  // a loop holding few, all of them perhaps busy, keeps them
      {16, 3, 3, 16},  // fewer held than the batch: all of them go
      {16, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.held_here << " of " << c.held_total);
    EXPECT_EQ(net::reclaim_share(c.batch, c.held_here, c.held_total), c.want);
  }
}

}  // namespace
