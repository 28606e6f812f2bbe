// The whole request path without sockets, as the event loops drive it:
// client bytes go through a connection (held input, the thread's spare
// parser and input storage, Beast's parser, the request checks, the answers)
// to the price table holding the stock items, and the answer bytes are
// checked. Every read is poisoned once taken, so a view kept into it fails.
//
// Input layout: byte 0 picks where the client bytes split between reads,
// byte 1 picks the limits (one value in four gives small ones, so that the
// header, body and output limits are reached), the rest are the client bytes.
//
// Each input is fed to four connections: whole in one read; split in two;
// and to two connections on one thread at once, in three reads each cut at
// different places, taking turns, their answers sent only by the next read
// (so input arrives while an answer is on its way and is held), while they
// lend each other the thread's spares.
//
// Properties:
// - the output is a sequence of complete responses: "HTTP/1.1 NNN reason",
//   Content-Type, Date and Content-Length each once, Connection at most once,
//   and a body of Content-Length bytes (none for an answer to HEAD);
// - only the last response may say "Connection: close", and it says so
//   exactly when the connection is closed;
// - the answers do not depend on how the bytes were split or interleaved
//   with another connection's: every feeding gets the same output as one
//   read, apart from Date values;
// - each request of the run at the front of the input that is plain enough
//   for a reference written here from the service's rules alone (GET or
//   HEAD, an origin-form target of plain bytes, HTTP/1.1, one plain Host and
//   plain fields, no body) gets the answer it must: the price of a stock
//   item, the list, or 404 with the text that names the item or the page.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/protocol.hpp"
#include "price_list.hpp"
#include "property.hpp"
#include "support/connection_driver.hpp"
#include "support/responses.hpp"
#include "support/stock.hpp"

