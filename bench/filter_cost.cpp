// What the confinement's system-call filter adds to each system call the
// server makes: a cheap allowed call (clock_gettime, by system call rather
// than through the vDSO) timed before and after the process confines itself
// as the server does, for each loop's filter, each in a child process of its
// own. Prints nanoseconds per call, the fastest of several runs of each.
//
//   build/bench/filter_cost [CALLS]    (default 200000 a run)
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "net/confinement.hpp"

namespace {

double ns_per_call(long calls) {
  timespec now{};
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < calls; ++i) ::syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now);
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
         static_cast<double>(calls);
}

// The fastest of nine runs: the others met a machine busy elsewhere.
double fastest(long calls) {
  double best = ns_per_call(calls);
  for (int run = 1; run < 9; ++run) best = std::min(best, ns_per_call(calls));
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const long calls = argc > 1 ? std::atol(argv[1]) : 200000;
  for (const net::backend loop : {net::backend::epoll, net::backend::io_uring}) {
    if (const pid_t child = ::fork(); child == 0) {
      // The server has run a thread of its own before it confines itself.
      std::thread([] {}).join();
      const double before = fastest(calls);
      const net::confinement done = net::confine(loop);
      const double after = fastest(calls);
      std::printf("%-8s filter %s: %.1f ns a call before, %.1f after: %+.1f ns\n",
                  loop == net::backend::epoll ? "epoll" : "io_uring", done.filter_loaded ? "loaded" : "refused", before,
                  after, after - before);
      std::fflush(stdout);
      std::_Exit(0);
    } else if (child > 0) {
      ::waitpid(child, nullptr, 0);
    }
  }
}
