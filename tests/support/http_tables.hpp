// Tables of exchanges with the HTTP layer: a row is an input and what may
// come of it (the answers, each a status or a refusal named by its entry in
// http::refusals, the handler's calls, how the connection ends). Rows are
// fed through connection_driver, as the loops feed a connection.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/handler.hpp"
#include "http/limits.hpp"
#include "http/refusal.hpp"
#include "support/connection_driver.hpp"
#include "support/responses.hpp"

namespace test_support {

// Each refusal's identifier as refusal.hpp spells it, for failure messages.
inline constexpr std::array<std::string_view, http::refusals.size()> refusal_names = {
    "line_break_in_request_line", "method_too_long", "target_too_long", "malformed_request_line",
    "byte_not_in_target", "line_break_in_header", "header_too_large", "foreign_version", "connect",
    "asterisk_not_for_options", "unreadable_target", "malformed_header", "malformed_field_name",
    "malformed_field_value", "malformed_host", "invalid_content_length", "invalid_transfer_encoding",
    "missing_host", "repeated_host", "transfer_encoding_in_http10", "transfer_codings_not_a_list",
    "chunked_not_last", "unsupported_transfer_coding", "line_break_in_chunk_line", "chunk_line_too_long",
    "malformed_chunked_body", "trailer_too_large", "malformed_request",
};

inline std::string_view name_of(http::refusal fault) { return refusal_names[static_cast<std::size_t>(fault)]; }

// The status line and body the server sends for `fault`.
inline std::string status_line_of(http::refusal fault) {
  const http::refusal_answer& entry = http::answer_to(fault);
  return "HTTP/1.1 " + std::to_string(entry.status) + " " + std::string(entry.reason);
}
inline std::string body_of(http::refusal fault) {
  const http::refusal_answer& entry = http::answer_to(fault);
  return std::string(entry.reason) + ": " + std::string(entry.text) + "\n";
}

// Whether `r` is the answer to `fault`: its whole status line and body.
inline bool is_refusal(const response& r, http::refusal fault) {
  return r.status_line == status_line_of(fault) && r.body == body_of(fault);
}

// An answer as a failure message shows it: a refusal by the identifiers of
// every entry it matches (some share their text), anything else by status.
inline std::string describe(const response& r) {
  std::string names;
  for (const http::refusal_answer& entry : http::refusals) {
    if (!is_refusal(r, entry.fault)) continue;
    if (!names.empty()) names += '|';
    names += name_of(entry.fault);
  }
  return names.empty() ? std::to_string(r.status) : names;
}

// Records every call and answers with the method, the decoded path and the
// raw query, so a test sees when and with what the handler ran.
struct recorder {
  mutable std::vector<std::string> calls;

  void ServeHTTP(http::response_writer& w, const http::request& req) const {
    std::string line = std::string(req.method) + " " + std::string(req.url.path());
    if (req.url.has_query()) line.append("?").append(req.url.raw_query());
    calls.push_back(line);
    w.write(line + "\n");
  }
};

// Splits answer bytes into responses, checking what every response carries
// beyond its framing: each field once, the plain-text Content-Type and an
// IMF-fixdate Date. The responses numbered in `heads` answer HEAD requests
// and carry no body bytes.
inline std::vector<response> parse_responses(std::string_view bytes, const std::set<std::size_t>& heads = {}) {
  static const std::regex imf_fixdate(
      R"(^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT$)");
  std::string problem;
  std::vector<response> responses = read_responses(bytes, heads, problem);
  EXPECT_EQ(problem, "");
  for (const response& r : responses) {
    std::set<std::string> names;
    for (const auto& field : r.fields) EXPECT_TRUE(names.insert(field.first).second) << "repeated " << field.first;
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    const std::string date = r.header("Date").value_or("");
    EXPECT_TRUE(std::regex_match(date, imf_fixdate)) << "Date: " << date;
  }
  return responses;
}

// What came of feeding one input.
struct outcome {
  std::string output;
  std::vector<response> responses;
  bool close = false;
  bool lingered = false;  // it closed lingering, dropping what still came
  std::vector<std::string> calls;
  std::size_t unconsumed = 0;  // input held for the next request, when open

  // The same answers (their Date aside), end and calls.
  bool operator==(const outcome& o) const {
    if (responses.size() != o.responses.size()) return false;
    for (std::size_t i = 0; i < responses.size(); ++i)
      if (responses[i].status_line != o.responses[i].status_line || responses[i].body != o.responses[i].body)
        return false;
    return close == o.close && lingered == o.lingered && calls == o.calls && unconsumed == o.unconsumed;
  }
};

inline std::string describe(const outcome& o) {
  std::ostringstream text;
  text << "answers {";
  for (const response& r : o.responses) text << ' ' << describe(r);
  text << " }, " << (o.close ? (o.lingered ? "lingered" : "closed") : "open") << ", calls {";
  for (const std::string& call : o.calls) text << " \"" << call << '"';
  text << " }, " << o.unconsumed << " bytes unconsumed";
  return text.str();
}

inline void PrintTo(const outcome& o, std::ostream* out) { *out << describe(o); }

using sends = connection_driver::sends;

// Feeds `input` as the server's loop would, in reads that end at `cuts`,
// with its answers sent as `how` says, to a connection whose handler is a
// fresh recorder.
inline outcome feed(std::string_view input, const std::vector<std::size_t>& cuts, const http::limits& limits = {},
                    sends how = sends::at_once, const std::set<std::size_t>& heads = {}) {
  const recorder handler;
  connection_driver connection(handler, limits, how);
  connection.receive_in_pieces(input, cuts);
  connection.flush();
  outcome o;
  o.output = connection.output();
  o.responses = parse_responses(o.output, heads);
  o.close = connection.closed();
  o.lingered = connection.lingered();
  o.calls = handler.calls;
  o.unconsumed = o.close ? 0 : connection.unconsumed();
  // A closing connection says so in its last answer.
  if (o.close && !o.responses.empty()) {
    EXPECT_EQ(o.responses.back().header("Connection"), "close") << "the last answer before closing";
  }
  return o;
}

// What one answer must be: a status (of an answer of the handler's), or
// the refusal `fault`, its status line and body exactly.
struct expected_answer {
  // Implicit, so that rows write a bare status or refusal.
  expected_answer(int s) : status(s) {}
  expected_answer(http::refusal f) : status(http::answer_to(f).status), fault(f) {}

