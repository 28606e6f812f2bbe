// The client of bench/million.sh: holds up to a million idle keep-alive
// connections to 127.0.0.1:PORT, and times fresh requests beside them.
//
//   clients hold PORT COUNT CHECKPOINT SECONDS [PER_ADDRESS]
//
// Opens COUNT connections, at most 1024 of them waiting for their answer at
// once; each sends one keep-alive request for /price?item=socks and reads its
// whole answer (Content-Length), then stays open and silent, holding no
// buffer. The connections come from 127.0.0.2, 127.0.0.3, ..., PER_ADDRESS
// from each (default 10000): the kernel's search for a free port on one
// source address grows with the connections it already has, and one address
// holding most of its range slows every connect. Prints
//   progress DONE elapsed S
// every 50,000 connections, and once CHECKPOINT of them are done (answered
// or failed; 0 for none), then once all COUNT are, a line
//   held H answered A failed F refused R reset X closed_by_server C elapsed S
// after which it waits for SIGUSR1 before it goes on; after the last such
// line it half-closes every connection it holds (shutdown(SHUT_WR): the
// server sees the end of each as any client's), end_in_flight at a time, and
// closes each once the server has closed its side: a burst of a million
// close() calls had the kernel drop FINs from the loopback's backlog and
// give up on the orphaned sockets that would have sent them again, and
// every server kept over half of its connections for good. Gives up once
// end_wait_s pass without an end. Prints
//   closed N unended U elapsed S
// (U: closed without the server's end, when it gave up) and exits 0. H counts the answered connections the server has not closed
// since. Connections refused (ECONNREFUSED), reset (ECONNRESET) or failed
// otherwise (not a 200 answer, closed before the answer, no port left) are
// counted, not fatal, but after 1000 failures in a row with no answer
// between, it opens no more. Where none is done for 30 s with some in
// flight, it prints (once a minute at most)
//   stuck N for S: ADDRESS:PORT STATE AGE ...
// naming the oldest 8 in flight, each connecting, sent (its request) or
// partial (part of its answer read), with its age in seconds. A connection
// whose answer is awaited is probed by the kernel after 20 s of silence
// (keep-alive), so that one whose server end is gone ends reset. Past SECONDS after its start it prints
//   deadline DONE elapsed S
// closes everything and exits 3. It raises its own descriptor limit to
// COUNT and some slack (root may raise the hard one, up to fs.nr_open).
//
//   clients probe PORT [FRESH ROUNDS]
//
// Times FRESH (default 5) requests for /list, each on a new connection from
// 127.0.0.1 (connect, request, whole answer), then ROUNDS (default 50)
// requests for /price?item=socks on one keep-alive connection, and prints
// key=value lines: fresh_median_us, fresh_worst_us, fresh_failed,
// keepalive_median_us, keepalive_worst_us, keepalive_failed. A request that
// fails or takes over 30 s counts as failed and is left out of the times.
//
//   cc -O2 -Wall -Wextra -Werror -o clients clients.c
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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

#include "../client_common.h"

enum {
  end_in_flight = 256,  // half-closed connections waiting for the server's end
  end_wait_s = 60,      // how long it waits for the next end before it gives up
  in_flight_max = 1024,
  buffer_size = 2048,
  slack_fds = 4096,
  progress_every = 50000,
  failures_in_a_row_max = 1000,
  stuck_after_s = 30,   // no connection done for this long, with some in flight: stuck
  answer_probe_s = 20,  // a connection silent this long while its answer is awaited is probed
  stuck_listed = 8,     // the in-flight connections a stuck line names
};
static const char price_request[] = "GET /price?item=socks HTTP/1.1\r\nHost: localhost\r\n\r\n";
static const char list_request[] = "GET /list HTTP/1.1\r\nHost: localhost\r\n\r\n";

// An answer on its way in; freed once it is whole.
struct pending {
  double since;  // when the connection was opened
  int sent;      // the request went out
  size_t got;
  char buf[buffer_size + 1];  // NUL-terminated: calloc'd, filled to buffer_size at most
};

static volatile sig_atomic_t resumes;  // SIGUSR1s received
static volatile sig_atomic_t stopping;
static void on_resume(int sig) { (void)sig; ++resumes; }
static void on_stop(int sig) { (void)sig; stopping = 1; }

// --- probe -------------------------------------------------------------------

// Sends request on fd and reads its whole answer; returns the microseconds
// it took from start, or -1 on failure.
static double ask(int fd, const char *request, size_t length, double start) {
  struct pending p = {0};
  int done = write(fd, request, length) == (ssize_t)length ? 0 : -1;
  while (done == 0) {
    ssize_t n = read(fd, p.buf + p.got, buffer_size - p.got);
    if (n <= 0) done = -1;
    else done = complete(p.buf, p.got += (size_t)n, buffer_size);
  }
  return done == 1 ? (now_s() - start) * 1e6 : -1;
}

