#include "http/connection.hpp"

namespace http {
namespace {

// The most input held for one request: a whole header at its limit and one
// more read. The parser refuses long before this; it bounds a confused state.
constexpr std::size_t max_read = 64 * 1024;

// Makes `held` own exactly the bytes of `rest`, which may point into `held`
// itself or elsewhere; frees the storage when there are none.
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

connection::connection(handler h, const limits& l) : conversation_(h, l) {}

connection::next connection::take(std::string_view received, std::string& output) {
  unanswered_ = false;
  if (held_.empty()) return answer(received, output);
  if (held_.size() + received.size() > conversation_.bounds().header_bytes + max_read) return next::drop;
  held_.append(received);
  return answer(held_, output);
}

connection::next connection::resume(std::string& output) {
  unanswered_ = false;
  return answer(held_, output);
}

connection::next connection::answer(std::string_view input, std::string& output) {
  const protocol::progress step = conversation_.consume(input, output);
  input.remove_prefix(step.consumed);
  keep(held_, input);
  if (step.close) return next::close;
  return output.size() >= conversation_.bounds().pending_output_bytes ? next::resume : next::read;
}

}  // namespace http
