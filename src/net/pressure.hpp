// Pressure: what the server does when descriptors or memory run short, all
// of its rules here: what a connection costs, the budget and the cgroup
// watch, each loop's weighing (loop_pressure), the shares every loop is
// asked for (pressure), and the log of what was closed (shed_log). It sits
// below the loops and is asked by them; it knows nothing of sockets,
// listeners or backends. A reader follows it from start-up to a closed
// connection in four files: server.cpp finds the budget (budget_from_kernel)
// and adds every loop's loop_pressure (pressure::add); this file and
// pressure.cpp say when a loop weighs (loop_pressure::counted, turn_ended),
// what every loop is asked (reclaim_memory_everywhere, reclaim_everywhere)
// and what a loop does when asked (woken); session.hpp says which
// connection goes (session_set::quietest, close_quietest,
// close_quietest_worth). Accept failing for want of descriptors starts in
// acceptor.hpp (accept_failed), which asks reclaim_everywhere.
//
// Descriptors or memory running out (accept or an allocation fails): every
// loop closes a batch of its quietest connections, its share in proportion
// to how many it holds.
//
// The memory budget: how much memory the server lets its clients make it
// hold, found from what the kernel lets the process have, never configured.
// Every connection counts, idle or not: what the kernel charges for it, the
// server's record of it and what it holds for its client. Under a memory
// cgroup the budget follows the cgroup's limit while serving, and the
// kernel's own figure of what the cgroup uses is trusted where it is nearer
// the limit than the count. Past either, every loop closes its quietest
// connections for its share of the excess: those whose client leaves its
// answers unread, then lingering ones, then those that never sent a byte,
// then those with the oldest progress (a request begun or a byte of an
// answer sent); the quiet ones of every loop before any loop's in use.
//
// Whatever the cause, what was closed goes to the log (shed_log): how many
// and why, one line a second at most.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "net/mailbox.hpp"