// A blocking connection to addr that gives up on a read or write after 30 s;
// -1 on failure.
static int connect_blocking(const struct sockaddr_in *addr) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) die("socket");
  struct timeval limit = {30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (connect(fd, (const struct sockaddr *)addr, sizeof *addr) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

static int by_value(const void *a, const void *b) {
  double x = *(const double *)a, y = *(const double *)b;
  return (x > y) - (x < y);
}

// Prints NAME_median_us, NAME_worst_us and NAME_failed of the n times, of
// which those below 0 failed.
static void report(const char *name, double *times, int n) {
  int kept = 0;
  for (int i = 0; i < n; ++i)
    if (times[i] >= 0) times[kept++] = times[i];
  qsort(times, (size_t)kept, sizeof *times, by_value);
  double median = kept == 0 ? -1 : kept % 2 ? times[kept / 2] : (times[kept / 2 - 1] + times[kept / 2]) / 2;
  printf("%s_median_us=%.0f\n%s_worst_us=%.0f\n%s_failed=%d\n", name, median, name,
         kept == 0 ? -1 : times[kept - 1], name, n - kept);
}

static int probe(const struct sockaddr_in *addr, int fresh, int rounds) {
  double *times = calloc((size_t)(fresh > rounds ? fresh : rounds) + 1, sizeof *times);
  if (!times) die("calloc");
  for (int i = 0; i < fresh; ++i) {
    double start = now_s();
    int fd = connect_blocking(addr);
    times[i] = fd < 0 ? -1 : ask(fd, list_request, sizeof list_request - 1, start);
    if (fd >= 0) close(fd);
  }
  report("fresh", times, fresh);
  int fd = connect_blocking(addr);
  for (int i = 0; i < rounds; ++i)
    times[i] = fd < 0 ? -1 : ask(fd, price_request, sizeof price_request - 1, now_s());
  if (fd >= 0) close(fd);
  report("keepalive", times, rounds);
  free(times);
  return 0;
}

// --- hold --------------------------------------------------------------------

struct tally {
  long opened, answered, failed, refused, reset, closed_by_server;
  int failures_in_a_row;
};

// Counts a connection that ended before its answer, with errno-like error.
static void count_failure(struct tally *t, int error) {
  if (error == ECONNREFUSED) ++t->refused;
  else if (error == ECONNRESET) ++t->reset;
  else ++t->failed;
  ++t->failures_in_a_row;
}

static long done_of(const struct tally *t) { return t->answered + t->failed + t->refused + t->reset; }

static void print_held(const struct tally *t, double start) {
  printf("held %ld answered %ld failed %ld refused %ld reset %ld closed_by_server %ld elapsed %.1f\n",
         t->answered - t->closed_by_server, t->answered, t->failed, t->refused, t->reset,
         t->closed_by_server, now_s() - start);
  fflush(stdout);
}

// Opens a non-blocking connection to addr from source; the port is chosen at
// connect time (IP_BIND_ADDRESS_NO_PORT), so that each source address offers
// the whole ephemeral range towards addr. Returns the descriptor, or -1 with
// errno set when the connection failed at once.
static int open_connection(const struct sockaddr_in *addr, const struct sockaddr_in *source) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) die("socket");
  int one = 1;
  setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  if (bind(fd, (const struct sockaddr *)source, sizeof *source) < 0) die("bind source address");
  if (connect(fd, (const struct sockaddr *)addr, sizeof *addr) < 0 && errno != EINPROGRESS) {
    int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// Prints a line saying that no connection has been done for a while:
//   stuck IN_FLIGHT for S: ADDRESS:PORT sent|connecting AGE ...
// naming the oldest stuck_listed of the connections in flight (of table
// descriptors), so that where each waits can be looked up on both sides.
static void print_stuck(struct pending **pending, size_t table, long in_flight, double idle) {
  int listed[stuck_listed];
  int n = 0;
  for (size_t fd = 0; fd < table; ++fd) {
    if (!pending[fd]) continue;
    if (n < stuck_listed) {
      listed[n++] = (int)fd;
      continue;
    }
    int youngest = 0;
    for (int i = 1; i < n; ++i)
      if (pending[listed[i]]->since > pending[listed[youngest]]->since) youngest = i;
    if (pending[fd]->since < pending[listed[youngest]]->since) listed[youngest] = (int)fd;
  }
  printf("stuck %ld for %.0f:", in_flight, idle);
  for (int i = 0; i < n; ++i) {
    struct sockaddr_in local = {0};
    socklen_t len = sizeof local;
    getsockname(listed[i], (struct sockaddr *)&local, &len);
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
    const struct pending *p = pending[listed[i]];
    printf(" %s:%u %s %.0f", text, ntohs(local.sin_port), p->got ? "partial" : p->sent ? "sent" : "connecting",
           now_s() - p->since);
  }
  printf("\n");
  fflush(stdout);
}

// Has the kernel probe connection fd once it has been silent for
// answer_probe_s while its answer is awaited (on), or stop (off). A server
// that closed its end with a reset sends no second one: under load the
// loopback may drop it, and the connection would wait for ever. The probe
// draws a new reset from the server's kernel then, as the next request of
// any client would; a server that still holds the connection acknowledges
// it, so one that holds it unanswered stays stuck, and shows as such.
static void probe_while_awaited(int fd, int on) {
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  if (!on) return;
  int idle = answer_probe_s, interval = 5, count = 3;
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

// Ends connection fd, which is in the epoll set ep.
static void drop(int ep, int fd) {
  epoll_ctl(ep, EPOLL_CTL_DEL, fd, NULL);
  close(fd);
}

static int hold(const struct sockaddr_in *addr, long count, long checkpoint, double seconds, long per_address) {
  double start = now_s(), deadline = start + seconds, next_progress = progress_every;
  ensure_fds((rlim_t)count + slack_fds);
  size_t table = (size_t)count + slack_fds;
  // Indexed by descriptor; non-NULL only while the answer is on its way.
  struct pending **pending = calloc(table, sizeof *pending);
  char *open = calloc(table, 1);  // 1 for every descriptor of a connection
  if (!pending || !open) die("calloc");
  int ep = epoll_create1(0);
  if (ep < 0) die("epoll_create1");
  struct epoll_event evs[1024];
  struct tally t = {0};
  long in_flight = 0;
  // The milestones that print a held line and wait: the checkpoint, then all.
  long milestones[2] = {checkpoint, count};
  int milestone = checkpoint > 0 && checkpoint < count ? 0 : 1, printed[2] = {0, 0}, waited = 0;
  int gave_up = 0;
  double last_done = start, last_stuck = 0;

  for (;;) {
    if (stopping || now_s() >= deadline) {
      printf("deadline %ld elapsed %.1f\n", done_of(&t), now_s() - start);
      print_held(&t, start);
      return 3;  // exiting closes every connection
    }
    long target = milestones[milestone];
    if (done_of(&t) >= target || (gave_up && in_flight == 0)) {
      if (!printed[milestone]) {
        printed[milestone] = 1;
        if (gave_up) printf("gave_up after %d failures in a row\n", t.failures_in_a_row);
        print_held(&t, start);
        ++waited;
      }
      if (resumes >= waited) {
        if (milestone == 1) break;
        milestone = 1;
        continue;
      }
    }
    // Opens connections up to the milestone, keeping in_flight_max in flight.
    for (; !gave_up && t.opened < target && in_flight < in_flight_max; ++t.opened) {
      struct sockaddr_in source = {.sin_family = AF_INET,
                                   .sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + t.opened / per_address)};
      int fd = open_connection(addr, &source);
      if (fd < 0) {
        count_failure(&t, errno);
        gave_up = t.failures_in_a_row >= failures_in_a_row_max;
        continue;
      }
      if ((size_t)fd >= table) {
        fprintf(stderr, "clients: descriptor %d past the table\n", fd);
        return 1;
      }
      pending[fd] = calloc(1, sizeof **pending);
      if (!pending[fd]) die("calloc");
      pending[fd]->since = now_s();
      open[fd] = 1;
      ++in_flight;
      struct epoll_event ev = {.events = EPOLLOUT, .data.fd = fd};
      if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) < 0) die("epoll_ctl");
    }
    int ready = epoll_wait(ep, evs, 1024, 100);
    if (ready < 0 && errno != EINTR) die("epoll_wait");
    for (int i = 0; i < ready; ++i) {
      int fd = evs[i].data.fd;
      struct pending *p = pending[fd];
      if (!p) {  // an idle connection became readable: the server closed it
        drop(ep, fd);
        open[fd] = 0;
        ++t.closed_by_server;
        continue;
      }
      int error = 0, state = 0;
      if (p->got == 0 && (evs[i].events & EPOLLOUT)) {  // connected, or refused
        socklen_t len = sizeof error;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
        if (!error && write(fd, price_request, sizeof price_request - 1) != sizeof price_request - 1)
          error = errno ? errno : EIO;
        if (!error) {
          p->sent = 1;
          probe_while_awaited(fd, 1);
          struct epoll_event ev = {.events = EPOLLIN, .data.fd = fd};
          epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev);
          continue;
        }
      } else {
        ssize_t n = read(fd, p->buf + p->got, buffer_size - p->got);
        if (n < 0 && errno == EAGAIN) continue;
        if (n < 0) error = errno;
        else if (n == 0) error = EPIPE;  // closed before the answer
        else state = complete(p->buf, p->got += (size_t)n, buffer_size);
        if (state < 0) error = EPROTO;
      }
      if (error == 0 && state == 0) continue;
      free(p);
      pending[fd] = NULL;
      --in_flight;
      last_done = now_s();
      if (error) {
        drop(ep, fd);
        open[fd] = 0;
        count_failure(&t, error);
        gave_up = gave_up || t.failures_in_a_row >= failures_in_a_row_max;
      } else {
        // Held silent from now on: no probes for a million idle ones.
        probe_while_awaited(fd, 0);
        ++t.answered;
        t.failures_in_a_row = 0;
      }
    }
    double idle = now_s() - last_done;
    if (in_flight > 0 && idle >= stuck_after_s && now_s() - last_stuck >= 2 * stuck_after_s) {
      print_stuck(pending, table, in_flight, idle);
      last_stuck = now_s();
    }
    if (done_of(&t) >= next_progress) {
      printf("progress %ld elapsed %.1f\n", done_of(&t), now_s() - start);
      fflush(stdout);
      next_progress += progress_every;
    }
  }

  // Half-closes each (the server reads the end of its client's input, as
  // from any client that is done) and closes it once the server has closed
  // its side: the socket stays this process's until then, so that a FIN the
  // loopback drops is sent again at once rather than by an orphan, which the
  // kernel gives up on when it holds too many. At most end_in_flight wait
  // for the server's end at once, so that the ends come no faster than the
  // server takes them and the loopback's backlog drops none.
  long closed = 0, held = 0, waiting = 0, unended = 0;
  for (size_t fd = 0; fd < table; ++fd) held += open[fd];
  double last_end = now_s();
  for (size_t next = 0; closed < held && now_s() - last_end < end_wait_s && !stopping;) {
    for (; next < table && waiting < end_in_flight; ++next) {
      if (open[next] != 1) continue;
      shutdown((int)next, SHUT_WR);
      open[next] = 2;  // half-closed
      ++waiting;
    }
    int ready = epoll_wait(ep, evs, 1024, 100);
    if (ready < 0 && errno != EINTR) die("epoll_wait");
    for (int i = 0; i < ready; ++i) {
      int fd = evs[i].data.fd;
      char byte;
      ssize_t n = read(fd, &byte, 1);
      if (n > 0 || (n < 0 && errno == EAGAIN)) continue;  // more than its answer, or nothing yet
      waiting -= open[fd] == 2;
      drop(ep, fd);
      open[fd] = 0;
      ++closed;
      last_end = now_s();
    }
  }
  for (size_t fd = 0; fd < table; ++fd)
    if (open[fd]) close((int)fd), ++unended;
  close(ep);
  printf("closed %ld unended %ld elapsed %.1f\n", closed, unended, now_s() - start);
  return 0;
}

