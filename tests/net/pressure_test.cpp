#include "net/pressure.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace {

constexpr std::uint64_t MiB = 1 << 20;
constexpr std::uint64_t GiB = std::uint64_t{1} << 30;

net::memory_limits physical_only(std::uint64_t total, std::uint64_t resident) {
  net::memory_limits limits;
  limits.physical = {total, resident};
  return limits;
}

TEST(MemoryBudgetTest, TheLeastRoomAnyLimitLeavesLessWhatIsKeptForTheRest) {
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
      {"a cgroup cap: half of its room, its usage counted",
       with([](auto& l) { l.cgroup = net::memory_limit{68 * MiB, 4 * MiB}; }), 32 * MiB},
      {"a cgroup charged for socket buffers too: a third",
       with([](auto& l) {
         l.cgroup = net::memory_limit{100 * MiB, 4 * MiB};
         l.cgroup_charges_socket_buffers = true;
       }),
       32 * MiB},
      {"a cgroup cap above physical memory: physical memory decides",
       with([](auto& l) { l.cgroup = net::memory_limit{64 * GiB, 4 * MiB}; }), (24 * GiB - 8 * MiB) / 4 * 3},
      {"a cgroup used beyond its cap: nothing", with([](auto& l) { l.cgroup = net::memory_limit{64 * MiB, 65 * MiB}; }),
       0},
      {"RLIMIT_AS, less what each loop thread will reserve",
       with([](auto& l) {
         l.address_space = net::memory_limit{1 * GiB, 200 * MiB};
         l.threads = 2;
         l.thread_address_space = 72 * MiB;
       }),
       (1 * GiB - 200 * MiB - 144 * MiB) / 4 * 3},
      {"RLIMIT_AS that the threads alone would pass: nothing",
       with([](auto& l) {
         l.address_space = net::memory_limit{300 * MiB, 200 * MiB};
         l.threads = 2;
         l.thread_address_space = 72 * MiB;
       }),
       0},
      {"RLIMIT_DATA, less the threads' stacks",
       with([](auto& l) {
         l.data = net::memory_limit{100 * MiB, 20 * MiB};
         l.threads = 2;
         l.thread_data = 8 * MiB;
       }),
       48 * MiB},
      {"every limit at once: the lowest wins",
       with([](auto& l) {
         l.cgroup = net::memory_limit{1 * GiB, 4 * MiB};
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

TEST(MemoryBudgetTest, FindsTheProcessesMemoryCgroup) {
  const std::string v1_mounts =
      "30 25 0:26 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
      "33 25 0:29 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
      "40 25 0:36 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
  const std::string v2_mounts = "29 23 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";
  const struct {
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

TEST(MemoryBudgetTest, ReadsThisProcessesLimits) {
  const net::memory_limits limits = net::read_memory_limits(2);
  EXPECT_GT(limits.physical.limit, limits.physical.used);
  EXPECT_GT(limits.physical.used, 0u) << "its own resident set";
  EXPECT_GT(net::memory_budget(limits), 0u);
  EXPECT_LE(net::memory_budget(limits), limits.physical.limit);
}

}  // namespace