namespace net {

// ---- Descriptors or memory ran out.

// How many of `connections` to close at the n-th failure in a row to accept
// for want of descriptors or memory: max(16, connections / 64), once more
// for each further failure of the run.
std::size_t reclaim_batch(std::size_t connections, int failures_in_a_row);

// The part of `batch` a loop with `here` of `total` (connections, or bytes
// of memory) closes: in proportion, rounded down, so that a loop holding few, all
// of them busy, does not close them for the quiet ones another loop holds.
std::size_t reclaim_share(std::size_t batch, std::size_t here, std::size_t total);

// How a loop turns its share of memory to free into whole connections once
// its quiet ones are gone. A connection in use may cost far more than a
// loop's share: one that holds few connections is asked little (its share
// is in proportion to what it holds), and closing a whole one for that, at
// every ask, would close its client in use while another loop keeps older
// ones. So each loop closes the next one in use only while it still owes at
// least half of what that one costs (`nearest`), and one loop, the one asked
// most, until its share is freed (`up`), so that every ask frees something.
enum class share_rounding { up, nearest };

// Hands the heap's free pages back to the kernel, after connections were
// closed for the budget: a cgroup counts pages, and freed holes in the heap
// stay charged until given back.
void return_freed_pages();

// Keeps the process's memory in small pages, for return_freed_pages() to
// hold. Where the kernel backs anonymous memory with transparent huge pages
// ("always", as Debian's kernel does), its khugepaged folds every 2 MiB
// range that still has a page in use back into one huge page, the freed
// pages handed back among them, so that after a spike the heap was charged
// again for up to 18 MiB of what it had given back, a little more with
// every scan; and each thread's stack took 2 MiB from its first use. What
// a huge page saves a server whose connections cost 256 bytes each is
// little. Process-wide, and for every mapping, made before or after:
// called once at start.
void keep_memory_in_small_pages();

// What a loop's sessions cost may fall this far below the most they cost
// since the heap was last handed back before it is handed back again: an
// eighth of that most, and at least give_back_step, so that a steady load,
// whose connections come and go at the same rate, never pays for it. A
// spike that ends falls further still, to an eighth of its most or less:
// that is handed back too, once it frees give_back_floor at least, or the
// last stretch of every spike below give_back_step would stay in the heap,
// up to that much for each loop.
inline constexpr std::size_t give_back_step = 4 << 20;
inline constexpr std::size_t give_back_floor = 256 << 10;
constexpr bool fallen_far_enough(std::size_t most, std::size_t cost) {
  if (cost >= most) return false;
  const std::size_t fallen = most - cost;
  if (fallen >= std::max(give_back_step, most / 8)) return true;
  return cost <= most / 8 && fallen >= give_back_floor;
}

// ---- What a connection costs.

// What the kernel charges for one open connection, idle, beside what the
// server allocates: its socket, file and poll or ring entries. Measured from
// the slab figure of a cgroup's memory.stat with tens of thousands of idle
// connections held: 1.52-1.57 KiB each on Linux 6.1 (cgroup v2) and about
// 1.6 KiB on 6.18. Socket buffers come on top while data waits in them;
// they come in through the kernel's own figure (cgroup_files).
inline constexpr std::size_t kernel_bytes_per_connection = 1640;

// What one open connection costs the machine besides: the TCP socket
// itself, which the kernel makes for an accepted connection outside any
// process and charges to no cgroup, so that no cgroup figure shows it. Its
// slab object is 2,368 bytes on Linux 6.1 and 6.18 (/proc/slabinfo's TCP),
// more than what is charged for the connection.
inline constexpr std::size_t uncharged_bytes_per_connection = 2368;

// What the kernel holds in the queues of a connected socket. It charges
// both to the process's memory cgroup; they are freed with the connection.
struct socket_queues {
  std::size_t unsent = 0;  // the send queue: sent and not yet acknowledged, or not yet sent
  std::size_t unread = 0;  // the receive queue
  std::size_t bytes() const { return unsent + unread; }
};

// The queues of socket `fd`, as SIOCOUTQ and SIOCINQ say; 0 for one that
// cannot be read.
socket_queues kernel_queues_of(int fd);

// Fixes the receive buffer of socket `fd` small, for a client that leaves
// its answers unread. The kernel grows a receive buffer to megabytes while
// the loop reads fast; once the loop reads no more, a client that goes on
// sending would have that much of its input queued for it, charged to the
// process and past what was counted at the stall. A small fixed buffer
// closes the window instead: what waits stays, and the rest waits on the
// client's side. The buffer stays small for the rest of the connection.
void keep_input_queue_small(int fd);

// Makes the close of `fd` reset the connection, rather than leave the kernel
// to deliver what its send queue holds. A connection closed to make room
// would otherwise keep its send buffer, charged to the process's memory
// cgroup, for as long as the kernel tries to deliver to a client that does
// not read; reset, it is freed at once. The client loses nothing it would
// not lose anyway: it is being closed without its answers.
void reset_when_closed(int fd);

// ---- The limits the budget is found from.

// One limit on the process's memory and how much of it is in use already.
struct memory_limit {
  std::uint64_t limit = 0;
  std::uint64_t used = 0;
};

// What the kernel lets the process have besides its memory cgroup (which
// cgroup_files reads), as read at start-up.
struct memory_limits {
  // The machine's memory; used: the process's resident set.
  memory_limit physical;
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

// The budget these limits leave: the least room any leaves, less a quarter
// of it for what is allocated besides what the server counts (passing them
// fails an allocation, which closes connections too).
std::uint64_t memory_budget(const memory_limits& limits);

// The limit that leaves memory_budget(limits), as the log names it:
// "physical memory of 23.4 GiB", "RLIMIT_AS of 512.0 MiB", "RLIMIT_DATA of ...".
std::string memory_budget_source(const memory_limits& limits);

// `bytes` as the log writes an amount of memory: "41.2 MiB", "23.4 GiB".
std::string format_memory(std::uint64_t bytes);

// Reads the limits of this process for `threads` loop threads to come.
memory_limits read_memory_limits(unsigned threads);

// ---- The memory cgroup.

// Where the process's memory cgroup is, from /proc/self/cgroup and
// /proc/self/mountinfo.
struct cgroup_place {
  std::string directory;  // under the mount; empty: no memory cgroup found
  std::string mount;      // the hierarchy's mount point: the walk up stops there
  bool v2 = false;
};
cgroup_place find_memory_cgroup(std::string_view proc_self_cgroup, std::string_view mountinfo);
// The process's own, from those two files.
cgroup_place own_memory_cgroup();

// A cgroup limit file's value ("max" in v2, and v1's page-counter maximum,
// mean none); nothing when unreadable or unlimited.
std::optional<std::uint64_t> cgroup_limit_value(std::string_view text);

// What the cgroup's files say now, from the level (the process's own or an
// ancestor) that says least.
struct cgroup_room {
  // The budget under the limit: 3/5 of the room between the limit and what
  // the cgroup could not give back at start-up, or 2/5 where the cgroup is
  // also charged for socket buffers (v2 always; v1 where its TCP limit is
  // set). The rest is kept for the heap's slack (holes left by freed input,
  // measured at up to 40% over what was counted) and socket buffers. No
  // limit: as large as can be.
  std::uint64_t budget = UINT64_MAX;
  // How far the kernel's own figure passes its mark: 3/4 of that room. The
  // figure is what the cgroup uses less the file cache the kernel can
  // reclaim (the binary's and ICU's mapped data, say); passing the limit
  // gets the process killed, so it is acted on however the count stands.
  // The quarter left is for the pages of that cache the server runs from:
  // squeezed out, they are read back again and again, and it answers in
  // seconds.
  std::uint64_t excess = 0;
  // How much the excess grew since the reading before, for look_shared()'s
  // new readings only; 0 for a reading shared again. Memory freed by
  // closing reaches the kernel's figure late (socket buffers still draining,
  // slab freed in batches): acting again on an excess already acted on, by
  // another loop or by the same one, would close connection after connection
  // for nothing. So each gain is acted on once, for the whole process.
  std::uint64_t gained = 0;
  // The limit of the level that gives the budget (0: no limit), and, where
  // the excess is not 0, the kernel's figure and the mark it passes at the
  // level that gives the excess: for the log.
  std::uint64_t limit = 0;
  std::uint64_t figure = 0;
  std::uint64_t mark = 0;
  // The excess is the machine's (machine_mark), not a cgroup level's; then
  // `batch` is what to close besides it (machine_batch).
  bool machine = false;
  std::uint64_t batch = 0;
};

// What the machine has: MemTotal and MemAvailable of /proc/meminfo's `text`,
// less SReclaimable: the kernel counts reclaimable slab as available, and
// every open socket holds an inode and a dentry there that no reclaim frees
// (at a million connections, both ends on one machine, 1 GiB of it; an 8 GiB
// machine whose MemAvailable still passed the mark had its kernel kill the
// server). Both 0 where it does not say MemTotal and MemAvailable.
struct machine_memory {
  std::uint64_t total = 0;
  std::uint64_t available = 0;
};
machine_memory machine_memory_of(std::string_view meminfo);

// Where the machine's memory in use (total less available) has its mark:
// while it leaves less than a sixteenth of the machine available, the
// server closes its quietest connections, so that it, not the kernel's OOM
// killer, chooses what goes when the machine runs short. The killer would
// take the process with most resident memory, the one that serves every
// client, and a process of one has no master to start it again. A
// connection costs the machine more than any cgroup is charged for it
// (uncharged_bytes_per_connection), so only this figure sees a million
// idle ones fill a machine that has no cap.
std::uint64_t machine_mark(std::uint64_t total);

// The part of the machine's excess that closing connections frees in what
// the server counts: each one closed gives the machine back its cost and
// its uncharged socket besides.
std::uint64_t counted_part_of_machine_excess(std::uint64_t excess);

// What to close besides the machine's excess, in the count, so that closes
// go in batches: the counted part of a sixteenth of the room its mark
// leaves. (The budget's sixteenth, which batches a cgroup's excess, is a
// twentieth of physical memory without a cap: past the mark by a megabyte,
// a fifth of a million idle connections went for it.)
std::uint64_t machine_batch(std::uint64_t total);

// A memory cgroup and its ancestors, their files opened once at start-up and
// read again with pread(2): no path is looked up and nothing is allocated
// while serving. A level whose limit is "max" is read all the same, so that
// a limit set after start-up is followed, as is one lowered or raised.
// Above them all the machine, where a meminfo file is given: its figure is
// what it has in use, against machine_mark().
class cgroup_files {
 public:
  // Watches nothing: look() finds no limit.
  cgroup_files() = default;
  // Opens the files of `place` and the levels above it, up to its mount,
  // and notes what each level cannot give back now. `threads_memory` is
  // taken off every budget: what the loop threads keep in any case.
  // `meminfo` names the machine's /proc/meminfo; empty: the machine is not
  // watched.
  cgroup_files(const cgroup_place& place, std::uint64_t threads_memory, const std::string& meminfo = {});
  ~cgroup_files();
  cgroup_files(cgroup_files&& other) noexcept;
  cgroup_files& operator=(cgroup_files&& other) noexcept;

