#include "http/gates.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif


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

#if defined(__SSE2__)
// SSE2 is part of every x86-64, so no check of the CPU is needed for it.

__m128i load16(const char* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); }

// Byte i set where byte i of `bytes` needs a closer look, `before` holding
// the bytes one earlier: an LF with no CR before it, the byte after a CR
// when it is no LF, and the byte after an LF when it is a space or tab (a
// folded line), a CR (the empty line) or any other control (one compare
// covers them all; the full judgement sorts out what is no fault). In a
// header whose line breaks are sound, the first such byte is the CR of its
// empty line.
__m128i notable(__m128i bytes, __m128i before) {
  const __m128i lf = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\n'));
  const __m128i low = _mm_cmpeq_epi8(_mm_max_epu8(bytes, _mm_set1_epi8(' ')), _mm_set1_epi8(' '));
  const __m128i cr_before = _mm_cmpeq_epi8(before, _mm_set1_epi8('\r'));
  const __m128i lf_before = _mm_cmpeq_epi8(before, _mm_set1_epi8('\n'));
  return _mm_or_si128(_mm_xor_si128(lf, cr_before), _mm_and_si128(low, lf_before));
}

std::uint32_t bits_of(__m128i bytes) { return static_cast<std::uint32_t>(_mm_movemask_epi8(bytes)); }

// Bit i set where byte i of the 16 at `at` is notable (see notable); `at`
// has a readable byte before it.
std::uint32_t notable_at(const char* at) { return bits_of(notable(load16(at), load16(at - 1))); }

// notable_at for the 32 bytes at `at`: one test tells that none is.
std::uint32_t notable_at_32(const char* at) {
  const __m128i low_half = notable(load16(at), load16(at - 1));
  const __m128i high_half = notable(load16(at + 16), load16(at + 15));
  if (bits_of(_mm_or_si128(low_half, high_half)) == 0) return 0;
  return bits_of(low_half) | bits_of(high_half) << 16;
}

// notable_at of the first 16 bytes of a header, at `at`: nothing comes
// before them.
std::uint32_t first_notable(const char* at) {
  const __m128i bytes = load16(at);
  return bits_of(notable(bytes, _mm_slli_si128(bytes, 1)));
}

#endif

// The header's end, just past its empty line, given that the first notable
// byte of the `size` bytes at `begin` is at `first`: when it is the CR of an
// empty line and an LF follows it; npos when it is a fault or the end is
// not here yet.
std::size_t end_at_first_notable(const char* begin, std::size_t size, std::size_t first) {
  if (first == 0 || first + 1 >= size) return npos;
  if (begin[first - 1] != '\n' || begin[first] != '\r' || begin[first + 1] != '\n') return npos;
  return first + 2;
}

#if defined(__SSE2__)
// Where the first notable byte (see notable) of the `size` bytes at
// `begin` is, 16 <= size, or npos when there is none.
[[gnu::always_inline]] inline std::size_t first_notable_byte_sse2(const char* begin, std::size_t size) {
  if (const std::uint32_t bits = first_notable(begin); bits != 0) return std::countr_zero(bits);
  std::size_t at = 16;
  for (; at + 32 <= size; at += 32)
    if (const std::uint32_t bits = notable_at_32(begin + at); bits != 0)
      return at + static_cast<std::size_t>(std::countr_zero(bits));
  if (at + 16 <= size) {
    if (const std::uint32_t bits = notable_at(begin + at); bits != 0)
      return at + static_cast<std::size_t>(std::countr_zero(bits));
    at += 16;
  }
  if (at == size) return npos;
  // The 16 bytes that end them, less those judged already.
  const std::size_t last = size - 16;
  const std::uint32_t bits = notable_at(begin + last) >> (at - last);
  return bits != 0 ? at + static_cast<std::size_t>(std::countr_zero(bits)) : npos;
}
#endif

}  // namespace

namespace detail {

std::size_t first_notable_byte_portable(const char* begin, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    const char before = i > 0 ? begin[i - 1] : '\0';
    const auto byte = static_cast<unsigned char>(begin[i]);
    if ((byte == '\n') != (before == '\r') || (byte <= ' ' && before == '\n')) return i;
  }
  return npos;
}

}  // namespace detail

