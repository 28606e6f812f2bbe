// Folding a process's memory into huge pages, as the kernel's khugepaged
// does by itself where transparent huge pages are on for all memory
// ("always"): every 2 MiB block of a mapping with a page in use becomes one
// huge page, all of it resident, the pages its process had freed among them.
// Here through MADV_COLLAPSE (process_madvise, Linux 6.1), which works
// whatever the machine's setting, so that a test sees on any host what
// khugepaged would do on one that has them always.
#pragma once

#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace test_support {

#ifndef MADV_COLLAPSE
inline constexpr int MADV_COLLAPSE = 25;
#endif

// Whether this kernel folds memory on request and lets this test ask it of
// another process (CAP_SYS_NICE): it folds a block of this process's own.
inline bool can_fold_into_huge_pages() {
  constexpr std::size_t huge = 2 << 20;
  void* mapped = ::mmap(nullptr, 2 * huge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return false;
  auto* block = reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(mapped) + huge - 1) & ~(huge - 1));
  block[0] = 1;
  const int self = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
  iovec range{block, huge};
  const bool folded = self >= 0 && ::syscall(SYS_process_madvise, self, &range, 1, MADV_COLLAPSE, 0) == huge;
  if (self >= 0) ::close(self);
  ::munmap(mapped, 2 * huge);
  return folded;
}

// Asks the kernel to fold every private writable anonymous mapping of
// process `pid` (its heaps, its threads' arenas and stacks); a mapping it
// may not fold, or that holds no whole block, is left as it is.
inline void fold_into_huge_pages(pid_t pid) {
  const int process = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (process < 0) return;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string range, permissions, offset, device, inode, name;
    fields >> range >> permissions >> offset >> device >> inode >> name;
    if (permissions != "rw-p" || (!name.empty() && name != "[heap]")) continue;
    const std::size_t dash = range.find('-');
    const std::uintptr_t from = std::stoull(range.substr(0, dash), nullptr, 16);
    const std::uintptr_t to = std::stoull(range.substr(dash + 1), nullptr, 16);
    iovec whole{reinterpret_cast<void*>(from), to - from};
    ::syscall(SYS_process_madvise, process, &whole, 1, MADV_COLLAPSE, 0);
  }
  ::close(process);
}

}  // namespace test_support
