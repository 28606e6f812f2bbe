#include "http/protocol.hpp"

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <algorithm>
#include <charconv>
#include <optional>

#include "http/date.hpp"

namespace http {
namespace bhttp = boost::beast::http;

namespace {

constexpr std::size_t npos = std::string_view::npos;

// Counts the empty lines (CRLF) a client may send before a request line.
std::size_t leading_empty_lines(std::string_view input) {
  std::size_t at = 0;
  while (input.substr(at, 2) == "\r\n") at += 2;
  return at;
}

// Finds the first CR not followed by LF, or LF not preceded by CR, in
// `text` from `from` on; a CR at the very end may still get its LF.
std::size_t first_bare_line_break(std::string_view text, std::size_t from) {
  for (std::size_t at = from; at < text.size(); ++at) {
    if (text[at] == '\n' && (at == 0 || text[at - 1] != '\r')) return at;
    if (text[at] == '\r' && at + 1 < text.size() && text[at + 1] != '\n') return at;
  }
  return npos;
}

// Where a new scan for a line end may start, given that the first `scanned`
// bytes held none: far enough back to see a CRLF CRLF or a bare CR that
// straddled the old end.
std::size_t rescan_from(std::size_t scanned) { return scanned > 4 ? scanned - 4 : 0; }

// What to hand Beast next, judged from the bytes alone.
struct gate {
  enum { wait, refuse, parse } verdict;
  std::string_view offer;  // for parse
};

// Beast gets a request header only once all of it is here, and nothing
// after it: it then parses it in one go, so the answer to a malformed header
// cannot depend on how the bytes were split or on what follows. Only the first `limit` bytes count, and the header must
// end within them; a bare CR or LF cuts it short there (nothing after it can
// make it valid), for Beast to judge what came before. The memo keeps a
// header that trickles in from being scanned again from its start each time.
gate header_gate(std::string_view input, std::size_t limit, scan_memo& memo) {
  const std::string_view window = input.substr(0, limit);
  const std::size_t from = rescan_from(memo.scanned);
  const std::size_t end = window.find("\r\n\r\n", from);
  const std::string_view header = window.substr(0, end == npos ? npos : end + 4);
  if (const std::size_t bare = first_bare_line_break(header, from); bare != npos)
    return {gate::parse, input.substr(0, bare)};
  if (end != npos) return {gate::parse, input.substr(0, end + 4)};
  if (window.size() < limit) {
    memo.scanned = window.size();
    return {gate::wait, {}};
  }
  return {gate::refuse, {}};
}

// Tells whether a chunk-size line announces the last chunk: its size is all zeros.
bool is_last_chunk(std::string_view line) {
  const std::size_t digits = std::min(line.find_first_of(";\t "), line.size());
  return digits > 0 && line.substr(0, digits).find_first_not_of('0') == npos;
}

// The same rule for a chunk-size line (after the CRLF that ends the data
// before it), and for the last chunk, its trailer section: Beast sees one
// whole line or section, or nothing, so that it cannot read an extension
// past the line's end. A line or section over the limit, or one holding a
// bare CR or LF, is refused.
gate chunk_line_gate(std::string_view input, std::size_t limit, scan_memo& memo) {
  const std::size_t start = input.substr(0, 2) == "\r\n" ? 2 : 0;
  if (memo.line_end == npos) {
    const std::size_t from = std::max(start, rescan_from(memo.scanned));
    const std::size_t end = input.find("\r\n", from);
    const std::string_view line = input.substr(start, end == npos ? npos : end - start);
    // With its CRLF, so that a CR just before the line end counts as bare.
    const std::string_view checked = input.substr(0, end == npos ? npos : end + 2);
    if (line.size() > limit || first_bare_line_break(checked, from) != npos) return {gate::refuse, {}};
    memo.scanned = end == npos ? input.size() : end;
    if (end == npos) return {gate::wait, {}};
    memo.line_end = end;
    if (!is_last_chunk(line)) return {gate::parse, input.substr(0, end + 2)};
  }
  // The last chunk: its line and the trailer section up to an empty line.
  const std::size_t from = std::max(memo.line_end, rescan_from(memo.scanned));
  const std::size_t end = input.find("\r\n\r\n", from);
  const std::string_view section = input.substr(0, end == npos ? npos : end + 4);
  if (section.size() - memo.line_end > limit || first_bare_line_break(section, from) != npos)
    return {gate::refuse, {}};
  if (end == npos) {
    memo.scanned = input.size();
    return {gate::wait, {}};
  }
  return {gate::parse, section};
}

// Tells whether the first line of `input` ends in a well-formed "HTTP/d.d"
// that Beast refused because it is a version other than 1.0 or 1.1. Beast
// refuses as soon as the version is in, so the line end may not be.
bool names_other_version(std::string_view input) {
  std::string_view line = input.substr(0, input.find("\r\n"));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // A request line has exactly two spaces: method, target, version.
  if (line.size() < 9 || std::count(line.begin(), line.end(), ' ') != 2) return false;
  const std::string_view version = line.substr(line.size() - 9);
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return version[0] == ' ' && version.substr(1, 5) == "HTTP/" && digit(version[6]) && version[7] == '.' &&
         digit(version[8]);
}

rejection rejection_for(const boost::beast::error_code& ec, std::string_view input) {
  if (ec == bhttp::error::header_limit) return {431, "request header too large"};
  if (ec == bhttp::error::bad_version && names_other_version(input)) return {505, "only HTTP/1.0 and HTTP/1.1"};
  if (ec == bhttp::error::bad_method) return {400, "malformed request line"};
  if (ec == bhttp::error::bad_target) return {400, "malformed request target"};
  if (ec == bhttp::error::bad_version) return {400, "malformed request line"};
  if (ec == bhttp::error::bad_line_ending) return {400, "bare CR or LF in a line"};
  if (ec == bhttp::error::bad_field) return {400, "malformed header field name"};
  if (ec == bhttp::error::bad_value) return {400, "malformed header field value"};
  if (ec == bhttp::error::bad_content_length || ec == bhttp::error::multiple_content_length)
    return {400, "invalid Content-Length"};
  if (ec == bhttp::error::bad_transfer_encoding) return {400, "invalid Transfer-Encoding"};
  if (ec == bhttp::error::bad_chunk || ec == bhttp::error::bad_chunk_extension) return {400, "malformed chunked body"};
  return {400, "malformed request header"};
}

// The body of the answer being made. Answers are made one at a time on a
// thread, so one buffer per thread serves every connection.
std::string& answer_body() {
  thread_local std::string body;
  body.clear();
  return body;
}

std::string_view reason_phrase(int status) {
  return bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status)));
}

}  // namespace

