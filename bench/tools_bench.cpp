// The agents' tools at 100,000 messages, in process: list_mail (with and without previews) and
// search_mail (a rare and a common word) as a model calls them, and building the tool set of one
// turn with the credential-store and command-line agent look-ups it makes. Google Benchmark;
// meant for a Release build:
//
//   build/release/bench/kelm_bench_tools

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "index/messages.h"
#include "mail_corpus.h"
#include "model/agent_paths.h"
#include "platform/keychain.h"
#include "platform/keychain_memory.h"
#include "store/store.h"
#include "tools/mail_tools.h"
#include "tools/tool_table.h"

namespace {

constexpr std::size_t kMessages = 100'000;
constexpr std::size_t kBatch = 1000;

template <class T>
void or_die(const kelm::Result<T>& result, const char* what) {
  if (result) return;
  std::fprintf(stderr, "%s failed: %s\n", what, result.error().c_str());
  std::abort();
}

kelm::store::Store& loaded_store() {
  static const struct RemovedAtExit {
    std::filesystem::path path = [] {
      std::string pattern = (std::filesystem::temp_directory_path() / "kelm-tools-bench-XXXXXX").string();
      if (mkdtemp(pattern.data()) == nullptr) std::abort();
      return std::filesystem::path(pattern);
    }();
    ~RemovedAtExit() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } folder;
  static const std::unique_ptr<kelm::store::Store> store = [] {
    auto opened = kelm::store::open_store(folder.path / "index.sqlite3");
    or_die(opened, "open_store");
    const auto messages = kelm::bench::MailCorpus().messages(kMessages);
    for (std::size_t start = 0; start < messages.size(); start += kBatch) {
      std::vector<kelm::index::NewMessage> batch(
          messages.begin() + static_cast<std::ptrdiff_t>(start),
          messages.begin() + static_cast<std::ptrdiff_t>(std::min(messages.size(), start + kBatch)));
      or_die(kelm::index::upsert_message(**opened, batch), "upsert_message");
    }
    kelm::bench::MailCorpus bodies(11);
    for (std::size_t i = 0; i < messages.size(); i += 3) {
      or_die(kelm::index::record_message_detail(**opened, bodies.detail(messages[i])), "record_message_detail");
    }
    return std::move(*opened);
  }();
  return *store;
}

void BM_ListMail(benchmark::State& state) {
  auto& store = loaded_store();
  const nlohmann::json args = {{"limit", 100}, {"preview", state.range(0) == 1}};
  state.SetLabel(state.range(0) == 1 ? "100, previews" : "100");
  for (auto _ : state) {
    auto result = kelm::tools::list_mail(store, args);
    if (!result.ok) state.SkipWithError(result.text.c_str());
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_ListMail)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_SearchMail(benchmark::State& state) {
  auto& store = loaded_store();
  static const char* const kWords[] = {"zyxquartz7", "budget"};
  const nlohmann::json args = {{"query", kWords[state.range(0)]}};
  state.SetLabel(kWords[state.range(0)]);
  for (auto _ : state) {
    auto result = kelm::tools::search_mail(store, args);
    if (!result.ok) state.SkipWithError(result.text.c_str());
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_SearchMail)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The whole table at the pipeline tier: every group asked, one key read from an in-memory keyring
// (the Secret Service's own latency is the system's), the command-line agent found once per process.
void BM_BuildToolSet(benchmark::State& state) {
  kelm::platform::MemoryKeychain keyring;
  kelm::platform::KeychainBackendScope scope(keyring);
  keyring.put_raw(kelm::platform::keychain_service(), "brave-search", "key");
  kelm::tools::ToolContext context;
  context.store = &loaded_store();
  context.folder = std::filesystem::temp_directory_path();
  context.granted_scopes = {"kelm.tasks.read", "kelm.tasks.write", "kelm.brief.read", "kelm.calendar.read"};
  for (auto _ : state) {
    auto set = kelm::tools::build_tool_set(kelm::tools::Tier::kPipeline, context);
    benchmark::DoNotOptimize(set);
  }
}
BENCHMARK(BM_BuildToolSet)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
