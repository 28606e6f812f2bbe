// A memory cgroup hierarchy made of plain files in a temporary directory, as
// the kernel shows one: the tests write a level's figures and limits, and the
// server's cgroup watch reads them.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "net/pressure.hpp"

namespace test_support {

// A cgroup hierarchy of files in a temporary directory: the mount, and the
// process's cgroup two levels below it, a/b.
class cgroup_tree {
 public:
  cgroup_tree() {
    char name[] = "/tmp/pressure-test-XXXXXX";
    mount_ = ::mkdtemp(name);
    std::filesystem::create_directories(mount_ + "/a/b");
  }
  ~cgroup_tree() { std::filesystem::remove_all(mount_); }
  cgroup_tree(const cgroup_tree&) = delete;
  cgroup_tree& operator=(const cgroup_tree&) = delete;

  // Files by their path under the mount, and their text.
  using files = std::vector<std::pair<std::string, std::string>>;

  // Writes each file as the kernel shows it.
  void write(const files& written) const {
    for (const auto& [path, text] : written) std::ofstream(mount_ + "/" + path) << text;
  }

  net::cgroup_place place(bool v2) const { return {mount_ + "/a/b", mount_, v2}; }

  // The path of a file by its path under the mount: the machine's meminfo,
  // say, kept beside the hierarchy.
  std::string path(const std::string& under) const { return mount_ + "/" + under; }

 private:
  std::string mount_;
};

inline std::string bytes(std::uint64_t n) { return std::to_string(n) + "\n"; }

// memory.stat with `cache` bytes of file cache, half inactive and half
// active, as v2 or as v1 (whose total_ lines cover the subtree).
inline std::string stat(bool v2, std::uint64_t cache) {
  const std::string half = std::to_string(cache / 2);
  if (v2) return "anon 1000\nfile " + std::to_string(cache) + "\ninactive_anon 0\nactive_anon 1000\ninactive_file " +
                 half + "\nactive_file " + half + "\nunevictable 0\n";
  return "cache " + std::to_string(cache) + "\ninactive_file 0\nactive_file 0\ntotal_cache " + std::to_string(cache) +
         "\ntotal_inactive_file " + half + "\ntotal_active_file " + half + "\n";
}

// /proc/meminfo's lines, as the kernel shows them, in KiB: the first ones,
// and SReclaimable (of the reclaimable slab counted in what is available).
inline std::string meminfo(std::uint64_t total, std::uint64_t available, std::uint64_t reclaimable_slab = 0) {
  return "MemTotal:       " + std::to_string(total >> 10) + " kB\nMemFree:        " + std::to_string(available >> 11) +
         " kB\nMemAvailable:   " + std::to_string(available >> 10) + " kB\nBuffers:           1024 kB\n" +
         "Slab:           " + std::to_string((reclaimable_slab >> 10) + 4096) + " kB\nSReclaimable:   " +
         std::to_string(reclaimable_slab >> 10) + " kB\nSUnreclaim:        4096 kB\n";
}

}  // namespace test_support
