#include "http/protocol.hpp"

#include <boost/beast/http/error.hpp>
#include <memory>
#include <optional>

#include "http/per_thread.hpp"
#include "http/request_parser.hpp"
#include "http/response.hpp"

namespace http {
namespace bhttp = boost::beast::http;

namespace {

// A parser for a request that starts now: this thread's spare, restarted in
// place, or a new one when another connection holds it.
std::unique_ptr<request_parser> take_parser(std::unique_ptr<request_parser>& spare, const limits& l) {
  if (!spare) return std::make_unique<request_parser>(l.header_bytes, l.discarded_body_bytes);
  spare->restart(l.header_bytes, l.discarded_body_bytes);
  return std::move(spare);
}

// Judges a request line with the thread's spare parser (made when another
// connection holds it), which stays the spare: no parser is held while the
// rest of the header is awaited.
std::optional<refusal> judged_by_spare_parser(std::string_view line) {
  std::unique_ptr<request_parser>& spare = per_thread::owned().spare_parser;
  if (!spare) spare = std::make_unique<request_parser>(0, 0);
  return spare->judge_request_line(line);
}

}  // namespace

protocol::protocol(handler h, http::limits l) : handler_(h), limits_(l) {}

protocol::~protocol() = default;

std::size_t protocol::parser_allocated() const { return parser_->allocated(); }

protocol::progress protocol::consume(std::string_view input, std::string& output) {
  progress result;
  while (phase_ != phase::closed && output.size() < limits_.pending_output_bytes) {
    std::string_view rest = input.substr(result.consumed);
    std::string_view offer = rest;
    std::size_t line_end = std::string_view::npos;  // where the request line of a header offered ends
    if (phase_ == phase::idle) {
      if (rest.size() >= 2 && rest[0] == '\r' && rest[1] == '\n') {  // rare: no call otherwise
        const std::size_t skipped = leading_empty_lines(rest);
        result.consumed += skipped;
        rest.remove_prefix(skipped);
      }
      // Nothing of another request yet, as at the end of most reads: the
      // gate would only say to wait.
      if (rest.empty()) break;
      const gate judged = header_gate(rest, limits_.header_bytes, memo_, judged_by_spare_parser);
      if (judged.verdict == gate::wait) break;
      if (judged.verdict == gate::refuse) {
        refuse(output, judged.why);
        break;
      }
      offer = judged.offer;
      line_end = judged.line_end;
      parser_ = take_parser(per_thread::owned().spare_parser, limits_);
    } else if (phase_ == phase::chunk_line) {
      const gate judged = chunk_line_gate(rest, limits_.header_bytes, memo_);
      if (judged.verdict == gate::wait) break;
      if (judged.verdict == gate::refuse) {
        refuse(output, judged.why);
        break;
      }
      offer = judged.offer;
    } else if (rest.empty()) {
      break;  // inside a body, with nothing more of it yet
    }
    bool stop = false;
    result.consumed += parse(offer, line_end, output, stop);
    if (stop) break;
  }
  result.close = phase_ == phase::closed;
  result.asked = result.close && asked_to_close_;
  return result;
}

std::size_t protocol::parse(std::string_view offer, std::size_t line_end, std::string& output, bool& stop) {
  request_parser& parser = *parser_;
  boost::beast::error_code ec;
  const std::size_t used = line_end != std::string_view::npos ? parser.put_header(offer, line_end, ec) : parser.put(offer, ec);
  if (used > 0) memo_ = {};
  if (parser.body_too_long()) {
    // Answer without reading the rest; what the client still sends is
    // dropped when the connection closes.
    answer(output, true);
  } else if (ec == bhttp::error::need_more) {
    // Beast was offered a whole header or chunk-size line and still wants
    // more: the line is malformed. Otherwise it is inside a body and simply
    // needs more of it.
    if (!parser.is_header_done()) {
      refuse(output, parser.refusal_for(ec));
    } else if (phase_ == phase::chunk_line && parser.at_chunk_line()) {
      refuse(output, refusal::malformed_chunked_body);
    } else {
      phase_ = parser.at_chunk_line() ? phase::chunk_line : phase::body;
    }
    stop = true;
  } else if (ec) {
    refuse(output, parser.refusal_for(ec));
  } else if (parser.is_done()) {
    answer(output, false);
  } else if (parser.expects_continue()) {
    // Answer at once instead of asking for the body; closing afterwards
    // spares guessing whether the client sends the body anyway.
    answer(output, true);
  } else {
    phase_ = parser.at_chunk_line() ? phase::chunk_line : phase::body;
  }
  // A request still being read outlives the bytes its header came in.
  if (parser_) parser_->copy_request_line();
  if (phase_ == phase::closed) stop = true;
  return used;
}

void protocol::answer(std::string& output, bool must_close) {
  const request_parser& parser = *parser_;
  const bool keep_alive = !must_close && parser.keep_alive();
  const connection_header connection = !keep_alive           ? connection_header::close
                                       : parser.version() < 11 ? connection_header::keep_alive
                                                               : connection_header::none;
  if (parser.is_asterisk()) {  // OPTIONS * asks about the server itself: nothing to say
    append_response(output, 200, connection, {}, false);
  } else {
    std::string& body = per_thread::owned().answer_body;
    body.clear();
    response_writer writer(body);
    handler_.ServeHTTP(writer, request{parser.method(), parser.url()});
    append_response(output, writer.status(), connection, body, parser.is_head());
  }
  give_back_parser();
  phase_ = keep_alive ? phase::idle : phase::closed;
  asked_to_close_ = !keep_alive && !must_close;
}

void protocol::give_back_parser() {
  std::unique_ptr<request_parser>& spare = per_thread::owned().spare_parser;
  if (!spare) spare = std::move(parser_);
  parser_.reset();
  memo_ = {};
}

void protocol::refuse(std::string& output, refusal fault) {
  append_refusal(output, fault, parser_ && parser_->is_head());
  give_back_parser();
  phase_ = phase::closed;
  asked_to_close_ = false;
}

}  // namespace http