  // Reads the files again. memory.stat, larger and dearer, only at a level
  // whose usage passes its mark. Safe from any thread.
  cgroup_room look() const;

  // look() as of `now`, shared by every thread that watches: the reading
  // any of them made within `interval` before `now`, else a new one. So the
  // files are read once per interval whatever the number of loops, and no
  // loop sees a reading older than the interval. Nothing while another
  // thread is reading: it does not wait (a blocked loop costs two system
  // calls), and the reader acts on what it finds. Safe from any thread.
  std::optional<cgroup_room> look_shared(std::chrono::steady_clock::time_point now,
                                         std::chrono::steady_clock::duration interval = reading_interval);

  // How old a reading look_shared() shares at most, by default.
  static constexpr std::chrono::milliseconds reading_interval{1};

  // Whether look_shared(now, interval) would read the files again: the
  // one clock that paces every loop's weighing. Safe from any thread.
  bool due(std::chrono::steady_clock::time_point now,
           std::chrono::steady_clock::duration interval = reading_interval) const {
    const auto at = read_at_.load(std::memory_order_relaxed);
    return at == never || now.time_since_epoch().count() - at >= interval.count();
  }

  // How many readings look_shared() has made: a loop that has not weighed
  // with the last one weighs again. Safe from any thread.
  std::uint64_t readings() const { return readings_.load(std::memory_order_relaxed); }

