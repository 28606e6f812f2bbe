// Holds COUNT idle keep-alive connections to 127.0.0.1:PORT: each sends one
// request and reads its answer, then stays open and silent. Once all are idle
// it times FRESH requests on new connections, prints one line
//   ready COUNT fresh_us T1 T2 ...
// and holds until SIGTERM/SIGINT or SECONDS after its start, then prints
//   held N closed_by_server M
// Exits 1 if not all connections were answered with 200 within SECONDS.
//
//   cc -O2 -o idle_clients idle_clients.c && ./idle_clients 8000 10000 120
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { in_flight_max = 256, buffer_size = 1024, fresh_count = 5 };
static const char request[] = "GET /price?item=socks HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

struct conn {
  int answered;  // 1 once a whole 200 answer arrived
  size_t got;
  char buf[buffer_size + 1];  // NUL-terminated: calloc'd, filled to buffer_size at most
};

static volatile sig_atomic_t stopping;
static void on_signal(int sig) { (void)sig; stopping = 1; }

static double now_s(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

static void die(const char *what) {
  perror(what);
  exit(1);
}

// Returns 1 when buf holds a complete answer, 0 when more is needed, -1 when
// it is not a 200 answer.
static int complete(const char *buf, size_t got) {
  const char *end = memmem(buf, got, "\r\n\r\n", 4);
  if (!end) return got >= buffer_size ? -1 : 0;
  if (strncmp(buf, "HTTP/1.1 200 ", 13) != 0) return -1;
  size_t length = 0;
  for (const char *p = buf; p < end; p = strstr(p, "\r\n") + 2)
    if (strncasecmp(p, "content-length:", 15) == 0) length = strtoul(p + 15, NULL, 10);
  return (size_t)(end + 4 - buf) + length <= got ? 1 : 0;
}

static int open_connection(struct sockaddr_in *addr, int flags) {
  int fd = socket(AF_INET, SOCK_STREAM | flags, 0);
  if (fd < 0) die("socket");
  if (connect(fd, (struct sockaddr *)addr, sizeof *addr) < 0 && errno != EINPROGRESS) die("connect");
  return fd;
}

// Times one request on a new connection, in microseconds; -1 on failure.
static double fresh_request(struct sockaddr_in *addr) {
  struct conn c = {0};
  double start = now_s();
  int fd = open_connection(addr, 0);
  struct timeval limit = {5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  int done = write(fd, request, sizeof request - 1) == sizeof request - 1 ? 0 : -1;
  while (done == 0) {
    ssize_t n = read(fd, c.buf + c.got, buffer_size - c.got);
    if (n <= 0) done = -1;
    else done = complete(c.buf, c.got += (size_t)n);
  }
  double took = (now_s() - start) * 1e6;
  close(fd);
  return done == 1 ? took : -1;
}

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s PORT COUNT SECONDS\n", argv[0]);
    return 2;
  }
  int count = atoi(argv[2]);
  double deadline = now_s() + atof(argv[3]);
  struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons(atoi(argv[1])),
                             .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  struct rlimit fds = {(rlim_t)count + 64, (rlim_t)count + 64};
  if (setrlimit(RLIMIT_NOFILE, &fds) < 0) die("setrlimit RLIMIT_NOFILE");
  signal(SIGTERM, on_signal);
  signal(SIGINT, on_signal);
  signal(SIGPIPE, SIG_IGN);

  struct conn **conns = calloc((size_t)count + 64, sizeof *conns);
  int ep = epoll_create1(0), opened = 0, answered = 0, in_flight = 0;
  struct epoll_event evs[256];
  while (answered < count && !stopping && now_s() < deadline) {
    for (; opened < count && in_flight < in_flight_max; ++opened, ++in_flight) {
      int fd = open_connection(&addr, SOCK_NONBLOCK);
      conns[fd] = calloc(1, sizeof **conns);
      struct epoll_event ev = {.events = EPOLLOUT, .data.fd = fd};
      epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    }
    int ready = epoll_wait(ep, evs, 256, 100);
    for (int i = 0; i < ready; ++i) {
      int fd = evs[i].data.fd;
      struct conn *c = conns[fd];
      if (evs[i].events & EPOLLOUT) {  // connected: send the one request
        if (write(fd, request, sizeof request - 1) != sizeof request - 1) die("write");
        struct epoll_event ev = {.events = EPOLLIN, .data.fd = fd};
        epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev);
        continue;
      }
      ssize_t n = read(fd, c->buf + c->got, buffer_size - c->got);
      if (n < 0 && errno == EAGAIN) continue;
      if (n <= 0) die("read: connection closed before the answer");
      int state = complete(c->buf, c->got += (size_t)n);
      if (state < 0) {
        fprintf(stderr, "not a 200 answer: %.*s\n", (int)c->got, c->buf);
        return 1;
      }
      if (state == 1) c->answered = 1, ++answered, --in_flight;
    }
  }
  if (answered < count) {
    fprintf(stderr, "idle_clients: only %d of %d connections answered\n", answered, count);
    return 1;
  }

  // Every connection now waits, silent; from here on a readable one was
  // closed (or written to) by the server.
  printf("ready %d fresh_us", count);
  for (int i = 0; i < fresh_count; ++i) printf(" %.0f", fresh_request(&addr));
  printf("\n");
  fflush(stdout);
  if (count == 0) return 0;

  int closed = 0;
  while (!stopping && now_s() < deadline) {
    int ready = epoll_wait(ep, evs, 256, 100);
    for (int i = 0; i < ready; ++i) {
      epoll_ctl(ep, EPOLL_CTL_DEL, evs[i].data.fd, NULL);
      ++closed;
    }
  }
  printf("held %d closed_by_server %d\n", count - closed, closed);
  return 0;
}
