// reference_server.c's loop on io_uring: one thread on 127.0.0.1:PORT that
// answers every request head it sees ("\r\n\r\n", counted across reads) with
// the same fixed 200 response and parses nothing else.
//
// One multishot accept; one multishot receive per connection into a ring of
// provided buffers, each buffer given back in the turn that filled it. The
// answers owed after one turn's completions go out as one batch of sends (up
// to 64 answers each), submitted together with the wait for the next
// completions: one io_uring_submit_and_wait per turn. The ring is set up with
// SINGLE_ISSUER | DEFER_TASKRUN, so completions run only when the loop waits.
//
// With `close`, it answers one request per connection: the answer says
// "Connection: close", each connection gets a single receive instead of a
// multishot one, and its descriptor is closed by the ring once the answer is
// out, at once (the client sends nothing more).
//
//   cc -O2 -o reference_uring reference_uring.c -luring && ./reference_uring 8083 [close]
#define _GNU_SOURCE
#include <errno.h>
#include <liburing.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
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
static size_t answer_len;  // of the answer in use
static int close_after;    // one request per connection
enum { queue_depth = 4096, completion_depth = 4 * queue_depth };
enum { buffer_count = 2048, buffer_size = 4096, buffer_group = 0 };
enum op { op_accept, op_recv, op_send, op_other };  // low byte of user_data; the fd above it

struct conn {
  size_t owed;              // answer bytes not yet sent
  unsigned char matched;    // bytes of "\r\n\r\n" matched so far
  unsigned char receiving;  // the multishot receive is armed
  unsigned char sending;    // a send is in flight
  unsigned char listed;     // on this turn's send list
  unsigned char ending;     // peer gone or broken: close once nothing is in flight
  unsigned char answered;   // a request head was counted
};

static char answers[batch * (sizeof close_answer - 1)];  // the answer repeated, so one send carries many
static struct io_uring ring;
static struct io_uring_buf_ring *buf_ring;
static char *buffers;      // buffer_count buffers of buffer_size, ids in order
static int recycled;       // buffers given back this turn, not yet published
static struct conn *conns;  // per fd
static size_t max_fd;
static int *send_list, send_listed;  // fds owed answers this turn

// Returns a free submission entry, submitting what is queued when none is left.
static struct io_uring_sqe *sqe_for(int fd, enum op op) {
  struct io_uring_sqe *sqe = io_uring_get_sqe(&ring);
  if (!sqe) {
    io_uring_submit(&ring);
    sqe = io_uring_get_sqe(&ring);
  }
  io_uring_sqe_set_data64(sqe, (uint64_t)fd << 8 | op);
  return sqe;
}

static void arm_accept(int lfd) {
  io_uring_prep_multishot_accept(sqe_for(lfd, op_accept), lfd, NULL, NULL, 0);
}

static void arm_recv(int fd) {
  struct io_uring_sqe *sqe = sqe_for(fd, op_recv);
  if (close_after) io_uring_prep_recv(sqe, fd, NULL, 0, 0);
  else io_uring_prep_recv_multishot(sqe, fd, NULL, 0, 0);
  sqe->flags |= IOSQE_BUFFER_SELECT;
  sqe->buf_group = buffer_group;
  conns[fd].receiving = 1;
}

// Queues one send of what fd is owed, up to the length of answers.
static void send_owed(int fd) {
  struct conn *c = &conns[fd];
  size_t start = (answer_len - c->owed % answer_len) % answer_len;
  size_t n = batch * answer_len - start < c->owed ? batch * answer_len - start : c->owed;
  io_uring_prep_send(sqe_for(fd, op_send), fd, answers + start, n, MSG_NOSIGNAL);
  c->sending = 1;
}

// Puts fd on this turn's send list if it is owed answers and no send is in flight.
static void list_send(int fd) {
  struct conn *c = &conns[fd];
  if (c->owed && !c->sending && !c->listed && !c->ending) c->listed = 1, send_list[send_listed++] = fd;
}

