#include "net/pressure.hpp"

#include <fcntl.h>
#include <linux/sockios.h>
#include <malloc.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>
#include <vector>


namespace net {
namespace {

// What is left of `l`, or 0 where it is used up.
std::uint64_t room(const memory_limit& l) { return l.limit > l.used ? l.limit - l.used : 0; }

// Stops at 0, because an unsigned difference below zero would wrap to a huge number and be taken
// for a nearly endless budget.
std::uint64_t less_reserve(std::uint64_t bytes, std::uint64_t reserve) { return bytes > reserve ? bytes - reserve : 0; }

// Subtracting a quarter cannot overflow, as multiplying by 3 first could. The result rounds up: 10
// gives 10 - 2 = 8.
std::uint64_t three_quarters(std::uint64_t bytes) { return bytes - bytes / 4; }

// Values at or above this mean "no limit": v1 writes its page-counter
// maximum, and RLIM_INFINITY is larger still.
constexpr std::uint64_t unlimited = std::uint64_t{1} << 62;

// glibc reserves this much address space for each thread's malloc arena.
constexpr std::uint64_t arena_reservation = 64ull << 20;
// A thread's stack where RLIMIT_STACK sets none.
constexpr std::uint64_t default_stack = 8ull << 20;

// The parts are views into `text`, which must outlive them. Empty parts are kept, so "0::/a" split
// at ':' gives "0", "" and "/a", and an empty text gives one empty part.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(separator);
    // With no separator left `at` is npos and substr takes all that remains, so the last part is
    // stored before the return.
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// Compares whole items, so a longer name that merely contains `name` does not count as a match.
bool lists(std::string_view comma_separated, std::string_view name) {
  for (std::string_view item : split(comma_separated, ','))
    if (item == name) return true;
  return false;
}

// The directory of cgroup path `path` under a mount of the hierarchy whose
// root is `root` at `mount`.
std::string directory_under(std::string_view mount, std::string_view root, std::string_view path) {
  // A mount may show only a subtree of the hierarchy. With root "/a" mounted at "/m", the path
  // "/a/b" is found at "/m/b", and "/a" itself at "/m".
  if (root != "/" && path.starts_with(root)) path.remove_prefix(root.size());
  std::string directory(mount);
  if (path.empty() || path == "/") return directory;
  if (path.front() != '/') directory.push_back('/');
  directory.append(path);
  return directory;
}

// Reads to the end of the stream rather than by file size, which /proc reports as 0. A file that
// cannot be opened gives an empty string, in which the parsers find nothing.
std::string read_text(const std::string& path) {
  std::ifstream file(path);
  return std::string(std::istreambuf_iterator<char>(file), {});
}



// A number file of a cgroup, read again at offset 0; nothing when it says
// "max" or cannot be read.
std::optional<std::uint64_t> read_number(int fd) {
  if (fd < 0) return std::nullopt;
  char text[32];
  // pread leaves the descriptor's file offset alone, so a file opened once can be read from its
  // start time after time. The 32 bytes are enough for the 20 digits of the largest 64-bit number
  // and a newline.
  const ssize_t got = ::pread(fd, text, sizeof text, 0);
  if (got <= 0) return std::nullopt;
  return cgroup_limit_value(std::string_view(text, static_cast<std::size_t>(got)));
}

// The value of the line "name value" in memory.stat's `text`, or 0.
std::uint64_t stat_value(std::string_view text, std::string_view name) {
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    // The length test comes first so that the index is in range. The space must follow directly,
    // or a longer name beginning with `name` would match; matching from the line's start keeps
    // "active_file" from finding "inactive_file".
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ' ') {
      std::uint64_t value = 0;
      // from_chars needs no terminating zero, and leaves `value` at 0 where no number follows.
      std::from_chars(line.data() + name.size() + 1, line.data() + line.size(), value);
      return value;
    }
    at = end + 1;
  }
  return 0;
}

// Returns -1 on failure, which the level structure and read_number treat as an absent file.
// Close-on-exec keeps these long-lived descriptors out of any program the process starts.
int open_file(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }

