// Percent-escapes ("%" and two hex digits), decoded strictly: "%1g" and "%-1"
// are no escapes. Shared by paths and queries.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace http {

// Tells whether text[at] starts "%" and two hex digits.
bool is_escape_at(std::string_view text, std::size_t at);

// Appends `text` to `out` with every escape decoded to its byte, and "+" as a
// space when `plus_is_space` (as in a query). Returns false at a "%" without
// two hex digits; `out` then holds part of the decoding.
bool percent_decode_into(std::string& out, std::string_view text, bool plus_is_space);

}  // namespace http
