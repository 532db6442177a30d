// The mail index at 100,000 messages, each figure beside its raw ceiling: batched upserts against a
// bare batched INSERT into the same tables (full-text triggers included), chain assignment after
// an ingest, after a page of new mail and on an idle pass (skipped, and re-derived as it was), one
// mailbox page of 200 rows with and without search text, full-text search of a rare
// and a common word against a bare FTS5 MATCH, the facets with the tab counts, the index totals,
// and the commands the page polls (the reading progress, what runs now) called in process through
// their own command rows. The corpus is generated once per process in a private temporary folder.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "cloud/auth_state.h"
#include "command/context.h"
#include "command/host.h"
#include "index/chains.h"
#include "index/flags.h"
#include "index/mailbox.h"
#include "index/messages.h"
#include "index/progress.h"
#include "index/search.h"
#include "mail/index_commands.h"
#include "mail_corpus.h"
#include "runtime/runtime.h"
#include "store/debug_log.h"
#include "store/log_stores.h"
#include "store/sqlite.h"
#include "store/store.h"

namespace {

constexpr std::size_t kMessages = 100'000;
constexpr std::size_t kIngestBatch = 1000;  // one new-mail page of the IMAP source

std::filesystem::path fresh_folder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kelm-index-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

// The corpus cannot be built without each step: say which one failed, and why, before stopping.
template <class T>
void or_die(const kelm::Result<T>& result, const char* what) {
  if (result) return;
  std::fprintf(stderr, "%s failed: %s\n", what, result.error().c_str());
  std::abort();
}

std::unique_ptr<kelm::store::Store> open_or_die(const std::filesystem::path& path) {
  auto store = kelm::store::open_store(path);
  if (!store) {
    std::fprintf(stderr, "cannot open the bench store: %s\n", store.error().c_str());
    std::abort();
  }
  return std::move(*store);
}

const std::vector<kelm::index::NewMessage>& corpus_messages() {
  static const auto messages = kelm::bench::MailCorpus().messages(kMessages);
  return messages;
}

// A store holding the corpus after a full ingest: messages, bodies, classes, tabs, spam, chains.
const std::shared_ptr<kelm::store::Index>& loaded_index() {
  // Constructed before the store, so destroyed after it: the folder goes once the file is closed.
  static const struct RemovedAtExit {
    std::filesystem::path path = fresh_folder();
    ~RemovedAtExit() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } folder;
  static const std::shared_ptr<kelm::store::Index> index = [] {
    auto opened = open_or_die(folder.path / "index.sqlite3");
    const auto& messages = corpus_messages();
    for (std::size_t start = 0; start < messages.size(); start += kIngestBatch) {
      std::vector<kelm::index::NewMessage> batch(
          messages.begin() + static_cast<std::ptrdiff_t>(start),
          messages.begin() + static_cast<std::ptrdiff_t>(std::min(messages.size(), start + kIngestBatch)));
      or_die(kelm::index::upsert_message(*opened, batch), "upsert_message");
    }
    kelm::bench::MailCorpus bodies(11);
    for (std::size_t i = 0; i < messages.size(); i += 3) {
      or_die(kelm::index::record_message_detail(*opened, bodies.detail(messages[i])),
             "record_message_detail");
    }
    {
      auto lock = kelm::store::lock_store(*opened);
      or_die(lock, "lock_store");
      or_die((*lock)->exec(R"sql(
            UPDATE messages SET
              noise_class = CASE rowid % 7 WHEN 3 THEN 'transactional' WHEN 4 THEN 'notification'
                            WHEN 5 THEN 'marketing' WHEN 6 THEN 'calendar' ELSE 'human' END,
              gmail_category = CASE rowid % 9 WHEN 3 THEN 'updates' WHEN 4 THEN 'promotions'
                            WHEN 5 THEN 'social' WHEN 6 THEN 'forums' ELSE 'primary' END;
            INSERT INTO sync_state (key, value, updated_at) VALUES ('account.id', 'acct', 'x');
            ANALYZE;)sql"),
             "classing the corpus");
    }
    std::vector<kelm::index::SpamMessage> spam;
    for (int i = 0; i < 2000; ++i) {
      spam.push_back({"spam" + std::to_string(i), "acct", std::nullopt, "Win big " + std::to_string(i),
                      "x@spam.biz", std::nullopt, "2025-06-01T00:00:00.000Z", "offer", i % 2 == 0,
                      false});
    }
    or_die(kelm::index::replace_spam(*opened, "acct", spam), "replace_spam");
    or_die(kelm::index::assign_chains(*opened), "assign_chains");
    // What a mailbox that has been read for a while holds besides its mail: two passes under way,
    // summaries and extractions on a share of the chains, and a log of model calls.
    {
      auto lock = kelm::store::lock_store(*opened);
      or_die(lock, "lock_store");
      or_die((*lock)->exec(R"sql(
            UPDATE messages SET detail_fetched_at = received_at WHERE rowid % 3 = 0;
            UPDATE chains SET summary = 'so far', summary_through_at = last_message_at,
                              summary_updated_at = last_message_at, summary_model = 'm'
              WHERE rowid % 2 = 0;
            UPDATE chains SET extracted_through_at = first_message_at, extracted_at = last_message_at,
                              extracted_model = 'm'
              WHERE rowid % 3 = 0;
            INSERT INTO sync_state (key, value, updated_at)
              VALUES ('pass.mail.began', '2026-01-01T00:00:00.000Z', 'x'),
                     ('pass.summarise.began', '2026-01-01T00:00:00.000Z', 'x');
            ANALYZE;)sql"),
             "marking the corpus read");
    }
    for (int i = 0; i < 2000; ++i) {
      kelm::store::NewDebugCall call;
      call.kind = i % 2 == 0 ? kelm::store::DebugCallKind::kAi : kelm::store::DebugCallKind::kHttp;
      if (i % 2 == 0) call.model = "model-" + std::to_string(i % 5);
      or_die(kelm::store::debug_log(*opened, call, {}), "debug_log");
    }
    return std::make_shared<kelm::store::Index>(std::move(opened));
  }();
  return index;
}

kelm::store::Store& loaded_store() {
  auto store = loaded_index()->get();
  if (!store) std::abort();
  return *store;
}

// --- Upserts against the bare insert ------------------------------------------------------------

constexpr std::string_view kBareInsert = R"sql(
  INSERT INTO messages (id, account, thread_id, subject, from_email, from_name, received_at,
                        snippet, is_read, is_starred, has_attachments, importance, intent, urgency,
                        needs_reply, analysis_summary, first_seen_at, direction)
  VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, NULL, ?12, NULL, NULL, NULL, ?7, ?13)
)sql";