// Closes fd once it is ending and nothing of it is in flight.
static void close_if_done(int fd) {
  struct conn *c = &conns[fd];
  if (c->ending && !c->receiving && !c->sending && !c->listed) {
    io_uring_prep_close(sqe_for(fd, op_other), fd);
    c->ending = 0;
  }
}

// Ends fd after a failed send: shutting it down ends the armed receive too.
static void break_connection(int fd) {
  struct conn *c = &conns[fd];
  c->ending = 1, c->owed = 0;
  if (c->receiving) io_uring_prep_shutdown(sqe_for(fd, op_other), fd, SHUT_RDWR);
}

// Gives a provided buffer back; published to the kernel at the end of the turn.
static void recycle(unsigned flags) {
  if (!(flags & IORING_CQE_F_BUFFER)) return;
  unsigned short id = flags >> IORING_CQE_BUFFER_SHIFT;
  io_uring_buf_ring_add(buf_ring, buffers + (size_t)id * buffer_size, buffer_size, id,
                        io_uring_buf_ring_mask(buffer_count), recycled++);
}

// Counts the request heads completed in data, owes an answer for each.
static void count_heads(struct conn *c, const char *data, int n) {
  unsigned m = c->matched;
  int head = 0;  // where the head being counted begins in data
  for (int i = 0; i < n; ++i) {
    char ch = data[i];
    m = ch == "\r\n\r\n"[m] ? m + 1 : ch == '\r';
    if (m == 4) {
      c->owed += answer_len, m = 0, c->answered = 1;
      PARSE(data + head, (size_t)(i + 1 - head));
      head = i + 1;
    }
  }
  c->matched = (unsigned char)m;
}

