// Once the listener, the loops and their rings and the cgroup files are open,
// the process needs nothing more from the kernel than serving takes: it
// confines itself to that, so that code which took it over through a fault
// could not open a file, start a program, make a socket or gain a privilege.
#pragma once

#include "net/server.hpp"

namespace net {

// The steps confine() took. Each is taken where the kernel and the sandbox
// around the process let it, and skipped otherwise: a process that cannot
// confine itself still serves.
struct confinement {
  bool no_new_privileges = false;  // no program it starts could gain a privilege
  bool capabilities_dropped = false;  // none effective, permitted, inheritable, ambient or in the bounding set
  bool filter_loaded = false;  // every system call serving does not make fails with EPERM
};

// Confines the whole process, every thread it has and will have, to what
// the loops of `serving_backend` (epoll or io_uring) call while they serve:
// their own waits, sends and receives, accepting, closing, shutting down,
// the cgroup files read through descriptors already open, memory (never
// executable), time, threads of its own, and writing the log. A denied call
// fails with EPERM and nothing else happens: the caller sees a failure, as
// for any other refusal, and one connection at most is lost by it. Call it
// once, after listen() and before serve().
confinement confine(backend serving_backend);

}  // namespace net
