// A memory cgroup made for one test under the test's own, and removed with
// it: the cap an operator puts on a service (a unit's MemoryMax=, a
// container's memory limit), where the kernel kills the process that passes
// it instead of failing its allocations.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "net/pressure.hpp"

namespace test_support {

inline std::string read_file(const std::string& path) {
  std::ifstream file(path);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// Writes `text` to a cgroup file; returns 0 or the errno of the failure.
inline int write_file(const std::string& path, const std::string& text) {
  std::ofstream file(path);
  if (!file) return errno != 0 ? errno : EACCES;
  file << text;
  file.flush();
  return file ? 0 : (errno != 0 ? errno : EIO);
}

class memory_cgroup {
 public:
  // Makes a child of this process's memory cgroup, v1 or v2, where that is
  // writable; otherwise nothing, with the reason in `why_not`.
  static std::optional<memory_cgroup> make(std::string& why_not) {
    const net::cgroup_place own =
        net::find_memory_cgroup(read_file("/proc/self/cgroup"), read_file("/proc/self/mountinfo"));
    if (own.directory.empty()) {
      why_not = "no memory cgroup hierarchy is mounted";
      return std::nullopt;
    }
    memory_cgroup made(own, own.directory + "/pricelist-test-" + std::to_string(::getpid()));
    if (::mkdir(made.path_.c_str(), 0755) != 0) {
      why_not = "cannot make a cgroup under " + own.directory + ": " + std::strerror(errno);
      return std::nullopt;
    }
    made.exists_ = true;
    // v2 gives a child the memory controller only where its parent hands it
    // down, which a cgroup with processes in it cannot.
    if (own.v2 && read_file(made.path_ + "/memory.max").empty()) {
      if (const int failed = write_file(own.directory + "/cgroup.subtree_control", "+memory")) {
        why_not = "cannot enable the memory controller below " + own.directory + ": " + std::strerror(failed);
        return std::nullopt;
      }
    }
    return made;
  }

  memory_cgroup(memory_cgroup&& other) noexcept
      : own_(std::move(other.own_)), path_(std::move(other.path_)), exists_(std::exchange(other.exists_, false)) {}
  memory_cgroup& operator=(memory_cgroup&&) = delete;

  // Moves every process left in it back to the test's cgroup, then removes it.
  ~memory_cgroup() {
    if (!exists_) return;
    std::istringstream pids(read_file(path_ + "/cgroup.procs"));
    for (std::string pid; pids >> pid;) write_file(own_.directory + "/cgroup.procs", pid);
    for (int tries = 0; tries < 100 && ::rmdir(path_.c_str()) != 0 && errno == EBUSY; ++tries)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // Sets the cap; returns 0 or the errno of the failure.
  int limit(std::uint64_t bytes) const {
    return write_file(path_ + (own_.v2 ? "/memory.max" : "/memory.limit_in_bytes"), std::to_string(bytes));
  }

  // What the processes in it are charged now.
  std::uint64_t usage() const {
    return net::cgroup_limit_value(read_file(path_ + (own_.v2 ? "/memory.current" : "/memory.usage_in_bytes")))
        .value_or(0);
  }

  // The most the processes in it were charged at any time.
  std::uint64_t peak() const {
    return net::cgroup_limit_value(read_file(path_ + (own_.v2 ? "/memory.peak" : "/memory.max_usage_in_bytes")))
        .value_or(0);
  }

  // How many processes in it the kernel killed for passing the cap.
  long oom_kills() const {
    std::istringstream lines(read_file(path_ + (own_.v2 ? "/memory.events" : "/memory.oom_control")));
    for (std::string name, value; lines >> name >> value;)
      if (name == "oom_kill") return std::stol(value);
    return 0;
  }

  // Runs `start` with this process inside the cgroup, so that what it
  // spawns starts there and finds the cap from its first instruction; then
  // moves this process back. Returns 0, or the errno of entering, in which
  // case `start` does not run.
  template <class Start>
  int run_inside(Start start) const {
    const std::string pid = std::to_string(::getpid());
    if (const int failed = write_file(path_ + "/cgroup.procs", pid)) return failed;
    start();
    write_file(own_.directory + "/cgroup.procs", pid);
    return 0;
  }

  const std::string& path() const { return path_; }
  bool v2() const { return own_.v2; }

 private:
  memory_cgroup(net::cgroup_place own, std::string path) : own_(std::move(own)), path_(std::move(path)) {}

  net::cgroup_place own_;
  std::string path_;
  bool exists_ = false;
};

}  // namespace test_support
