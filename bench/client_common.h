// What the C clients share, those of bench/ and the vm stage's attack
// program: the clock, giving up, the descriptor limit, and whether a buffer
// holds a whole 200 answer. Included after _GNU_SOURCE is defined (memmem).
// Inline, so that a client that uses only some of them builds without
// warnings.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/resource.h>
#include <time.h>

static inline double now_s(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

static inline void die(const char *what) {
  perror(what);
  exit(1);
}

// Returns 1 when buf, of capacity bytes, holds a complete 200 answer in its
// first got, 0 when more is needed, -1 when it is not a 200 answer or its
// head does not fit. buf is NUL-terminated after got.
static inline int complete(const char *buf, size_t got, size_t capacity) {
  const char *end = memmem(buf, got, "\r\n\r\n", 4);
  if (!end) return got >= capacity ? -1 : 0;
  if (strncmp(buf, "HTTP/1.1 200 ", 13) != 0) return -1;
  size_t length = 0;
  for (const char *p = buf; p < end; p = strstr(p, "\r\n") + 2)
    if (strncasecmp(p, "content-length:", 15) == 0) length = strtoul(p + 15, NULL, 10);
  return (size_t)(end + 4 - buf) + length <= got ? 1 : 0;
}

// Raises the descriptor limit to need when it is lower.
static inline void ensure_fds(rlim_t need) {
  struct rlimit fds;
  if (getrlimit(RLIMIT_NOFILE, &fds) < 0) die("getrlimit");
  if (fds.rlim_cur >= need) return;
  fds.rlim_cur = need;
  if (fds.rlim_max < need) fds.rlim_max = need;
  if (setrlimit(RLIMIT_NOFILE, &fds) < 0) die("setrlimit RLIMIT_NOFILE");
}
