#include "http/connection.hpp"

#include <cstring>
#include <memory>
#include <span>
#include <utility>

namespace http {
namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

// Bytes asked for per read; a request larger than this arrives over several.
constexpr std::size_t read_size = 64 * 1024;

// A per-thread buffer that reads land in. Connections on one thread take
// turns, and none keeps a view into it across a wait.
std::span<char> thread_scratch() {
  thread_local std::unique_ptr<char[]> buffer(new char[read_size]);
  return {buffer.get(), read_size};
}

// A per-thread buffer that answers are gathered in, under the same rule.
std::string& thread_output() {
  thread_local std::string output;
  return output;
}

// Writes as much of `bytes` as the socket takes without waiting; returns how
// much that was. Sets `ec` only for a real failure.
std::size_t write_now(tcp::socket& socket, std::string_view bytes, error_code& ec) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    sent += socket.write_some(net::buffer(bytes.data() + sent, bytes.size() - sent), ec);
    if (ec == net::error::would_block) {
      ec = {};
      break;
    }
    if (ec) break;
  }
  return sent;
}

// Makes `held` own exactly the bytes of `rest`, which may point into `held`
// itself or into a per-thread buffer; frees the storage when there are none.
void keep(std::string& held, std::string_view rest) {
  if (rest.empty()) {
    std::string().swap(held);
  } else if (!held.empty() && rest.data() >= held.data() && rest.data() < held.data() + held.size()) {
    held.erase(0, static_cast<std::size_t>(rest.data() - held.data()));
  } else {
    held.assign(rest);
  }
}

}  // namespace

connection::connection(tcp::socket s, handler h, const limits& l)
    : socket(std::move(s)),
      conversation_(h, l),
      max_held_(l.header_bytes + read_size),
      output_limit_(l.pending_output_bytes) {
  error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  socket.non_blocking(true, ec);
}

connection::wait connection::advance() {
  if (closing_) return wait::closed;
  for (;;) {
    std::string_view input = held_;
    if (!answer_held_) {
      if (drained_) {
        // A short read emptied the socket, and this thread has not polled
        // since, so anything that arrived after it is still to be reported:
        // waiting now loses nothing and saves a read that would find nothing.
        drained_ = false;
        return wait::readable;
      }
      std::span<char> scratch = thread_scratch();
      // What the wait brought in comes first; unless that read came up
      // short, the socket may hold more.
      std::size_t n = std::exchange(landed_, 0);
      std::memcpy(scratch.data(), landing_.data(), n);
      if (n == 0 || n == landing_.size()) {
        error_code ec;
        n += socket.read_some(net::buffer(scratch.data() + n, scratch.size() - n), ec);
        if (n == 0) return ec == net::error::would_block ? wait::readable : wait::nothing;
      }
      drained_ = n < scratch.size();
      input = {scratch.data(), n};
      if (!held_.empty()) {
        if (held_.size() + n > max_held_) return wait::nothing;  // the parser refuses long before this
        held_.append(input);
        input = held_;
      }
    }
    answer_held_ = false;
    if (const std::optional<wait> next = answer(input)) return *next;
  }
}

std::optional<connection::wait> connection::answer(std::string_view input) {
  for (;;) {
    std::string& output = thread_output();
    output.clear();
    const protocol::progress step = conversation_.consume(input, output);
    input.remove_prefix(step.consumed);
    const bool output_full = !step.close && output.size() >= output_limit_;
    error_code ec;
    const std::size_t sent = write_now(socket, output, ec);
    if (ec) return wait::nothing;
    if (sent < output.size()) {
      // The client reads slower than it asks: keep copies of the answers
      // and of the unread input before waiting on it.
      unsent.assign(output, sent);
      keep(held_, input);
      answer_held_ = output_full;
      closing_ = step.close;
      return wait::written;
    }
    if (step.close) return wait::closed;
    if (!output_full) break;
  }
  keep(held_, input);
  return std::nullopt;
}

}  // namespace http