std::optional<memory_limit> rlimit_of(int resource, std::uint64_t used) {
  rlimit l{};
  // The soft limit is the one the kernel enforces. A failed call is treated like no limit, so
  // least_budget leaves it out.
  if (::getrlimit(resource, &l) != 0 || l.rlim_cur == RLIM_INFINITY || l.rlim_cur >= unlimited) return std::nullopt;
  return memory_limit{l.rlim_cur, used};
}

}  // namespace

namespace {

// The budget one limit leaves, and which limit that is.
struct limit_budget {
  std::uint64_t budget;
  const char* name;
  std::uint64_t limit;
};

// The limit of `limits` that leaves the least.
limit_budget least_budget(const memory_limits& limits) {
  // Physical memory is the starting point, so there is an answer even when neither rlimit is set.
  // A later limit replaces it only when strictly smaller; on a tie the earlier one is named.
  limit_budget least{three_quarters(room(limits.physical)), "physical memory", limits.physical.limit};
  const auto consider = [&least](std::uint64_t budget, const char* name, std::uint64_t limit) {
    if (budget < least.budget) least = {budget, name, limit};
  };
  if (limits.address_space) {
    // What the threads will take comes off before the quarter does. With 3072 MiB of room and 8
    // threads of 72 MiB each, 3072 - 576 = 2496 MiB remain, and the budget is 1872 MiB.
    const std::uint64_t threads = std::uint64_t{limits.threads} * limits.thread_address_space;
    consider(three_quarters(less_reserve(room(*limits.address_space), threads)), "RLIMIT_AS",
             limits.address_space->limit);
  }
  if (limits.data) {
    const std::uint64_t threads = std::uint64_t{limits.threads} * limits.thread_data;
    consider(three_quarters(less_reserve(room(*limits.data), threads)), "RLIMIT_DATA", limits.data->limit);
  }
  return least;
}

}  // namespace

std::uint64_t memory_budget(const memory_limits& limits) { return least_budget(limits).budget; }

// Goes through the same choice as memory_budget, so for the same `limits` the name in the log
// belongs to the limit that gave the budget.
std::string memory_budget_source(const memory_limits& limits) {
  const limit_budget least = least_budget(limits);
  return std::string(least.name) + " of " + format_memory(least.limit);
}

// Switches units at 1 GiB: 1536 MiB is written "1.5 GiB", 512 MiB "512.0 MiB". The largest 64-bit
// amount takes 17 characters, well within the buffer.
std::string format_memory(std::uint64_t bytes) {
  char text[32];
  if (bytes >= (1ull << 30)) {
    std::snprintf(text, sizeof text, "%.1f GiB", static_cast<double>(bytes) / (1ull << 30));
  } else {
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1ull << 20));
  }
  return text;
}

// Works on the two texts alone and reads no file. A memory controller listed under v1 wins over
// the v2 path, because on a host with both hierarchies mounted the limits are where the controller
// is.
cgroup_place find_memory_cgroup(std::string_view proc_self_cgroup, std::string_view mountinfo) {
  // "hierarchy:controllers:path": v1's memory controller has a line of its
  // own; v2's one hierarchy is "0::path".
  std::optional<std::string_view> v1_path, v2_path;
  for (std::string_view line : split(proc_self_cgroup, '\n')) {
    const std::vector<std::string_view> fields = split(line, ':');
    // Also skips the empty part that split leaves after the final newline.
    if (fields.size() < 3) continue;
    // A cgroup's name may contain colons, so the path is cut from the line and not taken from the
    // third field. In "0::/a:b" it starts at 1 + 0 + 2 = 3 and is "/a:b".
    const std::string_view path = line.substr(fields[0].size() + fields[1].size() + 2);
    if (lists(fields[1], "memory")) v1_path = path;
    if (fields[0] == "0" && fields[1].empty()) v2_path = path;
  }
  // "id parent major:minor root mount options [optional...] - type source super-options"
  for (std::string_view line : split(mountinfo, '\n')) {
    // The number of optional fields varies, so the fields after the dash can only be counted from
    // the dash.
    const std::size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    const std::vector<std::string_view> fields = split(line.substr(0, dash), ' ');
    const std::vector<std::string_view> tail = split(line.substr(dash + 3), ' ');
    if (fields.size() < 5 || tail.size() < 3) continue;
    const std::string_view root = fields[3], mount = fields[4], type = tail[0];
    if (v1_path && type == "cgroup" && lists(tail[2], "memory"))
      return {directory_under(mount, root, *v1_path), std::string(mount), false};
    if (!v1_path && v2_path && type == "cgroup2")
      return {directory_under(mount, root, *v2_path), std::string(mount), true};
  }
  // The empty directory makes cgroup_files open nothing, and then no cgroup limit applies.
  return {};
}

