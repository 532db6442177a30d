#pragma once
// What the whole-process benchmarks share: a private scratch home for the children, their
// environment without a display or Kelm's own variables, and one timed run of a child with
// standard input from /dev/null or a file, its CPU time and peak memory from wait4 in the measuring
// helper (tests/support/measure_child_main.cpp says why a helper).

#include <errno.h>
#include <fcntl.h>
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
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelm::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A benchmark that cannot go on says why and ends.
[[noreturn]] inline void die(const std::string& sentence) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, sentence.c_str());
  std::exit(2);
}

// The words of KELM_BENCH_WRAP, a profiler to run a measured child under (e.g. "heaptrack -o
// /tmp/triage"), to go before the child's own; none when it is not set.
inline std::vector<std::string> wrapper_words() {
  std::vector<std::string> words;
  const char* wrap = std::getenv("KELM_BENCH_WRAP");
  if (wrap == nullptr) return words;
  std::string_view rest = wrap;
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = rest.find(' ');
    words.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  return words;
}

// A private home for the children (and any further folders named), removed at the end.
class Scratch {
 public:
  explicit Scratch(std::string_view name, std::initializer_list<const char*> more = {}) {
    std::string pattern = (fs::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) die("cannot create a temporary folder");
    path_ = pattern;
    for (const char* sub : {"home/.local/share", "home/.local/state", "home/.config", "home/.cache", "run"}) {
      fs::create_directories(path_ / sub);
    }
    for (const char* sub : more) fs::create_directories(path_ / sub);
    fs::permissions(path_ / "run", fs::perms::owner_all, fs::perm_options::replace);
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

using Environment = std::map<std::string, std::string>;

// This process's environment without a display, the local model server's address and the
// variables of Kelm, the loader and notmuch, with the home and XDG folders in the scratch folder.
inline Environment child_environment(const fs::path& scratch) {
  Environment env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    std::string name(text.substr(0, equals));
    if (name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "OLLAMA_HOST" || name.starts_with("KELM_") ||
        name.starts_with("LD_") || name.starts_with("NOTMUCH_")) {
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

// Starts the program with its standard streams on the given files (/dev/null when empty); answers
// the child's pid.
inline pid_t start(const std::vector<std::string>& argv, const Environment& env,
                   const fs::path& out = {}, const fs::path& err = {}, const fs::path& in = {}) {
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
  const std::string in_path = in.empty() ? "/dev/null" : in.string();

  const pid_t pid = ::fork();
  if (pid < 0) die(std::string("cannot fork: ") + std::strerror(errno));
  if (pid == 0) {
    const int in_fd = ::open(in_path.c_str(), O_RDONLY);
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

inline Run wait_for(pid_t pid, Clock::time_point started) {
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

// The measuring helper, built beside the benchmarks.
inline fs::path measuring_helper() {
  const fs::path helper = fs::read_symlink("/proc/self/exe").parent_path() / "kelm_bench_measure";
  if (!fs::exists(helper)) die("build the kelm_bench_measure target first");
  return helper;
}

// The program's command line run through the measuring helper, which writes its figures to result.
inline std::vector<std::string> measured(const std::vector<std::string>& argv,
                                         const fs::path& result) {
  std::vector<std::string> words = {measuring_helper().string(), result.string(), "--"};
  words.insert(words.end(), argv.begin(), argv.end());
  return words;
}

// What the helper wrote: the program's exit code, the signal that ended it, its peak resident set
// in KiB, its CPU seconds and its seconds from start to end; none when it wrote nothing readable.
struct Measure {
  int exit_code = -1;
  int signal = 0;
  long peak_kib = 0;
  double cpu_seconds = 0;
  double wall_seconds = 0;
};
inline std::optional<Measure> read_measure(const fs::path& result) {
  std::ifstream in(result);
  Measure measure;
  if (!(in >> measure.exit_code >> measure.signal >> measure.peak_kib >> measure.cpu_seconds >>
        measure.wall_seconds)) {
    return std::nullopt;
  }
  return measure;
}

inline Run run_once(const std::vector<std::string>& argv, const Environment& env,
                    const fs::path& out = {}, const fs::path& in = {}) {
  static int runs = 0;
  const fs::path result =
      fs::temp_directory_path() /
      ("kelm-bench-measure-" + std::to_string(::getpid()) + "-" + std::to_string(++runs));
  const pid_t pid = start(measured(argv, result), env, out, {}, in);
  const Run helper = wait_for(pid, Clock::now());
  const auto measure = read_measure(result);
  std::error_code ignored;
  fs::remove(result, ignored);
  if (helper.exit_code != 0 || !measure)
    die("the measuring helper did not report on " + argv.front());
  Run run;
  run.exit_code = measure->exit_code;
  run.wall_ms = measure->wall_seconds * 1e3;
  run.cpu_ms = measure->cpu_seconds * 1e3;
  run.peak_mib = static_cast<double>(measure->peak_kib) / 1024.0;
  return run;
}

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace kelm::bench
