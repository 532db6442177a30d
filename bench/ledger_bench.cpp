// The ledger at 100,000 messages with 20,000 obligations, 60,000 decisions and 200,000 extraction
// rows: one triage batch of 25 candidates written through the upsert (duplicate search included),
// and the age sweep's scrub of stored texts together with the longest wait another command had
// for the store lock while it ran; one page of the founder's view and the ledger's counts (also at
// 100,000 obligations) and the whole age sweep with the longest wait beside it. The corpus is generated once per process in a private
// temporary folder.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "bench_store.h"
#include "core/time.h"
#include "index/chains.h"
#include "index/messages.h"
#include "index/records.h"
#include "filing/kind_counts.h"
#include "ledger/age_sweep.h"
#include "ledger/ledger_views.h"
#include "ledger/scrub.h"
#include "ledger/upsert.h"
#include "mail_corpus.h"
#include "store/store.h"
#include "triage/age_rules.h"

namespace {

constexpr std::size_t kMessages = 100'000;

using kelm::bench::exec_or_die;

// One obligation per message of the first N (the `{N}` of the text), three decisions each.
constexpr std::string_view kFillObligations = R"sql(
  INSERT INTO obligations (id, account, chain_id, action_text, evidence_quote, evidence_message_id,
                           owed_by, ball_in_court, confidence, first_seen_at, last_seen_at)
  SELECT 'o' || rowid, account, COALESCE(chain_id, 'none'), 'Send the report ' || rowid,
         CASE WHEN rowid % 50 = 0 THEN 'Your code is 482913 to sign in' ELSE
              'Could you send the quarterly report for review ' || rowid END,
         id, from_email, 'me', 0.8, received_at, received_at
  FROM messages ORDER BY rowid LIMIT {N};
  INSERT INTO obligation_decisions (obligation_id, verdict, source, note, housekeeping, at)
  SELECT o.id, v.verdict, 'kelm', o.evidence_quote, 0, o.first_seen_at
  FROM obligations o, (SELECT 'open' AS verdict UNION ALL SELECT 'done' UNION ALL SELECT 'open') v;
)sql";

// Ten extraction rows per obligation, for the scrub; one quote in fifty carries a sign-in code
// for it to find.
constexpr std::string_view kFillExtractions = R"sql(
  WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9)
  INSERT INTO extractions (account, chain_id, action_text, evidence_quote, accepted, guard, model, at)
  SELECT o.account, o.chain_id, o.action_text, o.evidence_quote, n.i % 3 = 0,
         CASE WHEN n.i % 3 = 0 THEN NULL ELSE 'anchor' END, 'gemma3:4b', o.first_seen_at
  FROM obligations o, n;
)sql";

// 100,000 messages with a ledger of `obligations` asks, extraction rows with them when asked.
std::unique_ptr<kelm::store::Store> filled_store(const std::filesystem::path& folder,
                                                 std::size_t obligations, bool extractions) {
  auto opened = kelm::bench::store_with_corpus(folder, kMessages);
  std::string fill(kFillObligations);
  fill.replace(fill.find("{N}"), 3, std::to_string(obligations));
  exec_or_die(*opened, fill);
  if (extractions) exec_or_die(*opened, kFillExtractions);
  exec_or_die(*opened, "ANALYZE");
  return opened;
}

// The store of every benchmark but the ledger's reads at 100,000 asks: 20,000 obligations,
// 60,000 decisions and 200,000 extraction rows.
kelm::store::Store& loaded_store() {
  // Constructed before the store, so destroyed after it: the folder goes once the file is closed.
  static const kelm::bench::BenchFolder folder("kelm-ledger-bench");
  static std::unique_ptr<kelm::store::Store> store = filled_store(folder.path, 20'000, true);
  return *store;
}

// 100,000 obligations, one per message, with 300,000 decisions.
kelm::store::Store& large_ledger_store() {
  static const kelm::bench::BenchFolder folder("kelm-ledger-bench");
  static std::unique_ptr<kelm::store::Store> store = filled_store(folder.path, 100'000, false);
  return *store;
}

// One triage batch: 25 asks of one conversation, new the first time, refreshed after that.
void BM_UpsertTriageBatch(benchmark::State& state) {
  auto& store = loaded_store();
  const auto messages = kelm::bench::MailCorpus().messages(25);
  std::vector<kelm::ledger::ObligationCandidate> found;
  std::vector<kelm::index::TriageMessage> read;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    kelm::ledger::ObligationCandidate c;
    c.action_text = "Review the proposal part " + std::to_string(i);
    c.evidence_quote = "Could you review part " + std::to_string(i) + " of the proposal today?";
    c.evidence_message_id = messages[i].id;
    c.owed_by = "founder@mycompany.com";
    c.confidence = 0.8;
    found.push_back(std::move(c));
    kelm::index::TriageMessage m;
    m.id = messages[i].id;
    m.from_email = messages[i].from_email;
    m.received_at = messages[i].received_at;
    read.push_back(std::move(m));
  }
  const std::vector<std::string> owners = {"founder@mycompany.com"};
  for (auto _ : state) {
    auto counts =
        kelm::ledger::upsert_obligations(store, {"acct", "bench-chain"}, found, {}, read, owners);
    if (!counts) state.SkipWithError(counts.error().c_str());
  }
}
BENCHMARK(BM_UpsertTriageBatch)->Unit(benchmark::kMillisecond);

// The scrub over the whole account, while a probe takes and releases the store lock as a command
// would; `longest_wait_ms` is the longest the probe waited.
void BM_ScrubSecrets(benchmark::State& state) {
  auto& store = loaded_store();
  double longest_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    exec_or_die(store, R"sql(
      UPDATE obligations SET evidence_quote = 'Your code is 482913 to sign in'
        WHERE rowid % 50 = 0;
      UPDATE obligation_decisions SET note = 'Your code is 482913 to sign in' WHERE rowid % 50 = 0;
      UPDATE extractions SET evidence_quote = 'Your code is 482913 to sign in' WHERE rowid % 50 = 0;
    )sql");
    kelm::bench::LockProbe probe(store);
    state.ResumeTiming();
    auto scrubbed = kelm::ledger::scrub_secrets(store, "acct");
    state.PauseTiming();
    const double waited_ms = probe.stop();
    if (!scrubbed) state.SkipWithError(scrubbed.error().c_str());
    longest_ms = std::max(longest_ms, waited_ms);
    state.ResumeTiming();
  }
  state.counters["longest_wait_ms"] = longest_ms;
}
BENCHMARK(BM_ScrubSecrets)->Unit(benchmark::kMillisecond)->Iterations(3);

