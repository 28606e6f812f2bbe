// What of a connection's input Beast's parser is given, judged from the
// bytes alone. Beast gets a request header only once all of it is here, and
// a chunk-size line or trailer section only whole, so that it parses each in
// one go and an answer never depends on how the bytes were split. The gates
// also refuse, before Beast sees anything, what is wrong with the lines
// themselves: a bare CR or LF, a folded line, or a header or line over the
// limit; and a request line that is malformed, as soon as its line end is
// here, judged by the caller's judge.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "http/refusal.hpp"

namespace http {

// How far earlier calls scanned the pending header, chunk-size line or
// trailer section without finding its end, so that input arriving a little
// at a time is not scanned again, nor its first line judged again.
struct scan_memo {
  std::size_t scanned = 0;
  // End of a first line found sound: a well-formed request line, or a
  // last-chunk line.
  std::size_t line_end = std::string_view::npos;
};

// A gate's verdict: wait for more input, refuse the request, or hand Beast
// `offer`.
struct gate {
  enum { wait, refuse, parse } verdict;
  std::string_view offer;     // for parse
  refusal why{};              // for refuse
  std::size_t line_end = 0;   // for parse by header_gate: where the request line's CRLF starts
};

// Judges a request line on its own, without its CRLF and with no CR or LF in
// it: why it is malformed, or nothing when it is well-formed.
using line_judge = std::optional<refusal> (*)(std::string_view line);

// Counts the bytes of the empty lines (CRLF) a client may send before a
// request line.
std::size_t leading_empty_lines(std::string_view input);

// Judges the request header at the front of `input`, of which only the
// first `limit` bytes count. The request line first, as soon as its line end
// is here or the limit is reached without one: a bare CR or LF in it is 400;
// one that does not end within the limit is 501 when no space ends its
// method there either, 414 otherwise; one that `judge` finds malformed is
// refused for that, judged once however slowly the rest comes. Then the
// rest: a bare CR or LF or a line that starts with whitespace (obsolete
// folding) is 400; a header that does not end within the limit is 431.
// Otherwise the offer is the whole header, up to and with its empty line,
// and Beast judges its request line itself; `line_end` says where that line
// ends, so that no one searches for it again.
gate header_gate(std::string_view input, std::size_t limit, scan_memo& memo, line_judge judge);

// Judges the chunk-size line at the front of `input` (after the CRLF that
// ends the data before it), and for the last chunk, the trailer section
// after it. A bare CR or LF or a folded trailer line is 400, and so is a
// chunk-size line over `limit`; a trailer section over it is 431. Otherwise
// the offer is the whole line, or the line and the whole trailer section.
gate chunk_line_gate(std::string_view input, std::size_t limit, scan_memo& memo);

namespace detail {

// Where the first byte of the `size` bytes at `begin` that needs a closer
// look is, or npos when none does: an LF with no CR before it, the byte
// after a CR when it is no LF, and a space, CR or other control after an LF.
// In a header whose line breaks are sound, it is the CR of the empty line.
// Scanned with SSE2 where the compiler targets it; `size` is 16 or more.
std::size_t first_notable_byte(const char* begin, std::size_t size);

// The same, a byte at a time: the scan where SSE2 is missing, and the
// reference the SSE2 scan is tested against.
std::size_t first_notable_byte_portable(const char* begin, std::size_t size);

}  // namespace detail

}  // namespace http