void BM_RawBatchedInsert(benchmark::State& state) {
  const auto& messages = corpus_messages();
  for (auto _ : state) {
    state.PauseTiming();
    const auto folder = fresh_folder();
    auto store = open_or_die(folder / "index.sqlite3");
    state.ResumeTiming();
    {
    auto lock = kelm::store::lock_store(*store);
    auto insert = (*lock)->prepare(kBareInsert);
    for (std::size_t start = 0; start < messages.size(); start += kIngestBatch) {
      auto transaction = kelm::store::Transaction::begin(lock->connection());
      for (std::size_t i = start; i < std::min(messages.size(), start + kIngestBatch); ++i) {
        const auto& m = messages[i];
        (void)insert->bind_all(m.id, m.account, m.thread_id, m.subject, m.from_email, m.from_name,
                               m.received_at, m.snippet, m.is_read, m.is_starred, m.has_attachments,
                               m.intent, m.direction);
        (void)insert->run();
        (void)insert->reset();
      }
      (void)transaction->commit();
    }
    }
    state.PauseTiming();
    store.reset();
    std::filesystem::remove_all(folder);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * messages.size()));
}
BENCHMARK(BM_RawBatchedInsert)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_UpsertMessages(benchmark::State& state) {
  const auto& messages = corpus_messages();
  for (auto _ : state) {
    state.PauseTiming();
    const auto folder = fresh_folder();
    auto store = open_or_die(folder / "index.sqlite3");
    state.ResumeTiming();
    for (std::size_t start = 0; start < messages.size(); start += kIngestBatch) {
      std::vector<kelm::index::NewMessage> batch(
          messages.begin() + static_cast<std::ptrdiff_t>(start),
          messages.begin() + static_cast<std::ptrdiff_t>(std::min(messages.size(), start + kIngestBatch)));
      benchmark::DoNotOptimize(kelm::index::upsert_message(*store, batch));
    }
    state.PauseTiming();
    store.reset();
    std::filesystem::remove_all(folder);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * messages.size()));
}
BENCHMARK(BM_UpsertMessages)->Unit(benchmark::kMillisecond)->Iterations(2);

