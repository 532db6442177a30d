// Writing style, reply drafts and eras on a 100,000-message store with 20,000 messages sent by the
// founder: the style status and the prompt's style block; one prepare run over 400 asks waiting
// on the founder against the local model stand-in answering at once (its two model calls
// included); and one eras run's store work, timed as the reads it makes outside its one write
// transaction and as that transaction. The corpus is generated once per process in a private
// temporary folder.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "brief/eras.h"
#include "brief/eras_pass.h"
#include "brief/prepare_pass.h"
#include "brief/style.h"
#include "core/time.h"
#include "index/accounts.h"
#include "index/chains.h"
#include "index/messages.h"
#include "index/owner_set.h"
#include "mail_corpus.h"
#include "runtime/runtime.h"
#include "standins/local_model_server.h"
#include "store/settings.h"
#include "store/store.h"

namespace {

using namespace kelm;

constexpr std::size_t kMessages = 100'000;
constexpr std::string_view kFounder = "founder@mycompany.com";

std::filesystem::path fresh_folder() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "kelm-brief-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

void exec_or_die(store::Store& store, std::string_view sql) {
  auto lock = store::lock_store(store);
  if (!lock) std::abort();
  auto done = (*lock)->exec(sql);
  if (!done) {
    std::fprintf(stderr, "bench setup failed: %s\n", done.error().c_str());
    std::abort();
  }
}

// One message in five is the founder's, sent with a body to a client; every chain gets a summary;
// 400 asks wait on the founder in 400 conversations, each with a draft current at the last run.
constexpr std::string_view kFill = R"sql(
  UPDATE messages SET direction = 'out', from_email = 'founder@mycompany.com',
         to_emails = 'client' || (rowid % 400) || '@company' || (rowid % 97) || '.com',
         body = 'Hi there, thanks for the note about the plan. I had a look at the numbers this '
                || 'morning and they mostly hold up, though the second quarter looks thin to me. '
                || 'Could we talk it through on Thursday? Message ' || rowid || '.'
                || char(10) || char(10) || 'On Mon, someone wrote:' || char(10) || '> the plan'
    WHERE rowid % 5 = 0;
  UPDATE messages SET body = 'Could you send the signed contract and the invoice details for order '
                             || rowid || ' when you have a moment?'
    WHERE rowid % 5 <> 0 AND body IS NULL;
  UPDATE chains SET summary = 'Talks about the plan ' || rowid, summary_through_at = last_message_at;
  INSERT INTO obligations (id, account, chain_id, action_text, evidence_quote, evidence_message_id,
                           owed_by, ball_in_court, confidence, first_seen_at, last_seen_at)
  SELECT 'o' || m.rowid, m.account, m.chain_id, 'Send the signed contract ' || m.rowid,
         'Could you send the signed contract ' || m.rowid, m.id, 'founder@mycompany.com', 'me', 0.8,
         m.received_at, m.received_at
  FROM messages m WHERE m.rowid IN (SELECT min(rowid) FROM messages WHERE rowid % 5 <> 0
                                    AND chain_id IS NOT NULL GROUP BY chain_id LIMIT 400);
  INSERT INTO sync_state (key, value, updated_at) VALUES ('owner.emails', 'founder@mycompany.com', 'x'),
                                                         ('style.enabled', '1', 'x');
  ANALYZE;
)sql";

store::Store& loaded_store() {
  static const struct RemovedAtExit {
    std::filesystem::path path = fresh_folder();
    ~RemovedAtExit() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } folder;
  static std::unique_ptr<store::Store> store = [] {
    auto opened = store::open_store(folder.path / "index.sqlite3");
    if (!opened) std::abort();
    const auto messages = bench::MailCorpus().messages(kMessages);
    for (std::size_t start = 0; start < messages.size(); start += 1000) {
      std::vector<index::NewMessage> batch(
          messages.begin() + static_cast<std::ptrdiff_t>(start),
          messages.begin() + static_cast<std::ptrdiff_t>(std::min(messages.size(), start + 1000)));
      if (!index::upsert_message(**opened, batch)) std::abort();
    }
    if (!index::assign_chains(**opened)) std::abort();
    exec_or_die(**opened, kFill);
    return std::move(*opened);
  }();
  return *store;
}

std::vector<std::string> owners() { return {std::string(kFounder)}; }

