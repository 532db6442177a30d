// The people questions and gap generation at 100,000 synthetic messages, in process: the four
// queries the local answers ask on the page's own road (top senders, the senders a name stands
// for, a sender's count, whether the founder wrote to an address), and a whole gaps_generate run
// with the longest wait another command had for the store lock while it ran. The corpus is
// generated once per process in a private temporary folder.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "bench_store.h"
#include "index/people.h"
#include "index/sent_to.h"
#include "memory/gap_generation.h"
#include "store/store.h"

namespace {

constexpr std::size_t kMessages = 100'000;
const std::vector<std::string> kOwners = {"founder@mycompany.com"};
using kelm::bench::exec_or_die;

// The connected mailbox, recipients on the founder's sent mail (a named client first, a second
// address on every third), the classes the later stages write.
constexpr std::string_view kFill = R"sql(
  INSERT INTO mail_accounts (id, provider, address, auth_ref, created_at)
  VALUES ('acct', 'imap', 'founder@mycompany.com', 'mail.acct', '2025-01-01T00:00:00.000Z');
  UPDATE messages SET to_emails = 'Client ' || (rowid % 400) || ' <Client' || (rowid % 400)
    || '@company' || (rowid % 400) || '.com>'
    || CASE WHEN rowid % 3 = 0 THEN char(10) || 'ops' || (rowid % 50) || '@mycompany.com' ELSE '' END
  WHERE direction = 'out';
  UPDATE messages SET noise_class = CASE rowid % 7 WHEN 3 THEN 'transactional'
    WHEN 4 THEN 'notification' WHEN 5 THEN 'marketing' ELSE 'human' END;
  ANALYZE;
)sql";

kelm::store::Store& loaded_store() {
  static const kelm::bench::BenchFolder folder("kelm-people-bench");
  static std::unique_ptr<kelm::store::Store> store = [] {
    auto loaded = kelm::bench::store_with_corpus(folder.path, kMessages);
    exec_or_die(*loaded, kFill);
    return loaded;
  }();
  return *store;
}

void BM_TopSenders(benchmark::State& state) {
  auto& store = loaded_store();
  for (auto _ : state) {
    auto senders = kelm::index::top_senders(store, std::nullopt, kOwners, 10);
    if (!senders) state.SkipWithError(senders.error().c_str());
    benchmark::DoNotOptimize(senders);
  }
}
BENCHMARK(BM_TopSenders)->Unit(benchmark::kMillisecond);

// A display name, one of its words, and an address's part before "@".
void BM_FindPeople(benchmark::State& state) {
  auto& store = loaded_store();
  const char* queries[] = {"Sender 14", "14", "ann14"};
  const std::string query = queries[state.range(0)];
  for (auto _ : state) {
    auto people = kelm::index::find_people(store, query, kOwners);
    if (!people || people->empty()) state.SkipWithError("find_people found nobody");
    benchmark::DoNotOptimize(people);
  }
  state.SetLabel(query);
}
BENCHMARK(BM_FindPeople)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_CountMessagesFrom(benchmark::State& state) {
  auto& store = loaded_store();
  for (auto _ : state) {
    auto count =
        kelm::index::count_messages_from(store, "ANN14@icloud.com", false, std::nullopt);
    if (!count || *count == 0) state.SkipWithError("count_messages_from counted nothing");
    benchmark::DoNotOptimize(count);
  }
}
BENCHMARK(BM_CountMessagesFrom)->Unit(benchmark::kMillisecond);

// As the noise classification asks it: once per sender, inside its own hold of the lock.
void BM_SentToPattern(benchmark::State& state) {
  auto& store = loaded_store();
  const char* addresses[] = {"client7@company7.com", "nobody@nowhere.org"};
  const std::string address = addresses[state.range(0)];
  for (auto _ : state) {
    auto lock = kelm::store::lock_store(store);
    if (!lock) std::abort();
    auto wrote = kelm::index::sent_to_pattern(*lock, address);
    if (!wrote) state.SkipWithError(wrote.error().c_str());
    benchmark::DoNotOptimize(wrote);
  }
  state.SetLabel(address);
}
BENCHMARK(BM_SentToPattern)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A whole run while a probe takes and releases the store lock as a command would;
// `longest_wait_ms` is the longest the probe waited. Arg 0: the first run, which raises every
// question (the gaps are removed before each iteration); arg 1: a later run over the same mail.
void BM_GapsGenerate(benchmark::State& state) {
  auto& store = loaded_store();
  const bool first = state.range(0) == 0;
  double longest_ms = 0;
  std::uint64_t raised = 0;
  if (!first && !kelm::memory::generate_gaps(store, "acct", kOwners)) std::abort();
  for (auto _ : state) {
    if (first) {
      state.PauseTiming();
      exec_or_die(store, "DELETE FROM gaps");
      state.ResumeTiming();
    }
    kelm::bench::LockProbe probe(store);
    auto report = kelm::memory::generate_gaps(store, "acct", kOwners);
    state.PauseTiming();
    const double waited_ms = probe.stop();
    if (!report) state.SkipWithError(report.error().c_str());
    if (report) raised = report->raised;
    longest_ms = std::max(longest_ms, waited_ms);
    state.ResumeTiming();
  }
  state.counters["longest_wait_ms"] = longest_ms;
  state.counters["raised"] = static_cast<double>(raised);
  state.SetLabel(first ? "first run" : "again");
}
BENCHMARK(BM_GapsGenerate)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