// --- Chain assignment ----------------------------------------------------------------------------

// Counts a write of chain inputs as the index's writers do, for fixture SQL that stands for one.
void count_write(kelm::store::Store& store) {
  auto lock = kelm::store::lock_store(store);
  or_die(lock, "lock_store");
  or_die(kelm::index::count_chain_input_write(*lock), "count_chain_input_write");
}

// The first run after an ingest of the whole corpus: every message new, every chain to write.
void BM_AssignChainsAfterIngest(benchmark::State& state) {
  auto& store = loaded_store();
  for (auto _ : state) {
    state.PauseTiming();
    {
      auto lock = kelm::store::lock_store(store);
      (void)(*lock)->exec("UPDATE messages SET chain_id = NULL; DELETE FROM chains;");
    }
    count_write(store);
    state.ResumeTiming();
    auto stats = kelm::index::assign_chains(store);
    if (!stats) state.SkipWithError(stats.error().c_str());
  }
}
BENCHMARK(BM_AssignChainsAfterIngest)->Unit(benchmark::kMillisecond)->Iterations(3);

// The run after a pass that listed one page of new mail (1,000 messages) into the 100,000.
void BM_AssignChainsAfterNewMail(benchmark::State& state) {
  auto& store = loaded_store();
  std::int64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto page = kelm::bench::MailCorpus().messages(kIngestBatch);
    for (auto& message : page) message.id = "new" + std::to_string(round) + "-" + message.id;
    ++round;
    or_die(kelm::index::upsert_message(store, page), "upsert_message");
    state.ResumeTiming();
    auto stats = kelm::index::assign_chains(store);
    if (!stats) state.SkipWithError(stats.error().c_str());
    state.PauseTiming();
    // The later benchmarks read the corpus as it was.
    or_die(kelm::index::delete_messages_with_prefix(store, page.front().account, "new"),
           "delete_messages_with_prefix");
    or_die(kelm::index::assign_chains(store), "assign_chains");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_AssignChainsAfterNewMail)->Unit(benchmark::kMillisecond)->Iterations(3);

// The idle pass's run: nothing written since the last one, so nothing is re-derived.
void BM_AssignChainsSteady(benchmark::State& state) {
  auto& store = loaded_store();
  or_die(kelm::index::assign_chains(store), "assign_chains");
  for (auto _ : state) benchmark::DoNotOptimize(kelm::index::assign_chains(store));
}
BENCHMARK(BM_AssignChainsSteady)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same run re-deriving every chain, as every idle pass did before the writers counted their
// writes: a write is counted that changes nothing.
void BM_AssignChainsSteadyRederived(benchmark::State& state) {
  auto& store = loaded_store();
  for (auto _ : state) {
    state.PauseTiming();
    count_write(store);
    state.ResumeTiming();
    benchmark::DoNotOptimize(kelm::index::assign_chains(store));
  }
}
BENCHMARK(BM_AssignChainsSteadyRederived)->Unit(benchmark::kMillisecond)->Iterations(3);

// --- Mailbox pages -------------------------------------------------------------------------------

const char* const kPageMailboxes[] = {"all", "inbox", "sent", "starred", "people", "alerts",
                                      "calendar", "updates", "spam"};

void BM_MailboxPage(benchmark::State& state) {
  auto& store = loaded_store();
  kelm::index::MailboxFilter filter;
  filter.mailbox = kPageMailboxes[state.range(0)];
  if (state.range(1) == 1) filter.query = "budget";
  if (state.range(1) == 2) filter.query = "zyxquartz7";
  state.SetLabel(std::string(*filter.mailbox) + (filter.query ? " + " + *filter.query : ""));
  for (auto _ : state) {
    auto page = kelm::index::mailbox_page(store, 200, std::nullopt, filter);
    if (!page) state.SkipWithError(page.error().c_str());
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_MailboxPage)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5, 6, 7, 8}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond);