cgroup_place own_memory_cgroup() {
  return find_memory_cgroup(read_text("/proc/self/cgroup"), read_text("/proc/self/mountinfo"));
}

std::optional<std::uint64_t> cgroup_limit_value(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be one number. "max" fails to parse, trailing characters leave `end` short
  // of the text's end, and a value beyond 64 bits sets the error.
  if (text.empty() || error != std::errc{} || end != text.data() + text.size() || value >= unlimited)
    return std::nullopt;
  return value;
}

memory_limits read_memory_limits(unsigned threads) {
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  // statm: size resident shared text lib data dirty, in pages.
  std::uint64_t size = 0, resident = 0, shared = 0, text = 0, lib = 0, data = 0;
  // The fields come in a fixed order, so `text` and `lib` are read only to reach `data`. If the
  // file cannot be read all stay 0, and the limits count as wholly unused.
  std::istringstream(read_text("/proc/self/statm")) >> size >> resident >> shared >> text >> lib >> data;

  memory_limits limits;
  limits.physical = {static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES)) * page, resident * page};
  limits.address_space = rlimit_of(RLIMIT_AS, size * page);
  limits.data = rlimit_of(RLIMIT_DATA, data * page);

  rlimit stack{};
  // An unlimited stack must not be used as a size: adding the arena's reservation to RLIM_INFINITY
  // would wrap round to a small number.
  const bool stack_set = ::getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY;
  limits.threads = threads;
  limits.thread_data = stack_set ? stack.rlim_cur : default_stack;
  limits.thread_address_space = limits.thread_data + arena_reservation;
  return limits;
}

// The floor of 16 holds up to 1087 connections. With 10000, the first failure gives 156 and the
// third in a row 468. A run below 1 counts as 1, before the cast to an unsigned type.
std::size_t reclaim_batch(std::size_t connections, int failures_in_a_row) {
  return std::max<std::size_t>(16, connections / 64) * static_cast<std::size_t>(std::max(1, failures_in_a_row));
}

// Rounding down can leave the shares short of the batch: 16 split over three loops of 5 each gives
// 5 apiece, 15 in all. With nothing held anywhere the share is 0, which also avoids dividing by
// zero.
std::size_t reclaim_share(std::size_t batch, std::size_t here, std::size_t total) {
  return total == 0 ? 0 : batch * here / total;
}

void return_freed_pages() { ::malloc_trim(0); }

void keep_memory_in_small_pages() { ::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0); }

// A failed or negative answer becomes 0 before the cast, where -1 would turn into an enormous
// size.
socket_queues kernel_queues_of(int fd) {
  int unsent = 0, unread = 0;
  if (::ioctl(fd, SIOCOUTQ, &unsent) != 0 || unsent < 0) unsent = 0;
  if (::ioctl(fd, SIOCINQ, &unread) != 0 || unread < 0) unread = 0;
  return {static_cast<std::size_t>(unsent), static_cast<std::size_t>(unread)};
}

