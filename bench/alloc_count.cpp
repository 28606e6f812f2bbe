// A heap allocation counter for benchmarks, loaded into an unchanged program
// with LD_PRELOAD. It counts every malloc, calloc, realloc and aligned
// allocation (operator new reaches malloc) and, each time the process gets
// SIGUSR2, appends one line to the file named by ALLOC_COUNT_FILE:
//   allocations <total>
// The signal is taken by a thread of its own, with SIGUSR2 blocked in every
// other thread, so that no system call of the program is interrupted.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
}

namespace {

std::atomic<unsigned long> allocations{0};

void count() { allocations.fetch_add(1, std::memory_order_relaxed); }

// Appends "allocations N\n" to the file; no allocation, signal-safe calls only.
void report(const char* path) {
  char line[48] = "allocations ";
  char digits[24];
  int n = 0;
  unsigned long value = allocations.load(std::memory_order_relaxed);
  do digits[n++] = static_cast<char>('0' + value % 10); while ((value /= 10) != 0);
  std::size_t at = 12;
  while (n > 0) line[at++] = digits[--n];
  line[at++] = '\n';
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  [[maybe_unused]] const ssize_t written = ::write(fd, line, at);
  ::close(fd);
}

void* reporter(void* signals) {
  const char* path = std::getenv("ALLOC_COUNT_FILE");
  for (int signal = 0;;)
    if (::sigwait(static_cast<sigset_t*>(signals), &signal) == 0 && path != nullptr) report(path);
}

__attribute__((constructor)) void start_reporter() {
  static sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // threads made later inherit the mask
  pthread_t thread;
  if (pthread_create(&thread, nullptr, reporter, &signals) == 0) pthread_detach(thread);
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) {
  count();
  return __libc_malloc(size);
}

void* calloc(std::size_t n, std::size_t size) {
  count();
  return __libc_calloc(n, size);
}

void* realloc(void* old, std::size_t size) {
  count();
  return __libc_realloc(old, size);
}

void* memalign(std::size_t alignment, std::size_t size) {
  count();
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
  count();
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  count();
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return 22;  // EINVAL
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return 12;  // ENOMEM
  *out = p;
  return 0;
}

}  // extern "C"
