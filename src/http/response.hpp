// The bytes of the server's answers.
#pragma once

#include <string>
#include <string_view>

#include "http/refusal.hpp"

namespace http {

// The Connection header an answer carries, if any.
enum class connection_header : unsigned char { none, keep_alive, close };

// Appends a complete response: status line, Content-Type, Date,
// Content-Length, the Connection header, and the body unless `omit_body`
// (an answer to HEAD).
void append_response(std::string& output, int status, connection_header connection, std::string_view body,
                     bool omit_body);

// Appends the answer to a refused request: its status, "Connection: close"
// and a body of one line, "Reason Phrase: text", unless `omit_body`.
void append_refusal(std::string& output, refusal fault, bool omit_body);

}  // namespace http