void keep_input_queue_small(int fd) {
  // Doubled by the kernel, as every SO_RCVBUF is.
  const int bytes = 16 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

void reset_when_closed(int fd) {
  // Lingering on with a time of zero makes close discard unsent data and send a reset. It has to
  // be set before the descriptor is closed.
  const linger abort_on_close{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
}

machine_memory machine_memory_of(std::string_view meminfo) {
  // "MemTotal:       24680604 kB": the line's name, then kibibytes.
  const auto kib = [meminfo](std::string_view name) -> std::optional<std::uint64_t> {
    const std::size_t at = meminfo.find(name);
    if (at == std::string_view::npos || (at > 0 && meminfo[at - 1] != '\n')) return std::nullopt;
    std::string_view rest = meminfo.substr(at + name.size());
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    std::uint64_t value = 0;
    if (std::from_chars(rest.data(), rest.data() + rest.size(), value).ec != std::errc{}) return std::nullopt;
    return value << 10;
  };
  const std::optional<std::uint64_t> total = kib("MemTotal:"), available = kib("MemAvailable:");
  if (!total || !available) return {};
  // Reclaimable slab counts as available, but an open socket's inode and
  // dentry are reclaimable slab that no reclaim frees while it is open.
  const std::uint64_t pinned = std::min(*available, kib("SReclaimable:").value_or(0));
  return {*total, std::min(*available - pinned, *total)};
}

std::uint64_t machine_mark(std::uint64_t total) { return total - total / 16; }

std::uint64_t counted_part_of_machine_excess(std::uint64_t excess) {
  return excess / (kernel_bytes_per_connection + uncharged_bytes_per_connection) * kernel_bytes_per_connection;
}

std::uint64_t machine_batch(std::uint64_t total) { return counted_part_of_machine_excess(total / 16 / 16); }

cgroup_files::cgroup_files(const cgroup_place& place, std::uint64_t threads_memory, const std::string& meminfo)
    : v2_(place.v2), threads_memory_(threads_memory) {
  if (!meminfo.empty()) meminfo_ = open_file(meminfo);
  if (place.directory.empty()) return;
  for (std::string directory = place.directory;;) {
    level l;
    l.usage = open_file(directory + (v2_ ? "/memory.current" : "/memory.usage_in_bytes"));
    l.max = open_file(directory + (v2_ ? "/memory.max" : "/memory.limit_in_bytes"));
    l.stat = open_file(directory + "/memory.stat");
    if (v2_) {
      l.high = open_file(directory + "/memory.high");
    } else {
      l.tcp = open_file(directory + "/memory.kmem.tcp.limit_in_bytes");
    }
    // A level with no limit file (v2's root) can never have a limit.
    if (l.usage >= 0 && (l.max >= 0 || l.high >= 0)) {
      l.base = unreclaimable(l, read_number(l.usage).value_or(0));
      levels_.push_back(l);
    } else {
      for (const int fd : {l.usage, l.max, l.stat, l.high, l.tcp})
        if (fd >= 0) ::close(fd);
    }
    if (directory.size() <= place.mount.size()) break;
    directory.erase(directory.rfind('/'));
  }
}

cgroup_files::~cgroup_files() { close_all(); }

cgroup_files::cgroup_files(cgroup_files&& other) noexcept
    : levels_(std::move(other.levels_)), meminfo_(std::exchange(other.meminfo_, -1)), v2_(other.v2_),
      threads_memory_(other.threads_memory_) {
  other.levels_.clear();
}

cgroup_files& cgroup_files::operator=(cgroup_files&& other) noexcept {
  if (this != &other) {
    close_all();
    levels_ = std::move(other.levels_);
    other.levels_.clear();
    meminfo_ = std::exchange(other.meminfo_, -1);
    v2_ = other.v2_;
    threads_memory_ = other.threads_memory_;
    read_at_.store(never, std::memory_order_relaxed);
    other.read_at_.store(never, std::memory_order_relaxed);
  }
  return *this;
}

void cgroup_files::close_all() {
  for (const level& l : levels_)
    for (const int fd : {l.usage, l.max, l.stat, l.high, l.tcp})
      if (fd >= 0) ::close(fd);
  levels_.clear();
  if (meminfo_ >= 0) ::close(meminfo_);
  meminfo_ = -1;
}

std::uint64_t cgroup_files::unreclaimable(const level& l, std::uint64_t usage) const {
  // memory.stat is a few KiB: 8 KiB hold every line up to the file cache's.
  char text[8192];
  const ssize_t got = l.stat >= 0 ? ::pread(l.stat, text, sizeof text, 0) : -1;
  // Without the statistics the whole usage stands, cache included, so the figure can be too high
  // but not too low.
  if (got <= 0) return usage;
  const std::string_view stat(text, static_cast<std::size_t>(got));
  // v1 gives the level's own figures and, prefixed with total_, those of
  // its whole subtree, as usage_in_bytes counts it.
  const std::uint64_t cache = v2_ ? stat_value(stat, "inactive_file") + stat_value(stat, "active_file")
                                  : stat_value(stat, "total_inactive_file") + stat_value(stat, "total_active_file");
  // The two files are read one after the other and may disagree, hence the stop at 0. A usage of
  // 900 MiB with 300 MiB of file cache gives 600 MiB.
  return less_reserve(usage, cache);
}

cgroup_room cgroup_files::look() const {
  cgroup_room least;
  for (const level& l : levels_) {
    const std::optional<std::uint64_t> max = read_number(l.max), high = read_number(l.high);
    const std::optional<std::uint64_t> limit = max && high ? std::min(*max, *high) : max ? max : high;
    if (!limit) continue;
    const bool socket_buffers = v2_ || read_number(l.tcp).has_value();
    const std::uint64_t room = less_reserve(*limit, l.base);
    if (const std::uint64_t budget = less_reserve(socket_buffers ? room / 5 * 2 : room / 5 * 3, threads_memory_);
        budget < least.budget) {
      least.budget = budget;
      least.limit = *limit;
    }
    // Usage counts the file cache too, so it is never below the figure:
    // under the mark, memory.stat need not be read.
    const std::uint64_t mark = *limit - room / 4;
    const std::uint64_t usage = read_number(l.usage).value_or(0);
    if (usage <= mark) continue;
    if (const std::uint64_t figure = unreclaimable(l, usage); figure > mark && figure - mark > least.excess) {
      least.excess = figure - mark;
      least.figure = figure;
      least.mark = mark;
    }
  }
  if (meminfo_ >= 0) {
    // The whole file, SReclaimable included, is some 1.5 KiB.
    char text[4096];
    const ssize_t got = ::pread(meminfo_, text, sizeof text, 0);
    const machine_memory m = machine_memory_of(std::string_view(text, got > 0 ? static_cast<std::size_t>(got) : 0));
    const std::uint64_t figure = less_reserve(m.total, m.available), mark = machine_mark(m.total);
    const std::uint64_t excess = figure > mark ? counted_part_of_machine_excess(figure - mark) : 0;
    if (m.total > 0 && excess > least.excess) {
      least.excess = excess;
      least.figure = figure;
      least.mark = mark;
      least.machine = true;
      least.batch = machine_batch(m.total);
    }
  }
  return least;
}

std::optional<cgroup_room> cgroup_files::look_shared(std::chrono::steady_clock::time_point now,
                                                     std::chrono::steady_clock::duration interval) {
  const std::unique_lock hold(reading_lock_, std::try_to_lock);
  if (!hold.owns_lock()) return std::nullopt;
  // Tested under the lock, since another thread may have finished a reading just before this one
  // got in.
  if (due(now, interval)) {
    // Must be taken before last_reading_ is overwritten. Excesses of 50, 80, 60 and 90 in turn
    // give gains of 50, 30, 0 and 30. After a move the old reading belongs to other files, so it
    // counts as 0.
    const std::uint64_t before = read_at_.load(std::memory_order_relaxed) == never ? 0 : last_reading_.excess;
    last_reading_ = look();
    last_reading_.gained = last_reading_.excess > before ? last_reading_.excess - before : 0;
    read_at_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    readings_.fetch_add(1, std::memory_order_relaxed);
    return last_reading_;
  }
  cgroup_room shared = last_reading_;
  // The thread that made this reading was handed its gain; passing it on again would free the same
  // bytes twice.
  shared.gained = 0;
  return shared;
}

budget_sources budget_from_kernel(std::size_t loops, std::uint64_t kept_per_loop) {
  const std::uint64_t threads = std::uint64_t{loops} * kept_per_loop;
  const memory_limits limits = read_memory_limits(static_cast<unsigned>(loops));
  const std::uint64_t found = memory_budget(limits);
  const std::uint64_t fixed = found > threads ? found - threads : 0;
  return {static_cast<std::size_t>(std::min<std::uint64_t>(fixed, SIZE_MAX)), cgroup_files(own_memory_cgroup(), threads, "/proc/meminfo"),
          memory_budget_source(limits)};
}

shed_log::shed_log(std::function<void(std::string_view)> log, std::string listen_text)
    : log_(std::move(log)), listen_text_(std::move(listen_text)) {}

// Only the latest reason is kept. If several come before the next line, the whole batch count is
// reported under the last one.
void shed_log::batch_for_descriptors(const std::error_code& code) {
  std::lock_guard lock(mutex_);
  batch_code_ = code;
}

// The empty code is what tells line() that an allocation failed and not an accept.
void shed_log::batch_for_allocation() {
  std::lock_guard lock(mutex_);
  batch_code_ = {};
}

// `fixed_source` is only a view, so the string it points to must live as long as this log.
void shed_log::budget_passed(const memory_figures& figures) {
  std::lock_guard lock(mutex_);
  figures_ = figures;
}

void shed_log::closed(ask why, std::size_t count, clock::time_point now) {
  if (count == 0 || !log_) return;
  std::lock_guard lock(mutex_);
  (why == ask::batch ? batch_closed_ : budget_closed_) += count;
  // next_line_ starts at the clock's epoch, so the first closing is normally written at once.
  // Later ones within the second are added up, and due_ tells the loops when to come back for
  // them.
  if (now >= next_line_) return write(now);
  due_.store(next_line_.time_since_epoch().count(), std::memory_order_relaxed);
}

void shed_log::write_if_due(clock::time_point now) {
  std::lock_guard lock(mutex_);
  // write_due looked at due_ without the lock, so another loop may have written the line since;
  // both conditions are checked again.
  if (batch_closed_ + budget_closed_ > 0 && now >= next_line_) write(now);
}

// Needs mutex_ held. The log function runs under it and must not call back into this object, which
// would deadlock.
void shed_log::write(clock::time_point now) {
  using namespace std::chrono_literals;
  // Set before the attempt, so that a failed line also waits a second before it is tried again.
  next_line_ = now + 1s;
  try {
    log_(line());
  } catch (...) {
    // Out of memory for the line: the count waits for the next.
    due_.store(next_line_.time_since_epoch().count(), std::memory_order_relaxed);
    return;
  }
  // The counts are cleared only once the line has gone out, so a failure loses none of them.
  batch_closed_ = budget_closed_ = 0;
  due_.store(clock::time_point::max().time_since_epoch().count(), std::memory_order_relaxed);
}

std::string shed_log::line() const {
  const auto connections = [](std::size_t count) {
    return std::to_string(count) + (count == 1 ? " connection" : " connections");
  };
  std::string text = "http: ";
  if (budget_closed_ > 0) {
    text += "Closed " + connections(budget_closed_) + " to free memory: ";
    const memory_figures& f = figures_;
    if (f.cgroup_figure > 0)
      text += std::string(f.machine ? "the machine's memory in use " : "the memory cgroup's own figure ") +
              format_memory(f.cgroup_figure) + " passes its mark of " + format_memory(f.cgroup_mark) + "; ";
    text += format_memory(f.used) + " in use of a " + format_memory(f.budget) + " budget, from " +
            (f.cgroup_limit > 0 ? "the memory cgroup's limit of " + format_memory(f.cgroup_limit)
                                : std::string(f.fixed_source));
  }
  if (batch_closed_ > 0) {
    text += budget_closed_ > 0 ? "; closed " : "Closed ";
    text += connections(batch_closed_);
    text += batch_code_ ? " for new clients: accept " + listen_text_ + ": " + batch_code_.message()
                        : " to free memory: an allocation failed";
  }
  return text;
}

loop_pressure::loop_pressure(pressure& shared, const session_figures& sessions, mailbox& inbox)
    : shared_(shared), sessions_(sessions), inbox_(inbox) {}

// Counts add up: asks for 5 and then 7 connections close 12. ask_to_free keeps the larger of its
// asks instead.
void loop_pressure::ask_to_close(std::size_t count) {
  close_asked_.fetch_add(count, std::memory_order_relaxed);
  inbox_.wake();
}

void loop_pressure::ask_to_free(std::size_t bytes, share_rounding rounding) {
  if (rounding == share_rounding::up) round_up_asked_.store(true, std::memory_order_relaxed);
  std::size_t asked = free_asked_.load(std::memory_order_relaxed);
  while (asked < bytes && !free_asked_.compare_exchange_weak(asked, bytes, std::memory_order_relaxed)) {
  }
  // An ask not yet taken has woken the loop already.
  if (asked == 0 && bytes > 0) inbox_.wake();
}

// Reads and clears in one step, so an ask that arrives at the same moment is either returned now
// or kept for the next call.
std::size_t loop_pressure::take_close_asked() { return close_asked_.exchange(0, std::memory_order_relaxed); }

loop_pressure::free_ask loop_pressure::take_free_asked() {
  const std::size_t bytes = free_asked_.exchange(0, std::memory_order_relaxed);
  const bool up = round_up_asked_.exchange(false, std::memory_order_relaxed);
  return {bytes, up ? share_rounding::up : share_rounding::nearest};
}

// The second test is for a reading another loop made: due() is then false, yet this loop has not
// weighed with it.
bool loop_pressure::weighing_due(clock::time_point now) const {
  const cgroup_files& files = shared_.sources.cgroup;
  return files.due(now) || files.readings() != readings_seen_;
}

std::size_t loop_pressure::ask_for_excess(clock::time_point now, std::size_t kept) {
  kept_.store(kept, std::memory_order_relaxed);
  budget_sources& sources = shared_.sources;
  // While another loop reads the files, this one keeps what it last saw:
  // the reader acts on what it finds for every loop.
  std::size_t kernel_excess = 0;
  const std::optional<cgroup_room> reading = sources.cgroup.look_shared(now);
  if (reading) {
    readings_seen_ = sources.cgroup.readings();
    cgroup_part_ = static_cast<std::size_t>(std::min<std::uint64_t>(reading->budget, SIZE_MAX));
    cgroup_limit_ = reading->limit;
    // Only what the kernel's figure gained is new (see cgroup_room::gained).
    kernel_excess = static_cast<std::size_t>(std::min<std::uint64_t>(reading->gained, SIZE_MAX));
  }
  const std::size_t budget = std::min(sources.fixed, cgroup_part_);
  const std::size_t used = shared_.used();
  const std::size_t over_budget = used > budget ? used - budget : 0;
  if (const std::size_t excess = std::max(over_budget, kernel_excess)) {
    const bool machine = kernel_excess > over_budget && reading->machine;
    const std::size_t batch =
        machine ? static_cast<std::size_t>(std::min<std::uint64_t>(reading->batch, SIZE_MAX)) : budget / 16;
    const bool from_cgroup = cgroup_part_ < sources.fixed;
    shared_.shed.budget_passed({.used = used,
                                .budget = budget,
                                .cgroup_limit = from_cgroup ? cgroup_limit_ : 0,
                                .fixed_source = sources.source,
                                .cgroup_figure = kernel_excess > 0 ? reading->figure : 0,
                                .cgroup_mark = kernel_excess > 0 ? reading->mark : 0,
                                .machine = kernel_excess > 0 && reading->machine});
    shared_.reclaim_memory_everywhere(excess + batch);
  }
  return budget;
}

void loop_pressure::set_allowance(std::size_t budget, std::size_t sessions_cost) {
  const std::size_t total = shared_.used();
  // With a budget of 800 MiB, 600 in use and sessions here costing 100, they may grow to 150
  // before the next weighing. Once the budget is used up the allowance equals the cost, so any
  // growth weighs again.
  allowance_ = sessions_cost + (total < budget ? (budget - total) / 4 : 0);
}

void loop_pressure::reclaim_if_memory_ran_out() {
  if (!memory_ran_out_) {
    // One turn without a failed allocation ends the run, and the next shortage starts again with a
    // single batch.
    shortages_in_a_row_ = 0;
    return;
  }
  memory_ran_out_ = false;
  // More for each turn in a row that ran out.
  shortages_in_a_row_ = std::min(shortages_in_a_row_ + 1, 64);
  shared_.shed.batch_for_allocation();
  shared_.reclaim_everywhere(shortages_in_a_row_);
}

void loop_pressure::closed(shed_log::ask why, std::size_t count) {
  if (count > 0) shared_.shed.closed(why, count, clock::now());
}

void loop_pressure::write_log_due(clock::time_point now) { shared_.shed.write_due(now); }

void loop_pressure::give_back_if_fallen() {
  const std::size_t cost = sessions_cost();
  if (cost >= most_cost_) {
    most_cost_ = cost;
    return;
  }
  if (!fallen_far_enough(most_cost_, cost)) return;
  return_freed_pages();
  most_cost_ = cost;
}

pressure::pressure(budget_sources memory_budget, std::function<void(std::string_view)> log, std::string listen_text)
    : sources(std::move(memory_budget)), shed(std::move(log), std::move(listen_text)) {}

// Keeps only the address and owns nothing, so the loop must outlive its use here.
void pressure::add(loop_pressure& loop) { loops_.push_back(&loop); }

// Two loops with 900 and 100 connections make a batch of 16, of which they are asked for 14 and 1.
// A loop whose share rounds down to 0 is not woken.
void pressure::reclaim_everywhere(int failures_in_a_row) {
  std::size_t total = 0;
  for (const loop_pressure* loop : loops_) total += loop->connections();
  const std::size_t batch = reclaim_batch(total, failures_in_a_row);
  for (loop_pressure* loop : loops_)
    if (const std::size_t share = reclaim_share(batch, loop->connections(), total)) loop->ask_to_close(share);
}

// Adds up figures the loops publish separately, without a lock, so the sum may mix slightly older
// and newer values.
std::size_t pressure::used() const {
  std::size_t total = 0;
  for (const loop_pressure* loop : loops_) total += loop->used();
  return total;
}

void pressure::reclaim_memory_everywhere(std::size_t excess) {
  // Each loop closes its own quietest first, so the shares follow the quiet
  // order across loops too: what the quiet sessions of all loops hold covers
  // the excess first, each loop's share in proportion to its quiet ones;
  // only the rest falls on sessions that made progress, in proportion to
  // theirs. A loop that holds few connections, all of them in use, then
  // closes none of them while another holds quiet ones.
  // A loop's two figures are published apart, so its quiet part is held to
  // its whole here as below: the sums are those of the parts shared out.
  std::size_t total = 0, quiet = 0;
  for (const loop_pressure* loop : loops_) {
    const std::size_t here = loop->sessions_cost();
    total += here;
    quiet += std::min(loop->quiet_cost(), here);
  }
  const std::size_t past_quiet = excess > quiet ? excess - quiet : 0;
  const std::size_t in_use = total > quiet ? total - quiet : 0;
  const auto share_of = [&](const loop_pressure& loop) {
    const std::size_t here = loop.sessions_cost(), quiet_here = std::min(loop.quiet_cost(), here);
    return past_quiet == 0 ? reclaim_share(excess, quiet_here, quiet)
                           : quiet_here + reclaim_share(past_quiet, here - quiet_here, in_use);
  };
  // The loop asked most rounds up. Its figures may move between the two
  // passes; any loop asked then is as good.
  const loop_pressure* most = nullptr;
  std::size_t most_share = 0;
  for (const loop_pressure* loop : loops_)
    if (const std::size_t share = share_of(*loop); share > most_share) most = loop, most_share = share;
  for (loop_pressure* loop : loops_)
    if (const std::size_t share = share_of(*loop))
      loop->ask_to_free(share, loop == most ? share_rounding::up : share_rounding::nearest);
}

}  // namespace net