 private:
  struct level {
    int usage = -1;  // memory.current / memory.usage_in_bytes
    int max = -1;    // memory.max / memory.limit_in_bytes
    int high = -1;   // v2's memory.high
    int stat = -1;   // memory.stat
    int tcp = -1;    // v1's memory.kmem.tcp.limit_in_bytes
    std::uint64_t base = 0;  // what the level could not give back at start-up
  };
  std::uint64_t unreclaimable(const level& l, std::uint64_t usage) const;
  void close_all();

  std::vector<level> levels_;
  int meminfo_ = -1;  // the machine's, or -1
  bool v2_ = false;
  std::uint64_t threads_memory_ = 0;
  // The last reading look_shared() made, and when; not moved with the
  // files: a watch moved to starts with none.
  static constexpr std::chrono::steady_clock::rep never = std::numeric_limits<std::chrono::steady_clock::rep>::min();
  std::mutex reading_lock_;
  std::atomic<std::chrono::steady_clock::rep> read_at_ = never;  // written under reading_lock_
  std::atomic<std::uint64_t> readings_ = 0;                      // written under reading_lock_
  cgroup_room last_reading_;
};

// The budget all loops share.
struct budget_sources {
  // The budget from every other limit (memory_limits), or one given, less
  // what each loop thread keeps in any case.
  std::size_t fixed = SIZE_MAX;
  // The memory cgroup, read while serving.
  cgroup_files cgroup;
  // Where `fixed` comes from, as the log names it: "physical memory of
  // 23.4 GiB", say.
  std::string source = "the server's options";
};

// The budget for what clients make the server hold, from what the kernel
// lets the process have for `loops` loop threads, less what each keeps in
// any case (`kept_per_loop`); its memory cgroup is watched while serving.
budget_sources budget_from_kernel(std::size_t loops, std::uint64_t kept_per_loop);

// ---- What was closed, for the log.

// The figures behind closing connections for the budget, as the log line
// gives them.
struct memory_figures {
  std::size_t used = 0;    // what all loops use, as counted
  std::size_t budget = 0;  // the budget that count is held to
  // The memory cgroup's limit where the budget comes from it; 0: it comes
  // from `fixed_source` (budget::source).
  std::uint64_t cgroup_limit = 0;
  std::string_view fixed_source;
  // Where the kernel's figure of the cgroup passed its mark: the figure and
  // the mark; 0: it did not.
  std::uint64_t cgroup_figure = 0;
  std::uint64_t cgroup_mark = 0;
  // That figure and mark are the machine's (machine_mark), not the cgroup's.
  bool machine = false;
};

// Tells the operator that pressure closes connections: how many since the
// last line and why, in one line at most a second however long it lasts,
// so that a cap that bites shows in the log without a line per connection.
// Nothing is written while nothing is closed. Safe from any thread.
class shed_log {
 public:
  using clock = std::chrono::steady_clock;

