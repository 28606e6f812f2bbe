#include "net/pressure.hpp"
#include "support/cgroup_tree.hpp"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "net/mailbox.hpp"

namespace {

// Both units are 64-bit, so products such as 24 * GiB are computed in 64 bits; in int they would
// overflow.
constexpr std::uint64_t MiB = 1 << 20;
constexpr std::uint64_t GiB = std::uint64_t{1} << 30;

// Sets the physical limit and leaves the other fields at their defaults. The tests count on those
// defaults not narrowing the budget.
net::memory_limits physical_only(std::uint64_t total, std::uint64_t resident) {
  net::memory_limits limits;
  limits.physical = {total, resident};
  return limits;
}

// The room under a limit is the limit less what is used and less what the threads will reserve;
// the budget is three quarters of the smallest room. The expected values divide by 4 before
// multiplying by 3, which loses nothing here because the rooms are whole MiB.
TEST(MemoryBudgetTest, TheLeastRoomAnyLimitLeavesLessWhatIsKeptForTheRest) {
  // Applies a change to a fresh copy of the baseline, so no case sees the limits set by another.
  // The baseline's physical memory leaves nearly 24 GiB of room, far more than the limits the
  // changes add.
  const auto with = [](auto change) {
    net::memory_limits limits = physical_only(24 * GiB, 8 * MiB);
    change(limits);
    return limits;
  };
  const struct {
    const char* name;
    net::memory_limits limits;
    std::uint64_t want;
  } cases[] = {
      {"physical memory only: three quarters of what the process does not use", physical_only(24 * GiB, 8 * MiB),
       (24 * GiB - 8 * MiB) / 4 * 3},
      {"RLIMIT_AS, less what each loop thread will reserve",
       with([](auto& l) {
         // 1024 - 200 - 2 * 72 leaves 680 MiB of room, and three quarters of that is 510 MiB.
         l.address_space = net::memory_limit{1 * GiB, 200 * MiB};
         l.threads = 2;
         l.thread_address_space = 72 * MiB;
       }),
       (1 * GiB - 200 * MiB - 144 * MiB) / 4 * 3},
      {"RLIMIT_AS that the threads alone would pass: nothing",
       with([](auto& l) {
         // Here 100 MiB is left but the two threads reserve 144 MiB. In unsigned arithmetic a
         // plain subtraction would wrap round to a huge budget, so the result has to stop at 0.
         l.address_space = net::memory_limit{300 * MiB, 200 * MiB};
         l.threads = 2;
         l.thread_address_space = 72 * MiB;
       }),
       0},
      {"RLIMIT_DATA, less the threads' stacks",
       with([](auto& l) {
         // 100 - 20 - 2 * 8 leaves 64 MiB, of which three quarters is 48 MiB.
         l.data = net::memory_limit{100 * MiB, 20 * MiB};
         l.threads = 2;
         l.thread_data = 8 * MiB;
       }),
       48 * MiB},
      {"every limit at once: the lowest wins",
       with([](auto& l) {
         // The rooms are 63 GiB here, 400 MiB for the data limit below and nearly 24 GiB of
         // physical memory. 400 MiB is the smallest, which gives 300 MiB. What counts is the room
         // left, not the limit alone.
         l.address_space = net::memory_limit{64 * GiB, 1 * GiB};
         l.data = net::memory_limit{404 * MiB, 4 * MiB};
       }),
       300 * MiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(net::memory_budget(c.limits), c.want);
  }
}

// The input is the raw text of a limit file, newline included. An empty optional means that no
// limit could be had from it, which has to stay distinct from a limit of 0. Digits followed by
// other characters are rejected as a whole rather than read as 12.
TEST(MemoryBudgetTest, CgroupLimitValues) {
  const struct {
    const char* text;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"67108864\n", 67108864},
      {"max\n", std::nullopt},                  // v2: no limit
      {"9223372036854771712\n", std::nullopt},  // v1: its page counter's maximum, no limit
      {"", std::nullopt},                       // unreadable
      {"12ab\n", std::nullopt},
      {"0\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(net::cgroup_limit_value(c.text), c.want);
  }
}

// The directory is found by joining two texts: the cgroup text gives the path within a hierarchy,
// the mountinfo text says where that hierarchy is mounted and which of its directories is the
// mount's root. If either half is missing, the result is the default, empty place.
TEST(MemoryBudgetTest, FindsTheProcessesMemoryCgroup) {
  // In a mountinfo line the fourth field is the root within the hierarchy and the fifth the mount
  // point; the controllers of a v1 hierarchy stand in the options at the end. The unified mount
  // tempts the search to take the v2 entry, although memory is controlled by the v1 one.
  const std::string v1_mounts =
      "30 25 0:26 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
      "33 25 0:29 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
      "40 25 0:36 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
  const std::string v2_mounts = "29 23 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";
  const struct {
    // The container case shows why the mount's root matters: /lxc/web is taken off /lxc/web/app,
    // and the remaining /app goes under /sys/fs/cgroup. Without that step the path would name a
    // directory that does not exist inside the container. In the last case memory is a hierarchy's
    // name, not a controller, and there is no "0::" line to fall back on.
    const char* name;
    std::string cgroup;
    std::string mountinfo;
    net::cgroup_place want;
  } cases[] = {
      {"v1: the memory hierarchy's line, under its mount, beside an empty v2 one",
       "4:memory:/process_api/26e7\n1:cpu:/\n0::/\n", v1_mounts,
       {"/sys/fs/cgroup/memory/process_api/26e7", "/sys/fs/cgroup/memory", false}},
      {"v1: memory shares a hierarchy with other controllers", "5:cpu,memory:/a\n",
       "33 25 0:29 / /sys/fs/cgroup/cpu,memory rw - cgroup cgroup rw,cpu,memory\n",
       {"/sys/fs/cgroup/cpu,memory/a", "/sys/fs/cgroup/cpu,memory", false}},
      {"v2 only", "0::/system.slice/pricelist.service\n", v2_mounts,
       {"/sys/fs/cgroup/system.slice/pricelist.service", "/sys/fs/cgroup", true}},
      {"v2, at the root of a namespace", "0::/\n", v2_mounts, {"/sys/fs/cgroup", "/sys/fs/cgroup", true}},
      {"v2 mounted from a cgroup below the root, as in a container", "0::/lxc/web/app\n",
       "29 23 0:26 /lxc/web /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n", {"/sys/fs/cgroup/app", "/sys/fs/cgroup", true}},
      {"no memory hierarchy mounted", "4:memory:/a\n", "30 25 0:26 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n",
       {}},
      {"a hierarchy named like the controller is not it", "4:name=memory:/a\n", v2_mounts, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const net::cgroup_place found = net::find_memory_cgroup(c.cgroup, c.mountinfo);
    EXPECT_EQ(found.directory, c.want.directory);
    EXPECT_EQ(found.mount, c.want.mount);
    EXPECT_EQ(found.v2, c.want.v2);
  }
}

using files = test_support::cgroup_tree::files;
using test_support::cgroup_tree;

using test_support::bytes;
using test_support::stat;

// Room is the limit less the 20 MiB measured at start-up. The budget is 2/5 of it for v2 and 3/5
// for v1, or 2/5 for v1 too once its TCP limit is set: 80 MiB gives 32 or 48. The excess is what
// unreclaimable usage has beyond those 20 MiB plus 3/4 of the room, a mark of 80 MiB for a 100 MiB
// limit.
TEST(CgroupWatchTest, FindsTheBudgetAndTheKernelsFigureFromEveryLevel) {
  // At start-up the level of the process uses 28 MiB, 8 of it file cache:
  // 20 MiB it cannot give back, so a 100 MiB limit leaves 80 MiB of room.
  const auto start = [](bool v2, const char* level) {
    // The level has to end in a slash, since file names are appended to it directly.
    const std::string at = level;
    return files{{at + (v2 ? "memory.current" : "memory.usage_in_bytes"), bytes(28 * MiB)},
                 {at + "memory.stat", stat(v2, 8 * MiB)}};
  };
  // Takes the first list by value and appends to that copy, so calls can be nested to give two
  // levels their usage files before the limits are added.
  const auto with = [](files a, const files& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::string v1_none = "9223372036854771712\n";
  const struct {
    const char* name;
    bool v2;
    files before;  // written before the watch opens
    files after;   // written after, before it looks
    // Taken off the budget after the fraction is applied: 80 MiB of room gives 32, less 1 kept is
    // 31 MiB.
    std::uint64_t kept;
    // Two traces. With usage 100 and cache 4, 96 MiB cannot be reclaimed, 16 past the mark of 80.
    // With the v1 limit lowered to 60, the room is 60 - 20 = 40, the budget 24 and the mark 20 +
    // 30 = 50; usage 68 less 8 of cache is 60, so the excess is 10.
    net::cgroup_room want;
  } cases[] = {
      {"v2: two fifths of the room, what cannot be reclaimed at start-up off the limit", true,
       with(start(true, "a/b/"), {{"a/b/memory.max", bytes(100 * MiB)}, {"a/b/memory.high", "max\n"}}), {}, 0,
       {32 * MiB, 0}},
      {"v2 with no limit at any level", true,
       with(start(true, "a/b/"), {{"a/b/memory.max", "max\n"}, {"a/b/memory.high", "max\n"}}), {}, 0,
       {UINT64_MAX, 0}},
      {"v2: memory.high below memory.max decides", true,
       with(start(true, "a/b/"), {{"a/b/memory.max", bytes(200 * MiB)}, {"a/b/memory.high", bytes(100 * MiB)}}), {},
       0, {32 * MiB, 0}},
      {"v2 nested: the ancestor with the least room decides", true,
       with(with(start(true, "a/b/"), start(true, "a/")),
            {{"a/b/memory.max", bytes(1024 * MiB)}, {"a/memory.max", bytes(100 * MiB)}}),
       {}, 0, {32 * MiB, 0}},
      {"v1: three fifths, its subtree's file cache off its usage", false,
       with(start(false, "a/b/"), {{"a/b/memory.limit_in_bytes", bytes(100 * MiB)}}), {}, 0, {48 * MiB, 0}},
      {"v1 nested, the level's own limit unset", false,
       with(with(start(false, "a/b/"), start(false, "a/")),
            {{"a/b/memory.limit_in_bytes", v1_none}, {"a/memory.limit_in_bytes", bytes(100 * MiB)}}),
       {}, 0, {48 * MiB, 0}},
      {"v1 charged for socket buffers (its TCP limit set): two fifths", false,
       with(start(false, "a/b/"), {{"a/b/memory.limit_in_bytes", bytes(100 * MiB)},
                                   {"a/b/memory.kmem.tcp.limit_in_bytes", bytes(1024 * MiB)}}),
       {}, 0, {32 * MiB, 0}},
      {"v1 with its TCP limit unset: three fifths", false,
       with(start(false, "a/b/"),
            {{"a/b/memory.limit_in_bytes", bytes(100 * MiB)}, {"a/b/memory.kmem.tcp.limit_in_bytes", v1_none}}),
       {}, 0, {48 * MiB, 0}},
      {"what the loop threads keep comes off", true,
       with(start(true, "a/b/"), {{"a/b/memory.max", bytes(100 * MiB)}}), {}, 1 * MiB, {31 * MiB, 0}},
      {"a limit lowered while serving is followed", true,
       with(start(true, "a/b/"), {{"a/b/memory.max", bytes(100 * MiB)}}), {{"a/b/memory.max", bytes(60 * MiB)}}, 0,
       {16 * MiB, 0}},
      {"a limit raised while serving gives the room back", true,
       with(start(true, "a/b/"), {{"a/b/memory.max", bytes(100 * MiB)}}), {{"a/b/memory.max", bytes(180 * MiB)}}, 0,
       {64 * MiB, 0}},
      {"a limit set after start-up where there was none", true,
       with(start(true, "a/b/"), {{"a/b/memory.max", "max\n"}}), {{"a/b/memory.max", bytes(100 * MiB)}}, 0,
       {32 * MiB, 0}},
      {"v1: a limit set after start-up", false,
       with(start(false, "a/b/"), {{"a/b/memory.limit_in_bytes", v1_none}}),
       {{"a/b/memory.limit_in_bytes", bytes(100 * MiB)}}, 0, {48 * MiB, 0}},
      {"usage past the mark, but file cache the kernel can reclaim: no excess", true,
       with(start(true, "a/b/"), {{"a/b/memory.max", bytes(100 * MiB)}}),
       {{"a/b/memory.current", bytes(95 * MiB)}, {"a/b/memory.stat", stat(true, 60 * MiB)}}, 0, {32 * MiB, 0}},
      {"what cannot be reclaimed past 3/4 of the room: the excess over it", true,
       with(start(true, "a/b/"), {{"a/b/memory.max", bytes(100 * MiB)}}),
       {{"a/b/memory.current", bytes(100 * MiB)}, {"a/b/memory.stat", stat(true, 4 * MiB)}}, 0,
       {32 * MiB, 16 * MiB}},
      {"a limit lowered below what is used: budget and excess from the new limit", false,
       with(start(false, "a/b/"), {{"a/b/memory.limit_in_bytes", bytes(100 * MiB)}}),
       {{"a/b/memory.limit_in_bytes", bytes(60 * MiB)}, {"a/b/memory.usage_in_bytes", bytes(68 * MiB)}}, 0,
       {24 * MiB, 10 * MiB}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tree for each case, so that a limit file written by one case cannot count in the next.
    cgroup_tree tree;
    tree.write(c.before);
    // Has to be created between the two writes: the start-up usage is taken from the files as they
    // are now. Created after the second write, it would count later growth as usage from before
    // start-up, and the room would come out too small.
    const net::cgroup_files watch(tree.place(c.v2), c.kept);
    tree.write(c.after);
    // Reads the files at the moment of the call, which is how changed limits are followed without
    // a new watch.
    const net::cgroup_room room = watch.look();
    EXPECT_EQ(room.budget, c.want.budget);
    EXPECT_EQ(room.excess, c.want.excess);
  }
}

TEST(MachineWatchTest, WhatTheMachineHasInUseCountsPastItsMark) {
  using test_support::meminfo;
  // A machine of 8 GiB: its mark at 15/16 in use, 512 MiB available. Past
  // it, what closing connections frees in the count: their cost, without
  // the socket the kernel charges to no cgroup.
  const std::uint64_t total = 8 * GiB, mark = total - total / 16;
  const auto counted = [](std::uint64_t excess) {
    return excess / (net::kernel_bytes_per_connection + net::uncharged_bytes_per_connection) *
           net::kernel_bytes_per_connection;
  };
  const struct {
    const char* name;
    std::string meminfo;
    files cgroup;  // a v2 level limited to 100 MiB that used 20 MiB at start-up, as it is now
    std::uint64_t excess;
    bool machine;
  } cases[] = {
      {"plenty available", meminfo(total, 4 * GiB), {}, 0, false},
      {"at the mark", meminfo(total, total / 16), {}, 0, false},
      {"past it", meminfo(total, total / 16 - 100 * MiB), {}, counted(100 * MiB), true},
      {"nothing available at all", meminfo(total, 0), {}, counted(total / 16), true},
      {"available, but in reclaimable slab", meminfo(total, 2 * GiB, 2 * GiB - total / 16 + 100 * MiB), {},
       counted(100 * MiB), true},
      {"reclaimable slab besides what is available", meminfo(total, 2 * GiB, 1 * GiB), {}, 0, false},
      {"a kernel that does not say what is available", "MemTotal:       8388608 kB\nMemFree:          1024 kB\n", {}, 0,
       false},
      {"the cgroup's figure further past its mark than the machine's", meminfo(total, total / 16 - 1 * MiB),
       {{"a/b/memory.current", bytes(100 * MiB)}}, 20 * MiB, false},
      {"the machine's further past than the cgroup's", meminfo(total, total / 16 - 200 * MiB),
       {{"a/b/memory.current", bytes(100 * MiB)}}, counted(200 * MiB), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cgroup_tree tree;
    tree.write({{"a/b/memory.current", bytes(20 * MiB)}, {"a/b/memory.stat", stat(true, 0)},
                {"a/b/memory.max", bytes(100 * MiB)}, {"meminfo", c.meminfo}});
    const net::cgroup_files watch(tree.place(true), 0, tree.path("meminfo"));
    tree.write(c.cgroup);
    const net::cgroup_room room = watch.look();
    EXPECT_EQ(room.budget, 32 * MiB) << "the machine gives no budget: the fixed part has physical memory";
    EXPECT_EQ(room.excess, c.excess);
    EXPECT_EQ(room.machine, c.machine);
    EXPECT_EQ(room.batch, c.machine ? counted(total / 256) : 0) << "a sixteenth of the mark's room, counted";
    if (c.machine) {
      const net::machine_memory m = net::machine_memory_of(c.meminfo);
      EXPECT_EQ(room.figure, m.total - m.available);
      EXPECT_EQ(room.mark, mark);
    }
  }
}

// Watches `tree`, made a v2 cgroup limited to 100 MiB that uses 20 MiB, none
// of it file cache: 80 MiB of room, its budget 32 MiB.
net::cgroup_files watch_of_100_mib(cgroup_tree& tree) {
  // Written before the watch is made, because the 20 MiB in use become its start-up figure. The
  // caller keeps the tree and rewrites single files in it later.
  tree.write({{"a/b/memory.current", bytes(20 * MiB)}, {"a/b/memory.stat", stat(true, 0)},
              {"a/b/memory.max", bytes(100 * MiB)}});
  return net::cgroup_files(tree.place(true), 0);
}

// Follows a limit through 100, 60 and 180 MiB. With 20 MiB in use at start-up the budgets are 32,
// 16 and 64 MiB, so the value returned tells which reading it came from.
TEST(CgroupWatchTest, OneReadingServesEveryLoopForAnInterval) {
  using namespace std::chrono_literals;
  cgroup_tree tree;
  net::cgroup_files watch = watch_of_100_mib(tree);
  // Read once and then only added to, so the test decides exactly which side of the interval a
  // call falls on, however slowly it runs.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(watch.look_shared(start, 1ms)->budget, 32 * MiB);
  tree.write({{"a/b/memory.max", bytes(60 * MiB)}});
  // Within the interval, from another thread too: the reading already made.
  std::optional<net::cgroup_room> other;
  // The join comes before `other` is read, so the thread's write to it has finished and is visible
  // here. 999us is the last whole microsecond inside the interval.
  std::thread([&] { other = watch.look_shared(start + 999us, 1ms); }).join();
  // Stops the test if there is no reading, before the next line dereferences it.
  ASSERT_TRUE(other);
  EXPECT_EQ(other->budget, 32 * MiB);
  // Once the interval has passed: the files read again.
  EXPECT_EQ(watch.look_shared(start + 1ms, 1ms)->budget, 16 * MiB);
  // A watch moved to starts with no reading.
  tree.write({{"a/b/memory.max", bytes(180 * MiB)}});
  // The old watch made a reading for start + 1ms just above. Had it moved along, the call below
  // with the same time would return its 16 MiB instead of the 64 MiB of the new limit.
  net::cgroup_files moved = std::move(watch);
  EXPECT_EQ(moved.look_shared(start + 1ms, 1ms)->budget, 64 * MiB);
}

// `gained` is the growth of the excess since the previous reading, handed out once. If each loop
// got the whole excess, several loops would free the same memory several times over.
TEST(CgroupWatchTest, WhatTheKernelsFigureGainsIsActedOnOnceForEveryLoop) {
  using namespace std::chrono_literals;
  // The mark at 3/4 of the 80 MiB of room: 60 + 20 = 80 MiB.
  cgroup_tree tree;
  net::cgroup_files watch = watch_of_100_mib(tree);
  const auto start = std::chrono::steady_clock::now();
  // Rewrites the usage first and then looks from a thread of its own, standing in for a different
  // loop at each step. The steps share one watch, so their order and rising times matter.
  const auto gained_at = [&](std::chrono::steady_clock::time_point at, std::uint64_t used) {
    tree.write({{"a/b/memory.current", bytes(used)}});
    std::optional<net::cgroup_room> room;
    std::thread([&] { room = watch.look_shared(at, 1ms); }).join();
    EXPECT_TRUE(room);
    // With no reading, the largest possible value is returned, so the comparison in the caller
    // fails as well and an empty optional is not dereferenced.
    return room ? room->gained : ~std::uint64_t{0};
  };
  // Usage less the mark of 80 MiB gives the excess: 84 gives 4, then 90 gives 10, of which 6 are
  // new. At 1500us the files already say 90, but the reading of 1000us still holds and its 4 MiB
  // have been handed out. After the drop to 86 the excess is 6, so 88 gains 2: growth is measured
  // from the last reading, not from the highest.
  const struct {
    const char* name;
    std::chrono::microseconds at;
    std::uint64_t used;
    std::uint64_t gained;
  } steps[] = {
      {"under the mark", 0us, 70 * MiB, 0},
      {"past it: the whole excess", 1000us, 84 * MiB, 4 * MiB},
      {"the same reading, shared with another loop: nothing new", 1500us, 90 * MiB, 0},
      {"read again, grown: only the growth", 2000us, 90 * MiB, 6 * MiB},
      {"read again, the same: nothing", 3000us, 90 * MiB, 0},
      {"read again, shrunk: nothing", 4000us, 86 * MiB, 0},
      {"grown again: the growth over the last reading", 5000us, 88 * MiB, 2 * MiB},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(gained_at(start + step.at, step.used), step.gained);
  }
}

// UINT64_MAX stands for no limit, so taking the minimum with another budget leaves the other one
// in force.
TEST(CgroupWatchTest, WatchingNothingFindsNoLimit) {
  const net::cgroup_room room = net::cgroup_files().look();
  EXPECT_EQ(room.budget, UINT64_MAX);
  EXPECT_EQ(room.excess, 0u);
}

// The figures differ from machine to machine, so only relations are checked: a budget above zero
// and no larger than physical memory, which is one of the limits it is the minimum of.
TEST(MemoryBudgetTest, ReadsThisProcessesLimits) {
  const net::memory_limits limits = net::read_memory_limits(2);
  EXPECT_GT(limits.physical.limit, limits.physical.used);
  EXPECT_GT(limits.physical.used, 0u) << "its own resident set";
  EXPECT_GT(net::memory_budget(limits), 0u);
  EXPECT_LE(net::memory_budget(limits), limits.physical.limit);
  // Its own cgroup, whatever it is, watched as the server watches it.
  const net::cgroup_room room = net::cgroup_files(net::own_memory_cgroup(), 0).look();
  EXPECT_GT(room.budget, 0u);
  EXPECT_EQ(room.excess, 0u) << "a test process far from any cap";
}

// ---- Every loop asked.

// A loop as pressure sees it, holding what the test says; its mailbox
// counts the wake-ups.
struct held_loop {
  // All of `memory_held` quiet unless `quiet_held` says what part is.
  held_loop(net::pressure& shared, std::size_t connections_held, std::size_t memory_held,
            std::optional<std::size_t> quiet_held = {})
      : pressure(shared, figures, inbox) {
    // Non-blocking, because wakes() also reads when no wake-up has come; a blocking read would
    // then hang the test.
    EXPECT_EQ(inbox.open(EFD_NONBLOCK).code, std::error_code{});
    // Set after `pressure` has been constructed from `figures`, so the totals the tests expect
    // depend on it reading the live object and not a copy taken at construction.
    figures.connections = connections_held;
    figures.cost = memory_held;
    figures.quiet_cost = quiet_held.value_or(memory_held);
  }

  // How many times the loop was woken since the last call.
  int wakes() {
    // Reading an eventfd returns its counter and resets it to zero, so several wake-ups arrive as
    // one number. With nothing to read the call returns -1, which differs from the expected size
    // and gives 0.
    std::uint64_t count = 0;
    return ::read(inbox.fd(), &count, sizeof count) == sizeof count ? static_cast<int>(count) : 0;
  }

  // Declared before `pressure`, which is constructed from it and from the mailbox. Members are
  // destroyed in reverse order, so both also outlive it.
  net::session_figures figures;
  net::mailbox inbox;
  net::loop_pressure pressure;
};

TEST(LoopPressureTest, ClosingAsksAddUpAndFreeingAsksStateTheWholeShare) {
  net::pressure shared({});
  held_loop loop(shared, 0, 0);
  loop.pressure.ask_to_close(16);
  loop.pressure.ask_to_close(5);
  EXPECT_EQ(loop.pressure.take_close_asked(), 21u);
  EXPECT_EQ(loop.pressure.take_close_asked(), 0u);
  EXPECT_EQ(loop.wakes(), 2);
  using net::share_rounding;
  const struct {
    std::size_t first, second, want;
    share_rounding first_rounding, second_rounding, want_rounding;
  } cases[] = {
      {100, 60, 100, share_rounding::nearest, share_rounding::nearest, share_rounding::nearest},
      {100, 150, 150, share_rounding::up, share_rounding::nearest, share_rounding::up},
      {0, 40, 40, share_rounding::nearest, share_rounding::up, share_rounding::up},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.first << " then " << c.second);
    loop.pressure.ask_to_free(c.first, c.first_rounding);
    loop.pressure.ask_to_free(c.second, c.second_rounding);
    const net::loop_pressure::free_ask asked = loop.pressure.take_free_asked();
    EXPECT_EQ(asked.bytes, c.want) << "asked again before it acted, the loop frees no more";
    EXPECT_EQ(asked.rounding, c.want_rounding) << "where any ask rounds up, the loop does";
    EXPECT_EQ(loop.pressure.take_free_asked().bytes, 0u);
    EXPECT_EQ(loop.wakes(), 1) << "an ask not yet taken has woken the loop already";
  }
}

TEST(GiveBackTest, TheHeapGoesBackWhenASpikeEndsNotAsASteadyLoadSways) {
  constexpr std::size_t mib = 1 << 20, kib = 1 << 10;
  const struct {
    const char* what;
    std::size_t most, cost;
    bool due;
  } cases[] = {
      {"a spike of 200 MiB fallen by an eighth", 200 * mib, 175 * mib, true},
      {"a spike of 200 MiB fallen by less", 200 * mib, 176 * mib, false},
      {"a load of 12 MiB swaying by 3 MiB", 12 * mib, 9 * mib, false},
      {"a load of 12 MiB fallen by 4 MiB", 12 * mib, 8 * mib, true},
      // What is left of a spike below the step: each loop's last stretch.
      {"3.5 MiB gone to nothing", 3 * mib + 512 * kib, 0, true},
      {"3.5 MiB gone to an eighth", 3 * mib + 512 * kib, 448 * kib, true},
      {"3.5 MiB fallen by 3 MiB, not to an eighth", 3 * mib + 512 * kib, 512 * kib, false},
      {"a few connections gone", 200 * kib, 0, false},
      {"grown", 1 * mib, 2 * mib, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(net::fallen_far_enough(c.most, c.cost), c.due) << c.what;
}

TEST(PressureTest, EveryLoopIsAskedItsShareOfWhatAllHold) {
  net::pressure pressure({});
  held_loop most(pressure, 300, 3000), some(pressure, 100, 1000), none(pressure, 0, 0);
  for (held_loop* loop : {&most, &some, &none}) pressure.add(loop->pressure);
  EXPECT_EQ(pressure.used(), 4000u);
  // A batch of 16 for 400 connections.
  pressure.reclaim_everywhere(1);
  EXPECT_EQ(most.pressure.take_close_asked(), 12u);
  EXPECT_EQ(some.pressure.take_close_asked(), 4u);
  pressure.reclaim_memory_everywhere(800);
  const net::loop_pressure::free_ask of_most = most.pressure.take_free_asked(), of_some = some.pressure.take_free_asked();
  EXPECT_EQ(of_most.bytes, 600u);
  EXPECT_EQ(of_some.bytes, 200u);
  EXPECT_EQ(of_most.rounding, net::share_rounding::up) << "the loop asked most frees at least its share";
  EXPECT_EQ(of_some.rounding, net::share_rounding::nearest);
  EXPECT_EQ(none.wakes(), 0) << "a loop that holds nothing is not asked";
}

TEST(PressureTest, MemorySharesFollowTheQuietOrderAcrossLoops) {
  const struct {
    const char* name;
    std::size_t first_memory, first_quiet, second_memory, second_quiet, excess;
    std::size_t first_share, second_share;
  } cases[] = {
      {"the quiet cover it: a loop whose sessions are all in use is asked nothing", 10000, 4000, 1000, 0, 2000, 2000,
       0},
      {"the quiet cover it: each loop in proportion to its quiet ones", 10000, 3000, 2000, 1000, 2000, 1500, 500},
      {"past every quiet one: all of them, and the rest in proportion to what is in use", 10000, 4000, 1000, 0, 6000,
       4000 + 2000 * 6000 / 7000, 2000 * 1000 / 7000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::pressure pressure({});
    held_loop first(pressure, 100, c.first_memory, c.first_quiet), second(pressure, 10, c.second_memory, c.second_quiet);
    pressure.add(first.pressure);
    pressure.add(second.pressure);
    pressure.reclaim_memory_everywhere(c.excess);
    EXPECT_EQ(first.pressure.take_free_asked().bytes, c.first_share);
    EXPECT_EQ(second.pressure.take_free_asked().bytes, c.second_share);
  }
}

namespace shed {

using namespace std::chrono_literals;
using clock = net::shed_log::clock;

// A shed log whose lines the test keeps.
struct kept_log {
  // Declared before the log, whose callback appends to it.
  std::vector<std::string> lines;
  // The callback captures this object's address, so a kept_log has to stay where it was
  // constructed. It copies the text into a string, so the kept line does not depend on the view
  // staying valid after the call.
  net::shed_log log{[this](std::string_view line) { lines.emplace_back(line); }, "tcp 127.0.0.1:8000"};
};

// Walks one log through its states: nothing to report, a first line at once, closes held back, and
// a steady stream. time_point::max() from due() means that nothing is waiting to be written.
TEST(ShedLogTest, OneLineASecondAtMostWithTheCountSinceTheLast) {
  kept_log kept;
  net::shed_log& log = kept.log;
  const clock::time_point t0 = clock::now();
  log.batch_for_allocation();
  EXPECT_EQ(log.due(), clock::time_point::max()) << "nothing closed, nothing due";
  log.write_due(t0);
  EXPECT_TRUE(kept.lines.empty());

  // A batch that closed nothing must not use up the line that is written at once, or the 16 real
  // closes after it would have to wait a second.
  log.closed(net::shed_log::ask::batch, 0, t0);
  EXPECT_TRUE(kept.lines.empty()) << "none closed: nothing to say";
  log.closed(net::shed_log::ask::batch, 16, t0);
  ASSERT_EQ(kept.lines.size(), 1u) << "the first closes are written at once";
  EXPECT_EQ(kept.lines[0], "http: Closed 16 connections to free memory: an allocation failed");

  // Closes within the second after are counted, not written, and due then.
  log.closed(net::shed_log::ask::batch, 5, t0 + 200ms);
  log.closed(net::shed_log::ask::batch, 7, t0 + 900ms);
  log.write_due(t0 + 999ms);
  EXPECT_EQ(kept.lines.size(), 1u);
  // Due one second after the last line, not after the last close. The second is complete at
  // exactly t0 + 1s: 999ms writes nothing, the next call writes 5 + 7 = 12.
  EXPECT_EQ(log.due(), t0 + 1s);
  log.write_due(t0 + 1s);
  ASSERT_EQ(kept.lines.size(), 2u);
  EXPECT_EQ(kept.lines[1], "http: Closed 12 connections to free memory: an allocation failed");
  EXPECT_EQ(log.due(), clock::time_point::max());

  // However long it lasts: a close every millisecond for five seconds.
  for (auto t = t0 + 1001ms; t < t0 + 6s; t += 1ms) {
    // One close at each millisecond from 1001 to 5999 makes 4999. The lines at 2, 3, 4 and 5 s
    // carry 1000 each, and the remaining 999 wait for the call at 7 s.
    log.closed(net::shed_log::ask::batch, 1, t);
    log.write_due(t);
  }
  log.write_due(t0 + 7s);
  // One at each of 2, 3, 4 and 5 s, and what came after the last at 7 s.
  EXPECT_EQ(kept.lines.size(), 2u + 4u + 1u);
  // Starts at index 2, past the two lines whose text was checked above.
  std::size_t total = 0;
  for (std::size_t i = 2; i < kept.lines.size(); ++i) {
    std::size_t count = 0;
    // sscanf returns the number of values converted, so the result is 1 for both "connection" and
    // "connections".
    ASSERT_EQ(std::sscanf(kept.lines[i].c_str(), "http: Closed %zu connection", &count), 1) << kept.lines[i];
    total += count;
  }
  EXPECT_EQ(total, 4999u) << "every close counted once";
}

TEST(ShedLogTest, TheLineSaysWhy) {
  const struct {
    const char* name;
    std::function<void(net::shed_log&)> why;
    std::size_t batch, budget;
    std::string want;
  } cases[] = {
      {"descriptors ran out", [](auto& log) { log.batch_for_descriptors(std::make_error_code(std::errc::too_many_files_open)); },
       1, 0, "http: Closed 1 connection for new clients: accept tcp 127.0.0.1:8000: Too many open files"},
      {"the budget, from the memory cgroup",
       [](auto& log) { log.budget_passed({.used = 41 * MiB + MiB / 5, .budget = 36 * MiB, .cgroup_limit = 69 * MiB + 3 * MiB / 10, .fixed_source = {}}); },
       0, 988,
       "http: Closed 988 connections to free memory: 41.2 MiB in use of a 36.0 MiB budget, from the memory cgroup's "
       "limit of 69.3 MiB"},
      {"the budget, from a fixed limit",
       [](auto& log) { log.budget_passed({.used = 20 * GiB, .budget = 18 * GiB, .fixed_source = "physical memory of 24.0 GiB"}); },
       0, 3, "http: Closed 3 connections to free memory: 20.0 GiB in use of a 18.0 GiB budget, from physical memory of 24.0 GiB"},
      {"the kernel's figure past its mark",
       [](auto& log) {
         log.budget_passed({.used = 30 * MiB, .budget = 36 * MiB, .cgroup_limit = 64 * MiB, .fixed_source = {}, .cgroup_figure = 55 * MiB, .cgroup_mark = 52 * MiB});
       },
       0, 2,
       "http: Closed 2 connections to free memory: the memory cgroup's own figure 55.0 MiB passes its mark of 52.0 MiB; "
       "30.0 MiB in use of a 36.0 MiB budget, from the memory cgroup's limit of 64.0 MiB"},
      {"the machine's memory in use past its mark",
       [](auto& log) {
         log.budget_passed({.used = 3 * GiB, .budget = 6 * GiB, .fixed_source = "physical memory of 8.0 GiB",
                            .cgroup_figure = 7 * GiB + 600 * MiB, .cgroup_mark = 7 * GiB + 512 * MiB, .machine = true});
       },
       0, 5,
       "http: Closed 5 connections to free memory: the machine's memory in use 7.6 GiB passes its mark of 7.5 GiB; "
       "3.0 GiB in use of a 6.0 GiB budget, from physical memory of 8.0 GiB"},
      {"both within one second",
       [](auto& log) {
         log.budget_passed({.used = 2 * MiB, .budget = MiB, .fixed_source = "RLIMIT_AS of 512.0 MiB"});
         log.batch_for_allocation();
       },
       4, 9,
       "http: Closed 9 connections to free memory: 2.0 MiB in use of a 1.0 MiB budget, from RLIMIT_AS of 512.0 MiB; "
       "closed 4 connections to free memory: an allocation failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kept_log kept;
    c.why(kept.log);
    // Counted within the second of an earlier line, so that both kinds go
    // into one line.
    const clock::time_point t0 = clock::now();
    kept.log.closed(net::shed_log::ask::batch, 1, t0);
    kept.lines.clear();
    kept.log.closed(net::shed_log::ask::batch, c.batch, t0 + 1ms);
    kept.log.closed(net::shed_log::ask::budget, c.budget, t0 + 2ms);
    kept.log.closed(net::shed_log::ask::batch, 0, t0 + 3ms);
    // The count of the first line is gone with it.
    kept.log.write_due(t0 + 1s);
    EXPECT_EQ(kept.lines, std::vector<std::string>{c.want});
  }
}

// Adds ever tighter limits to the same object: the room falls from nearly 24 GiB to 824 MiB and
// then to 80 MiB, and the name changes with it. The size in the text is the limit itself, not the
// room left under it.
TEST(ShedLogTest, TheBudgetNamesTheLimitItComesFrom) {
  net::memory_limits limits = physical_only(24 * GiB, 8 * MiB);
  EXPECT_EQ(net::memory_budget_source(limits), "physical memory of 24.0 GiB");
  limits.address_space = net::memory_limit{1 * GiB, 200 * MiB};
  EXPECT_EQ(net::memory_budget_source(limits), "RLIMIT_AS of 1.0 GiB");
  limits.data = net::memory_limit{100 * MiB, 20 * MiB};
  EXPECT_EQ(net::memory_budget_source(limits), "RLIMIT_DATA of 100.0 MiB");
}

}  // namespace shed

// The batch is one 64th of the connections held, at least 16, times the failures in a run. The
// minimum applies before the multiplication: 100 held gives 1, raised to 16, and four failures
// make 64. 250000 / 64 is rounded down to 3906. It may exceed what is held, as with 0 held.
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

// The share is batch * held_here / held_total, rounded down: 16 * 10 / 250 gives 0. It is not
// capped by what the loop holds, so 3 of 3 still gives 16. With nothing held anywhere the result
// has to be 0 without dividing by the total.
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
