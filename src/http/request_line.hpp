// The request line on its own: how Beast is shown it, and whether Beast
// finds it malformed, judged as soon as its line end is here. The gates ask
// this file, which asks the request parser: the dependency points one way.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "http/rejection.hpp"

namespace http {

// The header as Beast is to read it: `header` itself when its request line,
// which ends at `line_end`, names a version Beast reads. Beast reads only
// 1.0 and 1.1, so a higher 1.x is shown as 1.1; another major version is
// refused, but only once Beast has judged the rest of the request line, so
// it is shown as 1.1 as well, and `foreign_version` is set. A copy made to
// show it so lives in `scratch`.
std::string_view shown_to_beast(std::string_view header, std::size_t line_end, std::string& scratch,
                                bool& foreign_version);

// Why Beast finds `line`, a request line without its CRLF and with no CR or
// LF in it, malformed; nothing when it is well-formed. The verdict is the one
// a request_parser reaches on any whole header that starts with the line:
// refusal() with the same status and text. A version other than 1.x passes,
// as it does there, to be refused later in the order.
std::optional<rejection> request_line_fault(std::string_view line);

}  // namespace http
