// How much memory the server lets its clients make it hold: found once at
// start-up from what the kernel lets the process have, never configured.
// Past it, the loops close their quietest holders (see event_loop.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace net {

// One limit on the process's memory and how much of it is in use already.
struct memory_limit {
  std::uint64_t limit = 0;
  std::uint64_t used = 0;
};

// What the kernel lets the process have, as read at start-up.
struct memory_limits {
  // The machine's memory; used: the process's resident set.
  memory_limit physical;
  // The memory cgroup level (the process's own or an ancestor) with the
  // least room left; used: that cgroup's usage, other processes in it
  // included.
  std::optional<memory_limit> cgroup;
  // Whether that cgroup is also charged for socket buffers: always under
  // cgroup v2, under v1 only where its TCP limit is set.
  bool cgroup_charges_socket_buffers = false;
  // RLIMIT_AS; used: the process's address space.
  std::optional<memory_limit> address_space;
  // RLIMIT_DATA; used: its data segment and private writable mappings.
  std::optional<memory_limit> data;
  // What each loop thread will still take of either once it starts: its
  // stack, and for the address space its malloc arena's reservation.
  unsigned threads = 0;
  std::uint64_t thread_address_space = 0;
  std::uint64_t thread_data = 0;
};

// The budget for what clients make the server hold: the least room any
// limit leaves, less a share kept for what is charged besides what the
// server counts. Of a limit whose passing fails an allocation (physical
// memory, RLIMIT_AS, RLIMIT_DATA) a quarter is kept. A cgroup's limit gets
// the process killed instead, so half of its room is kept (the heap's slack
// once freed holes are reused: up to 40% of what was counted, measured; the
// kernel's socket structures, about 1.5 KiB a connection), and two thirds
// where the cgroup is also charged for socket buffers.
std::uint64_t memory_budget(const memory_limits& limits);

// Where the process's memory cgroup is, from /proc/self/cgroup and
// /proc/self/mountinfo.
struct cgroup_place {
  std::string directory;  // under the mount; empty: no memory cgroup found
  std::string mount;      // the hierarchy's mount point: the walk up stops there
  bool v2 = false;
};
cgroup_place find_memory_cgroup(std::string_view proc_self_cgroup, std::string_view mountinfo);

// A cgroup limit file's value ("max" in v2, and v1's page-counter maximum,
// mean none); nothing when unreadable or unlimited.
std::optional<std::uint64_t> cgroup_limit_value(std::string_view text);

// Reads the limits of this process for `threads` loop threads to come.
memory_limits read_memory_limits(unsigned threads);

}  // namespace net
