#include "http/connection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "support/connection_driver.hpp"
#include "support/responses.hpp"
#include "support/stock.hpp"

namespace {

using step = http::connection::step;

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
        EXPECT_EQ(connections[i].take(std::string_view(inputs[i]).substr(at, step), output), step::read);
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
  ASSERT_EQ(connection.take(head.substr(0, 30000), output), step::read);
  EXPECT_GE(connection.allocated(), 30000u) << "the input held";
  ASSERT_EQ(connection.take(head.substr(30000), output), step::read);
  EXPECT_EQ(connection.held_bytes(), 0u);
  EXPECT_GE(connection.allocated(), target.size()) << "the parser's copy of the target";
  ASSERT_EQ(connection.take("abc", output), step::read);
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
  ASSERT_EQ(connection.take(socks + shoes.substr(0, 9), output), step::read);
  EXPECT_EQ(bodies(output), std::vector<std::string>{"$5.00\n"});

  // The first answer is on its way: the rest of the second request and a
  // third come meanwhile.
  connection.hold(shoes.substr(9));
  connection.hold(socks);
  EXPECT_EQ(connection.held_bytes(), shoes.size() + socks.size());

  output.clear();
  EXPECT_EQ(connection.resume(output), step::read);
  EXPECT_EQ(bodies(output), (std::vector<std::string>{"$50.00\n", "$5.00\n"}));
  EXPECT_EQ(connection.held_bytes(), 0u);
}

// ---- What follows an answer, against a carrier that records what it is
// asked to do.

struct recording_carrier {
  std::vector<std::string> calls;
  bool send_all_at_once = true;
  bool pending = false;  // the socket holds input not read yet

  bool send(std::string& output) {
    calls.push_back("send " + std::to_string(output.size()));
    return send_all_at_once;
  }
  bool input_pending() const { return pending; }
  void linger() { calls.push_back("linger"); }
  void close() { calls.push_back("close"); }
  void drop() { calls.push_back("drop"); }
};

std::string get(std::string_view target) { return "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n"; }

TEST(DeliverTest, SendsThenDoesWhatTheStepSays) {
  const struct {
    const char* name;
    step then;
    std::string output;
    bool all_at_once;
    bool read_on;
    std::vector<std::string> calls;
  } cases[] = {
      {"read on", step::read, "abc", true, true, {"send 3"}},
      {"nothing to send", step::read, "", true, true, {}},
      {"answer then close", step::close, "abc", true, false, {"send 3", "linger"}},
      {"close without an answer", step::close, "", true, false, {"linger"}},
      {"drop: close at once, unanswered", step::drop, "abc", true, false, {"drop"}},
      {"a resume that answers nothing is dropped", step::resume, "", true, false, {"drop"}},
      {"the answer waits for the socket", step::read, "abc", false, false, {"send 3"}},
      {"the answer waits, close after it", step::close, "abc", false, false, {"send 3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recording_carrier carrier{.calls = {}, .send_all_at_once = c.all_at_once};
    http::connection connection(stock(), {});
    std::string output = c.output;
    EXPECT_EQ(connection.deliver(carrier, c.then, output), c.read_on);
    EXPECT_EQ(carrier.calls, c.calls);
  }
}

TEST(DeliverTest, ResumesUntilTheConnectionWaitsForInput) {
  // Three pipelined requests and room for one answer at a time: three sends.
  http::connection connection(stock(), {.pending_output_bytes = 1});
  recording_carrier carrier;
  std::string output;
  EXPECT_TRUE(connection.receive(carrier, get("/list") + get("/list") + get("/list"), output));
  ASSERT_EQ(carrier.calls.size(), 3u);
  EXPECT_EQ(connection.held_bytes(), 0u);
}

// What follows once an answer that waited for the socket is out: what the
// step said then, and the input that came meanwhile answered after it.
TEST(DeliverTest, WhatWaitedForTheSocketFollowsOnceWritten) {
  const struct {
    const char* name;
    std::string first;  // the first read
    std::string held;   // what comes while its answer is on its way
    std::vector<std::string> calls_once_written;  // "send first": as many bytes as the first answer
    bool read_on;
  } cases[] = {
      {"read on", get("/list"), "", {}, true},
      {"answer what came meanwhile", get("/list"), get("/list"), {"send first"}, false},
      {"close after it, as asked", "GET /list HTTP/1.0\r\n\r\n", "", {"close"}, false},
      {"a refusal ends it whatever came", "BAD\r\n\r\n", get("/list"), {"linger"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::connection connection(stock(), {});
    recording_carrier carrier{.calls = {}, .send_all_at_once = false};
    std::string output;
    EXPECT_FALSE(connection.receive(carrier, c.first, output));
    ASSERT_EQ(carrier.calls.size(), 1u);
    const std::string first = carrier.calls[0];
    if (!c.held.empty()) connection.hold(c.held);
    carrier.calls.clear();
    EXPECT_EQ(connection.written(carrier, output), c.read_on);
    std::vector<std::string> want = c.calls_once_written;
    std::replace(want.begin(), want.end(), std::string("send first"), first);
    EXPECT_EQ(carrier.calls, want);
  }
}

// How a connection ends after its last answer: at once only where the
// client asked to close in a request read whole and nothing can follow;
// lingering wherever input is unread or may come.
TEST(DeliverTest, ClosesAtOnceOnlyWhenNothingCanFollow) {
  const std::string close = "GET /list HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const struct {
    const char* name;
    std::string input;
    bool pending;  // the socket holds input not read yet
    const char* ending;
  } cases[] = {
      {"Connection: close", close, false, "close"},
      {"HTTP/1.0 without keep-alive", "GET /list HTTP/1.0\r\n\r\n", false, "close"},
      {"a body read whole, then close", "POST /list HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 3\r\n\r\nabc",
       false, "close"},
      {"the socket holds more", close, true, "linger"},
      {"a request after it in the same read", close + get("/list"), false, "linger"},
      {"a part of one after it", close + "GET /li", false, "linger"},
      {"a refusal", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", false, "linger"},
      {"a refusal that asked to close", "GET /a%zz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", false, "linger"},
      {"a body too long to read", "POST /list HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999\r\n\r\nab", false,
       "linger"},
      {"answered before its body was sent", "POST /list HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n",
       false, "linger"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::connection connection(stock(), {});
    recording_carrier carrier{.calls = {}, .send_all_at_once = true, .pending = c.pending};
    std::string output;
    EXPECT_FALSE(connection.receive(carrier, c.input, output));
    ASSERT_EQ(carrier.calls.size(), 2u);
    EXPECT_EQ(carrier.calls[1], c.ending);
  }
}

}  // namespace
