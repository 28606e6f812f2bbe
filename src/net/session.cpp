#include "net/session.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace net {

void close_socket(int fd) { ::close(fd); }

std::size_t reclaim_batch(std::size_t held, int failures_in_a_row) {
  return std::max<std::size_t>(16, held / 64) * static_cast<std::size_t>(std::max(1, failures_in_a_row));
}

std::size_t reclaim_share(std::size_t batch, std::size_t held_here, std::size_t held_total) {
  return held_total == 0 ? 0 : batch * held_here / held_total;
}

}  // namespace net
