#include "http/gates.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "http/request_parser.hpp"

namespace http {
namespace {

constexpr std::size_t npos = std::string_view::npos;

// Tells whether the line breaks of `text` from `from` on hold a fault: a CR
// not followed by LF, an LF not preceded by CR, or a CRLF followed by a space
// or tab (a folded line). A CR or CRLF at the very end may still be
// completed. Jumps from line break to line break with memchr: headers are
// scanned once per request, and most of their bytes are not line breaks.
bool has_bad_line_break(std::string_view text, std::size_t from) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  for (const char* at = begin + from; at < end; ++at) {
    at = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
    if (at == nullptr) break;
    if (at == begin || at[-1] != '\r') return true;
    if (at + 1 < end && (at[1] == ' ' || at[1] == '\t')) return true;
  }
  for (const char* at = begin + from; at < end; ++at) {
    at = static_cast<const char*>(std::memchr(at, '\r', static_cast<std::size_t>(end - at)));
    if (at == nullptr) break;
    if (at + 1 < end && at[1] != '\n') return true;
  }
  return false;
}

// Bit i set where byte i of the 16 at `at` is a CR or LF. SSE2 is part of
// every x86-64, so no check of the CPU is needed for it.
std::uint32_t line_break_bits(const char* at) {
#if defined(__SSE2__)
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  const __m128i breaks =
      _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\r')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\n')));
  return static_cast<std::uint32_t>(_mm_movemask_epi8(breaks));
#else
  std::uint32_t bits = 0;
  for (int i = 0; i < 16; ++i) bits |= static_cast<std::uint32_t>(at[i] == '\r' || at[i] == '\n') << i;
  return bits;
#endif
}

enum class break_verdict { next, end, unsure };

// Judges the line break that starts at `at` of `text`: a CRLF whose next
// line does not start with a space or tab is `next`, and `resume` moves past
// it; a CRLF followed by another is the header's `end`, and `resume` moves
// past both. Anything else, a fault or a break at the very end, is `unsure`.
break_verdict judge_break(std::string_view text, std::size_t at, std::size_t& resume) {
  if (text[at] != '\r' || at + 2 >= text.size() || text[at + 1] != '\n') return break_verdict::unsure;
  const char next = text[at + 2];
  if (next == ' ' || next == '\t') return break_verdict::unsure;
  if (next == '\r') {
    if (at + 3 >= text.size() || text[at + 3] != '\n') return break_verdict::unsure;
    resume = at + 4;
    return break_verdict::end;
  }
  resume = at + 2;
  return break_verdict::next;
}

// Where the header at the front of `window` ends, just past its empty line,
// when it is whole and every line break in it is a CRLF that no space or tab
// follows; npos otherwise, for the full judgement to find what is wrong or
// missing. `line_end` is then where the first line break starts. One pass
// over the bytes, 16 at a step: the line ends and the bad bytes are found
// together.
std::size_t clean_header_end(std::string_view window, std::size_t& line_end) {
  line_end = npos;
  std::size_t resume = 0;  // line breaks before this are judged
  std::size_t at = 0;
  for (; at + 16 <= window.size(); at += 16) {
    std::uint32_t bits = line_break_bits(window.data() + at);
    while (bits != 0) {
      const std::size_t found = at + static_cast<std::size_t>(std::countr_zero(bits));
      if (found >= resume) {
        line_end = std::min(line_end, found);
        const break_verdict verdict = judge_break(window, found, resume);
        if (verdict == break_verdict::end) return resume;
        if (verdict == break_verdict::unsure) return npos;
      }
      bits &= bits - 1;
    }
  }
  for (at = std::max(at, resume); at < window.size(); ++at) {
    if (window[at] != '\r' && window[at] != '\n') continue;
    line_end = std::min(line_end, at);
    const break_verdict verdict = judge_break(window, at, resume);
    if (verdict == break_verdict::end) return resume;
    if (verdict == break_verdict::unsure) return npos;
    at = resume - 1;
  }
  return npos;
}

// Where a new scan may start, given that the first `scanned` bytes held no
// fault and no end: far enough back to see a CRLF CRLF or a fault that
// straddled the old end.
std::size_t rescan_from(std::size_t scanned) { return scanned > 4 ? scanned - 4 : 0; }

// Tells whether a chunk-size line announces the last chunk: its size is all zeros.
bool is_last_chunk(std::string_view line) {
  const std::size_t digits = std::min(line.find_first_of(";\t "), line.size());
  return digits > 0 && line.substr(0, digits).find_first_not_of('0') == npos;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

constexpr rejection bad_line_break{400, "bare CR or LF, or a folded line"};

// Why a request line that does not end within the limit, `window`, is
// refused: a method that long is none the server implements; otherwise the
// target is what grew long.
rejection over_long_request_line(std::string_view window) {
  if (window.find(' ') == npos) return {501, "request method too long"};
  return {414, "request target too long"};
}

// Tells whether the request line `line` (without its CRLF) ends in the
// version HTTP/1.0 or HTTP/1.1, the only ones Beast reads: then Beast may be
// shown it as it is.
bool names_version_beast_reads(std::string_view line) {
  return line.ends_with(" HTTP/1.1") || line.ends_with(" HTTP/1.0");
}

// The version that the request line `line` (without its CRLF) names,
// 10 * major + minor, when the line is "method SP target SP HTTP/d.d";
// nothing otherwise.
std::optional<int> named_version(std::string_view line) {
  if (line.size() < 9) return std::nullopt;
  const std::string_view version = line.substr(line.size() - 9);
  if (version.substr(0, 6) != " HTTP/" || !is_digit(version[6]) || version[7] != '.' || !is_digit(version[8]))
    return std::nullopt;
  // A request line has exactly two spaces: method, target, version.
  const std::size_t first = line.find(' ');
  if (first >= line.size() - 9 || line.find(' ', first + 1) != line.size() - 9) return std::nullopt;
  return (version[6] - '0') * 10 + (version[8] - '0');
}

// `header` with the version of its request line, "HTTP/d.d", made
// "HTTP/1.1"; the copy lives in `scratch`.
std::string_view with_version_11(std::string_view header, std::string& scratch) {
  scratch.assign(header);
  const std::size_t line_end = std::min(scratch.find("\r\n"), scratch.size());
  if (line_end >= 3) scratch[line_end - 3] = scratch[line_end - 1] = '1';
  return scratch;
}

}  // namespace