// As the command answers it: the mailbox, the founder's addresses, then the pool and its preview.
void BM_StyleStatus(benchmark::State& state) {
  auto& store = loaded_store();
  for (auto _ : state) {
    auto account = index::mail_account(store);
    auto addresses = index::owner_address_set(store);
    if (!account || !addresses) state.SkipWithError("no mailbox");
    auto status = brief::read_style_status(store, *account, *addresses);
    if (!status) state.SkipWithError(status.error().c_str());
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_StyleStatus)->Unit(benchmark::kMillisecond);

void BM_StylePromptBlock(benchmark::State& state) {
  auto& store = loaded_store();
  const auto founder = owners();
  for (auto _ : state) {
    auto block = brief::style_prompt_block(store, "acct", founder, "client7@company7.com");
    if (!block || block->empty()) state.SkipWithError("no style block");
    benchmark::DoNotOptimize(block);
  }
}
BENCHMARK(BM_StylePromptBlock)->Unit(benchmark::kMillisecond);

// One whole run: 400 asks read, the stored drafts swept and re-checked, eight asks taken up and
// two drafts written through the stand-in (which answers at once). The drafts are cleared between
// runs so that each run does the same work.
void BM_PrepareRun(benchmark::State& state) {
  auto& store = loaded_store();
  standins::LocalModelStandin standin(standins::LocalModelScript{
      {"llama3.1:8b"},
      standins::PullOutcome::kSuccess,
      std::chrono::milliseconds(1),
      [](const nlohmann::json&) {
        return standins::ChatAnswer{
            200,
            R"({"body": "Hi,\n\nThanks, I will send the signed contract over today.", "note": "Attach it."})",
            "stop", 100};
      }});
  runtime::Runtime runtime;
  for (auto _ : state) {
    state.PauseTiming();
    exec_or_die(store, "DELETE FROM prepared_drafts");
    state.ResumeTiming();
    brief::PrepareInputs inputs{"acct", owners(), "llama3.1:8b", standin.base_url(), nullptr};
    auto run = runtime.spawn_future(brief::run_prepare(store, std::move(inputs))).get();
    if (!run) state.SkipWithError(run.error().c_str());
    if (run && run->drafted != 2) state.SkipWithError("the run did not draft two replies");
    if (run) state.counters["waiting"] = static_cast<double>(run->waiting);
  }
}
BENCHMARK(BM_PrepareRun)->Unit(benchmark::kMillisecond)->UseRealTime();

// The store work of one eras run: candidates and the eras shown (each its own short hold of the
// lock), then the one write transaction of eight conversations into one new era. The new rows are
// taken out again between runs.
void BM_ErasRunStoreWork(benchmark::State& state) {
  auto& store = loaded_store();
  double reads_ms = 0;
  double write_ms = 0;
  double write_total_ms = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    exec_or_die(store,
                "DELETE FROM eras; DELETE FROM era_evidence; DELETE FROM era_considered; "
                "DELETE FROM era_decisions;");
    state.ResumeTiming();
    const auto started = std::chrono::steady_clock::now();
    auto candidates = brief::era_candidates(store, "acct", 8);
    auto eras = brief::list_eras(store, "acct", now());
    const auto read = std::chrono::steady_clock::now();
    if (!candidates || !eras || candidates->size() != 8) {
      state.SkipWithError("no candidates");
      break;
    }
    brief::EraAssignment assignment;
    assignment.new_eras.push_back(
        {brief::EraKind::kProject, "The plan", "Planning the year", std::nullopt, std::nullopt});
    for (const auto& c : *candidates)
      assignment.links.push_back({c.chain_id, brief::NewEraIndex{0}});
    auto placed = brief::apply_era_assignment(store, "acct", *candidates, assignment);
    const auto written = std::chrono::steady_clock::now();
    if (!placed) state.SkipWithError(placed.error().c_str());
    reads_ms =
        std::max(reads_ms, std::chrono::duration<double, std::milli>(read - started).count());
    const double transaction_ms = std::chrono::duration<double, std::milli>(written - read).count();
    write_ms = std::max(write_ms, transaction_ms);
    write_total_ms += transaction_ms;
    ++runs;
  }
  state.counters["reads_ms_max"] = reads_ms;
  state.counters["transaction_ms_max"] = write_ms;
  state.counters["transaction_ms_mean"] = runs > 0 ? write_total_ms / static_cast<double>(runs) : 0;
}
BENCHMARK(BM_ErasRunStoreWork)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