namespace {

using fuzz::require;

http::limits limits_for(std::uint8_t selector) {
  if ((selector & 3) != 3) return {};
  static constexpr std::uint32_t header_bytes[] = {24, 64, 100, 400};
  static constexpr std::uint64_t discarded_body_bytes[] = {0, 3, 16, 256};
  static constexpr std::size_t pending_output_bytes[] = {1, 120, 300, 2048};
  return {header_bytes[(selector >> 2) & 3], discarded_body_bytes[(selector >> 4) & 3],
          pending_output_bytes[(selector >> 6) & 3]};
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// "Sun, 06 Nov 1994 08:49:37 GMT" in shape.
bool is_imf_fixdate(std::string_view date) {
  static constexpr std::string_view shape = "Aaa, 00 Aaa 0000 00:00:00 GMT";
  if (date.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const char s = shape[i];
    const char c = date[i];
    if (s == '0' ? !is_digit(c) : s == 'A' ? !(c >= 'A' && c <= 'Z') : s == 'a' ? !(c >= 'a' && c <= 'z') : c != s)
      return false;
  }
  return true;
}

// Checks that `out` is a sequence of well-formed responses to a connection
// that sent `in`, and returns it with every Date value blanked out.
std::string check_responses(std::string_view out, std::string_view in, bool closed) {
  std::string normalized;
  std::size_t bodiless_left = count(in, "HEAD");  // answers to HEAD carry no body
  bool said_close = false;
  while (!out.empty()) {
    require(!said_close, "nothing follows a response that closes the connection", out);
    // The head alone first; whether a body follows is told below.
    const test_support::read_result head = test_support::read_response(out, true);
    require(head.state == test_support::read_result::complete, "a response is well-formed and whole",
            head.problem + "\n" + std::string(out));
    const test_support::response& r = head.r;
    require(r.status >= 100 && r.status < 600, "the status is a known class", r.status_line);
    normalized.append(r.status_line).append("\r\n");
    out.remove_prefix(head.head_size);

    int content_types = 0, dates = 0, lengths = 0, connections = 0;
    for (const auto& [name, value] : r.fields) {
      if (name == "Content-Type") {
        ++content_types;
        require(value == "text/plain; charset=utf-8", "Content-Type is plain UTF-8 text", value);
      } else if (name == "Date") {
        ++dates;
        require(is_imf_fixdate(value), "Date is an IMF-fixdate", value);
        normalized.append("Date: -\r\n");
        continue;
      } else if (name == "Content-Length") {
        ++lengths;
      } else if (name == "Connection") {
        ++connections;
        require(value == "close" || value == "keep-alive", "Connection is close or keep-alive", value);
        said_close = value == "close";
      } else {
        require(false, "only Content-Type, Date, Content-Length and Connection headers", name);
      }
      normalized.append(name).append(": ").append(value).append("\r\n");
    }
    require(content_types == 1 && dates == 1 && lengths == 1 && connections <= 1,
            "Content-Type, Date and Content-Length once each, Connection at most once");
    normalized.append("\r\n");

    // The body: Content-Length bytes, or none for an answer to HEAD. Bodies
    // never start like a status line, so what follows tells them apart.
    const std::size_t length = head.content_length;
    if (length > 0 && (out.empty() || out.substr(0, 9) == "HTTP/1.1 ")) {
      require(bodiless_left > 0, "only answers to HEAD omit the body");
      --bodiless_left;
      continue;
    }
    require(out.size() >= length, "the body is as long as Content-Length says", out);
    const std::string_view body = out.substr(0, length);
    require(body.empty() || body.back() == '\n', "a body is whole lines", body);
    normalized.append(body);
    out.remove_prefix(length);
  }
  require(said_close == closed, "the last response says Connection: close exactly when the connection closes");
  return normalized;
}

// The reference: what the first request of a connection must be answered
// with, written from the service's rules without its code.

// A byte of a plain target: letters, digits and "-._~/" in the path, and
// "=" and "&" too in the query. No escapes, no "+", no ";": nothing that
// decoding, quoting or the path's escaping would change.
bool is_plain_target_byte(char c, bool in_query) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  if (c == '-' || c == '.' || c == '_' || c == '~' || c == '/') return true;
  return in_query && (c == '=' || c == '&');
}

std::string lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A header field the reference can judge: a name of letters, digits and
// "-", a value of printable ASCII; none that frames a body, asks to expect
// or to close, or upgrades.
bool is_plain_field(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (const char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
  for (const char c : value)
    if (c < ' ' || c > '~') return false;
  static constexpr std::string_view framing[] = {"content-length", "transfer-encoding", "expect", "connection",
                                                 "upgrade", "proxy-connection", "keep-alive", "te", "trailer"};
  const std::string lower = lowercase(name);
  return std::find(std::begin(framing), std::end(framing), lower) == std::end(framing);
}

// A Host value of the plainest kind: a lowercase name and an optional port.
bool is_plain_host(std::string_view value) {
  const std::size_t colon = std::min(value.find(':'), value.size());
  if (colon == 0) return false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    const bool ok = i < colon ? (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-'
                              : i == colon || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

struct known_answer {
  int status;
  std::string body;
  bool head;  // the body is left out
};

// The value of the first "item" pair of a plain query, or "".
std::string item_of(std::string_view query) {
  while (true) {
    const std::size_t end = std::min(query.find('&'), query.size());
    const std::string_view pair = query.substr(0, end);
    const std::size_t equals = std::min(pair.find('='), pair.size());
    if (!pair.empty() && pair.substr(0, equals) == "item")
      return std::string(equals == pair.size() ? std::string_view() : pair.substr(equals + 1));
    if (end == query.size()) return {};
    query.remove_prefix(end + 1);
  }
}

// The answer the service gives a plain target: "/list" lists the stock,
// "/price" gives the price of the query's first item, and any other path
// is no page.
known_answer answer_to_target(std::string_view target) {
  const std::size_t question = std::min(target.find('?'), target.size());
  const std::string_view path = target.substr(0, question);
  if (path == "/list") return {200, "shoes: $50.00\nsocks: $5.00\n", false};
  if (path != "/price") return {404, "no such page: " + std::string(target) + "\n", false};
  const std::string item = question == target.size() ? std::string() : item_of(target.substr(question + 1));
  if (item == "shoes") return {200, "$50.00\n", false};
  if (item == "socks") return {200, "$5.00\n", false};
  return {404, "no such item: \"" + item + "\"\n", false};
}

// The answer the request at the front of `in` must get, when it is plain
// enough for the reference, with the default limits, and its `size`;
// nothing otherwise.
std::optional<known_answer> reference_answer(std::string_view in, std::size_t& size) {
  const std::size_t header_end = in.find("\r\n\r\n");
  if (header_end == std::string_view::npos || header_end + 4 > http::limits{}.header_bytes) return std::nullopt;
  size = header_end + 4;
  std::string_view lines = in.substr(0, header_end + 2);
  const std::string_view line = lines.substr(0, lines.find("\r\n"));
  lines.remove_prefix(line.size() + 2);
  // "GET /target HTTP/1.1", or HEAD.
  const std::size_t first = line.find(' ');
  const std::size_t last = line.rfind(' ');
  if (first == std::string_view::npos || first == last || line.substr(last) != " HTTP/1.1") return std::nullopt;
  const std::string_view method = line.substr(0, first);
  const std::string_view target = line.substr(first + 1, last - first - 1);
  if ((method != "GET" && method != "HEAD") || target.empty() || target[0] != '/') return std::nullopt;
  bool in_query = false;
  for (const char c : target) {
    if (c == '?' && !in_query) {
      in_query = true;
    } else if (!is_plain_target_byte(c, in_query)) {
      return std::nullopt;
    }
  }
  // Plain fields, one of them a plain Host.
  int hosts = 0;
  while (!lines.empty()) {
    const std::string_view field = lines.substr(0, lines.find("\r\n"));
    lines.remove_prefix(field.size() + 2);
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view name = field.substr(0, colon);
    std::string_view value = field.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
    if (!is_plain_field(name, value)) return std::nullopt;
    if (lowercase(name) == "host" && (++hosts > 1 || !is_plain_host(value))) return std::nullopt;
  }
  if (hosts != 1) return std::nullopt;
  known_answer want = answer_to_target(target);
  want.head = method == "HEAD";
  return want;
}

// The lines of `text`, each with its "\n", sorted.
std::string sorted_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size() - 1);
    lines.push_back(text.substr(0, end + 1));
    text.remove_prefix(end + 1);
  }
  std::sort(lines.begin(), lines.end());
  std::string joined;
  for (const std::string_view line : lines) joined += line;
  return joined;
}

// Checks the answers in `out` to the plain requests at the front of `in`
// against the reference's, up to the first request that is not plain.
void check_plain_answers(std::string_view out, std::string_view in) {
  std::size_t size = 0;
  for (std::optional<known_answer> want = reference_answer(in, size); want; want = reference_answer(in, size)) {
    in.remove_prefix(size);
    const test_support::read_result got = test_support::read_response(out, want->head);
    require(got.state == test_support::read_result::complete, "a plain request is answered", out);
    out.remove_prefix(got.size);
    require(got.r.status == want->status, "a plain request gets the status the service gives it",
            got.r.status_line);
    require(!got.r.header("Connection"), "a plain HTTP/1.1 request's answer keeps the connection without saying so");
    require(got.content_length == want->body.size(), "a plain request's answer is as long as the reference's",
            got.r.status_line);
    if (want->head) continue;
    // The list's lines come in the table's order, which is no rule: compared
    // as sorted lines.
    require(sorted_lines(got.r.body) == sorted_lines(want->body), "a plain request gets the body the service gives it",
            got.r.body + "\n--- want: ---\n" + want->body);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  using test_support::connection_driver;
  const http::limits limits = limits_for(data[1]);
  const std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);
  // Past 64 KiB held, a connection drops a client that sends more in one
  // go than any request may hold: the feedings would differ by design.
  if (bytes.size() > 64 * 1024) return 0;
  const std::size_t split = bytes.size() * data[0] / 255;

  // Checks one feeding's answers and returns them normalized.
  const auto answers_of = [&](const connection_driver& driver) {
    require(!driver.stalled(), "a connection asked to resume always makes progress");
    require(!driver.dropped(), "small input is never dropped");
    return check_responses(driver.output(), bytes, driver.closed());
  };

  connection_driver whole(stock(), limits);
  whole.receive(bytes);
  const std::string whole_answers = answers_of(whole);
  if ((data[1] & 3) != 3) check_plain_answers(whole.output(), bytes);

  connection_driver split_reads(stock(), limits);
  split_reads.receive_in_pieces(bytes, {split});
  require(answers_of(split_reads) == whole_answers, "two reads get the same answers as one",
          whole_answers + "\n----- split: -----\n" + answers_of(split_reads));

  // Two connections on one thread, cut at different places, taking turns.
  connection_driver pair[2] = {connection_driver(stock(), limits, connection_driver::sends::later),
                               connection_driver(stock(), limits, connection_driver::sends::later)};
  const std::size_t cuts[2][2] = {{split / 2, split}, {split, split + (bytes.size() - split) / 2}};
  for (int piece = 0; piece < 3; ++piece) {
    for (int i = 0; i < 2; ++i) {
      const std::size_t from = piece == 0 ? 0 : cuts[i][piece - 1];
      const std::size_t to = piece == 2 ? bytes.size() : cuts[i][piece];
      pair[i].receive(bytes.substr(from, to - from));
    }
  }
  for (connection_driver& driver : pair) {
    driver.flush();
    require(answers_of(driver) == whole_answers, "interleaved connections get the same answers as one read",
            whole_answers + "\n----- interleaved: -----\n" + answers_of(driver));
  }
  return 0;
}