  // What loops close for: a batch asked because descriptors or memory ran
  // out (reclaim_everywhere), or memory past the budget
  // (reclaim_memory_everywhere).
  enum class ask { batch, budget };

  // `log` gets each line (none: nothing is written); `listen_text` names
  // the listener, as accept errors do.
  shed_log(std::function<void(std::string_view)> log, std::string listen_text);

  // Why the batches asked next are closed: accept failed with `code`, or an
  // allocation failed.
  void batch_for_descriptors(const std::error_code& code);
  void batch_for_allocation();
  // Why the memory asked next is freed.
  void budget_passed(const memory_figures& figures);

  // A loop closed `count` connections at `now` for `why`: written at once
  // where the last line is a second old, else counted for the next.
  void closed(ask why, std::size_t count, clock::time_point now);

  // When the count not yet written is due; clock::time_point::max() while
  // there is none. A loop waits no longer than that.
  clock::time_point due() const { return clock::time_point(clock::duration(due_.load(std::memory_order_relaxed))); }

  // Writes the count not yet written where it is due at `now`.
  void write_due(clock::time_point now) {
    if (now.time_since_epoch().count() >= due_.load(std::memory_order_relaxed)) write_if_due(now);
  }

 private:
  void write_if_due(clock::time_point now);
  // Writes the line for what was counted, under `mutex_`.
  void write(clock::time_point now);
  std::string line() const;

