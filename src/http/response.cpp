#include "http/response.hpp"

#include <ostream>  // before Beast's status header, which uses it without including it

#include <boost/beast/http/status.hpp>
#include <array>
#include <ctime>

#include "http/date.hpp"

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

// The start of every answer with `status` made this second: its status line
// and the header lines up to the value of Content-Length. They change only
// with the date, so each thread makes them once a second for the few
// statuses it answers with.
std::string_view head_start(int status) {
  struct made {
    int status = 0;  // 0: free
    std::string text;
  };
  thread_local std::time_t made_for = -1;
  thread_local std::array<made, 4> slots;
  const dated_second now = current_second();
  if (now.second != made_for) {
    for (made& slot : slots) slot.status = 0;
    made_for = now.second;
  }
  made* slot = &slots.back();  // with every slot taken, the last one is made again
  for (made& candidate : slots) {
    if (candidate.status == status) return candidate.text;
    if (candidate.status == 0) {
      slot = &candidate;
      break;
    }
  }
  slot->status = status;
  slot->text.assign("HTTP/1.1 ");
  append_number(slot->text, static_cast<std::size_t>(status));
  slot->text.append(" ").append(reason_phrase(status));
  slot->text.append("\r\nContent-Type: text/plain; charset=utf-8\r\nDate: ").append(now.text);
  slot->text.append("\r\nContent-Length: ");
  return slot->text;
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

// Appends the header of a response whose body is `body_size` bytes.
void append_head(std::string& output, int status, connection_header connection, std::size_t body_size) {
  output += head_start(status);
  append_number(output, body_size);
  output += head_tail(connection);
}

}  // namespace

void append_response(std::string& output, int status, connection_header connection, std::string_view body,
                     bool omit_body) {
  append_head(output, status, connection, body.size());
  if (!omit_body) output += body;
}

void append_refusal(std::string& output, const rejection& why, bool omit_body) {
  const std::string_view reason = reason_phrase(why.status);
  append_head(output, why.status, connection_header::close, reason.size() + 2 + why.detail.size() + 1);
  if (omit_body) return;
  output.append(reason).append(": ").append(why.detail) += '\n';
}

}  // namespace http
