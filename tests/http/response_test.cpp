#include "http/response.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "http/date.hpp"

namespace {

using http::connection_header;

struct kind {
  int status;
  std::string_view reason;
  connection_header connection;
  std::string body;
};

// The answer `k` calls for, written out in full, dated `date`.
std::string expected_answer(const kind& k, std::string_view date) {
  static constexpr std::string_view connection_lines[] = {"", "\r\nConnection: keep-alive", "\r\nConnection: close"};
  return "HTTP/1.1 " + std::to_string(k.status) + " " + std::string(k.reason) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nDate: " + std::string(date) +
         "\r\nContent-Length: " + std::to_string(k.body.size()) +
         std::string(connection_lines[static_cast<int>(k.connection)]) + "\r\n\r\n" + k.body;
}

// Heads are made once a second and then copied, for a few kinds of answer
// at a time: more kinds than are kept, each asked for twice in a row, all
// come out as they would if made afresh.
TEST(AppendResponseTest, EveryKindOfAnswerGetsItsOwnHead) {
  std::vector<kind> kinds;
  for (const auto& [status, reason] : {std::pair<int, std::string_view>{200, "OK"}, {404, "Not Found"},
                                       {400, "Bad Request"}}) {
    for (const connection_header connection :
         {connection_header::none, connection_header::keep_alive, connection_header::close}) {
      for (const std::string& body : {std::string(), std::string("$5.00\n"), std::string(1234, 'x')})
        kinds.push_back({status, reason, connection, body});
    }
  }
  // A round that straddles a change of second is tried again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::string date(http::current_second().text);
    std::vector<std::string> answers;
    for (int round = 0; round < 2; ++round) {
      for (const kind& k : kinds) {
        std::string output = "before";
        http::append_response(output, k.status, k.connection, k.body, false);
        answers.push_back(output.substr(6));
      }
    }
    if (http::current_second().text != date) continue;
    for (std::size_t i = 0; i < answers.size(); ++i) {
      const kind& k = kinds[i % kinds.size()];
      SCOPED_TRACE(testing::Message() << "status " << k.status << ", connection " << static_cast<int>(k.connection)
                                      << ", body of " << k.body.size() << ", round " << i / kinds.size());
      EXPECT_EQ(answers[i], expected_answer(k, date));
    }
    return;
  }
  FAIL() << "the second changed during every attempt";
}

}  // namespace
