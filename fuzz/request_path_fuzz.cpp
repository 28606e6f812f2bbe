// The whole request path without sockets: client bytes go through the
// protocol (Beast's parser, the request checks, the answers) to the price
// table holding the stock items, and the answer bytes are checked.
//
// Input layout: byte 0 picks where the client bytes split between two reads,
// byte 1 picks the limits (one value in four gives small ones, so that the
// header, body and output limits are reached), the rest are the client bytes.
//
// Properties:
// - the output is a sequence of complete responses: "HTTP/1.1 NNN reason",
//   Content-Type, Date and Content-Length each once, Connection at most once,
//   and a body of Content-Length bytes (none for an answer to HEAD);
// - only the last response may say "Connection: close", and it says so
//   exactly when the connection is closed;
// - the answers do not depend on how the bytes were split: two reads give
//   the same output as one, apart from Date values.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "http/protocol.hpp"
#include "price_list.hpp"
#include "support/stock.hpp"
#include "property.hpp"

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

// One connection as the server's loop drives it: each read offers the bytes
// left unconsumed plus the new ones, in a fresh buffer of exactly that size
// (so a view kept into an old buffer is a use after free); while the output
// is full, the output is "sent" and the protocol is asked again.
class connection {
 public:
  explicit connection(const http::limits& l) : conversation_(stock(), l), output_limit_(l.pending_output_bytes) {}

  void receive(std::string_view bytes) {
    if (closed_) return;  // nothing more is read after a close
    std::string_view rest(unconsumed_.get(), unconsumed_size_);
    std::size_t size = rest.size() + bytes.size();
    auto input = std::make_unique<char[]>(size);
    std::memcpy(input.get(), rest.data(), rest.size());
    std::memcpy(input.get() + rest.size(), bytes.data(), bytes.size());
    unconsumed_ = std::move(input);
    unconsumed_size_ = size;

    const std::size_t offered = size;
    for (std::size_t rounds = 0;; ++rounds) {
      // Each round with a full output answers a request, and each request
      // takes at least one byte.
      require(rounds <= offered + 1, "a full output always comes with progress");
      std::string output;
      const http::protocol::progress step =
          conversation_.consume(std::string_view(unconsumed_.get(), unconsumed_size_), output);
      require(step.consumed <= unconsumed_size_, "consume uses at most the bytes offered");
      transcript_ += output;
      // Move what is left to a fresh buffer, as a socket buffer may move it.
      size = unconsumed_size_ - step.consumed;
      auto left = std::make_unique<char[]>(size);
      std::memcpy(left.get(), unconsumed_.get() + step.consumed, size);
      unconsumed_ = std::move(left);
      unconsumed_size_ = size;
      if (step.close) {
        closed_ = true;
        return;
      }
      if (output.size() < output_limit_) return;
    }
  }

  const std::string& transcript() const { return transcript_; }
  bool closed() const { return closed_; }

 private:
  http::protocol conversation_;
  std::size_t output_limit_;
  std::unique_ptr<char[]> unconsumed_ = std::make_unique<char[]>(0);
  std::size_t unconsumed_size_ = 0;
  std::string transcript_;
  bool closed_ = false;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text)
    if (!is_digit(c)) return false;
  return true;
}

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
    const std::size_t header_end = out.find("\r\n\r\n");
    require(header_end != std::string_view::npos, "a response header ends with an empty line", out);
    std::string_view header = out.substr(0, header_end + 2);
    out.remove_prefix(header_end + 4);

    const std::size_t status_end = header.find("\r\n");
    const std::string_view status_line = header.substr(0, status_end);
    require(status_line.size() > 13 && status_line.substr(0, 9) == "HTTP/1.1 " && all_digits(status_line.substr(9, 3)) &&
                status_line[12] == ' ' && status_line[9] >= '1' && status_line[9] <= '5',
            "the status line is \"HTTP/1.1 NNN reason\"", status_line);
    normalized.append(status_line).append("\r\n");
    header.remove_prefix(status_end + 2);

    int content_types = 0, dates = 0, lengths = 0, connections = 0;
    std::size_t length = 0;
    while (!header.empty()) {
      const std::size_t line_end = header.find("\r\n");
      const std::string_view line = header.substr(0, line_end);
      header.remove_prefix(line_end + 2);
      for (const char c : line)
        require(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F, "header lines hold no control bytes", line);
      const std::size_t colon = line.find(": ");
      require(colon != std::string_view::npos && colon > 0, "a header line is \"Name: value\"", line);
      const std::string_view name = line.substr(0, colon);
      const std::string_view value = line.substr(colon + 2);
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
        require(all_digits(value) && value.size() < 10, "Content-Length is a number", value);
        length = std::stoul(std::string(value));
      } else if (name == "Connection") {
        ++connections;
        require(value == "close" || value == "keep-alive", "Connection is close or keep-alive", value);
        said_close = value == "close";
      } else {
        require(false, "only Content-Type, Date, Content-Length and Connection headers", line);
      }
      normalized.append(line).append("\r\n");
    }
    require(content_types == 1 && dates == 1 && lengths == 1 && connections <= 1,
            "Content-Type, Date and Content-Length once each, Connection at most once");
    normalized.append("\r\n");

    // The body: Content-Length bytes, or none for an answer to HEAD. Bodies
    // never start like a status line, so what follows tells them apart.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const http::limits limits = limits_for(data[1]);
  const std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);
  const std::size_t split = bytes.size() * data[0] / 255;

  connection whole(limits);
  whole.receive(bytes);
  const std::string whole_answers = check_responses(whole.transcript(), bytes, whole.closed());

  connection split_reads(limits);
  split_reads.receive(bytes.substr(0, split));
  split_reads.receive(bytes.substr(split));
  const std::string split_answers = check_responses(split_reads.transcript(), bytes, split_reads.closed());

  require(whole_answers == split_answers, "two reads get the same answers as one",
          whole_answers + "\n----- split: -----\n" + split_answers);
  return 0;
}
