// What holds a process's heap pages: walks the chunks of glibc's heaps in
// another process (run as root), the main one ([heap]) and each thread
// arena's, and tells which resident pages hold live chunks and which hold
// only free ones. For bench/million/guest.sh once the clients have gone: a
// page that stays resident after malloc_trim either holds a live chunk or a
// free one no bin knows of (a thread's cache of freed chunks).
//
//   heap_census PID
//
// Prints, for each heap, its resident pages and how many hold a live chunk;
// the live chunks by size (count, bytes, resident pages that only they
// hold); the first word of live chunks that points into the program (a
// vtable, for an object of a class with virtual functions), as an offset
// from its load address for addr2line; and a few live chunks of the sizes
// that hold most pages, in hex. Chunks of glibc 2.36 on x86_64 (16-byte
// alignment; an arena's heap_info of 48 bytes and its state of 2200).
#define _GNU_SOURCE
#include <fcntl.h>
#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { page = 4096, most_sizes = 4096, shown = 16 };

static int mem_fd, pagemap_fd;
static uint64_t exe_start, exe_end, exe_base;

struct size_count {
  uint64_t size, count, bytes, alone_pages;
};
struct word_count {
  uint64_t word, count, size;
};

static int present(uint64_t addr) {
  uint64_t entry = 0;
  if (pread(pagemap_fd, &entry, sizeof entry, (off_t)(addr / page * sizeof entry)) != sizeof entry) return 0;
  return (int)(entry >> 63);
}

static int read_word(uint64_t addr, uint64_t* word) {
  return pread(mem_fd, word, sizeof *word, (off_t)addr) == sizeof *word;
}

static struct size_count* count_of(struct size_count* sizes, size_t* n, uint64_t size) {
  for (size_t i = 0; i < *n; i++)
    if (sizes[i].size == size) return &sizes[i];
  if (*n == most_sizes) return NULL;
  sizes[*n] = (struct size_count){.size = size};
  return &sizes[(*n)++];
}

static int by_alone_pages(const void* a, const void* b) {
  const struct size_count *x = a, *y = b;
  if (x->alone_pages != y->alone_pages) return x->alone_pages < y->alone_pages ? 1 : -1;
  return x->bytes < y->bytes ? 1 : x->bytes > y->bytes ? -1 : 0;
}
static int by_count(const void* a, const void* b) {
  const struct word_count *x = a, *y = b;
  return x->count < y->count ? 1 : x->count > y->count ? -1 : 0;
}

