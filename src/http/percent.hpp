// Percent-escapes ("%" and two hex digits), decoded strictly: "%1g" and "%-1"
// are no escapes. Shared by paths and queries.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace http {

// Tells whether text[at] starts "%" and two hex digits.
bool is_escape_at(std::string_view text, std::size_t at);

// Appends `text` to `out` with every escape decoded to its byte, and "+" as a
// space when `plus_is_space` (as in a query). Returns false at a "%" without
// two hex digits; `out` then holds part of the decoding.
bool percent_decode_into(std::string& out, std::string_view text, bool plus_is_space);

// Decodes every "%" and two hex digits to that byte; other bytes stay as they
// are. Returns nothing if a "%" is not followed by two hex digits.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace http
