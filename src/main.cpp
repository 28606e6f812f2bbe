// pricelist: serves a fixed price list over HTTP on localhost:8000.
#include <cstdlib>

#include "net/server.hpp"
#include "price_list.hpp"
#include "text/log.hpp"

int main() {
  database stock;
  stock.insert("shoes", dollars{50});
  stock.insert("socks", dollars{5});

  net::server server("localhost:8000", stock);
  const net::failure why = server.listen_and_serve();

  // Serving ends only when listening or accepting fails for good, or when
  // an event loop can no longer run.
  text::log(why.text);
  std::_Exit(1);
}
