#include "http/gates.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace {

using verdict = decltype(http::gate::verdict);

// Finds every request line sound: the lines here are, and the gates' own
// faults are what is tested.
std::optional<http::refusal> sound(std::string_view) { return std::nullopt; }

// The gate's verdict on `input` offered one byte more at a time, as a slow
// client sends it, until it stops waiting.
http::gate gate_in_pieces(std::string_view input, std::size_t limit) {
  http::scan_memo memo;
  for (std::size_t size = 1; size < input.size(); ++size) {
    const http::gate verdict = http::header_gate(input.substr(0, size), limit, memo, sound);
    if (verdict.verdict != http::gate::wait) return verdict;
  }
  return http::header_gate(input, limit, memo, sound);
}

// A header whose request line is well-formed and whose lines, line breaks
// included, may hold `fault`, placed `pad` bytes into a field so that it
// falls at every offset of a 16-byte step; a body follows.
std::string header_with(std::string_view fault, std::size_t pad) {
  return "GET /price?item=socks HTTP/1.1\r\nHost: localhost\r\nX-Pad: " + std::string(pad, 'a') +
         std::string(fault) + "b\r\nAccept: */*\r\n\r\nbody";
}

// A whole header offered at once is judged as it is when it comes a byte at
// a time: the one-pass check of a sound header and the full judgement agree,
// wherever the line breaks and faults fall.
TEST(HeaderGateTest, WholeHeaderJudgedAsWhenItComesInPieces) {
  const struct {
    std::string_view fault;
    verdict want;
  } cases[] = {
      {"", http::gate::parse},         // sound
      {"\r", http::gate::refuse},      // bare CR
      {"\n", http::gate::refuse},      // bare LF
      {"\r\r\n", http::gate::refuse},  // CR before the CRLF
      {"\r\n ", http::gate::refuse},   // folded line
      {"\r\n\t", http::gate::refuse},  // folded line
      {"\r\n\n", http::gate::refuse},  // bare LF after a CRLF
      {"\r\n\r", http::gate::refuse},  // bare CR at a line's start
      {"\r\nX: y", http::gate::parse},  // one more field, sound
      // A line that starts with a control is no fault of its line breaks:
      // Beast judges it.
      {std::string_view("\r\n\0", 3), http::gate::parse},
      {"\r\n\x01", http::gate::parse},
  };
  for (const auto& [fault, want] : cases) {
    for (std::size_t pad = 0; pad < 40; ++pad) {
      const std::string input = header_with(fault, pad);
      SCOPED_TRACE(testing::Message() << "fault " << testing::PrintToString(std::string(fault)) << ", pad " << pad);
      http::scan_memo memo;
      const http::gate whole = http::header_gate(input, 64 * 1024, memo, sound);
      const http::gate pieces = gate_in_pieces(input, 64 * 1024);
      EXPECT_EQ(whole.verdict, pieces.verdict);
      EXPECT_EQ(whole.offer, pieces.offer);
      EXPECT_EQ(whole.why, pieces.why);
      EXPECT_EQ(whole.verdict, want);
      if (want == http::gate::parse) {
        EXPECT_EQ(whole.offer, std::string_view(input).substr(0, input.size() - 4));
        EXPECT_EQ(whole.line_end, input.find("\r\n"));
        EXPECT_EQ(pieces.line_end, input.find("\r\n"));
      }
    }
  }
}

// A bare CR or LF in the request line is refused whether the header comes
// whole or a byte at a time, wherever it falls in the first steps of the
// scan; a sound header with a long target is offered whole.
TEST(HeaderGateTest, BareLineBreakInRequestLine) {
  const struct {
    std::string_view fault;
    verdict want;
  } cases[] = {
      {"", http::gate::parse},
      {"\r", http::gate::refuse},
      {"\n", http::gate::refuse},
      {"\rb\n", http::gate::refuse},  // a bare CR and, two bytes on, a bare LF
      {"\r\r\n", http::gate::refuse},
  };
  for (const auto& [fault, want] : cases) {
    for (std::size_t pad = 0; pad < 40; ++pad) {
      const std::string input =
          "GET /" + std::string(pad, 'a') + std::string(fault) + "b HTTP/1.1\r\nHost: x\r\n\r\nbody";
      SCOPED_TRACE(testing::Message() << "fault " << testing::PrintToString(std::string(fault)) << ", pad " << pad);
      http::scan_memo memo;
      const http::gate whole = http::header_gate(input, 64 * 1024, memo, sound);
      const http::gate pieces = gate_in_pieces(input, 64 * 1024);
      EXPECT_EQ(whole.verdict, want);
      EXPECT_EQ(pieces.verdict, want);
      EXPECT_EQ(whole.offer, pieces.offer);
      EXPECT_EQ(whole.why, pieces.why);
      if (want == http::gate::parse) {
        EXPECT_EQ(whole.line_end, input.find("\r\n"));
      }
    }
  }
}

