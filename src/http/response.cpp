#include "http/response.hpp"

#include <ostream>  // before Beast's status header, which uses it without including it

#include <boost/beast/http/status.hpp>
#include <ctime>

#include "http/date.hpp"
#include "http/per_thread.hpp"

namespace http {
namespace bhttp = boost::beast::http;

namespace {

std::string_view reason_phrase(int status) {
  return bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status)));
}

// Appends a number in decimal.
void append_number(std::string& output, std::size_t n) {
  char digits[20];
  char* first = digits + sizeof digits;
  do *--first = static_cast<char>('0' + n % 10);
  while ((n /= 10) != 0);
  output.append(first, digits + sizeof digits);
}

// The end of every head: the Connection line, if any, and the empty line.
std::string_view head_tail(connection_header connection) {
  switch (connection) {
    case connection_header::keep_alive:
      return "\r\nConnection: keep-alive\r\n\r\n";
    case connection_header::close:
      return "\r\nConnection: close\r\n\r\n";
    case connection_header::none:
      break;
  }
  return "\r\n\r\n";
}

// Makes the head for `status`, `connection` and `body_size` in the cache's
// next slot, dated `now`; out of the common path, which finds it made.
[[gnu::cold]] std::string_view make_head(head_cache& cache, const dated_second& now, int status,
                                         connection_header connection, std::size_t body_size) {
  if (now.second != cache.second) {
    for (head_cache::made& slot : cache.slots) slot.status = 0;
    cache.second = now.second;
  }
  std::string& text = per_thread::owned().head_text;
  text.assign("HTTP/1.1 ");
  append_number(text, static_cast<std::size_t>(status));
  text.append(" ").append(reason_phrase(status));
  text.append("\r\nContent-Type: text/plain; charset=utf-8\r\nDate: ").append(now.text);
  text.append("\r\nContent-Length: ");
  append_number(text, body_size);
  text.append(head_tail(connection));
  head_cache::made& slot = cache.slots[cache.oldest];
  if (text.size() > sizeof slot.text) return text;  // cannot happen; served uncached all the same
  cache.last = cache.oldest;
  cache.oldest = (cache.oldest + 1) % cache.slots.size();
  slot.status = status;
  slot.connection = connection;
  slot.body_size = body_size;
  slot.size = text.copy(slot.text, sizeof slot.text);
  return {slot.text, slot.size};
}

// The head of an answer made now with `status`, `connection` and a body of
// `body_size` bytes.
[[gnu::always_inline]] inline std::string_view head(int status, connection_header connection,
                                                    std::size_t body_size) {
  head_cache& cache = per_thread::plain.heads;
  const dated_second now = current_second();
  if (now.second == cache.second) {
    if (const head_cache::made& last = cache.slots[cache.last]; last.is_for(status, connection, body_size))
      return {last.text, last.size};
    for (std::size_t i = 0; i < cache.slots.size(); ++i) {
      if (const head_cache::made& slot = cache.slots[i]; slot.is_for(status, connection, body_size)) {
        cache.last = i;
        return {slot.text, slot.size};
      }
    }
  }
  return make_head(cache, now, status, connection, body_size);
}

// Appends the header of a response whose body is `body_size` bytes.
void append_head(std::string& output, int status, connection_header connection, std::size_t body_size) {
  output += head(status, connection, body_size);
}

}  // namespace

void append_response(std::string& output, int status, connection_header connection, std::string_view body,
                     bool omit_body) {
  append_head(output, status, connection, body.size());
  if (!omit_body) output += body;
}

void append_refusal(std::string& output, refusal fault, bool omit_body) {
  const refusal_answer& why = answer_to(fault);
  append_head(output, why.status, connection_header::close, why.reason.size() + 2 + why.text.size() + 1);
  if (omit_body) return;
  output.append(why.reason).append(": ").append(why.text) += '\n';
}

}  // namespace http