static void on_accept(int lfd, int res, unsigned flags) {
  static const int one = 1;
  if (res >= 0 && (size_t)res >= max_fd) close(res);
  else if (res >= 0) {
    setsockopt(res, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    conns[res] = (struct conn){0};
    arm_recv(res);
  }
  // An error (out of descriptors, say) ends the multishot accept; arm it again.
  if (!(flags & IORING_CQE_F_MORE)) arm_accept(lfd);
}

static void on_recv(int fd, int res, unsigned flags) {
  struct conn *c = &conns[fd];
  if (!(flags & IORING_CQE_F_MORE)) c->receiving = 0;
  if (res > 0) {
    count_heads(c, buffers + (size_t)(flags >> IORING_CQE_BUFFER_SHIFT) * buffer_size, res);
    list_send(fd);
  } else if (res != -ENOBUFS) {  // the peer closed, or the connection broke
    c->ending = 1;
  }
  recycle(flags);
  // The receive stops when the buffers ran dry (they are back by the next
  // submit) or when the kernel ends it for its own reasons: arm it again.
  if (!c->receiving && !c->ending && !(close_after && c->answered)) arm_recv(fd);
  close_if_done(fd);
}

static void on_send(int fd, int res) {
  struct conn *c = &conns[fd];
  c->sending = 0;
  if (res < 0) break_connection(fd);
  else c->owed -= (size_t)res, list_send(fd);
  if (close_after && c->answered && c->owed == 0) c->ending = 1;
  close_if_done(fd);
}

// Sets the ring up with SINGLE_ISSUER | DEFER_TASKRUN, or without them (and
// says so) where the kernel refuses them; returns 0 or -errno.
static int setup_ring(void) {
  struct io_uring_params p = {.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN | IORING_SETUP_CQSIZE,
                              .cq_entries = completion_depth};
  int r = io_uring_queue_init_params(queue_depth, &ring, &p);
  if (r == -EINVAL) {
    fprintf(stderr, "reference_uring: the kernel refuses IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN"
                    " (needs 6.1); running without them, which costs more per request\n");
    p = (struct io_uring_params){.flags = IORING_SETUP_CQSIZE, .cq_entries = completion_depth};
    r = io_uring_queue_init_params(queue_depth, &ring, &p);
  }
  if (r < 0) return r;
  io_uring_register_ring_fd(&ring);  // spares a descriptor lookup per enter; optional
  return 0;
}

// Registers buffer_count provided buffers of buffer_size as buffer_group; returns 0 or -errno.
static int setup_buffers(void) {
  size_t ring_bytes = buffer_count * sizeof(struct io_uring_buf);
  buf_ring = mmap(NULL, ring_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  buffers = malloc((size_t)buffer_count * buffer_size);
  if (buf_ring == MAP_FAILED || !buffers) return -ENOMEM;
  io_uring_buf_ring_init(buf_ring);
  struct io_uring_buf_reg reg = {.ring_addr = (uintptr_t)buf_ring, .ring_entries = buffer_count, .bgid = buffer_group};
  int r = io_uring_register_buf_ring(&ring, &reg, 0);
  if (r < 0) return r;
  for (int id = 0; id < buffer_count; ++id)
    io_uring_buf_ring_add(buf_ring, buffers + (size_t)id * buffer_size, buffer_size, id,
                          io_uring_buf_ring_mask(buffer_count), id);
  io_uring_buf_ring_advance(buf_ring, buffer_count);
  return 0;
}

int main(int argc, char **argv) {
  struct rlimit fds;
  getrlimit(RLIMIT_NOFILE, &fds);
  max_fd = fds.rlim_cur;
  conns = calloc(max_fd, sizeof *conns), send_list = calloc(max_fd, sizeof *send_list);
  close_after = argc > 2 && strcmp(argv[2], "close") == 0;
  const char *answer = close_after ? close_answer : keep_answer;
  answer_len = strlen(answer);
  for (int i = 0; i < batch; ++i) memcpy(answers + i * answer_len, answer, answer_len);

  struct sockaddr_in addr = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK),
                             .sin_port = htons(argc > 1 ? atoi(argv[1]) : 8083)};
  int one = 1, lfd = socket(AF_INET, SOCK_STREAM, 0);
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(lfd, (struct sockaddr *)&addr, sizeof addr) || listen(lfd, 4096)) {
    perror("reference_uring: listen");
    return 1;
  }
  int r = setup_ring();
  if (r < 0) {
    fprintf(stderr, "reference_uring: io_uring setup: %s\n", strerror(-r));
    return 1;
  }
  if ((r = setup_buffers()) < 0) {
    fprintf(stderr, "reference_uring: provided buffers: %s\n", strerror(-r));
    return 1;
  }

  arm_accept(lfd);
  for (;;) {
    r = io_uring_submit_and_wait(&ring, 1);
    if (r < 0 && r != -EINTR) {
      fprintf(stderr, "reference_uring: io_uring_submit_and_wait: %s\n", strerror(-r));
      return 1;
    }
    struct io_uring_cqe *cqe;
    unsigned head, seen = 0;
    io_uring_for_each_cqe(&ring, head, cqe) {
      uint64_t data = io_uring_cqe_get_data64(cqe);
      int fd = (int)(data >> 8);
      switch ((enum op)(data & 0xff)) {
        case op_accept: on_accept(fd, cqe->res, cqe->flags); break;
        case op_recv: on_recv(fd, cqe->res, cqe->flags); break;
        case op_send: on_send(fd, cqe->res); break;
        case op_other: break;
      }
      ++seen;
    }
    io_uring_cq_advance(&ring, seen);
    io_uring_buf_ring_advance(buf_ring, recycled);
    recycled = 0;

    // This turn's answers, one send per connection owed any.
    for (int i = 0; i < send_listed; ++i) {
      int fd = send_list[i];
      conns[fd].listed = 0;
      send_owed(fd);
    }
    send_listed = 0;
  }
}
