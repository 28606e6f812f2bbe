/*
 * Closes a socket by handing its descriptor to the kernel.
 */
#include "net/session.hpp"

#include <unistd.h>

namespace net {

// The result is dropped: on Linux, retrying after EINTR could close a reused descriptor.
void close_socket(int fd) { ::close(fd); }

}  // namespace net
