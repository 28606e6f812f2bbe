// The floor of what answering costs on this kernel: a single-threaded,
// level-triggered epoll loop on 127.0.0.1:PORT that answers every request head
// it sees ("\r\n\r\n", counted across reads) with one fixed 200 response and
// parses nothing else. All answers owed after one read go out in one write
// (up to 64 of them; more take more writes). With `close`, it answers one
// request per connection: the answer says "Connection: close" and the
// connection is closed once it is out, at once (the client sends nothing
// more), as a lean server would for a client that asked to close.
//
//   cc -O2 -o reference_server reference_server.c && ./reference_server 8082 [close]
#define _GNU_SOURCE  // accept4
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "parse_heads.h"

static const char keep_answer[] =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Date: Mon, 01 Jan 2024 00:00:00 GMT\r\nContent-Length: 6\r\n\r\n$5.00\n";
static const char close_answer[] =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
    "Date: Mon, 01 Jan 2024 00:00:00 GMT\r\nContent-Length: 6\r\n\r\n$5.00\n";
enum { batch = 64 };

static size_t answer_len;                             // of the answer in use
static char answers[batch * (sizeof close_answer - 1)];  // the answer repeated, so one write sends many
static int close_after;                               // one request per connection
static unsigned char *matched;            // per fd: bytes of "\r\n\r\n" matched so far
static unsigned char *waiting;            // per fd: registered for EPOLLOUT
static size_t *owed;                      // per fd: answer bytes not yet written
static unsigned char *answered;           // per fd: a request head was answered

// Writes what fd is owed until done or the socket is full; -1 if it broke.
static int flush(int fd) {
  while (owed[fd] > 0) {
    size_t start = (answer_len - owed[fd] % answer_len) % answer_len;
    size_t n = batch * answer_len - start < owed[fd] ? batch * answer_len - start : owed[fd];
    ssize_t w = write(fd, answers + start, n);
    if (w < 0) return errno == EAGAIN ? 0 : -1;
    owed[fd] -= (size_t)w;
  }
  return 0;
}

// Reads once, counts the request heads completed, owes an answer for each.
// Returns -1 when the connection broke, or is done with (close mode).
static int serve(int fd) {
  static char in[65536];
  ssize_t n = read(fd, in, sizeof in);
  if (n <= 0) return n < 0 && errno == EAGAIN ? 0 : -1;
  unsigned m = matched[fd];
  ssize_t head = 0;  // where the head being counted begins in this read
  for (ssize_t i = 0; i < n; ++i) {
    char c = in[i];
    m = c == "\r\n\r\n"[m] ? m + 1 : c == '\r';
    if (m == 4) {
      owed[fd] += answer_len, m = 0, answered[fd] = 1;
      PARSE(in + head, (size_t)(i + 1 - head));
      head = i + 1;
    }
  }
  matched[fd] = (unsigned char)m;
  return flush(fd);
}

// Whether fd, in close mode, has had its answer all out.
static int done(int fd) { return close_after && answered[fd] && owed[fd] == 0; }

int main(int argc, char **argv) {
  struct rlimit fds;
  getrlimit(RLIMIT_NOFILE, &fds);
  size_t max_fd = fds.rlim_cur;
  matched = calloc(max_fd, 1), waiting = calloc(max_fd, 1), owed = calloc(max_fd, sizeof *owed);
  answered = calloc(max_fd, 1);
  close_after = argc > 2 && strcmp(argv[2], "close") == 0;
  const char *answer = close_after ? close_answer : keep_answer;
  answer_len = strlen(answer);
  for (int i = 0; i < batch; ++i) memcpy(answers + i * answer_len, answer, answer_len);

  struct sockaddr_in addr = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK),
                             .sin_port = htons(argc > 1 ? atoi(argv[1]) : 8082)};
  int one = 1, lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(lfd, (struct sockaddr *)&addr, sizeof addr) || listen(lfd, 4096)) {
    perror("reference_server: listen");
    return 1;
  }
  int ep = epoll_create1(0);
  struct epoll_event ev = {.events = EPOLLIN, .data.fd = lfd}, evs[256];
  epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
  for (;;) {
    int ready = epoll_wait(ep, evs, 256, -1);
    for (int i = 0; i < ready; ++i) {
      int fd = evs[i].data.fd;
      if (fd == lfd) {  // accept all that wait
        for (int c; (c = accept4(lfd, NULL, NULL, SOCK_NONBLOCK)) >= 0;) {
          if ((size_t)c >= max_fd) { close(c); continue; }
          setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          matched[c] = waiting[c] = answered[c] = 0, owed[c] = 0;
          ev = (struct epoll_event){.events = EPOLLIN, .data.fd = c};
          epoll_ctl(ep, EPOLL_CTL_ADD, c, &ev);
        }
        continue;
      }
      int broken = (evs[i].events & EPOLLIN) ? serve(fd) : flush(fd);
      if (broken || done(fd) || (evs[i].events & (EPOLLERR | EPOLLHUP))) { close(fd); continue; }
      if (!waiting[fd] != !owed[fd]) {  // watch for room only while answers are owed
        waiting[fd] = owed[fd] > 0;
        ev = (struct epoll_event){.events = EPOLLIN | (waiting[fd] ? EPOLLOUT : 0), .data.fd = fd};
        epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev);
      }
    }
  }
}