// A sound header is offered up to its empty line, however the window around
// it ends: at the empty line itself (the input's end or the limit), or with
// bytes after it that would be faults inside a header; one byte less of
// limit leaves it too large. Its length varies so that its end falls at
// every offset of a 32-byte step.
TEST(HeaderGateTest, HeaderEndingAtTheWindowsEnd) {
  enum window_end { roomy, at_header_end, one_byte_short };  // where the limit cuts the input
  const struct {
    std::string_view after;  // what follows the header
    window_end limit;
    verdict want;
  } cases[] = {
      {"", roomy, http::gate::parse},
      {"body", roomy, http::gate::parse},
      {" body", roomy, http::gate::parse},
      {"\nbody", roomy, http::gate::parse},
      {"\rbody", roomy, http::gate::parse},
      {"body", at_header_end, http::gate::parse},
      {"", one_byte_short, http::gate::refuse},
      {"body", one_byte_short, http::gate::refuse},
  };
  for (const auto& [after, limit, want] : cases) {
    for (std::size_t pad = 0; pad < 48; ++pad) {
      std::string input = header_with("", pad);
      input.resize(input.size() - 4);  // without its body
      const std::size_t header_size = input.size();
      input += after;
      const std::size_t window = limit == roomy ? 64 * 1024 : limit == at_header_end ? header_size : header_size - 1;
      SCOPED_TRACE(testing::Message() << "after " << testing::PrintToString(std::string(after)) << ", limit "
                                      << window << ", header " << header_size);
      http::scan_memo memo;
      const http::gate whole = http::header_gate(input, window, memo, sound);
      const http::gate pieces = gate_in_pieces(input, window);
      EXPECT_EQ(whole.verdict, want);
      EXPECT_EQ(pieces.verdict, want);
      EXPECT_EQ(whole.why, pieces.why);
      if (want == http::gate::parse) {
        EXPECT_EQ(whole.offer, std::string_view(input).substr(0, header_size));
        EXPECT_EQ(pieces.offer, whole.offer);
        EXPECT_EQ(whole.line_end, input.find("\r\n"));
      } else {
        EXPECT_EQ(whole.why, http::refusal::header_too_large);
      }
    }
  }
}

// A header cut anywhere before its empty line ends is waited for, whether
// its end falls within a 16-byte step or at the input's very end.
TEST(HeaderGateTest, HeaderCutShortIsWaitedFor) {
  const std::string input = header_with("", 5);
  const std::size_t end = input.size() - 4;  // without the body
  for (std::size_t size = 1; size < end; ++size) {
    SCOPED_TRACE(testing::Message() << "size " << size);
    http::scan_memo memo;
    EXPECT_EQ(http::header_gate(std::string_view(input).substr(0, size), 64 * 1024, memo, sound).verdict,
              http::gate::wait);
  }
}

}  // namespace

namespace {

// The SSE2 scan for the first notable byte finds what the byte-at-a-time
// scan finds, whatever the size of the window (every tail the 32- and
// 16-byte steps leave) and wherever the line breaks, spaces and controls
// fall. Each window is a heap buffer of exactly its size, so that a read
// past its end shows under ASan.
TEST(FirstNotableByteTest, SimdScanAgreesWithTheByteByByteScan) {
  static constexpr char alphabet[] = {'a', 'a', 'a', 'a', '\r', '\n', ' ', '\t', '\x01', '\x7f', '\x80', '\xff', ':'};
  std::uint64_t state = 0x9e3779b97f4a7c15;
  const auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (std::size_t size = 16; size <= 160; ++size) {
    for (int round = 0; round < 400; ++round) {
      const auto window = std::make_unique<char[]>(size);
      // Mostly plain bytes with a few notable ones, so that the first often
      // lies deep in the window, or nowhere.
      const std::uint64_t sparseness = 1 + next() % 64;
      for (std::size_t i = 0; i < size; ++i)
        window[i] = next() % sparseness == 0 ? alphabet[next() % sizeof alphabet] : 'a';
      const std::size_t want = http::detail::first_notable_byte_portable(window.get(), size);
      const std::size_t got = http::detail::first_notable_byte(window.get(), size);
      if (got != want) {
        ADD_FAILURE() << "size " << size << ": SSE2 " << got << ", byte by byte " << want << " in "
                      << testing::PrintToString(std::string(window.get(), size));
        return;
      }
    }
  }
}

}  // namespace
