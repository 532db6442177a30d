// The start of a whole process: `kelm --call model_catalogue`, a command that needs nothing but
// the program's real start-up (endpoints, setup step, dispatcher) and its end, timed beside
// `notmuch --version`, a small command-line mail program of Debian's that starts GLib, GMime and
// Xapian, in the same run, A B A B, so a drift of the shared machine hits both alike. Then the
// shared libraries each process loads (the dynamic loader's own list, dlopen included): kelm's
// command-line call and serve mode, and kelm-window's command-line call, which loads the window's
// libraries as well. A plain program printing tables; meant for a Release build:
//
//   build/release/bench/kelm_bench_startup [--runs N] [--kelm PATH]
//
// Wall time is the median of the runs; CPU time (user + system) and the peak resident memory come
// from wait4. Each child is forked from this small program, so a peak below this program's own
// resident size (about 2 MiB) says nothing. The children run in a private home folder without a
// display; the first call, which creates the database, is a warm-up and is not counted.

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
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
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "whole_process.h"

namespace {

using namespace kelm::bench;

constexpr double kGoalMilliseconds = 50;
constexpr double kGoalRatio = 2;

struct Options {
  int runs = 21;
  fs::path kelm = KELM_PROGRAM;
  fs::path window = KELM_WINDOW_PROGRAM;  // empty: this build has no window
};

Options read_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      options.runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--kelm" && i + 1 < argc) {
      options.kelm = argv[++i];
      options.window = options.kelm.parent_path() / "kelm-window";
      if (!fs::exists(options.window)) options.window.clear();
    } else {
      die("usage: kelm_bench_startup [--runs N] [--kelm PATH]");
    }
  }
  return options;
}

struct Series {
  std::string name;
  std::vector<std::string> argv;
  std::vector<Run> runs;

  std::vector<double> figure(double Run::*field) const {
    std::vector<double> values;
    for (const auto& run : runs) values.push_back(run.*field);
    return values;
  }
};

void print_series(const Series& series) {
  const auto wall = series.figure(&Run::wall_ms);
  fmt::print("{:<34} {:>9.1f} {:>9.1f} {:>9.1f} {:>9.1f} {:>9.1f}\n", series.name, median(wall),
             *std::min_element(wall.begin(), wall.end()), *std::max_element(wall.begin(), wall.end()),
             median(series.figure(&Run::cpu_ms)), median(series.figure(&Run::peak_mib)));
}

// The file names of the shared libraries in a dynamic loader trace (LD_DEBUG=files).
std::set<std::string> libraries_in_trace(const fs::path& trace) {
  std::set<std::string> names;
  std::ifstream in(trace);
  std::string line;
  while (std::getline(in, line)) {
    const auto at = line.find("file=");
    if (at == std::string::npos) continue;
    const auto end = line.find_first_of(" \t[;", at + 5);
    names.insert(fs::path(line.substr(at + 5, end - at - 5)).filename().string());
  }
  return names;
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The libraries a run of the program loads, to its end or, with `until_line`, until it printed
// its first line of output (then it is ended with SIGTERM).
std::set<std::string> libraries_loaded(const std::vector<std::string>& argv, Environment env, const fs::path& scratch,
                                       bool until_line) {
  env["LD_DEBUG"] = "files";
  const fs::path out = scratch / "trace.out";
  const fs::path err = scratch / "trace.err";
  const pid_t pid = start(argv, env, out, err);
  if (until_line) {
    const auto limit = Clock::now() + std::chrono::seconds(30);
    while (read_file(out).find('\n') == std::string::npos) {
      if (Clock::now() > limit) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGTERM);
  }
  wait_for(pid, Clock::now());
  return libraries_in_trace(err);
}

bool window_library(const std::string& name) {
  return name.starts_with("libgtk-3.") || name.starts_with("libgdk-3.") || name.starts_with("libwebkit2gtk-") ||
         name.starts_with("libjavascriptcoregtk-");
}

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path != nullptr ? path : "");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    if (!folder.empty() && ::access((fs::path(folder) / program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = read_options(argc, argv);
  if (!fs::exists(options.kelm)) die("there is no " + options.kelm.string() + "; build the kelm target first");
  Scratch scratch("kelm-bench-startup");
  const Environment env = child_environment(scratch.path());
  const bool have_notmuch = on_path("notmuch");

  Series kelm{"kelm --call model_catalogue", {options.kelm.string(), "--call", "model_catalogue"}, {}};
  Series notmuch{"notmuch --version", {"notmuch", "--version"}, {}};

  // Warm-up: the first call creates the database; both programs' files are in the page cache after.
  if (const Run first = run_once(kelm.argv, env); first.exit_code != 0) {
    die("kelm --call model_catalogue failed (exit status " + std::to_string(first.exit_code) + ")");
  }
  if (have_notmuch) run_once(notmuch.argv, env);
  std::vector<double> ratios;
  for (int i = 0; i < options.runs; ++i) {
    kelm.runs.push_back(run_once(kelm.argv, env));
    if (have_notmuch) {
      notmuch.runs.push_back(run_once(notmuch.argv, env));
      ratios.push_back(kelm.runs.back().wall_ms / notmuch.runs.back().wall_ms);
    }
  }

  fmt::print("Whole processes, {} runs each, alternating\n\n", options.runs);
  fmt::print("{:<34} {:>9} {:>9} {:>9} {:>9} {:>9}\n", "command", "wall ms", "min", "max", "cpu ms", "peak MiB");
  print_series(kelm);
  if (have_notmuch) {
    print_series(notmuch);
    const double ratio = median(ratios);
    const double wall = median(kelm.figure(&Run::wall_ms));
    fmt::print("\nkelm / notmuch, pair by pair: median {:.2f}x\n", ratio);
    fmt::print("goal (under {:.0f} ms and within {:.0f}x notmuch): {}\n", kGoalMilliseconds, kGoalRatio,
               wall < kGoalMilliseconds && ratio <= kGoalRatio ? "met" : "missed");
  } else {
    fmt::print("\n(notmuch is not installed: no comparison; scripts/setup installs it)\n");
  }

  struct Count {
    std::string name;
    std::vector<std::string> argv;
    bool until_line;
  };
  std::vector<Count> counts = {
      {"kelm --call model_catalogue", kelm.argv, false},
      {"kelm --serve (started)", {options.kelm.string(), "--serve"}, true},
  };
  if (!options.window.empty()) {
    counts.push_back({"kelm-window --call model_catalogue", {options.window.string(), "--call", "model_catalogue"}, false});
  }
  if (have_notmuch) counts.push_back({"notmuch --version", notmuch.argv, false});
  fmt::print("\n{:<34} {:>9} {:>9}\n", "shared libraries loaded", "all", "window");
  for (const auto& count : counts) {
    const auto names = libraries_loaded(count.argv, env, scratch.path(), count.until_line);
    fmt::print("{:<34} {:>9} {:>9}\n", count.name, names.size(), std::count_if(names.begin(), names.end(), window_library));
  }
  return 0;
}
