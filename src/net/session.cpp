#include "net/session.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace net {

void close_socket(int fd) { ::close(fd); }

std::uint32_t kernel_queued_bytes(int fd) {
  int unsent = 0, unread = 0;
  if (::ioctl(fd, SIOCOUTQ, &unsent) != 0 || unsent < 0) unsent = 0;
  if (::ioctl(fd, SIOCINQ, &unread) != 0 || unread < 0) unread = 0;
  return static_cast<std::uint32_t>(unsent) + static_cast<std::uint32_t>(unread);
}

std::size_t reset_when_closed_if_unsent(int fd) {
  int unsent = 0, unread = 0;
  if (::ioctl(fd, SIOCOUTQ, &unsent) != 0 || unsent < 0) unsent = 0;
  if (::ioctl(fd, SIOCINQ, &unread) != 0 || unread < 0) unread = 0;
  if (unsent > 0) {
    const linger abort_on_close{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  }
  return static_cast<std::size_t>(unsent) + static_cast<std::size_t>(unread);
}

}  // namespace net
