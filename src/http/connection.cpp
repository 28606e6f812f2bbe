/*
 * Turns one client's input into answers and keeps what is not consumed yet. take() and resume()
 * both end in answer(), which lets the protocol consume what it can and leaves the rest in held_.
 * Its storage comes from a spare the thread's connections share.
 */
#include "http/connection.hpp"

#include "http/per_thread.hpp"

namespace http {
namespace {

// The most input held for one request: a whole header at its limit and one
// more read. The parser refuses long before this; it bounds a confused state.
constexpr std::size_t max_read = 64 * 1024;


}  // namespace

connection::connection(handler h, const limits& l) : protocol_(h, l) {}

connection::step connection::take(std::string_view received, std::string& output) {
  unanswered_ = false;
  // With nothing held, the bytes are parsed where they lie, and only an unconsumed rest is copied.
  if (held_.empty()) return answer(received, output);
  if (held_.size() + received.size() > protocol_.limits().header_bytes + max_read) return step::drop;
  append_held(received);
  return answer(held_, output);
}

connection::step connection::resume(std::string& output) {
  unanswered_ = false;
  return answer(held_, output);
}

connection::step connection::answer(std::string_view input, std::string& output) {
  const protocol::progress done = protocol_.consume(input, output);
  input.remove_prefix(done.consumed);
  hold_only(input);
  if (done.close) {
    client_closed_ = done.asked;
    return step::close;
  }
  return output.size() >= protocol_.limits().pending_output_bytes ? step::resume : step::read;
}

void connection::append_held(std::string_view bytes) {
  if (held_.capacity() < bytes.size() + held_.size()) {
    std::string& spare = per_thread::owned().spare_input;
    // Only while nothing is held: a swap would otherwise leave the held bytes in the spare.
    if (held_.empty() && spare.capacity() > held_.capacity()) held_.swap(spare);
  }
  held_.append(bytes);
}

void connection::hold_only(std::string_view rest) {
  const bool inside = !held_.empty() && rest.data() >= held_.data() && rest.data() < held_.data() + held_.size();
  if (rest.empty()) {
    release_held();
  } else if (inside) {
    // Erased in place, as `rest` views held_ itself: with 10 bytes held and 6 consumed, the last 4
    // move to the front.
    held_.erase(0, static_cast<std::size_t>(rest.data() - held_.data()));
  } else {
    held_.clear();
    append_held(rest);
  }
}

void connection::release_held() {
  held_.clear();
  std::string& spare = per_thread::owned().spare_input;
  if (held_.capacity() > spare.capacity() && held_.capacity() <= largest_spare_input) {
    held_.swap(spare);
  }
  // clear() keeps the capacity; the swap with a temporary frees it.
  std::string().swap(held_);
}

}  // namespace http
