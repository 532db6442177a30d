// The quest pass when nothing is due, on a store of 10,000 quests, in process: the whole pass
// (the run registry, the store, the due read) beside the due read alone. Two stores: a mix where
// one quest in five is running and waits for a later run while the rest are paused, stuck, done
// or stopped, and the hardest case where all 10,000 are running and every one waits. Each store
// is made once per process in a private temporary folder.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench_store.h"
#include "cloud/auth_state.h"
#include "core/time.h"
#include "quests/quest_runner.h"
#include "quests/quest_store.h"
#include "quests/running_quests.h"
#include "runtime/runtime.h"
#include "scheduler/handle.h"
#include "store/log_stores.h"
#include "support/recording_host.h"

namespace {

using namespace kelm;

constexpr int kQuests = 10'000;

// `running_every`: one quest in that many is running, its next run between one minute and a week
// from now; the others take the four other states in turn.
std::string fill_sql(int running_every) {
  const std::string every = std::to_string(running_every);
  return R"sql(
    WITH RECURSIVE q(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM q WHERE i + 1 < )sql" +
         std::to_string(kQuests) + R"sql()
    INSERT INTO quests (id, account, title, goal, folder, status, reason, runs, spent_ms, max_runs,
                        next_at, leased_until, created_at, updated_at)
    SELECT 'q' || i, 'acct', 'Quest ' || i, 'Work on goal ' || i, '/quests/q' || i,
           CASE WHEN i % )sql" +
         every + R"sql( = 0 THEN 'running'
                ELSE CASE i % 4 WHEN 0 THEN 'paused' WHEN 1 THEN 'stuck' WHEN 2 THEN 'done'
                                ELSE 'stopped' END END,
           CASE WHEN i % )sql" +
         every + R"sql( = 0 THEN NULL ELSE 'Paused by you.' END,
           i % 20, (i % 20) * 60000, 20,
           strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '+' || (60 + i * 60) || ' seconds'),
           CASE WHEN i % 7 = 0 THEN strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '+1 hour') END,
           '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z'
    FROM q;
    ANALYZE;
  )sql";
}

std::shared_ptr<store::Index> quest_store(const std::filesystem::path& folder, int running_every) {
  auto opened = store::open_store(folder / "index.sqlite3");
  if (!opened) std::abort();
  bench::exec_or_die(**opened, fill_sql(running_every));
  return std::make_shared<store::Index>(std::move(*opened));
}

std::shared_ptr<store::Index> loaded(int running_every) {
  if (running_every == 1) {
    static const bench::BenchFolder folder("kelm-quest-bench-all");
    static const auto index = quest_store(folder.path, 1);
    return index;
  }
  static const bench::BenchFolder folder("kelm-quest-bench-mix");
  static const auto index = quest_store(folder.path, 5);
  return index;
}

const char* label(int running_every) {
  return running_every == 1 ? "all 10,000 running, none due" : "2,000 running, none due";
}

void BM_QuestPassNothingDue(benchmark::State& state) {
  const int every = static_cast<int>(state.range(0));
  auto index = loaded(every);
  runtime::Runtime runtime;
  support::RecordingHost host;
  cloud::AuthState auth;
  scheduler::PassHandle handle{runtime, host, auth, index, {}, {}, store::process_log_stores()};
  for (auto _ : state) {
    auto outcome = quests::start_due_quest(handle);
    if (outcome.says != "no quest is due") state.SkipWithError(outcome.says.c_str());
    benchmark::DoNotOptimize(outcome);
  }
  state.SetLabel(label(every));
}
BENCHMARK(BM_QuestPassNothingDue)->Arg(5)->Arg(1)->Unit(benchmark::kMicrosecond);

// The store read alone: the floor under the pass.
void BM_DueQuestsRead(benchmark::State& state) {
  const int every = static_cast<int>(state.range(0));
  auto index = loaded(every);
  auto& store = index->get()->get();
  for (auto _ : state) {
    const std::string at = quests::quest_instant(now());
    auto due = quests::due_quests(store, at, 1, quests::next_run_at(at, quests::kQuestLease));
    if (!due || !due->empty()) state.SkipWithError("the read failed or found a due quest");
    benchmark::DoNotOptimize(due);
  }
  state.SetLabel(label(every));
}
BENCHMARK(BM_DueQuestsRead)->Arg(5)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
