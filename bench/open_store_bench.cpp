// The cost of one open_store on a file that is already at the current schema and holds 100,000
// messages: the pragmas, the migration's check that the file lacks nothing of its every-open
// steps, and the start-up clean-ups. The program pays it three times per start (the index and the
// two logging connections). The file is generated once, in a private temporary folder, before
// timing starts.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "store/sqlite.h"
#include "store/store.h"

namespace {

constexpr std::int64_t kMessages = 100'000;

constexpr std::string_view kInsertMessage = R"sql(
  INSERT INTO messages (id, account, thread_id, chain_id, subject, from_email, from_name, to_emails,
                        received_at, snippet, body, is_read, direction, noise_class, first_seen_at)
  VALUES (?1, 'me@example.com', ?2, ?3, ?4, ?5, 'Sender', 'me@example.com', ?6, ?7, ?8, ?9,
    'in', 'human', ?6)
)sql";

std::string instant(std::int64_t i) {
  // One message a minute from 2024-01-01, as RFC 3339 UTC text.
  const std::int64_t day = i / 1440;
  const std::int64_t minute = i % 1440;
  char text[32];
  std::snprintf(text, sizeof text, "2024-%02lld-%02lldT%02lld:%02lld:00.000Z",
                static_cast<long long>(day / 28 % 12 + 1), static_cast<long long>(day % 28 + 1),
                static_cast<long long>(minute / 60), static_cast<long long>(minute % 60));
  return text;
}

// A folder of its own holding index.sqlite3 at the current schema with kMessages messages.
class Corpus {
 public:
  Corpus() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelm-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return;
    folder_ = pattern;
    path_ = folder_ / "index.sqlite3";
    auto store = kelm::store::open_store(path_);
    if (!store) {
      error_ = store.error();
      return;
    }
    auto lock = kelm::store::lock_store(**store);
    if (!lock) {
      error_ = lock.error();
      return;
    }
    if (auto filled = fill(lock->connection()); !filled) error_ = filled.error();
  }
  Corpus(const Corpus&) = delete;
  Corpus& operator=(const Corpus&) = delete;
  ~Corpus() {
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }

  const std::filesystem::path& path() const { return path_; }
  const std::string& error() const { return error_; }

 private:
  static kelm::Result<void> fill(kelm::store::Connection& connection) {
    KELM_TRY(auto transaction, kelm::store::Transaction::begin(connection));
    KELM_TRY(auto insert, connection.prepare(kInsertMessage));
    for (std::int64_t i = 0; i < kMessages; ++i) {
      const std::string n = std::to_string(i);
      const std::string chain = "me@example.com|topic-" + std::to_string(i / 7);
      KELM_TRY_VOID(insert.reset());
      KELM_TRY_VOID(insert.bind_all(
          "imap:" + n, "thread-" + std::to_string(i / 7), chain,
          "Quarterly planning " + std::to_string(i % 500),
          "sender" + std::to_string(i % 900) + "@example.com", instant(i),
          "Short preview of message " + n,
          "The body of message " + n + " talks about budgets, venues and the deck.", i % 3 == 0));
      KELM_TRY_VOID(insert.run());
    }
    return transaction.commit();
  }

  std::filesystem::path folder_;
  std::filesystem::path path_;
  std::string error_;
};

void BM_OpenStoreAtCurrentVersion(benchmark::State& state) {
  static Corpus corpus;
  if (corpus.path().empty() || !corpus.error().empty()) {
    const std::string why = "cannot build the corpus: " + corpus.error();
    state.SkipWithError(why.c_str());
    return;
  }
  for (auto _ : state) {
    auto store = kelm::store::open_store(corpus.path());
    if (!store) {
      state.SkipWithError(store.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(store->get());
  }
}
BENCHMARK(BM_OpenStoreAtCurrentVersion)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