void append_response(std::string& output, int status, std::string_view connection, std::string_view body,
                     bool omit_body) {
  char number[24];
  output += "HTTP/1.1 ";
  output.append(number, std::to_chars(number, number + sizeof number, status).ptr);
  output += ' ';
  output += reason_phrase(status);
  output += "\r\nContent-Type: text/plain; charset=utf-8\r\nDate: ";
  output += current_date();
  output += "\r\nContent-Length: ";
  output.append(number, std::to_chars(number, number + sizeof number, body.size()).ptr);
  if (!connection.empty()) {
    output += "\r\nConnection: ";
    output += connection;
  }
  output += "\r\n\r\n";
  if (!omit_body) output += body;
}

protocol::protocol(handler h, limits l) : handler_(h), limits_(l) {}

protocol::progress protocol::consume(std::string_view input, std::string& output) {
  progress result;
  while (!result.close && output.size() < limits_.pending_output_bytes) {
    std::string_view rest = input.substr(result.consumed);
    gate next{gate::parse, rest};
    if (!parser_) {
      const std::size_t skipped = leading_empty_lines(rest);
      result.consumed += skipped;
      rest.remove_prefix(skipped);
      next = header_gate(rest, limits_.header_bytes, memo_);
      if (next.verdict == gate::wait) break;
      parser_ = std::make_unique<request_parser>(limits_.header_bytes, limits_.discarded_body_bytes);
      if (next.verdict == gate::refuse) {
        refuse(output, bhttp::error::header_limit, rest);
        result.close = true;
        break;
      }
    } else if (parser_->at_chunk_line()) {
      next = chunk_line_gate(rest, limits_.header_bytes, memo_);
      if (next.verdict == gate::wait) break;
      if (next.verdict == gate::refuse) {
        refuse(output, bhttp::error::bad_chunk, rest);
        result.close = true;
        break;
      }
    }
    const std::string_view offer = next.offer;
    boost::beast::error_code ec;
    const std::size_t used = parser_->put(boost::asio::const_buffer(offer.data(), offer.size()), ec);
    result.consumed += used;
    if (used > 0) memo_ = {};
    if (ec == bhttp::error::need_more) {
      // Beast was offered a whole header or chunk line, or one cut at a bare
      // line break, and still wants more: the line is malformed. Otherwise
      // it is in the middle of chunk data and simply needs more of it.
      if (!parser_->is_header_done()) {
        const bool cut_at_bare_break = !offer.ends_with("\r\n\r\n");
        refuse(output, cut_at_bare_break ? bhttp::error::bad_line_ending : bhttp::error::partial_message, offer);
        result.close = true;
      } else if (parser_->at_chunk_line()) {
        refuse(output, bhttp::error::bad_chunk_extension, rest);
        result.close = true;
      }
      break;
    }
    if (parser_->body_too_long()) {
      // Answer without reading the rest; what the client still sends is
      // dropped when the connection closes.
      answer(output, true);
      result.close = true;
    } else if (ec) {
      refuse(output, ec, offer);
      result.close = true;
    } else if (parser_->is_done()) {
      result.close = !answer(output, false);
      parser_.reset();
      memo_ = {};
    } else if (parser_->expects_continue()) {
      // Answer at once instead of asking for the body; closing afterwards
      // spares guessing whether the client sends the body anyway.
      answer(output, true);
      result.close = true;
    } else if (result.consumed == input.size()) {
      break;  // the header is in; the body is still on its way
    }
  }
  // The input buffer moves on after this call; a request still being read
  // must keep its own copy of the request line.
  if (parser_ && parser_->got_some() && !result.close) parser_->keep_request_line();
  return result;
}

bool protocol::answer(std::string& output, bool must_close) {
  const request_parser& parser = *parser_;
  const bool keep_alive = !must_close && parser.keep_alive();
  const std::string_view connection = !keep_alive ? "close" : parser.version() < 11 ? "keep-alive" : "";
  if (parser.is_asterisk()) {  // OPTIONS * asks about the server itself: nothing to say
    append_response(output, 200, connection, {}, false);
    return keep_alive;
  }
  std::string& body = answer_body();
  response_writer writer(body);
  handler_.ServeHTTP(writer, request{parser.method(), parser.url()});
  append_response(output, writer.status(), connection, body, parser.is_head());
  return keep_alive;
}

void protocol::refuse(std::string& output, const boost::beast::error_code& ec, std::string_view input) {
  const rejection why = parser_->rejected().value_or(rejection_for(ec, input));
  std::string& body = answer_body();
  body.append(reason_phrase(why.status)).append(": ").append(why.detail).append("\n");
  append_response(output, why.status, "close", body, parser_->is_head());
}

}  // namespace http