int main(int argc, char **argv) {
  signal(SIGPIPE, SIG_IGN);
  signal(SIGUSR1, on_resume);
  signal(SIGTERM, on_stop);
  signal(SIGINT, on_stop);
  setvbuf(stdout, NULL, _IOLBF, 0);
  if (argc >= 3 && strcmp(argv[1], "probe") == 0 && (argc == 3 || argc == 5)) {
    struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((uint16_t)atoi(argv[2])),
                               .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
    return probe(&addr, argc == 5 ? atoi(argv[3]) : 5, argc == 5 ? atoi(argv[4]) : 50);
  }
  if (argc >= 6 && argc <= 7 && strcmp(argv[1], "hold") == 0) {
    struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((uint16_t)atoi(argv[2])),
                               .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
    long count = atol(argv[3]), checkpoint = atol(argv[4]), per_address = argc == 7 ? atol(argv[6]) : 10000;
    // Source addresses 127.0.0.2 up to 127.255.255.254.
    if (count < 1 || checkpoint < 0 || checkpoint > count || per_address < 1 || count / per_address > 16000000) {
      fprintf(stderr, "clients: need COUNT >= 1, 0 <= CHECKPOINT <= COUNT and PER_ADDRESS >= 1\n");
      return 2;
    }
    return hold(&addr, count, checkpoint, atof(argv[5]), per_address);
  }
  fprintf(stderr, "usage: %s hold PORT COUNT CHECKPOINT SECONDS [PER_ADDRESS]\n"
                  "       %s probe PORT [FRESH ROUNDS]\n", argv[0], argv[0]);
  return 2;
}
