/*
 * Works out how many bytes the process may still take, from physical memory, its memory cgroup and
 * its resource limits. read_memory_limits gathers the figures from /proc, the cgroup files and
 * getrlimit, each limit paired with what is already used; memory_budget then does pure arithmetic
 * on them and keeps the smallest share. A limit that is absent, unreadable or effectively infinite
 * becomes an empty optional and takes no part in that minimum. The parsing functions take text
 * rather than paths, so they need no file system.
 */
#include "net/memory_budget.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

namespace net {
namespace {

// What is left of `l`, or 0 where it is used up.
std::uint64_t room(const memory_limit& l) { return l.limit > l.used ? l.limit - l.used : 0; }

// Stops at 0, because an unsigned subtraction would otherwise wrap to a huge budget.
std::uint64_t less_reserve(std::uint64_t bytes, std::uint64_t reserve) { return bytes > reserve ? bytes - reserve : 0; }

// Subtracting a quarter avoids the overflow that multiplying by three first could cause.
std::uint64_t three_quarters(std::uint64_t bytes) { return bytes - bytes / 4; }

// Values at or above this mean "no limit": v1 writes its page-counter
// maximum, and RLIM_INFINITY is larger still.
constexpr std::uint64_t unlimited = std::uint64_t{1} << 62;

// glibc reserves this much address space for each thread's malloc arena.
constexpr std::uint64_t arena_reservation = 64ull << 20;
// A thread's stack where RLIMIT_STACK sets none.
constexpr std::uint64_t default_stack = 8ull << 20;

// Empty fields are kept, so "0::/a" gives "0", "" and "/a", and empty text gives one empty part.
// The parts are views into `text` and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

bool lists(std::string_view comma_separated, std::string_view name) {
  for (std::string_view item : split(comma_separated, ','))
    if (item == name) return true;
  return false;
}

// The directory of cgroup path `path` under a mount of the hierarchy whose
// root is `root` at `mount`.
std::string directory_under(std::string_view mount, std::string_view root, std::string_view path) {
  // With root "/a", mount "/m" and path "/a/b", the root is cut off and the result is "/m/b"; a
  // path equal to the root gives the mount itself.
  if (root != "/" && path.starts_with(root)) path.remove_prefix(root.size());
  std::string directory(mount);
  if (path.empty() || path == "/") return directory;
  if (path.front() != '/') directory.push_back('/');
  directory.append(path);
  return directory;
}

// A file that cannot be opened reads as empty text, which cgroup_limit_value turns into "no
// limit".
std::string read_text(const std::string& path) {
  std::ifstream file(path);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

std::optional<std::uint64_t> read_value(const std::string& path) { return cgroup_limit_value(read_text(path)); }

// The level of the cgroup at `place`, or of one of its ancestors, with the
// least room left.
std::optional<memory_limit> tightest_cgroup(const cgroup_place& place, bool& charges_socket_buffers) {
  std::optional<memory_limit> tightest;
  for (std::string level = place.directory;;) {
    std::optional<std::uint64_t> limit;
    std::optional<std::uint64_t> used;
    if (place.v2) {
      const std::optional<std::uint64_t> max = read_value(level + "/memory.max");
      const std::optional<std::uint64_t> high = read_value(level + "/memory.high");
      // The lower of the two applies where both are set; if memory.max says "max" and memory.high
      // is a number, memory.high alone counts.
      limit = max && high ? std::min(*max, *high) : max ? max : high;
      used = read_value(level + "/memory.current");
    } else {
      limit = read_value(level + "/memory.limit_in_bytes");
      used = read_value(level + "/memory.usage_in_bytes");
      if (limit && read_value(level + "/memory.kmem.tcp.limit_in_bytes")) charges_socket_buffers = true;
    }
    if (limit) {
      // Usage that cannot be read counts as 0, leaving the whole limit as room.
      const memory_limit here{*limit, used.value_or(0)};
      if (!tightest || room(here) < room(*tightest)) tightest = here;
    }
    // The mount itself is the last level read: from "/m/a/b" under "/m" the walk visits "/m/a/b",
    // "/m/a" and "/m". It relies on the directory beginning with the mount.
    if (level.size() <= place.mount.size()) break;
    level.erase(level.rfind('/'));
  }
  if (place.v2) charges_socket_buffers = tightest.has_value();
  return tightest;
}

std::optional<memory_limit> rlimit_of(int resource, std::uint64_t used) {
  rlimit l{};
  if (::getrlimit(resource, &l) != 0 || l.rlim_cur == RLIM_INFINITY || l.rlim_cur >= unlimited) return std::nullopt;
  return memory_limit{l.rlim_cur, used};
}

}  // namespace

// Returns 0 as soon as one limit is used up, since the minimum is taken over all of them.
std::uint64_t memory_budget(const memory_limits& limits) {
  std::uint64_t least = three_quarters(room(limits.physical));
  if (limits.cgroup) {
    const std::uint64_t left = room(*limits.cgroup);
    // A smaller share where socket buffers draw on the same allowance: with 300 MiB left, 100 MiB
    // instead of 150.
    least = std::min(least, limits.cgroup_charges_socket_buffers ? left / 3 : left / 2);
  }
  if (limits.address_space) {
    // Widened to 64 bits before multiplying. Four threads at 72 MiB set aside 288 MiB; of 1024 MiB
    // of room 736 remain, and the budget gets 552.
    const std::uint64_t threads = std::uint64_t{limits.threads} * limits.thread_address_space;
    least = std::min(least, three_quarters(less_reserve(room(*limits.address_space), threads)));
  }
  if (limits.data) {
    const std::uint64_t threads = std::uint64_t{limits.threads} * limits.thread_data;
    least = std::min(least, three_quarters(less_reserve(room(*limits.data), threads)));
  }
  return least;
}

cgroup_place find_memory_cgroup(std::string_view proc_self_cgroup, std::string_view mountinfo) {
  // "hierarchy:controllers:path": v1's memory controller has a line of its
  // own; v2's one hierarchy is "0::path".
  std::optional<std::string_view> v1_path, v2_path;
  for (std::string_view line : split(proc_self_cgroup, '\n')) {
    const std::vector<std::string_view> fields = split(line, ':');
    if (fields.size() < 3) continue;
    // Cut from the whole line rather than taken from fields[2], because a path may itself contain
    // colons: "4:memory:/a:b" must give "/a:b".
    const std::string_view path = line.substr(fields[0].size() + fields[1].size() + 2);
    if (lists(fields[1], "memory")) v1_path = path;
    if (fields[0] == "0" && fields[1].empty()) v2_path = path;
  }
  // "id parent major:minor root mount options [optional...] - type source super-options"
  for (std::string_view line : split(mountinfo, '\n')) {
    // The number of optional fields varies, so the type and super-options can only be found by
    // counting from the dash.
    const std::size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    const std::vector<std::string_view> fields = split(line.substr(0, dash), ' ');
    const std::vector<std::string_view> tail = split(line.substr(dash + 3), ' ');
    if (fields.size() < 5 || tail.size() < 3) continue;
    const std::string_view root = fields[3], mount = fields[4], type = tail[0];
    if (v1_path && type == "cgroup" && lists(tail[2], "memory"))
      return {directory_under(mount, root, *v1_path), std::string(mount), false};
    // The v2 mount counts only when no v1 memory controller was listed; where both hierarchies are
    // mounted, the v1 line decides.
    if (!v1_path && v2_path && type == "cgroup2")
      return {directory_under(mount, root, *v2_path), std::string(mount), true};
  }
  return {};
}

std::optional<std::uint64_t> cgroup_limit_value(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be one number, so "max", an empty file and a value too large for 64 bits
  // all mean no limit.
  if (text.empty() || error != std::errc{} || end != text.data() + text.size() || value >= unlimited)
    return std::nullopt;
  return value;
}

memory_limits read_memory_limits(unsigned threads) {
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  // statm: size resident shared text lib data dirty, in pages.
  std::uint64_t size = 0, resident = 0, shared = 0, text = 0, lib = 0, data = 0;
  // If the read fails the counts stay 0, and nothing is treated as used.
  std::istringstream(read_text("/proc/self/statm")) >> size >> resident >> shared >> text >> lib >> data;

  memory_limits limits;
  limits.physical = {static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES)) * page, resident * page};
  const cgroup_place place = find_memory_cgroup(read_text("/proc/self/cgroup"), read_text("/proc/self/mountinfo"));
  // An empty directory means no memory cgroup was found, and limits.cgroup stays unset.
  if (!place.directory.empty()) limits.cgroup = tightest_cgroup(place, limits.cgroup_charges_socket_buffers);
  limits.address_space = rlimit_of(RLIMIT_AS, size * page);
  limits.data = rlimit_of(RLIMIT_DATA, data * page);

  rlimit stack{};
  const bool stack_set = ::getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY;
  limits.threads = threads;
  limits.thread_data = stack_set ? stack.rlim_cur : default_stack;
  // Address space is charged for stack and arena, thread_data for the stack alone: with an 8 MiB
  // stack, 72 MiB against 8.
  limits.thread_address_space = limits.thread_data + arena_reservation;
  return limits;
}

}  // namespace net