// One page of 50 of the founder's view and the ledger's counts at 20,000 and 100,000 obligations
// (the first argument), with the filing choices' defaults, which hide two kinds. The second
// argument says how the hidden asks are found: 0 the set of their ids read first in a walk of its
// own, then the page's or the counts' walk (how the commands read until they judged the kinds in
// the one walk); 1 the kinds' test judged in the page's or the counts' own walk, as the commands
// read now.
kelm::store::Store& ledger_of(std::int64_t obligations) {
  return obligations > 20'000 ? large_ledger_store() : loaded_store();
}

void BM_ObligationsPage(benchmark::State& state) {
  auto& store = ledger_of(state.range(0));
  const bool judged = state.range(1) != 0;
  for (auto _ : state) {
    using Page = std::vector<kelm::ledger::Obligation>;
    kelm::Result<Page> page = Page();
    if (judged) {
      auto test = kelm::filing::hidden_test(store);
      if (!test) {
        state.SkipWithError(test.error().c_str());
        break;
      }
      page = kelm::ledger::obligations_page(store, "acct", kelm::ledger::LedgerView::kMine,
                                            std::move(*test), 0, 50);
    } else {
      auto hidden = kelm::filing::hidden_obligations(store, "acct");
      if (!hidden) {
        state.SkipWithError(hidden.error().c_str());
        break;
      }
      page = kelm::ledger::obligations_page(store, "acct", kelm::ledger::LedgerView::kMine,
                                            *hidden, 0, 50);
    }
    if (!page || page->size() != 50) {
      state.SkipWithError("the page did not read");
      break;
    }
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_ObligationsPage)
    ->ArgsProduct({{20'000, 100'000}, {0, 1}})
    ->ArgNames({"obligations", "judged"})
    ->Unit(benchmark::kMillisecond);

void BM_ObligationCounts(benchmark::State& state) {
  auto& store = ledger_of(state.range(0));
  const bool judged = state.range(1) != 0;
  for (auto _ : state) {
    kelm::Result<kelm::ledger::LedgerCounts> counts = kelm::ledger::LedgerCounts{};
    if (judged) {
      auto test = kelm::filing::hidden_test(store);
      if (!test) {
        state.SkipWithError(test.error().c_str());
        break;
      }
      counts = kelm::ledger::obligation_counts(store, "acct", std::move(*test));
    } else {
      auto hidden = kelm::filing::hidden_obligations(store, "acct");
      if (!hidden) {
        state.SkipWithError(hidden.error().c_str());
        break;
      }
      counts = kelm::ledger::obligation_counts(store, "acct", *hidden);
    }
    if (!counts) {
      state.SkipWithError(counts.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(counts);
  }
}
BENCHMARK(BM_ObligationCounts)
    ->ArgsProduct({{20'000, 100'000}, {0, 1}})
    ->ArgNames({"obligations", "judged"})
    ->Unit(benchmark::kMillisecond);

// The whole age sweep of the account while a probe takes and releases the store lock as a
// command would; the first run retires, later ones find the retirements already closed.
void BM_AgeSweep(benchmark::State& state) {
  auto& store = loaded_store();
  double longest_ms = 0;
  for (auto _ : state) {
    kelm::bench::LockProbe probe(store);
    auto report = kelm::ledger::run_age_sweep(store, 21, kelm::now_rfc3339(),
                                              kelm::triage::age_rules());
    const double waited_ms = probe.stop();
    if (!report) state.SkipWithError(report.error().c_str());
    longest_ms = std::max(longest_ms, waited_ms);
  }
  state.counters["longest_wait_ms"] = longest_ms;
}
BENCHMARK(BM_AgeSweep)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