std::size_t leading_empty_lines(std::string_view input) {
  std::size_t at = 0;
  while (input.substr(at, 2) == "\r\n") at += 2;
  return at;
}

gate header_gate(std::string_view input, std::size_t limit, scan_memo& memo) {
  const std::string_view window = input.substr(0, limit);
  // Most headers arrive whole and sound: one pass tells, and Beast judges
  // the request line. The rest get the full judgement below.
  if (memo.scanned == 0 && memo.line_end == npos) {
    std::size_t line_end = npos;
    if (const std::size_t end = clean_header_end(window, line_end); end != npos)
      return {gate::parse, window.substr(0, end), {}, line_end};
  }
  std::size_t line_end = memo.line_end;
  if (line_end == npos) {
    // The request line's own line breaks and length come first.
    const std::size_t from = rescan_from(memo.scanned);
    line_end = window.find("\r\n", from);
    if (has_bad_line_break(window.substr(0, line_end == npos ? npos : line_end + 2), from))
      return {gate::refuse, {}, bad_line_break};
    if (line_end == npos) {
      if (window.size() < limit) {
        memo.scanned = window.size();
        return {gate::wait, {}};
      }
      return {gate::refuse, {}, over_long_request_line(window)};
    }
  }
  const std::size_t from = std::max(line_end, rescan_from(memo.scanned));
  const std::size_t end = window.find("\r\n\r\n", from);
  const std::string_view header = window.substr(0, end == npos ? npos : end + 4);
  const bool bad_break = has_bad_line_break(header, from);
  // A whole header goes to Beast, which judges its request line first.
  if (!bad_break && end != npos) return {gate::parse, header, {}, line_end};
  // Before the rest of the header is refused or waited for, the request line
  // is judged: once, however slowly the rest comes.
  if (memo.line_end == npos) {
    if (const std::optional<rejection> fault = request_line_fault(window.substr(0, line_end)))
      return {gate::refuse, {}, *fault};
    memo.line_end = line_end;
  }
  if (bad_break) return {gate::refuse, {}, bad_line_break};
  if (window.size() < limit) {
    memo.scanned = window.size();
    return {gate::wait, {}};
  }
  return {gate::refuse, {}, {431, "request header too large"}};
}

gate chunk_line_gate(std::string_view input, std::size_t limit, scan_memo& memo) {
  const std::size_t start = input.substr(0, 2) == "\r\n" ? 2 : 0;
  if (memo.line_end == npos) {
    // Only a line within the limit, and its CRLF, counts.
    const std::string_view window = input.substr(0, start + limit + 2);
    const std::size_t from = std::max(start, rescan_from(memo.scanned));
    const std::size_t end = window.find("\r\n", from);
    // With its CRLF, so that a CR just before the line end counts as bare.
    const std::string_view checked = window.substr(0, end == npos ? npos : end + 2);
    if (has_bad_line_break(checked, from)) return {gate::refuse, {}, bad_line_break};
    if (end == npos) {
      if (window.size() == start + limit + 2) return {gate::refuse, {}, {400, "chunk-size line too long"}};
      memo.scanned = window.size();
      return {gate::wait, {}};
    }
    memo.line_end = end;
    if (!is_last_chunk(window.substr(start, end - start))) return {gate::parse, input.substr(0, end + 2)};
  }
  // The last chunk: its line and the trailer section up to an empty line,
  // which must end within the limit.
  const std::string_view window = input.substr(0, memo.line_end + limit);
  const std::size_t from = std::max(memo.line_end, rescan_from(memo.scanned));
  const std::size_t end = window.find("\r\n\r\n", from);
  const std::string_view section = window.substr(0, end == npos ? npos : end + 4);
  if (has_bad_line_break(section, from)) return {gate::refuse, {}, bad_line_break};
  if (end != npos) return {gate::parse, section};
  if (window.size() == memo.line_end + limit) return {gate::refuse, {}, {431, "trailer section too large"}};
  memo.scanned = window.size();
  return {gate::wait, {}};
}

std::string_view shown_to_beast(std::string_view header, std::size_t line_end, std::string& scratch,
                                bool& foreign_version) {
  const std::string_view line = header.substr(0, line_end);
  if (names_version_beast_reads(line)) return header;
  const std::optional<int> version = named_version(line);
  if (!version) return header;  // Beast finds the line malformed
  foreign_version = *version / 10 != 1;
  return with_version_11(header, scratch);
}

}  // namespace http