  std::function<void(std::string_view)> log_;
  std::string listen_text_;
  std::mutex mutex_;  // guards everything below but due_
  std::size_t batch_closed_ = 0, budget_closed_ = 0;  // since the last line
  std::error_code batch_code_;  // why the batches: accept's failure, or none for an allocation's
  memory_figures figures_;
  clock::time_point next_line_{};  // the earliest the next line may be written
  std::atomic<clock::rep> due_ = clock::time_point::max().time_since_epoch().count();
};

// ---- Every loop asked.

// What a loop's sessions cost, as its session set last counted them:
// written by the loop, read by the others for their shares.
struct session_figures {
  std::atomic<std::size_t> connections = 0;
  std::atomic<std::size_t> cost = 0;
  // The part of `cost` its quiet sessions cost: those that leave their
  // answers unread, lingering ones and those that never sent a byte.
  std::atomic<std::size_t> quiet_cost = 0;
};

class pressure;

// Pressure as one loop meets it. The loop calls it at three points: after
// it counts a session (counted), at the end of a turn (turn_ended), and
// when woken (woken); and tells it when an allocation failed. It weighs the
// loop's memory against the budget, asks every loop for its share where
// all of them hold too much, and closes the loop's quietest sessions for
// what the loop was asked. Other loops read its figures and ask it, from
// any thread. `Sessions` is the loop's session_set: close_quietest(count),
// close_quietest_worth(bytes), total_cost().
class loop_pressure {
 public:
  using clock = std::chrono::steady_clock;

  // `sessions`: what the loop's session set publishes; `inbox`: how others
  // wake the loop to take what they ask.
  loop_pressure(pressure& shared, const session_figures& sessions, mailbox& inbox);
  loop_pressure(const loop_pressure&) = delete;
  loop_pressure& operator=(const loop_pressure&) = delete;

  // ---- Read from any thread.

  std::size_t connections() const { return sessions_.connections.load(std::memory_order_relaxed); }
  std::size_t sessions_cost() const { return sessions_.cost.load(std::memory_order_relaxed); }
  std::size_t quiet_cost() const { return sessions_.quiet_cost.load(std::memory_order_relaxed); }
  // What the loop uses for its clients: what its sessions cost and what it
  // keeps for all of them, as last counted.
  std::size_t used() const { return kept_.load(std::memory_order_relaxed) + sessions_cost(); }

  // Asks the loop to close its `count` quietest connections, besides those
  // asked for before and not yet taken.
  void ask_to_close(std::size_t count);
  // Asks the loop to free `bytes` by closing its quietest connections,
  // rounded to whole connections as `rounding` says. An ask not yet taken
  // counts towards it: each ask states the whole share, so asking again
  // while the loop has not acted asks for no more; where any of them
  // rounds up, the loop does.
  void ask_to_free(std::size_t bytes, share_rounding rounding = share_rounding::up);

  // ---- For the loop, on its thread.

  // The loop's sessions now cost `total`: past what they may hold before
  // the loop weighs again (a quarter of the room left when it last
  // weighed), weighs now. `kept()`: what the loop keeps besides its
  // sessions.
  template <class Sessions, class Kept>
  void counted(std::size_t total, Sessions& sessions, Kept kept) {
    if (total > allowance_) weigh(clock::now(), kept(), sessions);
  }

  // An allocation failed while a connection was served: at the end of the
  // turn every loop is asked to close a batch.
  void allocation_failed() { memory_ran_out_ = true; }

  // The turn ended at `now`: asks for the batch where memory ran out,
  // weighs where the cgroup's files are read again or were read since the
  // loop last weighed (the watch's clock: once a millisecond for the whole
  // process), and writes the log's count where it is due.
  template <class Sessions, class Kept>
  void turn_ended(clock::time_point now, Sessions& sessions, Kept kept) {
    reclaim_if_memory_ran_out();
    if (weighing_due(now)) weigh(now, kept(), sessions);
    give_back_if_fallen();
    write_log_due(now);
  }

  // The loop was woken: closes its quietest sessions for what it was asked.
  template <class Sessions>
  void woken(Sessions& sessions) {
    if (const std::size_t count = take_close_asked()) closed(shed_log::ask::batch, sessions.close_quietest(count));
    if (const free_ask asked = take_free_asked(); asked.bytes > 0) {
      closed(shed_log::ask::budget, sessions.close_quietest_worth(asked.bytes, asked.rounding));
      return_freed_pages();
    }
  }

  // How many connections the loop was asked to close, and how many bytes
  // to free, since the last call: all asks together. For woken(), and for
  // tests.
  struct free_ask {
    std::size_t bytes = 0;
    share_rounding rounding = share_rounding::nearest;
  };
  std::size_t take_close_asked();
  free_ask take_free_asked();

