// What Beast's request parser alone costs for the head that request_client
// sends: no sockets, no answers, only basic_parser<true> made anew per request
// (std::optional::emplace, header limit 64 KiB, no body limit) and offered the
// whole head at once, as the server's header gate offers it.
//
// Usage: beast_floor [empty|views] [COUNT]      (default: empty 20000)
//   empty: every callback does nothing.
//   views: the request line's and the fields' callbacks store their views,
//          the least a parser that keeps anything of the request does.
// Parses the head once, then COUNT times inside measured_heads(), the one
// function to measure (valgrind --tool=callgrind
// --toggle-collect='*measured_heads*', as bench/beast_floor.sh does). Exits 0 when every head parsed whole and done,
// 1 otherwise.
#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "empty_parser.hpp"

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using beast_view = beast::string_view;

// The same bytes as one request of bench/request_client.cpp.
constexpr std::string_view head =
    "GET /price?item=socks HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nUser-Agent: request_client/1\r\n"
    "Accept: */*\r\n\r\n";

// What view_parser keeps of one request: views into the offered bytes.
struct stored_views {
  bhttp::verb method = bhttp::verb::unknown;
  beast_view target;
  int version = 0;
  bhttp::field last_field = bhttp::field::unknown;
  beast_view last_value;
  int fields = 0;
};

// Beast's parser whose request-line and field callbacks store views and
// nothing more.
class view_parser final : public empty_parser {
 public:
  explicit view_parser(stored_views& out) : out_(out) {}

 private:
  void on_request_impl(bhttp::verb method, view, view target, int version, error&) override {
    out_.method = method;
    out_.target = target;
    out_.version = version;
  }
  void on_field_impl(bhttp::field name, view, view value, error&) override {
    out_.last_field = name;
    out_.last_value = value;
    ++out_.fields;
  }

  stored_views& out_;
};

// Parses `head` `count` times, each time with a parser made anew in `slot`;
// returns how many heads Beast took whole, without error, and found done.
template <class Parser, class... Args>
long parse_heads(std::optional<Parser>& slot, long count, Args&... args) {
  const boost::asio::const_buffer bytes(head.data(), head.size());
  long parsed = 0;
  for (long i = 0; i < count; ++i) {
    slot.emplace(args...);
    beast::error_code ec;
    const std::size_t used = slot->put(bytes, ec);
    parsed += !ec && used == head.size() && slot->is_done();
  }
  return parsed;
}

// parse_heads() after one head unmeasured, which builds what Beast builds
// once per process (its table of field names). Callgrind counts
// measured_heads() and its callees alone; kept out of line to be found.
template <class Parser, class... Args>
[[gnu::noinline]] long measured_heads(std::optional<Parser>& slot, long count, Args&... args) {
  return parse_heads(slot, count, args...);
}

template <class Parser, class... Args>
long warm_then_measure(long count, Args&... args) {
  std::optional<Parser> slot;
  if (parse_heads(slot, 1, args...) != 1) return 0;
  return measured_heads(slot, count, args...);
}

[[noreturn]] void usage() {
  std::fputs("usage: beast_floor [empty|views] [COUNT]\n", stderr);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 3) usage();
  const char* variant = argc > 1 ? argv[1] : "empty";
  const long count = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 20000;
  if (count <= 0) usage();

  long parsed = 0;
  if (std::strcmp(variant, "empty") == 0) {
    parsed = warm_then_measure<empty_parser>(count);
  } else if (std::strcmp(variant, "views") == 0) {
    stored_views views;
    parsed = warm_then_measure<view_parser>(count, views);
    // The stored views must be the request's, or the variant measured nothing.
    if (views.method != bhttp::verb::get || views.target != "/price?item=socks" || views.version != 11 ||
        views.last_field != bhttp::field::accept || views.last_value != "*/*" || views.fields != 3 * (count + 1)) {
      std::fputs("beast_floor: the stored views are not the request's\n", stderr);
      return 1;
    }
  } else {
    usage();
  }
  if (parsed != count) {
    std::fprintf(stderr, "beast_floor: %ld of %ld heads parsed whole\n", parsed, count);
    return 1;
  }
  std::printf("%s: %ld heads parsed\n", variant, count);
  return 0;
}
