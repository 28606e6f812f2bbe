// A request the server answers by itself, without calling the handler, and
// after which it closes the connection.
#pragma once

#include <string_view>

namespace http {

struct rejection {
  int status;
  std::string_view detail;  // static text, for the body
};

}  // namespace http