// A page deep in the list, after the cursor of the 20,000th row.
void BM_MailboxPageDeep(benchmark::State& state) {
  auto& store = loaded_store();
  const auto& messages = corpus_messages();
  const auto& at = messages[kMessages - 20'000];
  const kelm::index::Cursor cursor{at.received_at, at.id};
  kelm::index::MailboxFilter filter;
  filter.mailbox = "inbox";
  for (auto _ : state) benchmark::DoNotOptimize(kelm::index::mailbox_page(store, 200, cursor, filter));
}
BENCHMARK(BM_MailboxPageDeep)->Unit(benchmark::kMillisecond);

// --- Full-text search against the bare MATCH -----------------------------------------------------

const char* const kSearchWords[] = {"zyxquartz7", "budget"};

void BM_BareMatch(benchmark::State& state) {
  auto& store = loaded_store();
  const std::string match = std::string("\"") + kSearchWords[state.range(0)] + "\"";
  state.SetLabel(kSearchWords[state.range(0)]);
  for (auto _ : state) {
    auto lock = kelm::store::lock_store(store);
    auto statement = (*lock)->prepare(
        "SELECT rowid FROM messages_fts WHERE messages_fts MATCH ?1 "
        "ORDER BY bm25(messages_fts) LIMIT 25");
    (void)statement->bind(1, match);
    int rows = 0;
    while (*statement->step()) ++rows;
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_BareMatch)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_SearchMessages(benchmark::State& state) {
  auto& store = loaded_store();
  state.SetLabel(kSearchWords[state.range(0)]);
  for (auto _ : state) {
    auto hits = kelm::index::search_messages(store, kSearchWords[state.range(0)], 25);
    if (!hits) state.SkipWithError(hits.error().c_str());
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_SearchMessages)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// --- Facets and tab counts -----------------------------------------------------------------------

void BM_MailboxFacets(benchmark::State& state) {
  auto& store = loaded_store();
  for (auto _ : state) {
    auto facets = kelm::index::mailbox_facets(store);
    if (!facets) state.SkipWithError(facets.error().c_str());
    benchmark::DoNotOptimize(facets);
  }
}
BENCHMARK(BM_MailboxFacets)->Unit(benchmark::kMillisecond);

void BM_IndexStats(benchmark::State& state) {
  auto& store = loaded_store();
  for (auto _ : state) {
    auto stats = kelm::index::index_statistics(store);
    if (!stats) state.SkipWithError(stats.error().c_str());
    benchmark::DoNotOptimize(stats);
  }
}
BENCHMARK(BM_IndexStats)->Unit(benchmark::kMillisecond);

// --- The polled commands, through their rows ----------------------------------------------------

class NoHost final : public kelm::command::Host {
 public:
  void deliver(kelm::command::Route, const kelm::command::Json&) override {}
  void emit(std::string_view, const kelm::command::Json&) override {}
  kelm::Result<void> open_url(std::string_view) override { return kelm::fail("no opener"); }
  kelm::Result<void> open_path(std::string_view) override { return kelm::fail("no opener"); }
  void show_dialog(kelm::command::DialogRequest, kelm::command::DialogDone) override {}
  kelm::Result<void> show_toast(std::string_view, std::string_view,
                                std::function<void()>) override {
    return kelm::fail("no toasts");
  }
  void raise_window() override {}
};

// The command's own row, run on a runtime as the dispatcher runs it; the answer written as the
// page would receive it.
void call_command(benchmark::State& state, std::string_view name) {
  const auto& index = loaded_index();
  kelm::runtime::Runtime runtime;
  NoHost host;
  kelm::cloud::AuthState auth;
  const auto rows = kelm::mail::index_command_rows();
  const kelm::command::Row* row = nullptr;
  for (const auto& candidate : rows) {
    if (candidate.name == name) row = &candidate;
  }
  if (row == nullptr || row->async == nullptr) {
    state.SkipWithError("no such command row");
    return;
  }
  for (auto _ : state) {
    kelm::command::CommandContext context{.command = row->name,
                                          .runtime = runtime,
                                          .host = host,
                                          .auth = auth,
                                          .index = index,
                                          .emit = {},
                                          .keychain_delete = {},
                                          .channel = std::nullopt,
                                          .log_stores = kelm::store::process_log_stores()};
    auto answer = runtime.spawn_future(row->async(context, nlohmann::json::object())).get();
    if (!answer) {
      state.SkipWithError(answer.error().to_json().dump().c_str());
      break;
    }
    benchmark::DoNotOptimize(answer);
  }
}

void BM_MailProgress(benchmark::State& state) { call_command(state, "mail_progress"); }
BENCHMARK(BM_MailProgress)->Unit(benchmark::kMillisecond);

void BM_KelmDoing(benchmark::State& state) { call_command(state, "kelm_doing"); }
BENCHMARK(BM_KelmDoing)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
