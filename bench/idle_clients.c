// Holds COUNT idle keep-alive connections to 127.0.0.1:PORT: each sends one
// request and reads its answer, then stays open and silent. Once all are idle
// it times FRESH requests on new connections, prints one line
//   ready COUNT fresh_us T1 T2 ...
// and holds until SIGTERM/SIGINT or SECONDS after its start, then prints
//   held N closed_by_server M
// and resets every connection still open (no TIME_WAIT left behind).
// Exits 1 if not all connections were answered with 200 within SECONDS.
//
// The held connections come from 127.0.0.2, 127.0.0.3, ..., PER_ADDRESS from
// each (default 25000), so that COUNT may pass the ephemeral ports of one
// source address; fresh requests come from 127.0.0.1. At most 256 connections
// wait for their answer at once; only those hold a buffer.
//
//   cc -O2 -o idle_clients idle_clients.c && ./idle_clients 8000 250000 300 25000
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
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

#include "client_common.h"

enum { in_flight_max = 256, buffer_size = 1024, fresh_count = 5, slack_fds = 64 };
static const char request[] = "GET /price?item=socks HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// An answer on its way in; freed once it is whole.
struct pending {
  size_t got;
  char buf[buffer_size + 1];  // NUL-terminated: calloc'd, filled to buffer_size at most
};

static volatile sig_atomic_t stopping;
static void on_signal(int sig) { (void)sig; stopping = 1; }

// Opens a connection to addr, from source when it is not NULL; the port is
// chosen at connect time (IP_BIND_ADDRESS_NO_PORT), so each source address
// offers the whole ephemeral range towards addr.
static int open_connection(const struct sockaddr_in *addr, const struct sockaddr_in *source, int flags) {
  int fd = socket(AF_INET, SOCK_STREAM | flags, 0);
  if (fd < 0) die("socket");
  if (source) {
    int one = 1;
    struct linger reset = {.l_onoff = 1, .l_linger = 0};  // close sends RST: no TIME_WAIT
    setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    if (bind(fd, (const struct sockaddr *)source, sizeof *source) < 0) die("bind source address");
  }
  if (connect(fd, (const struct sockaddr *)addr, sizeof *addr) < 0 && errno != EINPROGRESS) die("connect");
  return fd;
}

// Times one request on a new connection, in microseconds; -1 on failure.
static double fresh_request(const struct sockaddr_in *addr) {
  struct pending p = {0};
  double start = now_s();
  int fd = open_connection(addr, NULL, 0);
  struct timeval limit = {5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  int done = write(fd, request, sizeof request - 1) == sizeof request - 1 ? 0 : -1;
  while (done == 0) {
    ssize_t n = read(fd, p.buf + p.got, buffer_size - p.got);
    if (n <= 0) done = -1;
    else done = complete(p.buf, p.got += (size_t)n, buffer_size);
  }
  double took = (now_s() - start) * 1e6;
  close(fd);
  return done == 1 ? took : -1;
}

int main(int argc, char **argv) {
  if (argc != 4 && argc != 5) {
    fprintf(stderr, "usage: %s PORT COUNT SECONDS [PER_ADDRESS]\n", argv[0]);
    return 2;
  }
  int count = atoi(argv[2]);
  int per_address = argc == 5 ? atoi(argv[4]) : 25000;
  double deadline = now_s() + atof(argv[3]);
  if (count < 0 || per_address <= 0 || count / per_address > 250) {
    fprintf(stderr, "idle_clients: COUNT must be >= 0 and fit in 250 source addresses of PER_ADDRESS\n");
    return 2;
  }
  struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons(atoi(argv[1])),
                             .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  ensure_fds((rlim_t)count + slack_fds);
  signal(SIGTERM, on_signal);
  signal(SIGINT, on_signal);
  signal(SIGPIPE, SIG_IGN);

  // Indexed by descriptor; non-NULL only while the answer is on its way.
  struct pending **pending = calloc((size_t)count + slack_fds, sizeof *pending);
  int ep = epoll_create1(0), opened = 0, answered = 0, in_flight = 0;
  struct epoll_event evs[256];
  while (answered < count && !stopping && now_s() < deadline) {
    for (; opened < count && in_flight < in_flight_max; ++opened, ++in_flight) {
      struct sockaddr_in source = {.sin_family = AF_INET,
                                   .sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + opened / per_address)};
      int fd = open_connection(&addr, &source, SOCK_NONBLOCK);
      if ((size_t)fd >= (size_t)count + slack_fds) {
        fprintf(stderr, "idle_clients: descriptor %d past the table\n", fd);
        return 1;
      }
      pending[fd] = calloc(1, sizeof **pending);
      if (!pending[fd]) die("calloc");
      struct epoll_event ev = {.events = EPOLLOUT, .data.fd = fd};
      if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) < 0) die("epoll_ctl");
    }
    int ready = epoll_wait(ep, evs, 256, 100);
    for (int i = 0; i < ready; ++i) {
      int fd = evs[i].data.fd;
      struct pending *p = pending[fd];
      if (evs[i].events & EPOLLOUT) {  // connected (or refused): send the one request
        int error = 0;
        socklen_t len = sizeof error;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
        if (error) errno = error, die("connect");
        if (write(fd, request, sizeof request - 1) != sizeof request - 1) die("write");
        struct epoll_event ev = {.events = EPOLLIN, .data.fd = fd};
        epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev);
        continue;
      }
      ssize_t n = read(fd, p->buf + p->got, buffer_size - p->got);
      if (n < 0 && errno == EAGAIN) continue;
      if (n <= 0) die("read: connection closed before the answer");
      int state = complete(p->buf, p->got += (size_t)n, buffer_size);
      if (state < 0) {
        fprintf(stderr, "not a 200 answer: %.*s\n", (int)p->got, p->buf);
        return 1;
      }
      if (state == 1) free(p), pending[fd] = NULL, ++answered, --in_flight;
    }
  }
  if (answered < count) {
    fprintf(stderr, "idle_clients: only %d of %d connections answered\n", answered, count);
    return 1;
  }
  free(pending);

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
  return 0;  // exiting closes, and so resets, every held connection
}