  bool matches(const response& r) const { return fault ? is_refusal(r, *fault) : r.status == status; }

  int status;
  std::optional<http::refusal> fault;
};

// One way an input may be answered.
struct reading {
  std::vector<expected_answer> answers;
  bool close;
  std::vector<std::string> calls;                 // what the handler saw, in order
  std::optional<std::string> connection = {};     // Connection field of the last answer ("" for none), if checked
  std::size_t unconsumed = 0;                     // input held for the next request, when open
  std::optional<bool> lingers = {};               // whether it closed lingering, if checked
};

// The input is refused with `fault` alone, by the server itself: the
// handler is not called, and the connection lingers, since the client may
// still be sending.
inline reading refused(http::refusal fault) { return {{fault}, true, {}, "close", 0, true}; }

inline bool matches(const outcome& o, const reading& r) {
  if (o.close != r.close || o.calls != r.calls || o.responses.size() != r.answers.size()) return false;
  if (!o.close && o.unconsumed != r.unconsumed) return false;
  if (r.lingers && o.lingered != *r.lingers) return false;
  if (r.connection && !o.responses.empty() && o.responses.back().header("Connection").value_or("") != *r.connection)
    return false;
  for (std::size_t i = 0; i < o.responses.size(); ++i)
    if (!r.answers[i].matches(o.responses[i])) return false;
  return true;
}

inline std::string describe(const reading& r) {
  std::ostringstream text;
  text << "answers {";
  for (const expected_answer& a : r.answers) text << ' ' << (a.fault ? name_of(*a.fault) : std::to_string(a.status));
  text << " }, " << (r.close ? "close" : "open");
  if (r.lingers) text << (*r.lingers ? " lingering" : " at once");
  text << ", calls {";
  for (const std::string& call : r.calls) text << " \"" << call << '"';
  text << " }";
  if (!r.close) text << ", " << r.unconsumed << " bytes unconsumed";
  return text.str();
}

// One row: an input and the readings it may get.
struct exchange_case {
  std::string name;
  std::string input;
  std::vector<reading> allowed;

  exchange_case(std::string n, std::string i, std::vector<reading> a)
      : name(std::move(n)), input(std::move(i)), allowed(std::move(a)) {}
  // A row with one reading, written out.
  exchange_case(std::string n, std::string i, std::vector<expected_answer> answers, bool close,
                std::vector<std::string> calls, std::string connection, std::size_t unconsumed = 0)
      : exchange_case(std::move(n), std::move(i),
                      std::vector<reading>{{std::move(answers), close, std::move(calls), std::move(connection),
                                            unconsumed}}) {}
};

// How a table is fed.
struct table_options {
  http::limits limits{};
  std::string after;   // appended to every input
  bool splits = false;  // also byte by byte (answers sent at once and later) and split in two at every point
  std::string_view never_called = {};  // an ending no handler call may have (a body taken for a request)
};

// Feeds each row whole and checks it gets one of its readings, and that each
// call's text comes back in call order; with `splits`, that every way of
// cutting the input up ends the same.
inline void check_cases(const std::vector<exchange_case>& cases, const table_options& options = table_options()) {
  for (const exchange_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string input = c.input + options.after;
    const outcome whole = feed(input, {}, options.limits);
    bool found = false;
    for (const reading& r : c.allowed) found = found || matches(whole, r);
    if (!found) {
      std::string wanted;
      for (const reading& r : c.allowed) wanted += "\n  " + describe(r);
      ADD_FAILURE() << "got " << describe(whole) << "\nwant one of:" << wanted;
    }
    std::size_t answered = 0;
    for (const response& r : whole.responses)
      if (answered < whole.calls.size() && r.body == whole.calls[answered] + "\n") ++answered;
    EXPECT_EQ(answered, whole.calls.size()) << "each call's text comes back, in call order";
    if (!options.never_called.empty()) {
      for (const std::string& call : whole.calls) EXPECT_FALSE(call.ends_with(options.never_called)) << call;
    }
    if (!options.splits) continue;
    std::vector<std::size_t> every_byte;
    for (std::size_t at = 1; at < input.size(); ++at) every_byte.push_back(at);
    EXPECT_EQ(feed(input, every_byte, options.limits), whole) << "byte by byte";
    // Each byte comes while the answer before it is still on its way.
    EXPECT_EQ(feed(input, every_byte, options.limits, sends::later), whole) << "byte by byte, answers sent later";
    for (std::size_t at = 1; at < input.size(); ++at) {
      const outcome split = feed(input, {at}, options.limits);
      if (split == whole) continue;
      ADD_FAILURE() << "split at " << at << ": " << describe(split) << "\nwhole: " << describe(whole);
      break;  // one split is enough to show it
    }
  }
}

// The same, fed whole only, to connections with `limits`.
inline void check_cases(const std::vector<exchange_case>& cases, const http::limits& limits) {
  check_cases(cases, table_options{.limits = limits, .after = {}, .splits = false, .never_called = {}});
}

}  // namespace test_support
