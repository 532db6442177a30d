// Listing a quest's outputs as the quest_outputs command does (the folder opened, walked and
// sorted, and the list written as the page receives it) over a folder of 20,000 files: once as an
// agent's project leaves it (dependencies, a built site, sources, documents, data) and once with
// every file in one folder. The goal is 100 ms; the listing stops at 500 outputs. Google
// Benchmark; meant for a Release build:
//
//   build/release/bench/kelm_bench_quest_outputs

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "quests/outputs.h"
#include "tools/workspace.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 20'000;

struct RemovedAtExit {
  fs::path path = [] {
    std::string pattern = (fs::temp_directory_path() / "kelm-quest-outputs-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return fs::path(pattern);
  }();
  ~RemovedAtExit() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

void write(const fs::path& file, int size) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << std::string(static_cast<std::size_t>(size), 'x');
}

// 15,000 files of dependencies, a site of 200, 4,000 sources in 40 folders, 500 documents and
// the rest data files, besides the quest's own bookkeeping.
void make_project(const fs::path& q) {
  int made = 0;
  const auto add = [&](const std::string& rel, int size) {
    write(q / rel, size);
    ++made;
  };
  add("QUEST.md", 200);
  for (int i = 0; i < 9; ++i) add(fmt::format(".kelm/runs/{}.md", i + 1), 4000);
  for (int i = 0; made < 15'000; ++i)
    add(fmt::format("node_modules/pkg{}/lib/file{}.js", i / 50, i % 50), 800);
  add("site/index.html", 3000);
  for (int i = 1; i < 200; ++i) {
    const char* ext = i % 3 == 0 ? "css" : i % 3 == 1 ? "js" : "png";
    add(fmt::format("site/assets/a{}.{}", i, ext), 1500);
  }
  for (int i = 0; i < 4000; ++i) add(fmt::format("src/module{}/file{}.ts", i / 100, i % 100), 1200);
  for (int i = 0; i < 500; ++i) add(fmt::format("docs/chapter{}/note{}.md", i / 50, i % 50), 2500);
  while (made < kFiles) add(fmt::format("data/table{}.csv", made), 5000);
}

void make_flat(const fs::path& q) {
  for (int i = 0; i < kFiles; ++i) write(q / fmt::format("out{:05}.md", i), 100);
}

const fs::path& folder_of(bool project) {
  static const RemovedAtExit root;
  static const fs::path made_project = [] {
    const fs::path q = root.path / "project-0123abcd";
    make_project(q);
    return q;
  }();
  static const fs::path made_flat = [] {
    const fs::path q = root.path / "flat-0123abcd";
    make_flat(q);
    return q;
  }();
  return project ? made_project : made_flat;
}

void BM_QuestOutputs(benchmark::State& state) {
  const fs::path& folder = folder_of(state.range(0) == 0);
  std::size_t listed = 0;
  for (auto _ : state) {
    auto opened = kelm::tools::open_workspace(folder.string());
    if (!opened) {
      state.SkipWithError(opened.error().c_str());
      return;
    }
    const auto outputs = kelm::quests::list_outputs(*opened);
    const std::string page = kelm::write_json(outputs).dump();
    benchmark::DoNotOptimize(page.data());
    listed = outputs.size();
  }
  state.counters["outputs"] = static_cast<double>(listed);
}
BENCHMARK(BM_QuestOutputs)->ArgName("flat")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
