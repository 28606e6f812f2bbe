#include "http/response.hpp"

#include <ostream>  // before Beast's status header, which uses it without including it

#include <boost/beast/http/status.hpp>
#include <charconv>

#include "http/date.hpp"

namespace http {
namespace bhttp = boost::beast::http;

namespace {

std::string_view reason_phrase(int status) {
  return bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status)));
}

void append_number(std::string& output, std::size_t n) {
  char digits[24];
  output.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
}

// Appends the header of a response whose body is `body_size` bytes.
void append_head(std::string& output, int status, std::string_view connection, std::size_t body_size) {
  output += "HTTP/1.1 ";
  append_number(output, static_cast<std::size_t>(status));
  output += ' ';
  output += reason_phrase(status);
  output += "\r\nContent-Type: text/plain; charset=utf-8\r\nDate: ";
  output += current_date();
  output += "\r\nContent-Length: ";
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
