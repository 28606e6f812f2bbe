// Preloaded into our server, makes it see one processor, so that it runs one
// event loop instead of one per core: the loop's own cost per answer against
// a bare loop's, which is one thread, without what a second loop adds when
// the load leaves each loop idle between events.
//
//   cc -O2 -shared -fPIC -o one_loop bench/one_loop.c
//   LD_PRELOAD=./one_loop build/pricelist
#include <sys/sysinfo.h>

// std::thread::hardware_concurrency() asks glibc's get_nprocs().
int get_nprocs(void) { return 1; }
