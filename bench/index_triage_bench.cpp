// `index_triage` through the built program over a store of 100,000 messages (--messages N to
// change) filled through the index's own writers, against the local model stand-in answering every
// prompt at once: chains read per second and the program's peak resident memory from wait4, beside
// the goal (under 150 MiB). Each of --runs N rounds (3 unless told) starts from a fresh copy of the
// store. --home DIR keeps the filled home in DIR, and a later run given the same DIR starts from it
// instead of filling a new one. KELM_BENCH_WRAP runs each round's program under a profiler (its
// words before the program's, e.g. "heaptrack -o /tmp/triage"). A plain program printing a table.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "index/chains.h"
#include "index/messages.h"
#include "index/noise_store.h"
#include "mail_corpus.h"
#include "standins/local_model_server.h"
#include "store/settings.h"
#include "store/store.h"
#include "support/kelm_process.h"
#include "support/temp_dir.h"
#include "whole_process.h"

namespace fs = std::filesystem;

namespace {

using kelm::bench::die;

constexpr std::string_view kOwner = "founder@mycompany.com";
constexpr std::size_t kBatch = 1000;

fs::path store_path(const fs::path& home) { return home / "home/.local/share/app.kelm.desktop/index.sqlite3"; }

// A home whose store the program created and the index's writers filled, as an ingest leaves it.
void build_home(const fs::path& home, std::size_t count, const kelm::support::Environment& environment) {
  const auto made = kelm::bench::run_once({kelm::support::kelm_binary().string(), "--call", "pass_status", "{}"},
                                          environment);
  if (made.exit_code != 0) die("the program could not create its store");
  auto opened = kelm::store::open_store(store_path(home));
  if (!opened) die(opened.error());
  kelm::store::Store& store = **opened;
  if (auto saved = kelm::store::save_setting(store, "owner.emails", std::string(kOwner)); !saved) die(saved.error());
  kelm::bench::MailCorpus corpus;
  const auto messages = corpus.messages(count);
  for (std::size_t start = 0; start < messages.size(); start += kBatch) {
    const std::vector<kelm::index::NewMessage> batch(
        messages.begin() + static_cast<std::ptrdiff_t>(start),
        messages.begin() + static_cast<std::ptrdiff_t>(std::min(messages.size(), start + kBatch)));
    if (auto stored = kelm::index::upsert_message(store, batch); !stored) die(stored.error());
    std::vector<kelm::index::FetchedDetail> details;
    for (const auto& m : batch) details.push_back(corpus.detail(m));
    const auto recorded = kelm::index::record_message_details(store, details);
    if (recorded.failure) die(*recorded.failure);
  }
  for (;;) {
    auto classified = kelm::index::classify_unclassified(store, {std::string(kOwner)}, 10000);
    if (!classified) die(classified.error());
    if (*classified == 0) break;
  }
  if (auto chained = kelm::index::assign_chains(store); !chained) die(chained.error());
}

// The "considered" count of the program's answer, from its last result line.
std::int64_t chains_considered(const fs::path& out) {
  std::ifstream in(out);
  std::string line;
  std::int64_t considered = -1;
  while (std::getline(in, line)) {
    auto parsed = nlohmann::json::parse(line, nullptr, false);
    if (parsed.is_object() && parsed.value("t", "") == "result" && parsed.value("ok", false)) {
      considered = parsed["value"].value("considered", std::int64_t{-1});
    }
  }
  return considered;
}

struct Round {
  kelm::bench::Run run;
  std::int64_t chains = 0;
};

Round run_round(const fs::path& built_home, const std::string& ollama) {
  kelm::support::TempDir dir;
  fs::copy(built_home, dir.path(), fs::copy_options::recursive);
  auto environment = kelm::support::kelm_environment(dir.path());
  environment["OLLAMA_HOST"] = ollama;
  environment["KELM_LOCAL_ONLY"] = "1";
  const fs::path out = dir.path() / "out.jsonl";
  std::vector<std::string> argv = kelm::bench::wrapper_words();
  argv.insert(argv.end(), {kelm::support::kelm_binary().string(), "--call", "index_triage", R"({"limit":10000})"});
  Round round;
  round.run = kelm::bench::run_once(argv, environment, out);
  round.chains = chains_considered(out);
  if (round.run.exit_code != 0 || round.chains < 0) die("index_triage failed");
  return round;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t messages = 100000;
  int runs = 3;
  fs::path kept;
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--messages") messages = std::strtoul(argv[i + 1], nullptr, 10);
    if (arg == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    if (arg == "--home") kept = argv[i + 1];
  }
  if (!fs::exists(kelm::support::kelm_binary())) die("build the kelm target first");
  // Answers at once with nothing owed, so the figures are the program's own work.
  kelm::standins::LocalModelStandin ollama(kelm::standins::LocalModelScript{
      {"llama3.1:8b"}, kelm::standins::PullOutcome::kSuccess, std::chrono::milliseconds(0),
      [](const nlohmann::json&) { return kelm::standins::ChatAnswer{200, "[]", "stop", 5000}; }});
  kelm::support::TempDir dir;
  const fs::path built = kept.empty() ? dir.make_dir("built") : kept;
  const auto start = std::chrono::steady_clock::now();
  if (kept.empty() || !fs::exists(store_path(built))) {
    fs::create_directories(built);
    build_home(built, messages, kelm::support::kelm_environment(built));
  }
  std::printf("index_triage over %zu messages (store ready in %.1f s), %d rounds\n", messages,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), runs);
  std::vector<Round> rounds;
  for (int i = 0; i < runs; ++i) rounds.push_back(run_round(built, ollama.base_url()));
  std::vector<double> wall, cpu, peak, rate;
  for (const auto& round : rounds) {
    wall.push_back(round.run.wall_ms / 1e3);
    cpu.push_back(round.run.cpu_ms / 1e3);
    peak.push_back(round.run.peak_mib);
    rate.push_back(static_cast<double>(round.chains) / (round.run.wall_ms / 1e3));
  }
  std::printf("  %8s %9s %9s %10s %10s\n", "chains", "wall s", "cpu s", "chains/s", "peak MiB");
  std::printf("  %8lld %9.2f %9.2f %10.0f %10.1f  (median)\n", static_cast<long long>(rounds.front().chains),
              kelm::bench::median(wall), kelm::bench::median(cpu), kelm::bench::median(rate),
              kelm::bench::median(peak));
  std::printf("  %8s %9.2f %9.2f %10.0f %10.1f  (highest peak: %.1f)\n", "best", *std::min_element(wall.begin(), wall.end()),
              *std::min_element(cpu.begin(), cpu.end()), *std::max_element(rate.begin(), rate.end()),
              *std::min_element(peak.begin(), peak.end()), *std::max_element(peak.begin(), peak.end()));
  std::printf("  goal: peak resident memory under 150 MiB\n");
  return 0;
}
