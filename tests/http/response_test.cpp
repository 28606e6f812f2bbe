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
// at a time. Each kind is asked for twice in a row (the head used last),
// then the kind before it (a head kept in another place) and itself again;
// with more kinds than are kept, heads are also made anew over old ones.
// Every answer comes out as written out in full here.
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
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    order.insert(order.end(), {i, i});
    if (i > 0) order.insert(order.end(), {i - 1, i});
  }
  // A round that straddles a change of second is tried again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::string date(http::current_second().text);
    std::vector<std::string> answers;
    for (const std::size_t i : order) {
      const kind& k = kinds[i];
      std::string output = "before";
      http::append_response(output, k.status, k.connection, k.body, false);
      answers.push_back(output.substr(6));
    }
    if (http::current_second().text != date) continue;
    for (std::size_t at = 0; at < answers.size(); ++at) {
      const kind& k = kinds[order[at]];
      SCOPED_TRACE(testing::Message() << "status " << k.status << ", connection " << static_cast<int>(k.connection)
                                      << ", body of " << k.body.size() << ", answer " << at);
      EXPECT_EQ(answers[at], expected_answer(k, date));
    }
    return;
  }
  FAIL() << "the second changed during every attempt";
}

}  // namespace
