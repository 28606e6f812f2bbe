// What the io_uring rings of a process hold in the kernel, as its fdinfo
// lists each ring's requests in flight.
#pragma once

#include <linux/io_uring.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace test_support {

// The receives in flight in the rings of process `pid` ("self": this one).
inline std::size_t receives_in_rings(const std::string& pid = "self") {
  const std::string receive = "op=" + std::to_string(IORING_OP_RECV) + ",";
  const std::filesystem::path process = "/proc/" + pid;
  std::size_t receives = 0;
  std::error_code error;
  for (const auto& fd : std::filesystem::directory_iterator(process / "fd", error)) {
    if (std::filesystem::read_symlink(fd.path(), error) != "anon_inode:[io_uring]") continue;
    std::ifstream info(process / "fdinfo" / fd.path().filename());
    for (std::string line; std::getline(info, line);)
      if (line.find(receive) != std::string::npos) ++receives;
  }
  return receives;
}

}  // namespace test_support
