#include "http/gates.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

// The gate's verdict on `input` offered one byte more at a time, as a slow
// client sends it, until it stops waiting.
http::gate gate_in_pieces(std::string_view input, std::size_t limit) {
  http::scan_memo memo;
  for (std::size_t size = 1; size < input.size(); ++size) {
    const http::gate verdict = http::header_gate(input.substr(0, size), limit, memo);
    if (verdict.verdict != http::gate::wait) return verdict;
  }
  return http::header_gate(input, limit, memo);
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
  const std::string_view faults[] = {
      "",         // sound
      "\r",       // bare CR
      "\n",       // bare LF
      "\r\r\n",   // CR before the CRLF
      "\r\n ",    // folded line
      "\r\n\t",   // folded line
      "\r\n\n",   // bare LF after a CRLF
      "\r\nX: y",  // one more field, sound
  };
  for (const std::string_view fault : faults) {
    for (std::size_t pad = 0; pad < 40; ++pad) {
      const std::string input = header_with(fault, pad);
      SCOPED_TRACE(testing::Message() << "fault " << testing::PrintToString(std::string(fault)) << ", pad " << pad);
      http::scan_memo memo;
      const http::gate whole = http::header_gate(input, 64 * 1024, memo);
      const http::gate pieces = gate_in_pieces(input, 64 * 1024);
      EXPECT_EQ(whole.verdict, pieces.verdict);
      EXPECT_EQ(whole.offer, pieces.offer);
      EXPECT_EQ(whole.why.status, pieces.why.status);
      EXPECT_EQ(whole.why.detail, pieces.why.detail);
      if (fault.empty() || fault == "\r\nX: y") {
        EXPECT_EQ(whole.verdict, http::gate::parse);
        EXPECT_EQ(whole.offer, std::string_view(input).substr(0, input.size() - 4));
        EXPECT_EQ(whole.line_end, input.find("\r\n"));
        EXPECT_EQ(pieces.line_end, input.find("\r\n"));
      } else {
        EXPECT_EQ(whole.verdict, http::gate::refuse);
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
    EXPECT_EQ(http::header_gate(std::string_view(input).substr(0, size), 64 * 1024, memo).verdict,
              http::gate::wait);
  }
}

}  // namespace
