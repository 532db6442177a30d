// A searched mailbox page as a whole process: `kelm --call index_mailbox` with a search of one word
// over 100,000 messages, timed beside `notmuch search` of the same word over the same mail written
// as a maildir and indexed by `notmuch new` beforehand, in the same run, A B A B, so a drift of the
// shared machine hits both alike. One rare word and one common word, 200 results each. In the same
// rounds, the other reads the page makes as whole processes over the same store: the first inbox
// page, the facets, the index totals, the reading progress and what runs now. A plain program
// printing a table; meant for a Release build:
//
//   build/release/bench/kelm_bench_mailbox_search [--runs N] [--messages N] [--kelm PATH]
//
// Wall time is the median of the runs, CPU time (user + system) from wait4. The children run in a
// private home folder without a display. Writing the two copies of the mail and indexing them take
// a few minutes; they are not timed.

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "index/chains.h"
#include "index/messages.h"
#include "mail_corpus.h"
#include "store/sqlite.h"
#include "store/store.h"
#include "mail_copies.h"
#include "whole_process.h"

namespace {

using namespace kelm::bench;

struct Options {
  int runs = 11;
  std::size_t messages = 100'000;
  fs::path kelm = KELM_PROGRAM;
};

Options read_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      options.runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--messages" && i + 1 < argc) {
      options.messages = static_cast<std::size_t>(std::max(1, std::atoi(argv[++i])));
    } else if (arg == "--kelm" && i + 1 < argc) {
      options.kelm = argv[++i];
    } else {
      die("usage: kelm_bench_mailbox_search [--runs N] [--messages N] [--kelm PATH]");
    }
  }
  return options;
}

Environment search_environment(const fs::path& scratch) {
  Environment env = child_environment(scratch);
  env["NOTMUCH_CONFIG"] = (scratch / "notmuch-config").string();
  return env;
}

std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

struct Series {
  std::string name;
  std::vector<std::string> argv;
  std::vector<Run> runs;
};

}  // namespace

int main(int argc, char** argv) {
  const Options options = read_options(argc, argv);
  Scratch scratch("kelm-bench-search", {"mail/cur", "mail/new", "mail/tmp"});
  const Environment env = search_environment(scratch.path());
  const fs::path out = scratch.path() / "out.txt";
  const std::string kelm = options.kelm.string();

  // The first call creates the store file where the program looks for it.
  if (run_once({kelm, "--call", "index_stats"}, env, out).exit_code != 0) {
    die("kelm --call index_stats failed: " + read_text(out));
  }
  const fs::path store_path = scratch.path() / "home/.local/share/app.kelm.desktop/index.sqlite3";
  if (!fs::exists(store_path)) die("the program made no store at " + store_path.string());
  {
    std::ofstream config(scratch.path() / "notmuch-config");
    config << "[database]\npath=" << (scratch.path() / "mail").string()
           << "\n[user]\nname=Founder\nprimary_email=founder@mycompany.com\n"
           << "[new]\ntags=inbox;\n[search]\nexclude_tags=\n[maildir]\nsynchronize_flags=false\n";
  }
  fmt::print("writing {} messages into the store and a maildir\n", options.messages);
  std::fflush(stdout);
  write_mail(store_path, scratch.path() / "mail", options.messages);
  const auto indexing = run_once({"notmuch", "new", "--quiet"}, env, out);
  if (indexing.exit_code != 0) die("notmuch new failed: " + read_text(out));
  fmt::print("notmuch new: {:.1f} s\n", indexing.wall_ms / 1e3);

  std::vector<Series> series;
  for (const char* word : {"zyxquartz7", "budget"}) {
    series.push_back({fmt::format("kelm index_mailbox \"{}\"", word),
                      {kelm, "--call", "index_mailbox",
                       fmt::format(R"({{"limit":200,"filter":{{"query":"{}"}}}})", word)},
                      {}});
    series.push_back({fmt::format("notmuch search \"{}\"", word),
                      {"notmuch", "search", "--limit=200", "--sort=newest-first", word},
                      {}});
  }
  struct Read {
    const char* name;
    const char* command;
    const char* arguments;
  };
  for (const Read read :
       {Read{"kelm index_mailbox inbox", "index_mailbox", R"({"limit":200,"filter":{"mailbox":"inbox"}})"},
        Read{"kelm index_mailbox_facets", "index_mailbox_facets", "{}"},
        Read{"kelm index_stats", "index_stats", "{}"}, Read{"kelm mail_progress", "mail_progress", "{}"},
        Read{"kelm kelm_doing", "kelm_doing", "{}"}}) {
    series.push_back({read.name, {kelm, "--call", read.command, read.arguments}, {}});
  }
  // Each answer is checked once: 200 rows, and as many thread lines from notmuch; the other reads
  // only answer.
  for (auto& s : series) {
    const auto run = run_once(s.argv, env, out);
    const std::string text = read_text(out);
    if (run.exit_code != 0) die(s.name + " failed: " + text);
    if (s.argv[0] != "notmuch" && s.argv[2] != "index_mailbox") continue;
    const std::size_t rows = s.argv[0] == "notmuch" ? count_of(text, "\n")
                                                    : count_of(text, "\"received_at\"");
    fmt::print("{:<34} answers {} rows\n", s.name, rows);
  }
  for (int i = 0; i < options.runs; ++i) {
    for (auto& s : series) s.runs.push_back(run_once(s.argv, env, out));
  }
  double load[3] = {};
  if (getloadavg(load, 3) < 3) load[0] = load[1] = load[2] = -1;
  fmt::print("\n{} runs each, load average {:.2f} {:.2f} {:.2f}\n", options.runs, load[0], load[1],
             load[2]);
  fmt::print("{:<34} {:>12} {:>12}\n", "", "wall ms", "cpu ms");
  for (const auto& s : series) {
    std::vector<double> wall;
    std::vector<double> cpu;
    for (const auto& run : s.runs) {
      if (run.exit_code != 0) die(s.name + " failed in a timed run");
      wall.push_back(run.wall_ms);
      cpu.push_back(run.cpu_ms);
    }
    fmt::print("{:<34} {:>12.1f} {:>12.1f}\n", s.name, median(wall), median(cpu));
  }
  return 0;
}
