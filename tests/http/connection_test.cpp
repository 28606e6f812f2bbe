#include "http/connection.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/connection_driver.hpp"
#include "support/responses.hpp"
#include "support/stock.hpp"

namespace {

using next = http::connection::next;

// The bodies of the complete responses in `output`, in order.
std::vector<std::string> bodies(std::string_view output) {
  std::vector<std::string> found;
  while (!output.empty()) {
    const test_support::read_result read = test_support::read_response(output);
    if (read.state != test_support::read_result::complete) break;
    found.push_back(read.r.body);
    output.remove_prefix(read.size);
  }
  return found;
}

// Connections served on one thread share its spare parser and its spare
// storage for held input, one connection at a time. Each request here stops
// mid-header, mid-body or mid-chunk in turn on the two connections, so each
// must keep its own parser, input and target while the other takes the
// spares (one target is shown to the parser rewritten, as HTTP/1.1).
TEST(ConnectionTest, InterleavedConnectionsOnOneThreadKeepTheirOwnRequests) {
  const std::string socks = "GET /price?item=socks HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string shoes_after_body =
      "POST /price?item=shoes HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789";
  const std::string shoes_after_chunks =
      "POST /price?item=shoes HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n0\r\n\r\n";
  const std::string hat_after_body =
      "POST /price?item=hat HTTP/1.2\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789";
  const std::string inputs[2] = {socks + shoes_after_body + socks, shoes_after_chunks + socks + hat_after_body};
  const std::vector<std::string> want[2] = {{"$5.00\n", "$50.00\n", "$5.00\n"},
                                            {"$50.00\n", "$5.00\n", "no such item: \"hat\"\n"}};
  for (const std::size_t step : {1, 7, 23, 61}) {
    SCOPED_TRACE("pieces of " + std::to_string(step) + " bytes");
    http::connection connections[2] = {{stock(), {}}, {stock(), {}}};
    std::string outputs[2];
    for (std::size_t at = 0; at < inputs[0].size() || at < inputs[1].size(); at += step) {
      for (int i = 0; i < 2; ++i) {
        if (at >= inputs[i].size()) continue;
        std::string output;
        EXPECT_EQ(connections[i].take(std::string_view(inputs[i]).substr(at, step), output), next::read);
        outputs[i] += output;
      }
    }
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(bodies(outputs[i]), want[i]) << "connection " << i;
      EXPECT_EQ(connections[i].held_bytes(), 0u) << "connection " << i;
    }
  }
}

// A request held for its body copies its method and target out of the read
// they came in; one without a target of its own ("*") must copy nothing of
// the request before it, whose bytes are spent by then (the driver poisons
// them) or moved as the held input grew.
TEST(ConnectionTest, ARequestHeldForItsBodyKeepsNothingOfTheOneBefore) {
  const std::vector<std::string> reads = {
      "GET /price?item=socks&pad=" + std::string(3000, 'p') + " HTTP/1.1\r\nHost: x\r\nX-A: aaa",
      "aaa\r\n\r\nOP",
      "TIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nX-Long: " + std::string(30000, 'l') + "\r\n\r\nab",
      "cde",
      "GET /price?item=shoes HTTP/1.1\r\nHost: x\r\n\r\n",
  };
  using sends = test_support::connection_driver::sends;
  for (const sends how : {sends::at_once, sends::later}) {
    SCOPED_TRACE(how == sends::later ? "answers sent later" : "answers sent at once");
    test_support::connection_driver connection(stock(), {}, how);
    for (const std::string& read : reads) connection.receive(read);
    connection.flush();
    EXPECT_EQ(bodies(connection.output()), (std::vector<std::string>{"$5.00\n", "", "$50.00\n"}));
    EXPECT_FALSE(connection.closed());
  }
}

// What a connection takes of the heap for its client, which the server
// counts against its memory budget: nothing between requests; the input
// held while a header is incomplete; and while a request waits for its
// body, the parser with its copy of the target, however long.
TEST(ConnectionTest, CountsWhatItHoldsForItsClient) {
  const std::string target = "/price?item=socks&pad=" + std::string(40000, 'p');
  const std::string head = "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\n";
  http::connection connection(stock(), {});
  std::string output;
  EXPECT_EQ(connection.allocated(), 0u);
  ASSERT_EQ(connection.take(head.substr(0, 30000), output), next::read);
  EXPECT_GE(connection.allocated(), 30000u) << "the input held";
  ASSERT_EQ(connection.take(head.substr(30000), output), next::read);
  EXPECT_EQ(connection.held_bytes(), 0u);
  EXPECT_GE(connection.allocated(), target.size()) << "the parser's copy of the target";
  ASSERT_EQ(connection.take("abc", output), next::read);
  EXPECT_EQ(bodies(output), std::vector<std::string>{"$5.00\n"});
  EXPECT_EQ(connection.allocated(), 0u) << "the parser is given back once answered";
}

// Input that comes while an answer is on its way is held, unanswered, and
// answered in order by resume() once the answer is out.
TEST(ConnectionTest, InputHeldWhileAnAnswerIsOnItsWayIsAnsweredAfterIt) {
  const std::string socks = "GET /price?item=socks HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string shoes = "GET /price?item=shoes HTTP/1.1\r\nHost: x\r\n\r\n";
  http::connection connection(stock(), {});
  std::string output;
  ASSERT_EQ(connection.take(socks + shoes.substr(0, 9), output), next::read);
  EXPECT_EQ(bodies(output), std::vector<std::string>{"$5.00\n"});

  // The first answer is on its way: the rest of the second request and a
  // third come meanwhile.
  connection.hold(shoes.substr(9));
  connection.hold(socks);
  EXPECT_TRUE(connection.has_unanswered());
  EXPECT_EQ(connection.held_bytes(), shoes.size() + socks.size());

  output.clear();
  EXPECT_EQ(connection.resume(output), next::read);
  EXPECT_EQ(bodies(output), (std::vector<std::string>{"$50.00\n", "$5.00\n"}));
  EXPECT_FALSE(connection.has_unanswered());
  EXPECT_EQ(connection.held_bytes(), 0u);
}

}  // namespace
