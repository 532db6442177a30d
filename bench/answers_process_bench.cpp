// A sender question as a whole process: `kelm --call chat_local_answer` asking how many messages
// one sender wrote, over 100,000 messages, timed beside `notmuch count from:` the same address
// over the same mail written as a maildir and indexed by `notmuch new` beforehand, in the same
// run, A B A B. A plain program printing a table; meant for a Release build:
//
//   build/release/bench/kelm_bench_answers_process [--runs N] [--messages N] [--kelm PATH]
//
// Without notmuch on the machine the comparison is skipped with a sentence and only kelm is
// timed. Wall time is the median of the runs, CPU time (user + system) from wait4.

#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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
      die("usage: kelm_bench_answers_process [--runs N] [--messages N] [--kelm PATH]");
    }
  }
  return options;
}

bool notmuch_present(const Environment& env, const fs::path& out) {
  for (const char* folder : {"/usr/bin/", "/usr/local/bin/", "/bin/"}) {
    if (fs::exists(fs::path(folder) / "notmuch")) return run_once({"notmuch", "--version"}, env, out).exit_code == 0;
  }
  return false;
}

struct Series {
  std::string name;
  std::vector<std::string> argv;
  std::vector<Run> runs;
};

}  // namespace

int main(int argc, char** argv) {
  const Options options = read_options(argc, argv);
  Scratch scratch("kelm-bench-answers", {"mail/cur", "mail/new", "mail/tmp"});
  Environment env = child_environment(scratch.path());
  env["NOTMUCH_CONFIG"] = (scratch.path() / "notmuch-config").string();
  env["TZ"] = "UTC";
  const fs::path out = scratch.path() / "out.txt";
  const std::string kelm = options.kelm.string();
  const bool with_notmuch = notmuch_present(env, out);
  if (!with_notmuch) {
    fmt::print("notmuch is not installed, so the comparison with notmuch count is skipped\n");
  }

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
  if (with_notmuch) {
    const auto indexing = run_once({"notmuch", "new", "--quiet"}, env, out);
    if (indexing.exit_code != 0) die("notmuch new failed: " + read_text(out));
    fmt::print("notmuch new: {:.1f} s\n", indexing.wall_ms / 1e3);
  }

  constexpr std::string_view kSender = "ann14@icloud.com";
  std::vector<Series> series;
  series.push_back({fmt::format("kelm chat_local_answer {}", kSender),
                    {kelm, "--call", "chat_local_answer",
                     fmt::format(R"({{"text":"how many emails from {}"}})", kSender)},
                    {}});
  if (with_notmuch) {
    series.push_back({fmt::format("notmuch count from:{}", kSender),
                      {"notmuch", "count", fmt::format("from:{}", kSender)},
                      {}});
  }
  // Each answer is shown once, so a wrong count is seen beside the times.
  for (auto& s : series) {
    const auto run = run_once(s.argv, env, out);
    std::string text = read_text(out);
    if (run.exit_code != 0) die(s.name + " failed: " + text);
    if (s.argv[0] != "notmuch") {
      const auto at = text.find("**");
      text = at == std::string::npos ? text : text.substr(at, text.find('(', at) - at);
    }
    while (!text.empty() && text.back() == '\n') text.pop_back();
    fmt::print("{:<44} answers {}\n", s.name, text);
  }
  for (int i = 0; i < options.runs; ++i) {
    for (auto& s : series) s.runs.push_back(run_once(s.argv, env, out));
  }
  double load[3] = {};
  if (getloadavg(load, 3) < 3) load[0] = load[1] = load[2] = -1;
  fmt::print("\n{} runs each, load average {:.2f} {:.2f} {:.2f}\n", options.runs, load[0], load[1],
             load[2]);
  fmt::print("{:<44} {:>12} {:>12}\n", "", "wall ms", "cpu ms");
  for (const auto& s : series) {
    std::vector<double> wall;
    std::vector<double> cpu;
    for (const auto& run : s.runs) {
      if (run.exit_code != 0) die(s.name + " failed in a timed run");
      wall.push_back(run.wall_ms);
      cpu.push_back(run.cpu_ms);
    }
    fmt::print("{:<44} {:>12.1f} {:>12.1f}\n", s.name, median(wall), median(cpu));
  }
  return 0;
}
