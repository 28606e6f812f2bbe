// Micro-benchmark of the protocol without sockets: a batch of pipelined
// `GET /price?item=socks` requests goes into one http::connection as one
// read, and every answer comes out. Reports the time per request. Beside it,
// `beast_alone`: Beast's parser by itself, made anew per request and offered
// each head whole, with callbacks that do nothing: the floor under the
// protocol's time, since Beast parses every request.
//
//   build/bench/protocol_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <string_view>

#include "empty_parser.hpp"
#include "http/connection.hpp"
#include "price_list.hpp"

namespace {

bool any_failed = false;  // a run that lost an answer fails the program

constexpr std::string_view request =
    "GET /price?item=socks HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nUser-Agent: protocol_bench/1\r\n"
    "Accept: */*\r\n\r\n";

database stock() {
  database db;
  db.insert("shoes", dollars{50});
  db.insert("socks", dollars{5});
  return db;
}

// Reports the time per request of a run that handled `per_batch` requests
// an iteration.
void report_per_request(benchmark::State& state, long per_batch) {
  state.SetItemsProcessed(state.iterations() * per_batch);
  state.counters["per_request"] =
      benchmark::Counter(static_cast<double>(per_batch), benchmark::Counter::kIsIterationInvariantRate |
                                                              benchmark::Counter::kInvert);
}

// Feeds the batch in and gathers every answer, resuming as the output limit
// asks; returns how many answers came out.
long answer_batch(http::connection& conn, std::string_view batch, std::string& output) {
  long answers = 0;
  const auto count = [&] {
    for (std::size_t at = 0; (at = output.find("\r\n\r\n$5.00\n", at)) != std::string::npos; ++at) ++answers;
    output.clear();
  };
  http::connection::step then = conn.take(batch, output);
  count();
  while (then == http::connection::step::resume) {
    then = conn.resume(output);
    count();
  }
  return then == http::connection::step::read ? answers : -1;
}

void pipelined_price(benchmark::State& state) {
  const long per_batch = state.range(0);
  const database db = stock();
  http::connection conn(db, http::limits{});
  std::string batch;
  for (long i = 0; i < per_batch; ++i) batch += request;
  std::string output;
  output.reserve(128 * 1024);
  for (auto _ : state) {
    if (answer_batch(conn, batch, output) != per_batch) {
      any_failed = true;
      state.SkipWithError("not every request was answered with $5.00");
      break;
    }
  }
  report_per_request(state, per_batch);
}

BENCHMARK(pipelined_price)->Arg(1)->Arg(16)->Arg(1000);

void beast_alone(benchmark::State& state) {
  const long per_batch = state.range(0);
  std::string batch;
  for (long i = 0; i < per_batch; ++i) batch += request;
  std::optional<empty_parser> parser;
  for (auto _ : state) {
    long parsed = 0;
    for (std::size_t at = 0; at < batch.size(); at += request.size()) {
      parser.emplace();
      boost::beast::error_code ec;
      const std::size_t used = parser->put(boost::asio::const_buffer(batch.data() + at, request.size()), ec);
      parsed += !ec && used == request.size() && parser->is_done();
    }
    if (parsed != per_batch) {
      any_failed = true;
      state.SkipWithError("Beast did not parse every head whole");
      break;
    }
  }
  report_per_request(state, per_batch);
}

BENCHMARK(beast_alone)->Arg(1000);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return any_failed ? 1 : 0;
}