 private:
  // Counts what the loop keeps (`kept`); reads the budget where the
  // cgroup watch gives a reading; where all loops together hold more than
  // the budget, or the kernel's figure passes its mark, asks each loop to
  // close its quietest connections for its share of the excess and a
  // sixteenth of the budget more (machine_batch() for the machine's
  // excess), so that they go in batches, this one at once. Then sets the
  // allowance: a quarter of the room left, so that the loop weighs more
  // often the closer the budget is.
  template <class Sessions>
  void weigh(clock::time_point now, std::size_t kept, Sessions& sessions) {
    const std::size_t budget = ask_for_excess(now, kept);
    woken(sessions);
    set_allowance(budget, sessions.total_cost());
  }

  bool weighing_due(clock::time_point now) const;
  // The part of weigh() before this loop closes: returns the budget.
  std::size_t ask_for_excess(clock::time_point now, std::size_t kept);
  void set_allowance(std::size_t budget, std::size_t sessions_cost);
  void reclaim_if_memory_ran_out();
  void closed(shed_log::ask why, std::size_t count);
  void write_log_due(clock::time_point now);
  // Hands the heap's free pages back once the sessions' cost has fallen
  // well below the most it was since the last time (fallen_far_enough): the
  // heap keeps what a spike of connections took even once they are gone
  // (a million idle ones that came and went left all of their 221 MiB
  // behind), and under a cgroup cap that would be room lost for good.
  void give_back_if_fallen();

  pressure& shared_;
  const session_figures& sessions_;
  mailbox& inbox_;
  std::atomic<std::size_t> close_asked_ = 0;
  std::atomic<std::size_t> free_asked_ = 0;
  std::atomic<bool> round_up_asked_ = false;
  std::atomic<std::size_t> kept_ = 0;     // what the loop keeps besides its sessions, as last counted
  std::size_t allowance_ = 0;             // what its sessions may cost before it weighs again
  std::size_t cgroup_part_ = SIZE_MAX;  // the cgroup's part of the budget, as last read
  std::uint64_t cgroup_limit_ = 0;        // the limit it comes from
  std::uint64_t readings_seen_ = 0;       // the cgroup watch's reading the loop last weighed with
  bool memory_ran_out_ = false;
  int shortages_in_a_row_ = 0;
  std::size_t most_cost_ = 0;  // the most the sessions cost since the heap was last handed back
};

// What all loops of a server share of pressure: the budget, the log of
// what was closed, and the asks that reach every loop when descriptors or
// memory run out. Safe from any thread once serving.
class pressure {
 public:
  // `log` gets the lines of shed_log; `listen_text` names the listener in
  // them.
  explicit pressure(budget_sources memory_budget, std::function<void(std::string_view)> log = {},
                    std::string listen_text = {});

  // Takes `loop` in: every loop of the server, before serving starts, and
  // none that will be gone while serving.
  void add(loop_pressure& loop);

  // Asks every loop to close its share of the quietest connections, the
  // n-th time in a row that descriptors or memory ran out: each its share
  // of reclaim_batch() in proportion to how many it holds.
  void reclaim_everywhere(int failures_in_a_row);

  // What every loop uses for its clients, all together, as last counted.
  std::size_t used() const;

  // Asks every loop to close its quietest connections until its share of
  // `excess` is freed: in proportion to what its quiet sessions use, and
  // past what those of all loops use, in proportion to the rest; the loop
  // asked most rounds its share up, the others to the nearest connection
  // (share_rounding).
  void reclaim_memory_everywhere(std::size_t excess);

  // Where the budget comes from: the most memory clients may make the
  // server hold.
  budget_sources sources;

  // What loops close for room, for the log.
  shed_log shed;

 private:
  std::vector<loop_pressure*> loops_;
};

}  // namespace net
