#include "net/listener.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace net {
namespace {

// getaddrinfo's own error numbers, with their texts.
class resolver_category : public std::error_category {
 public:
  const char* name() const noexcept override { return "resolver"; }
  std::string message(int code) const override { return ::gai_strerror(code); }
};

const std::error_category& resolver_errors() {
  static const resolver_category category;
  return category;
}

std::error_code last_error() { return {errno, std::system_category()}; }


// "127.0.0.1:8000" or "[::1]:8000".
std::string address_text(const sockaddr* address) {
  char host[INET6_ADDRSTRLEN] = "";
  std::string text;
  unsigned short port = 0;
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
    port = ntohs(v6->sin6_port);
    text.append("[").append(host).append("]");
  } else {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    ::inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
    port = ntohs(v4->sin_port);
    text.append(host);
  }
  return text.append(":").append(std::to_string(port));
}

unsigned short port_of(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

struct addrinfo_deleter {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};

}  // namespace

listener::~listener() {
  if (readiness_set_ >= 0) ::close(readiness_set_);
  if (fd_ >= 0) ::close(fd_);
}

int listener::readiness_set() const {
  if (readiness_set_ >= 0) return readiness_set_;
  const int set = ::epoll_create1(EPOLL_CLOEXEC);
  if (set < 0) return -1;
  epoll_event watch{};
  watch.events = EPOLLIN;
  if (::epoll_ctl(set, EPOLL_CTL_ADD, fd_, &watch) != 0) {
    const int error = errno;
    ::close(set);
    errno = error;
    return -1;
  }
  readiness_set_ = set;
  return readiness_set_;
}

failure listener::open(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  const std::string host(colon == std::string_view::npos ? address : address.substr(0, colon));
  const std::string service(colon == std::string_view::npos ? "" : address.substr(colon + 1));

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (const int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); status != 0) {
    const std::error_code code =
        status == EAI_SYSTEM ? last_error() : std::error_code(status, resolver_errors());
    return step_failure("listen tcp: lookup " + host, code);
  }
  const std::unique_ptr<addrinfo, addrinfo_deleter> results(found);
  // Prefer IPv4 where the name has both: it is what most local clients try.
  const addrinfo* chosen = results.get();
  for (const addrinfo* entry = results.get(); entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET) {
      chosen = entry;
      break;
    }
  }

  text_ = "tcp " + address_text(chosen->ai_addr);
  const std::string prefix = "listen " + text_ + ": ";
  fd_ = ::socket(chosen->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return step_failure(prefix + "socket", last_error());
  // Lets a restarted server bind while old connections sit in TIME_WAIT.
  // Never SO_REUSEPORT: a second server on a taken port must fail.
  const int on = 1;
  if (::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
    return step_failure(prefix + "setsockopt", last_error());
  // Without Nagle's delay, so that each answer goes out whole at once: the
  // connections accepted from it inherit the option, with no call each.
  if (::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
    return step_failure(prefix + "setsockopt", last_error());
  // A send buffer of a fixed size, inherited the same way: the kernel would
  // grow each connection's to megabytes while its client reads nothing,
  // memory charged to the process that the server learns of only once the
  // buffer is full. Fixed, a client that leaves its answers unread has them
  // waiting after a few tens of kilobytes, and the server counts them and
  // closes it first when memory runs short. Every answer here is far
  // smaller; the kernel doubles the figure for its own bookkeeping.
  const int send_buffer = 32 * 1024;
  if (::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer) != 0)
    return step_failure(prefix + "setsockopt", last_error());
  if (::bind(fd_, chosen->ai_addr, chosen->ai_addrlen) != 0) return step_failure(prefix + "bind", last_error());
  if (::listen(fd_, SOMAXCONN) != 0) return step_failure(prefix + "listen", last_error());

  sockaddr_storage bound{};
  socklen_t size = sizeof bound;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &size) != 0)
    return step_failure(prefix + "getsockname", last_error());
  port_ = port_of(bound);
  text_ = "tcp " + address_text(reinterpret_cast<const sockaddr*>(&bound));
  return {};
}

}  // namespace net
