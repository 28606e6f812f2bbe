// pricelist: serves a fixed price list over HTTP on localhost:8000.
#include <sys/resource.h>

#include <cstdlib>

#include "net/confinement.hpp"
#include "net/pressure.hpp"
#include "net/server.hpp"
#include "price_list.hpp"
#include "text/log.hpp"

namespace {

// Each connection holds a descriptor, and nothing else limits connections:
// a soft descriptor limit below the hard one (1024 is a common default)
// would become a connection limit. The program never uses select(), so it
// takes all that the hard limit allows. A refusal leaves the limit as it was
// and changes nothing else.
void use_every_descriptor_allowed() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main() {
  use_every_descriptor_allowed();
  net::keep_memory_in_small_pages();

  database stock;
  stock.insert("shoes", dollars{50});
  stock.insert("socks", dollars{5});

  net::server server("localhost:8000", stock);
  net::failure why = server.listen();
  // From here on it only serves, and can do nothing else.
  if (!why.code) {
    net::confine(server.running_backend());
    why = server.serve();
  }

  // Serving ends only when listening or accepting fails for good, or when
  // an event loop can no longer run.
  text::log(why.text);
  std::_Exit(1);
}
