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

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kGoalMilliseconds = 50;
constexpr double kGoalRatio = 2;

[[noreturn]] void die(const std::string& sentence) {
  std::fprintf(stderr, "kelm_bench_startup: %s\n", sentence.c_str());
  std::exit(2);
}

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

// A private home for the children, removed at the end.
class Scratch {
 public:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "kelm-bench-startup-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) die("cannot create a temporary folder");
    path_ = pattern;
    for (const char* sub : {"home/.local/share", "home/.local/state", "home/.config", "home/.cache", "run"}) {
      fs::create_directories(path_ / sub);
    }
    fs::permissions(path_ / "run", fs::perms::owner_all, fs::perm_options::replace);
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

using Environment = std::map<std::string, std::string>;

// This process's environment without a display and without Kelm's own variables, with the home
// and XDG folders in the scratch folder.
Environment child_environment(const fs::path& scratch) {
  Environment env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    std::string name(text.substr(0, equals));
    if (name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "OLLAMA_HOST" || name.starts_with("KELM_") ||
        name.starts_with("LD_")) {
      continue;
    }
    env[name] = std::string(text.substr(equals + 1));
  }
  env["HOME"] = (scratch / "home").string();
  env["XDG_DATA_HOME"] = (scratch / "home/.local/share").string();
  env["XDG_STATE_HOME"] = (scratch / "home/.local/state").string();
  env["XDG_CONFIG_HOME"] = (scratch / "home/.config").string();
  env["XDG_CACHE_HOME"] = (scratch / "home/.cache").string();
  env["XDG_RUNTIME_DIR"] = (scratch / "run").string();
  return env;
}

struct Run {
  int exit_code = -1;
  double wall_ms = 0;
  double cpu_ms = 0;
  double peak_mib = 0;
};

// Starts the program with standard input from /dev/null and its output into the given files
// (/dev/null when empty); answers the child's pid.
pid_t start(const std::vector<std::string>& argv, const Environment& env, const fs::path& out,
            const fs::path& err) {
  std::vector<std::string> env_text;
  for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& arg : args) argp.push_back(arg.data());
  argp.push_back(nullptr);
  const std::string out_path = out.empty() ? "/dev/null" : out.string();
  const std::string err_path = err.empty() ? "/dev/null" : err.string();

  const pid_t pid = ::fork();
  if (pid < 0) die(std::string("cannot fork: ") + std::strerror(errno));
  if (pid == 0) {
    const int in_fd = ::open("/dev/null", O_RDONLY);
    const int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in_fd < 0 || out_fd < 0 || err_fd < 0) ::_exit(126);
    ::dup2(in_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    ::execvpe(argp[0], argp.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

Run wait_for(pid_t pid, Clock::time_point started) {
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) die(std::string("cannot wait: ") + std::strerror(errno));
  Run run;
  run.wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.cpu_ms = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
  run.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  return run;
}

Run run_once(const std::vector<std::string>& argv, const Environment& env) {
  const auto started = Clock::now();
  const pid_t pid = start(argv, env, {}, {});
  return wait_for(pid, started);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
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
  Scratch scratch;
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
