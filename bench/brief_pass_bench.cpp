// One brief run on a 100,000-message store with 20,000 open obligations and summarised
// conversations, the local model stand-in answering both prompts at once: the narrative step and
// the brief, signed out (the account's sources are marked, not read). Reported beside the wall
// time: the process's CPU time per run (the in-process stand-in's included) and the peak resident
// memory of the process while the runs went on. The corpus is generated once per process in a
// private temporary folder.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <ctime>
#include <fstream>
#include <memory>
#include <string>

#include "bench_store.h"
#include "brief/brief_pass.h"
#include "core/time.h"
#include "runtime/runtime.h"
#include "standins/local_model_server.h"
#include "store/settings.h"

namespace {

using namespace kelm;

constexpr std::size_t kMessages = 100'000;

// 20,000 asks on the founder, one per message; every chain summarised and recent.
constexpr std::string_view kFill = R"sql(
  INSERT INTO obligations (id, account, chain_id, action_text, evidence_quote, evidence_message_id,
                           owed_by, ball_in_court, confidence, first_seen_at, last_seen_at)
  SELECT 'o' || rowid, account, COALESCE(chain_id, 'none'), 'Send the report ' || rowid,
         'Could you send the quarterly report ' || rowid, id, from_email, 'me', 0.8,
         received_at, received_at
  FROM messages ORDER BY rowid LIMIT 20000;
  UPDATE chains SET summary = 'They asked for the quarterly report and a call on Friday.',
                    last_message_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-' || (rowid % 40) || ' hours');
  ANALYZE;
)sql";

store::Store& loaded_store() {
  static bench::BenchFolder folder("kelm-brief-pass-bench");
  static std::unique_ptr<store::Store> store = [] {
    auto made = bench::store_with_corpus(folder.path, kMessages);
    bench::exec_or_die(*made, kFill);
    // The corpus builder's freed memory goes back to the system before anything is measured.
    malloc_trim(0);
    return made;
  }();
  return *store;
}

double process_cpu_ms() {
  timespec at{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &at);
  return static_cast<double>(at.tv_sec) * 1e3 + static_cast<double>(at.tv_nsec) / 1e6;
}

// The peak resident memory is reset after the corpus was built, so that it measures the runs
// (Linux: writing 5 to clear_refs resets VmHWM).
void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A line of /proc/self/status in MB: "VmHWM:" (the peak) or "VmRSS:" (now).
double status_mb(std::string_view key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(key)) return std::stod(line.substr(key.size())) / 1024.0;
  }
  return 0;
}

void BM_BriefRun(benchmark::State& state) {
  auto& store = loaded_store();
  reset_peak_memory();
  const double resident_before = status_mb("VmRSS:");
  standins::LocalModelStandin standin(standins::LocalModelScript{
      {"qwen3:8b"},
      standins::PullOutcome::kSuccess,
      std::chrono::milliseconds(1),
      [](const nlohmann::json& request) {
        const bool narrative =
            request["messages"][0]["content"].get<std::string>().starts_with("You keep a trusted");
        return standins::ChatAnswer{
            200,
            narrative ? R"({"content": "You run the company.", "sections": {}, "confidence": 0.4})"
                      : R"({"headline": "Send the report", "content": "Send the report today."})",
            "stop", 100};
      }});
  runtime::Runtime runtime;
  double cpu_ms = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    bench::exec_or_die(
        store, "DELETE FROM generated_docs; DELETE FROM sync_state WHERE key LIKE 'narrative.%'");
    state.ResumeTiming();
    const double cpu_before = process_cpu_ms();
    brief::BriefRun run;
    run.base_url = standin.base_url();
    run.now = now();
    auto report = runtime.spawn_future(brief::run_brief_pass(store, std::move(run))).get();
    cpu_ms += process_cpu_ms() - cpu_before;
    ++runs;
    if (!report) state.SkipWithError(report.error().c_str());
    if (report && (!report->brief_written || !report->narrative_updated)) {
      state.SkipWithError("the run did not write both the narrative and the brief");
    }
  }
  state.counters["cpu_ms"] = runs ? cpu_ms / static_cast<double>(runs) : 0;
  // The store's cache and what the corpus builder left with the allocator stand before the runs.
  state.counters["rss_before_mb"] = resident_before;
  state.counters["peak_rss_mb"] = status_mb("VmHWM:");
}
BENCHMARK(BM_BriefRun)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