// Walks the chunks from FIRST to END; END is the top's end.
static void census(const char* name, uint64_t first, uint64_t end) {
  const uint64_t pages = (end - first + page - 1) / page + 1, base_page = first / page;
  // Per page: live chunks touching it (saturated at 255), resident or not.
  unsigned char* live = calloc(pages, 1);
  struct size_count* sizes = calloc(most_sizes, sizeof *sizes);
  struct word_count* words = calloc(most_sizes, sizeof *words);
  uint64_t* last_chunk = calloc(pages, sizeof *last_chunk);  // a live chunk touching the page
  uint64_t* last_size = calloc(pages, sizeof *last_size);
  size_t n_sizes = 0, n_words = 0;
  uint64_t live_chunks = 0, live_bytes = 0, free_chunks = 0, free_bytes = 0, p = first;
  if (!live || !sizes || !words || !last_chunk || !last_size) {
    perror("calloc");
    exit(1);
  }
  while (p + 16 <= end) {
    uint64_t header = 0, next_header = 0;
    if (!read_word(p + 8, &header)) break;
    const uint64_t size = header & ~(uint64_t)7;
    if (size == 16) break;  // the fencepost that ends a heap an arena grew past
    if (size < 32 || p + size > end) {
      printf("%s: the walk stops at %#" PRIx64 ": size %#" PRIx64 " (resident page: %d)\n", name, p, header, present(p));
      break;
    }
    if (p + size >= end - 16) {  // the top chunk
      free_chunks++;
      free_bytes += size;
      break;
    }
    if (!read_word(p + size + 8, &next_header)) break;
    if (next_header & 1) {
      live_chunks++;
      live_bytes += size;
      struct size_count* c = count_of(sizes, &n_sizes, size);
      if (c) {
        c->count++;
        c->bytes += size;
      }
      for (uint64_t q = p / page; q <= (p + size - 1) / page; q++) {
        if (live[q - base_page] < 255) live[q - base_page]++;
        last_chunk[q - base_page] = p;
        last_size[q - base_page] = size;
      }
      uint64_t word = 0;
      if (read_word(p + 16, &word) && word >= exe_start && word < exe_end) {
        size_t i = 0;
        while (i < n_words && words[i].word != word) i++;
        if (i < n_words)
          words[i].count++;
        else if (n_words < most_sizes)
          words[n_words++] = (struct word_count){word, 1, size};
      }
    } else {
      free_chunks++;
      free_bytes += size;
    }
    p += size;
  }
  // Runs of resident pages that hold no live chunk; a huge page the kernel
  // made of freed ones is a run of 512 at a 2 MiB boundary.
  uint64_t resident = 0, resident_live = 0, runs = 0, longest = 0, huge_runs = 0, run = 0;
  for (uint64_t q = 0; q + base_page <= end / page + 1; q++) {
    const int here = q + base_page <= end / page && present((q + base_page) * page);
    if (here) resident++;
    if (here && !live[q]) {
      run++;
      continue;
    }
    if (run > 0) {
      runs++;
      longest = run > longest ? run : longest;
      const uint64_t start = q + base_page - run;
      // Whole 2 MiB blocks inside the run.
      for (uint64_t b = (start + 511) / 512 * 512; b + 512 <= start + run; b += 512) huge_runs++;
      run = 0;
    }
    if (!here) continue;
    resident_live++;
    struct size_count* c = count_of(sizes, &n_sizes, last_size[q]);
    if (c && live[q] == 1) c->alone_pages++;
  }
  printf("%s: %#" PRIx64 "-%#" PRIx64 " %" PRIu64 " KiB, %" PRIu64 " KiB resident, %" PRIu64
         " KiB of it in pages that hold a live chunk\n",
         name, first, end, (end - first) / 1024, resident * 4, resident_live * 4);
  printf("%s: resident pages with no live chunk: %" PRIu64 " runs, the longest %" PRIu64 " KiB, %" PRIu64
         " whole 2 MiB blocks among them\n",
         name, runs, longest * 4, huge_runs);
  printf("%s: live chunks %" PRIu64 " (%" PRIu64 " B), free %" PRIu64 " (%" PRIu64 " B)\n", name, live_chunks, live_bytes,
         free_chunks, free_bytes);
  qsort(sizes, n_sizes, sizeof *sizes, by_alone_pages);
  printf("%s: live chunks by size: size count bytes resident-pages-held-alone\n", name);
  for (size_t i = 0; i < n_sizes && i < 24; i++)
    printf("%s:   %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 "\n", name, sizes[i].size, sizes[i].count, sizes[i].bytes,
           sizes[i].alone_pages);
  qsort(words, n_words, sizeof *words, by_count);
  printf("%s: live chunks whose first word points into the program: exe+offset count size\n", name);
  for (size_t i = 0; i < n_words && i < 24; i++)
    printf("%s:   exe+%#" PRIx64 " %" PRIu64 " %" PRIu64 "\n", name, words[i].word - exe_base, words[i].count, words[i].size);
  // A few chunks that hold a resident page alone, of the sizes that hold most.
  for (size_t i = 0; i < n_sizes && i < 4; i++) {
    int printed = 0;
    for (uint64_t q = 0; q + base_page <= end / page && printed < shown / 4; q++) {
      if (live[q] != 1 || last_size[q] != sizes[i].size || !present((q + base_page) * page)) continue;
      uint64_t bytes[8] = {0};
      const uint64_t at = last_chunk[q] + 16;
      const ssize_t got = pread(mem_fd, bytes, sizeof bytes, (off_t)at);
      printf("%s:   chunk %#" PRIx64 " size %" PRIu64 ":", name, last_chunk[q], sizes[i].size);
      for (ssize_t w = 0; w < got / 8 && (uint64_t)w * 8 < sizes[i].size - 16; w++) printf(" %016" PRIx64, bytes[w]);
      printf("\n");
      printed++;
    }
  }
  free(live);
  free(sizes);
  free(words);
  free(last_chunk);
  free(last_size);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: heap_census PID\n");
    return 2;
  }
  char path[64], exe[4096] = {0}, line[8192];
  snprintf(path, sizeof path, "/proc/%s/exe", argv[1]);
  if (readlink(path, exe, sizeof exe - 1) < 0) {
    perror(path);
    return 1;
  }
  snprintf(path, sizeof path, "/proc/%s/mem", argv[1]);
  mem_fd = open(path, O_RDONLY);
  snprintf(path, sizeof path, "/proc/%s/pagemap", argv[1]);
  pagemap_fd = open(path, O_RDONLY);
  snprintf(path, sizeof path, "/proc/%s/maps", argv[1]);
  FILE* maps = fopen(path, "r");
  if (mem_fd < 0 || pagemap_fd < 0 || !maps) {
    perror("open /proc/PID/{mem,pagemap,maps}");
    return 1;
  }
  // The program's mappings first, for the words that point into it.
  while (fgets(line, sizeof line, maps)) {
    uint64_t from, to, offset;
    char file[4096] = "";
    if (sscanf(line, "%" SCNx64 "-%" SCNx64 " %*s %" SCNx64 " %*s %*s %4095s", &from, &to, &offset, file) < 3) continue;
    if (strcmp(file, exe) != 0) continue;
    if (!exe_start) exe_start = from, exe_base = from - offset;
    exe_end = to;
  }
  rewind(maps);
  while (fgets(line, sizeof line, maps)) {
    uint64_t from, to;
    char perms[8], file[4096] = "";
    if (sscanf(line, "%" SCNx64 "-%" SCNx64 " %7s %*s %*s %*s %4095s", &from, &to, perms, file) < 3) continue;
    if (strcmp(file, "[heap]") == 0) {
      // The main arena's top ends at the break, within the mapping's last page.
      census("[heap]", from, to);
      continue;
    }
    // A thread arena's heap: anonymous, read-write, at a 64 MiB boundary,
    // its heap_info naming its arena, which sits just after the heap_info
    // of the arena's first heap (itself, or another at a 64 MiB boundary).
    if (file[0] || strcmp(perms, "rw-p") != 0 || from % (64 << 20) != 0) continue;
    uint64_t arena = 0, size = 0;
    if (!read_word(from, &arena) || !read_word(from + 16, &size) || arena % (64 << 20) != 48 || size > to - from)
      continue;
    char name[64];
    snprintf(name, sizeof name, "arena@%#" PRIx64, from);
    census(name, arena == from + 48 ? from + 2256 : from + 48, from + size);
  }
  printf("exe %s loaded at %#" PRIx64 "\n", exe, exe_base);
  return 0;
}
