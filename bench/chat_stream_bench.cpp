// The streamed local reply as the page receives it: 100,000 one-word lines read in the pieces a
// socket delivers them and turned into token events, each serialised as the channel sends it.
// Reports tokens per second (goal: at least 200,000) and the reader's peak buffer, which must stay
// at one unfinished line however long the reply is.

#include <benchmark/benchmark.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "harness/stream.h"

namespace {

std::string ndjson_body(int lines) {
  std::string body;
  for (int i = 0; i < lines; ++i) body += R"({"model":"qwen3:8b","message":{"role":"assistant","content":"word "},"done":false})" "\n";
  body += R"({"done":true,"eval_count":100000,"eval_duration":1000000000})" "\n";
  return body;
}

void BM_LocalStreamTokens(benchmark::State& state) {
  const std::string body = ndjson_body(100000);
  std::size_t delivered = 0;
  std::size_t peak_buffer = 0;
  for (auto _ : state) {
    std::size_t bytes = 0;
    kelm::harness::LocalStreamReader reader([&](nlohmann::ordered_json event) {
      bytes += event.dump().size();
      ++delivered;
    });
    // 16 KiB pieces, as curl hands a fast body over; lines fall across the cuts.
    for (std::size_t at = 0; at < body.size(); at += 16384) {
      reader.feed(std::string_view(body).substr(at, 16384));
      peak_buffer = std::max(peak_buffer, reader.buffered());
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["peak_buffer_bytes"] = static_cast<double>(peak_buffer);
  state.counters["tokens/s"] = benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LocalStreamTokens)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
