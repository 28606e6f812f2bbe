#include "net/session.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace net {

void close_socket(int fd) { ::close(fd); }

}  // namespace net
