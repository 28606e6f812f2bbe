#include "http/response.hpp"

#include <ostream>  // before Beast's status header, which uses it without including it

#include <boost/beast/http/status.hpp>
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

// The header lines every answer has between its status line and its length,
// up to the length's value: they change only with the date, so each thread
// makes them once a second.
std::string_view fixed_fields() {
  thread_local std::time_t made_for = -1;
  thread_local std::string fields;
  const dated_second now = current_second();
  if (now.second != made_for) {
    fields.assign("\r\nContent-Type: text/plain; charset=utf-8\r\nDate: ");
    fields.append(now.text).append("\r\nContent-Length: ");
    made_for = now.second;
  }
  return fields;
}

// Appends the header of a response whose body is `body_size` bytes.
void append_head(std::string& output, int status, std::string_view connection, std::size_t body_size) {
  const std::string_view reason = reason_phrase(status);
  const std::string_view fields = fixed_fields();
  output += "HTTP/1.1 ";
  append_number(output, static_cast<std::size_t>(status));
  output += ' ';
  output += reason;
  output += fields;
  append_number(output, body_size);
  if (!connection.empty()) {
    output += "\r\nConnection: ";
    output += connection;
  }
  output += "\r\n\r\n";
}

}  // namespace

void append_response(std::string& output, int status, std::string_view connection, std::string_view body,
                     bool omit_body) {
  append_head(output, status, connection, body.size());
  if (!omit_body) output += body;
}

void append_refusal(std::string& output, const rejection& why, bool omit_body) {
  const std::string_view reason = reason_phrase(why.status);
  append_head(output, why.status, "close", reason.size() + 2 + why.detail.size() + 1);
  if (omit_body) return;
  output.append(reason).append(": ").append(why.detail) += '\n';
}

}  // namespace http
