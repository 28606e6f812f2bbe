#include "net/event_loop.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/cgroup_tree.hpp"
#include "support/stock.hpp"

namespace {

using session = net::session_of<net::no_extension>;

std::string get(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

// ---- The loop's contract, through a backend that moves no bytes: each turn
// runs a step of the test's script, and what the loop asks is recorded.

struct fake_backend;
using fake_loop = net::event_loop<fake_backend>;

struct fake_backend {
  using session_type = session;

  std::vector<std::function<void(fake_loop&)>> turns;  // the loop stops after the last
  std::size_t turn = 0;
  bool send_all_at_once = true;
  std::vector<session*> adopted;
  std::vector<std::string> sent;
  int read_on_calls = 0;

  net::failure open(fake_loop&) { return {}; }
  net::failure start(fake_loop&) { return {}; }
  net::failure wait(fake_loop& loop, net::clock::time_point) {
    if (turn < turns.size()) {
      turns[turn++](loop);
    } else {
      loop.serving().stopping = true;
    }
    return {};
  }
  void submit_queued() {}
  void end() {}
  bool start_accepting(fake_loop&) { return true; }
  void stop_accepting(fake_loop&) {}
  void adopt(fake_loop&, session& s) { adopted.push_back(&s); }
  bool send(fake_loop&, session& s, std::string& output) {
    sent.push_back(output);
    if (send_all_at_once) return true;
    s.unsent.swap(output);
    return false;
  }
  void read_on(fake_loop&, session&, net::clock::time_point) { ++read_on_calls; }
  void linger(fake_loop&, session&, net::clock::time_point) {}
  void close(session& s) { ::close(s.fd); }
  std::size_t kept() const { return 0; }
};

// Throws on /throw, as an allocation would when memory runs out.
struct failing_handler {
  void ServeHTTP(http::response_writer& w, const http::request& r) const {
    if (r.url.path() == "/throw") throw std::bad_alloc();
    w.write(r.url.path());
  }
};

// A loop with its shared part on an unopened listener, and a server of that
// one loop that records how serving ends.
struct fixture : net::all_loops {
  explicit fixture(http::handler h, std::size_t memory_budget = std::size_t(-1))
      : serving(listening, h, {}, [](std::string_view) {}, *this, net::budget_sources{memory_budget, {}}) {
    serving.pressure.add(loop.pressure());
  }

  void finish(net::failure why) override {
    finished.push_back(why);
    serving.stopping = true;
  }
  void wake_followers() override {}

  fake_backend& backend() { return loop.backend(); }

  // Accepts one end of a new socket pair; returns its session.
  session& accept() {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    peers.push_back(ends[1]);
    loop.acceptor().accepted(ends[0]);
    return *backend().adopted.back();
  }

  ~fixture() {
    for (const int fd : peers) ::close(fd);
  }

  // Whether the loop closed the connection of the i-th accepted peer: read
  // off the peer's end, since the loop frees a closed session at the end of
  // its turn.
  bool closed(std::size_t i) const {
    pollfd end{peers[i], POLLRDHUP, 0};
    return ::poll(&end, 1, 0) == 1 && (end.revents & (POLLRDHUP | POLLHUP)) != 0;
  }

  net::listener listening;
  net::serving serving;
  fake_loop loop{serving};
  std::vector<int> peers;
  std::vector<net::failure> finished;
};

TEST(EventLoopTest, InputThatComesWhileAnAnswerIsOnItsWayIsAnsweredAfterIt) {
  fixture f(stock());
  session* s = nullptr;
  f.backend().send_all_at_once = false;
  f.backend().turns = {
      [&](fake_loop& loop) {
        s = &f.accept();
        loop.received(*s, get("/price?item=socks"), net::clock::now());
        loop.received(*s, get("/price?item=shoes"), net::clock::now());
      },
      [&](fake_loop& loop) {
        EXPECT_EQ(s->current, net::session::state::writing);
        EXPECT_EQ(s->connection.held_bytes(), get("/price?item=shoes").size()) << "the second request waits, held";
        loop.backend().send_all_at_once = true;
        s->unsent.clear();
        loop.written(*s, net::clock::now());
      },
  };
  f.loop.run();
  ASSERT_EQ(f.backend().sent.size(), 2u);
  EXPECT_TRUE(f.backend().sent[0].ends_with("$5.00\n")) << f.backend().sent[0];
  EXPECT_TRUE(f.backend().sent[1].ends_with("$50.00\n")) << f.backend().sent[1];
  EXPECT_EQ(s->current, net::session::state::reading);
  EXPECT_EQ(f.backend().read_on_calls, 1);
  EXPECT_EQ(s->connection.held_bytes(), 0u);
  EXPECT_TRUE(f.finished.empty());
}

TEST(EventLoopTest, AnAllocationFailureClosesItsConnectionAndReclaimsQuietOnes) {
  const failing_handler handler;
  fixture f(handler);
  std::vector<session*> held;
  bool second_turn = false;
  f.backend().turns = {
      [&](fake_loop& loop) {
        for (int i = 0; i < 3; ++i) held.push_back(&f.accept());
        loop.received(*held[0], get("/ok"), net::clock::now());
        loop.received(*held[1], get("/throw"), net::clock::now());
        // Read now: a closed session is freed at the end of the turn.
        EXPECT_EQ(held[0]->current, net::session::state::reading);
        EXPECT_EQ(held[1]->current, net::session::state::closed);
        EXPECT_EQ(held[2]->current, net::session::state::reading);
      },
      [&](fake_loop& loop) {
        second_turn = true;
        // The wake-up the ask made: the fake backend watches no mailbox.
        loop.woken();
        EXPECT_TRUE(f.closed(0) && f.closed(2)) << "memory running out makes every loop close its quietest";
      },
  };
  f.loop.run();
  EXPECT_TRUE(second_turn) << "the loop went on";
  EXPECT_TRUE(f.finished.empty());
}

// Bytes that wait in the kernel unread (io_uring's receive buffers ran dry)
// rank a silent client as one that began a request then; they leave a client
// already heard from where its progress put it.
TEST(EventLoopTest, BytesWaitingUnreadRankASilentClientAsHeardFrom) {
  const struct {
    const char* name;
    bool first_heard;   // the first client sent a request before the second
    bool first_waits;   // then bytes of the first wait unread
    bool first_closed;  // the quietest of the two
  } cases[] = {
      {"silent, nothing waiting", false, false, true},
      {"silent, bytes waiting", false, true, false},
      {"heard from, bytes waiting", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture f(stock());
    f.backend().turns = {
        [&](fake_loop& loop) {
          session& first = f.accept();
          session& second = f.accept();
          if (c.first_heard) loop.received(first, get("/list"), net::clock::now());
          loop.received(second, get("/list"), net::clock::now());
          if (c.first_waits) loop.waiting(first);
          loop.pressure().ask_to_close(1);
          loop.woken();
          EXPECT_EQ(f.closed(0), c.first_closed);
          EXPECT_EQ(f.closed(1), !c.first_closed);
        },
    };
    f.loop.run();
  }
}

TEST(EventLoopTest, ALoopThatCannotGoOnEndsServingWithAnError) {
  const struct {
    const char* name;
    std::function<void()> fault;
    std::errc code;
  } cases[] = {
      {"out of memory", [] { throw std::bad_alloc(); }, std::errc::not_enough_memory},
      {"a system error", [] { throw std::system_error(std::make_error_code(std::errc::bad_file_descriptor)); },
       std::errc::bad_file_descriptor},
      {"anything else", [] { throw std::logic_error("broken"); }, std::errc::state_not_recoverable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture f(stock());
    f.backend().turns = {[&](fake_loop&) { c.fault(); }};
    f.loop.run();  // returns, rather than letting the exception end the thread
    ASSERT_EQ(f.finished.size(), 1u);
    EXPECT_EQ(f.finished[0].code, std::make_error_code(c.code));
    EXPECT_EQ(f.finished[0].text, "event loop: " + std::make_error_code(c.code).message());
  }
}

// ---- The memory budget: what sessions hold, counted as allocated, against
// a budget handed to the loop.

// 20 KiB of a head that never ends: the connection holds it.
std::string unfinished_head() { return "GET / HTTP/1.1\r\nX-Pad: " + std::string(20 * 1024, 'a'); }

TEST(EventLoopBudgetTest, PastTheBudgetTheQuietestHoldersAreClosedUntilUnderIt) {
  // Sessions in the order they are accepted: h = sends an unfinished head,
  // i = sends nothing, k = asks for a page, is answered and stays idle,
  // t = asks for a page and is answered, s = asks for a page and leaves its
  // answer unread (stalls). Heads are sent in that order, then
  // the first `t` asks again, so it is the busiest; `free` is how much, in
  // heads (a head's connection with its input), the budget is passed by.
  const struct {
    const char* name;
    std::string sessions;
    double free;           // heads' worth past the budget; negative: under it
    std::string closed;    // '1' where the session is closed
  } cases[] = {
      {"under the budget, nothing is closed", "hhhht", -0.5, "00000"},
      {"at one head past it, the quietest holder goes", "hhhht", 0.5, "10000"},
      {"two heads and a half past it: the three quietest holders", "hhhht", 2.5, "11100"},
      {"idle connections go too: those that never sent a byte first", "ihihht", 1.5, "111100"},
      {"an idle keep-alive connection goes before holders with later progress", "khht", 1.5, "1110"},
      {"the talking client keeps its connection even when every holder goes", "thhhh", 3.9, "01111"},
      {"a client that leaves its answers unread goes first, however recent", "hhhst", 0.5, "10010"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture f(stock());
    std::vector<session*> held;
    std::size_t head_bytes = 0;
    f.backend().turns = {
        [&](fake_loop& loop) {
          for (std::size_t i = 0; i < c.sessions.size(); ++i) held.push_back(&f.accept());
          for (std::size_t i = 0; i < held.size(); ++i) {
            if (c.sessions[i] == 'h') loop.received(*held[i], unfinished_head(), net::clock::now());
            if (c.sessions[i] == 't' || c.sessions[i] == 'k') loop.received(*held[i], get("/list"), net::clock::now());
            if (c.sessions[i] == 's') {
              loop.received(*held[i], get("/list"), net::clock::now());
              loop.stalled(*held[i]);
            }
          }
          const std::size_t t = c.sessions.find('t');
          loop.received(*held[t], get("/list"), net::clock::now());
          // The smallest head's cost: the first may have taken a larger
          // spare.
          head_bytes = std::size_t(-1);
          for (std::size_t i = 0; i < held.size(); ++i)
            if (c.sessions[i] == 'h') head_bytes = std::min(head_bytes, held[i]->counted);
          // The loop frees its excess and a sixteenth of the budget more:
          // pick the budget that makes that `free` heads.
          const double total = static_cast<double>(loop.pressure().used());
          const double excess = c.free * static_cast<double>(head_bytes);
          f.serving.pressure.sources.fixed = static_cast<std::size_t>(c.free < 0 ? total - excess : (total - excess) * 16 / 15);
          // The loop weighed as the heads came; it weighs again at the end
          // of a turn once the millisecond of the budget's last reading is
          // over.
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        },
        [&](fake_loop& loop) {
          // The budget was kept at the end of the turn before; read now, as
          // the closed sessions are freed at the end of this one.
          std::string closed;
          for (session* s : held) closed += s->current == net::session::state::closed ? '1' : '0';
          EXPECT_EQ(closed, c.closed);
          EXPECT_LE(loop.pressure().used(), f.serving.pressure.sources.fixed);
        },
    };
    f.loop.run();
  }
}

TEST(EventLoopBudgetTest, AHolderThatPassesTheBudgetWithinATurnClosesQuieterOnesAtOnce) {
  fixture f(stock());
  std::vector<session*> held;
  f.backend().turns = {
      [&](fake_loop& loop) {
        f.serving.pressure.sources.fixed = 100 * 1024;  // about four heads
        for (int i = 0; i < 12; ++i) {
          held.push_back(&f.accept());
          loop.received(*held.back(), unfinished_head(), net::clock::now());
          // Counted as the head arrives, not at the end of the turn.
          EXPECT_LE(loop.pressure().used(), f.serving.pressure.sources.fixed) << "after head " << i;
        }
        // Read now: a closed session is freed at the end of the turn.
        EXPECT_EQ(held.front()->current, net::session::state::closed);
        EXPECT_EQ(held.back()->current, net::session::state::reading) << "the newest holder is the busiest";
        EXPECT_EQ(held.back()->connection.held_bytes(), unfinished_head().size());
      },
  };
  f.loop.run();
}

TEST(EventLoopBudgetTest, ACgroupLimitLoweredOrSetWhileServingClosesIdleConnectionsQuietestFirst) {
  constexpr std::uint64_t MiB = 1 << 20;
  // The loop's cgroup, as files: 20 MiB that cannot be reclaimed at
  // start-up, then a limit that leaves room for about half of the idle
  // connections in the budget.
  constexpr std::size_t idle = 40;
  const struct {
    const char* name;
    const char* at_start;  // memory.max when the watch opens
  } cases[] = {
      {"lowered", "1073741824\n"},
      {"set where there was none", "max\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::cgroup_tree tree;
    tree.write({{"a/b/memory.current", test_support::bytes(28 * MiB)},
                {"a/b/memory.stat", test_support::stat(true, 8 * MiB)},
                {"a/b/memory.max", c.at_start}});
    fixture f(stock());
    f.serving.pressure.sources.cgroup = net::cgroup_files(tree.place(true), 0);
    std::vector<session*> held;
    session* talking = nullptr;
    f.backend().turns = {
        [&](fake_loop& loop) {
          // Idle keep-alive connections, each answered once, then a client
          // in use.
          for (std::size_t i = 0; i < idle; ++i) {
            held.push_back(&f.accept());
            loop.received(*held.back(), get("/list"), net::clock::now());
          }
          talking = &f.accept();
          loop.received(*talking, get("/list"), net::clock::now());
          const std::uint64_t half = loop.pressure().used() / 2;
          tree.write({{"a/b/memory.max", test_support::bytes(20 * MiB + half * 5 / 3)}});
          // The files are read again once a millisecond has passed.
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        },
        [&](fake_loop& loop) { loop.received(*talking, get("/list"), net::clock::now()); },
        [&](fake_loop&) {
          std::size_t closed = 0;
          for (std::size_t i = 0; i < idle; ++i) closed += f.closed(i);
          EXPECT_GE(closed, idle / 3) << "of " << idle << " idle connections";
          EXPECT_LT(closed, idle);
          EXPECT_TRUE(f.closed(0)) << "the quietest goes first";
          EXPECT_FALSE(f.closed(idle - 1)) << "the newest idle one stays";
          EXPECT_FALSE(f.closed(idle)) << "the client in use keeps its connection";
        },
    };
    f.loop.run();
  }
}

TEST(EventLoopBudgetTest, TheKernelsFigurePastItsMarkIsActedOnOnceWhileItStays) {
  constexpr std::uint64_t MiB = 1 << 20, KiB = 1 << 10;
  // 20 MiB that cannot be reclaimed at start-up under a limit of 21 MiB:
  // the mark is 256 KiB under the limit. Then the figure passes it by
  // 20 KiB, and stays there, as it does where closed connections' memory is
  // slow to reach the kernel's count.
  test_support::cgroup_tree tree;
  tree.write({{"a/b/memory.current", test_support::bytes(28 * MiB)},
              {"a/b/memory.stat", test_support::stat(true, 8 * MiB)},
              {"a/b/memory.max", test_support::bytes(21 * MiB)}});
  fixture f(stock());
  f.serving.pressure.sources.cgroup = net::cgroup_files(tree.place(true), 0);
  constexpr std::size_t idle = 60;
  std::vector<session*> held;
  session* talking = nullptr;
  std::size_t closed_first = 0;
  const auto closed = [&] {
    std::size_t n = 0;
    for (std::size_t i = 0; i < idle; ++i) n += f.closed(i);
    return n;
  };
  const auto ask_later = [&](fake_loop& loop) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    loop.received(*talking, get("/list"), net::clock::now());
  };
  f.backend().turns = {
      [&](fake_loop& loop) {
        for (std::size_t i = 0; i < idle; ++i) {
          held.push_back(&f.accept());
          loop.received(*held.back(), get("/list"), net::clock::now());
        }
        talking = &f.accept();
        loop.received(*talking, get("/list"), net::clock::now());
        tree.write({{"a/b/memory.current", test_support::bytes(8 * MiB + 21 * MiB - 256 * KiB + 20 * KiB)}});
      },
      ask_later,
      [&](fake_loop& loop) {
        closed_first = closed();
        ask_later(loop);
      },
      ask_later,
      ask_later,
      [&](fake_loop&) {
        EXPECT_GT(closed_first, 0u) << "the figure past its mark closes the quietest";
        EXPECT_LT(closed_first, idle);
        EXPECT_EQ(closed(), closed_first) << "the same excess is not acted on again";
        EXPECT_FALSE(f.closed(idle)) << "the client in use keeps its connection";
      },
  };
  f.loop.run();
}

TEST(EventLoopBudgetTest, PastTheMachinesMarkTheLoopClosesWhatItsMarginAsksNotABudgetsSixteenth) {
  constexpr std::uint64_t MiB = 1 << 20, KiB = 1 << 10;
  // A machine of 64 MiB, no cap, and a budget of physical memory's size:
  // its sixteenth, 4 MiB, is more than all the connections cost. The
  // machine's figure passes its mark by 40 KiB: the loop closes what that
  // frees in the count and a sixteenth of the mark's room besides, some 60
  // connections.
  constexpr std::uint64_t total = 64 * MiB;
  test_support::cgroup_tree tree;
  tree.write({{"a/b/memory.current", test_support::bytes(1 * MiB)},
              {"a/b/memory.stat", test_support::stat(true, 0)},
              {"a/b/memory.max", "max\n"},
              {"meminfo", test_support::meminfo(total, total / 2)}});
  fixture f(stock(), 64 * MiB);
  f.serving.pressure.sources.cgroup = net::cgroup_files(tree.place(true), 0, tree.path("meminfo"));
  constexpr std::size_t idle = 600;
  const auto closed = [&] {
    std::size_t n = 0;
    for (std::size_t i = 0; i < idle; ++i) n += f.closed(i);
    return n;
  };
  f.backend().turns = {
      [&](fake_loop& loop) {
        for (std::size_t i = 0; i < idle; ++i) loop.received(f.accept(), get("/list"), net::clock::now());
        tree.write({{"meminfo", test_support::meminfo(total, total / 16 - 40 * KiB)}});
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      },
      [&](fake_loop&) {
        const std::uint64_t want =
            (net::counted_part_of_machine_excess(40 * KiB) + net::machine_batch(total)) /
            net::session_set<session>::connection_cost;
        EXPECT_GE(closed(), want / 2) << "the machine past its mark closes the quietest";
        EXPECT_LE(closed(), want * 2) << "about what the excess and its batch free, not most of them";
      },
  };
  f.loop.run();
}

}  // namespace