namespace {

// detail::first_notable_byte, kept where the gate can inline it.
[[gnu::always_inline]] inline std::size_t scan_first_notable(const char* begin, std::size_t size) {
#if defined(__SSE2__)
  return first_notable_byte_sse2(begin, size);
#else
  return detail::first_notable_byte_portable(begin, size);
#endif
}

// Where the request line of a whole header whose line breaks are all CRLF
// ends: at its first CR.
std::size_t request_line_end(std::string_view header) {
  return static_cast<std::size_t>(static_cast<const char*>(std::memchr(header.data(), '\r', header.size())) -
                                  header.data());
}

// Where the header at the front of `window`, 16 bytes or more, ends, just
// past its empty line, when it is whole, every line break in it is a CRLF
// and no line starts with a space or another control; npos otherwise, for
// the full judgement to find what is wrong or missing. One pass over the bytes, 32 at a step,
// finds the first that needs a closer look: in a sound header, the CR of
// its empty line.
std::size_t clean_header_end(std::string_view window) {
  const std::size_t first = scan_first_notable(window.data(), window.size());
  return first == npos ? npos : end_at_first_notable(window.data(), window.size(), first);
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

// Why a request line that does not end within the limit, `window`, is
// refused: a method that long is none the server implements; otherwise the
// target is what grew long.
refusal over_long_request_line(std::string_view window) {
  return window.find(' ') == npos ? refusal::method_too_long : refusal::target_too_long;
}

// header_gate's full judgement of the header in `window`, the first
// `limit` bytes of the input. Out of line, so that the common case, a whole
// and sound header, pays nothing to set it up.
[[gnu::noinline]] gate judge_header(std::string_view window, std::size_t limit, scan_memo& memo,
                                    line_judge judge) {
  std::size_t line_end = memo.line_end;
  if (line_end == npos) {
    // The request line's own line breaks and length come first.
    const std::size_t from = rescan_from(memo.scanned);
    line_end = window.find("\r\n", from);
    if (has_bad_line_break(window.substr(0, line_end == npos ? npos : line_end + 2), from))
      return {gate::refuse, {}, refusal::line_break_in_request_line};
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
    if (const std::optional<refusal> fault = judge(window.substr(0, line_end))) return {gate::refuse, {}, *fault};
    memo.line_end = line_end;
  }
  if (bad_break) return {gate::refuse, {}, refusal::line_break_in_header};
  if (window.size() < limit) {
    memo.scanned = window.size();
    return {gate::wait, {}};
  }
  return {gate::refuse, {}, refusal::header_too_large};
}

}  // namespace

std::size_t leading_empty_lines(std::string_view input) {
  std::size_t at = 0;
  while (input.substr(at, 2) == "\r\n") at += 2;
  return at;
}

gate header_gate(std::string_view input, std::size_t limit, scan_memo& memo, line_judge judge) {
  const std::string_view window = input.substr(0, limit);
  // Most headers arrive whole and sound: one pass tells, and Beast judges
  // the request line. The rest, and the few windows shorter than one 16-byte
  // step, get the full judgement.
  if (memo.scanned == 0 && memo.line_end == npos && window.size() >= 16) {
    if (const std::size_t end = clean_header_end(window); end != npos)
      return {gate::parse, window.substr(0, end), {}, request_line_end(window.substr(0, end))};
  }
  return judge_header(window, limit, memo, judge);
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
    if (has_bad_line_break(checked, from)) return {gate::refuse, {}, refusal::line_break_in_chunk_line};
    if (end == npos) {
      if (window.size() == start + limit + 2) return {gate::refuse, {}, refusal::chunk_line_too_long};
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
  if (has_bad_line_break(section, from)) return {gate::refuse, {}, refusal::line_break_in_chunk_line};
  if (end != npos) return {gate::parse, section};
  if (window.size() == memo.line_end + limit) return {gate::refuse, {}, refusal::trailer_too_large};
  memo.scanned = window.size();
  return {gate::wait, {}};
}

std::size_t detail::first_notable_byte(const char* begin, std::size_t size) { return scan_first_notable(begin, size); }

}  // namespace http
