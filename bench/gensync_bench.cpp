// One gensync run over 20,000 obligations (each with a decision) and 100,000 summarised chains,
// with the account service stand-in on loopback answering at once: the run registers, pushes 500
// summaries and 500 obligations in batches of 100 and pulls, every iteration from the start
// cursors. Reported beside the time: the process's CPU time per run, the peak resident memory
// over the runs (the corpus already loaded when the mark is reset), and the longest wait a probe
// had for the store lock while the run went on, which bounds the longest hold.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include "bench_store.h"
#include "cloud/auth_state.h"
#include "cloud/tokens.h"
#include "devices/gensync.h"
#include "index/sync_rows.h"
#include "ledger/ledger_views.h"
#include "net/endpoints.h"
#include "platform/keychain.h"
#include "platform/keychain_memory.h"
#include "runtime/runtime.h"
#include "standins/account_devices.h"
#include "standins/account_service.h"
#include "store/settings.h"
#include "store/store.h"

namespace {

std::filesystem::path fresh_folder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kelm-gensync-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

void exec_or_die(kelm::store::Store& store, std::string_view sql) {
  auto lock = kelm::store::lock_store(store);
  if (!lock) std::abort();
  auto done = (*lock)->exec(sql);
  if (!done) {
    std::fprintf(stderr, "bench setup failed: %s\n", done.error().c_str());
    std::abort();
  }
}

constexpr std::string_view kFill = R"sql(
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000)
  INSERT INTO chains (id, account, key, message_count, summary, summary_through_at, summary_model,
                      summary_updated_at, summarised_count)
  SELECT printf('acct|topic:%06d', i), 'acct', printf('topic:%06d', i), 6,
         'The supplier asked for the signed order form and a delivery date; the founder promised '
         || 'both by Friday and asked finance about the deposit. Conversation ' || i,
         '2026-01-01T00:00:00.000Z', 'reader-1',
         printf('2026-01-%02dT%02d:%02d:%02d.000Z', 1 + i / 86400, (i / 3600) % 24, (i / 60) % 60, i % 60), 6
  FROM n;
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000)
  INSERT INTO obligations (id, account, chain_id, action_text, evidence_quote, evidence_message_id,
                           owed_by, ball_in_court, due_raw, due_at, confidence, first_seen_at,
                           last_seen_at, addressed)
  SELECT printf('%064x', i), 'acct', printf('acct|topic:%06d', i), 'Send the signed order form ' || i,
         'Could you send the signed form?', 'msg-' || i, 'me', 'me', 'Friday', '2026-02-06T17:00:00.000Z',
         0.8, '2026-01-01T00:00:00.000Z',
         printf('2026-01-%02dT%02d:%02d:00.000Z', 1 + i / 1440, (i / 60) % 24, i % 60), 'directly'
  FROM n;
  INSERT INTO obligation_decisions (obligation_id, verdict, source, at)
  SELECT id, 'open', 'kelm', first_seen_at FROM obligations;
)sql";

struct World {
  std::filesystem::path folder = fresh_folder();
  kelm::standins::AccountService service;
  kelm::standins::ServedDevices served = kelm::standins::serve_devices(service);
  kelm::platform::MemoryKeychain keyring;
  std::unique_ptr<kelm::platform::KeychainBackendScope> keyring_scope;
  kelm::runtime::Runtime runtime;
  kelm::cloud::AuthState auth;
  std::shared_ptr<kelm::store::Index> index;

  World() {
    const auto endpoints = folder / "endpoints.json";
    std::ofstream(endpoints) << service.endpoints_json();
    setenv("KELM_TEST_ENDPOINTS", endpoints.c_str(), 1);
    unsetenv("KELM_LOCAL_ONLY");
    if (!kelm::net::init_endpoints()) std::abort();
    keyring_scope = std::make_unique<kelm::platform::KeychainBackendScope>(keyring);
    const auto issued = service.issue_session();
    keyring.put_raw(kelm::platform::keychain_service(), kelm::cloud::kTokensAccount,
                    kelm::cloud::tokens_json({issued.access_token, issued.refresh_token,
                                              kelm::cloud::unix_now_secs() + 86400, {}}));
    auto opened = kelm::store::open_store(folder / "index.sqlite3");
    if (!opened) std::abort();
    index = std::make_shared<kelm::store::Index>(std::move(*opened));
    exec_or_die(store(), kFill);
    if (!kelm::store::save_setting(store(), kelm::store::kAccountId, "acct")) std::abort();
  }
  kelm::store::Store& store() { return index->get()->get(); }
};

World& world() {
  static World* made = new World();
  return *made;
}

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double peak_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

void BM_GensyncRun(benchmark::State& state) {
  World& w = world();
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak mark starts from here
  double cpu = 0;
  double longest_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    exec_or_die(w.store(), "DELETE FROM sync_state WHERE key LIKE 'gensync.push.%'");
    kelm::bench::LockProbe probe(w.store());
    const double before = cpu_seconds();
    state.ResumeTiming();
    auto outcome = w.runtime.spawn_future(kelm::devices::run_gensync(w.index, w.auth)).get();
    state.PauseTiming();
    const double waited_ms = probe.stop();
    // The probe's own spinning and the stand-in's work are in the process's time too; both are
    // small beside the run.
    cpu += cpu_seconds() - before;
    if (!outcome.ok || !outcome.says.starts_with("1000 sent")) state.SkipWithError(outcome.says.c_str());
    longest_ms = std::max(longest_ms, waited_ms);
    state.ResumeTiming();
  }
  state.counters["cpu_s_per_run"] = cpu / static_cast<double>(state.iterations());
  state.counters["peak_mib"] = peak_mib();
  state.counters["longest_lock_wait_ms"] = longest_ms;
}
BENCHMARK(BM_GensyncRun)->Unit(benchmark::kMillisecond)->Iterations(5);

// The two reads of a run that take the store lock longest, each alone.
void BM_ObligationsOfTheNamespace(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    auto read = kelm::ledger::obligations_for_account(w.store(), "acct", true,
                                                      std::numeric_limits<std::uint64_t>::max());
    if (!read) state.SkipWithError(read.error().c_str());
  }
}
BENCHMARK(BM_ObligationsOfTheNamespace)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SummariesToPush(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    auto read = kelm::index::summaries_to_push(w.store(), "", "", 501);
    if (!read) state.SkipWithError(read.error().c_str());
  }
}
BENCHMARK(BM_SummariesToPush)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
