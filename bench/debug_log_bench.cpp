// The cost of recording one outbound call: masking, the insert, the trim of its kind to the newest
// 2000 rows and the one-day age cut, on a real database file. 10,000 records, so most of them run
// against a full ring; the time per iteration is the cost of one record.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "store/debug_log.h"
#include "store/store.h"

namespace {

using kelm::store::MakerHosts;
using kelm::store::NewDebugCall;

NewDebugCall sample_call(std::int64_t i) {
  NewDebugCall call;
  const bool model_turn = i % 4 == 0;
  call.kind = model_turn ? kelm::store::DebugCallKind::kAi : kelm::store::DebugCallKind::kHttp;
  call.method = "POST";
  call.path = "/v1/messages?page=" + std::to_string(i);
  call.host = i % 10 == 0 ? "api.kelm.example:443" : "graph.microsoft.com";
  call.status = 200;
  call.ok = true;
  call.duration_ms = 120 + i % 50;
  if (model_turn) {
    call.model = "qwen3:8b";
    call.route = "local";
  }
  call.sent = "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.payload.signature\r\n\r\n" +
              std::string(1500, 'q');
  call.response =
      R"({"value":[{"id":"AAMk","subject":"Budget"}],"@odata.nextLink":"https://graph/next"})" +
      std::string(2000, 'r');
  return call;
}

void BM_DebugLogRecord(benchmark::State& state) {
  std::string pattern = (std::filesystem::temp_directory_path() / "kelm-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    state.SkipWithError("cannot create a temporary folder");
    return;
  }
  const std::filesystem::path folder = pattern;
  auto store = kelm::store::open_store(folder / "index.sqlite3");
  if (!store) {
    state.SkipWithError(store.error().c_str());
    return;
  }
  const MakerHosts maker({"kelm.example"});
  std::int64_t i = 0;
  for (auto _ : state) {
    auto stored = kelm::store::debug_log(**store, sample_call(i++), maker);
    if (!stored) {
      state.SkipWithError(stored.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(stored->id);
  }
  state.SetItemsProcessed(state.iterations());
  store->reset();
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

BENCHMARK(BM_DebugLogRecord)->Iterations(10'000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
