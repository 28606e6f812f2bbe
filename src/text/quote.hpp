#pragma once

#include <string>
#include <string_view>

namespace text {

// Appends `bytes` between double quotes, escaped so that the result is
// printable UTF-8: \" and \\; \a \b \f \n \r \t \v; \xHH for other control
// bytes, DEL and bytes outside valid UTF-8; \uHHHH or \UHHHHHHHH for other
// characters that are not printable (letters, marks, numbers, punctuation,
// symbols and the ASCII space are printable).
void append_quoted(std::string& out, std::string_view bytes);

// Returns `bytes` quoted as append_quoted writes them.
std::string quote(std::string_view bytes);

}  // namespace text
