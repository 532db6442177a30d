/*
 * Keeps one mutex-guarded record of the work being done on the local Ollama server, and brings
 * that server up when a caller needs it. ensure_ollama_running probes the address first; only when
 * nothing listens at a local one does it look for the program, check the one-minute limit and hand
 * over to start_ollama_and_wait, which launches it and polls until it answers or time runs out.
 * The mutex is not recursive and the functions that touch the record take it themselves, so none
 * of them may be called while it is held.
 */
#include "model/local_server.h"

#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <iostream>
#include <mutex>

#include "model/local_installer.h"
#include "model/ollama.h"
#include "platform/process.h"
#include "runtime/runtime.h"

namespace kelm::model {

namespace {

// Progress and error exclude each other: whatever sets one clears the other under the same lock,
// so a snapshot never shows both. The home folder is configuration and survives
// reset_local_server_state.
struct LocalServerState {
  std::mutex mutex;
  std::optional<InstallProgress> progress;
  std::optional<std::string> error;
  std::optional<std::chrono::steady_clock::time_point> last_start;
  std::filesystem::path home;
};

// Process-wide because what it follows is: one Ollama on this computer, started, installed and
// watched for every command and pass alike, which must see the same start and the same install.
LocalServerState& server_state() {
  static LocalServerState the_state;
  return the_state;
}

// stat follows symbolic links, so a link to a program counts, while a folder or a dangling link
// does not. The execute bit is not looked at.
bool regular_file_at(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

const JsonOut<InstallProgress>& json_out(const InstallProgress*) {
  // Built once and kept for the life of the process, so the returned reference stays valid.
  static const auto shape = JsonOut<InstallProgress>("InstallProgress")
                                .field("phase", &InstallProgress::phase)
                                .field("done", &InstallProgress::done)
                                .field("total", &InstallProgress::total);
  return shape;
}

void set_ollama_progress(std::string phase, std::optional<std::uint64_t> done,
                         std::optional<std::uint64_t> total, const ProgressObserver& observer) {
  auto& s = server_state();
  const std::lock_guard lock(s.mutex);
  s.progress = InstallProgress{std::move(phase), done, total};
  // Runs with the mutex held: an observer that called back into the record would deadlock, and a
  // slow one holds up every reader.
  if (observer) observer(*s.progress);
  s.error.reset();
}

void record_ollama_error(std::string sentence, OllamaErrorEcho echo) {
  // Written before the lock is taken, so a slow stream never holds up the record, and before the
  // sentence is moved away below.
  if (echo == OllamaErrorEcho::kStandardError) std::cerr << "ollama: " << sentence << "\n";
  auto& s = server_state();
  const std::lock_guard lock(s.mutex);
  s.progress.reset();
  s.error = std::move(sentence);
}

void clear_ollama_progress() {
  auto& s = server_state();
  const std::lock_guard lock(s.mutex);
  s.progress.reset();
}

void clear_starting_progress() {
  auto& s = server_state();
  const std::lock_guard lock(s.mutex);
  // A later phase such as "pulling" belongs to work that has moved on, and stays.
  if (s.progress && s.progress->phase == "starting") s.progress.reset();
}

// Asking is also claiming: a false answer uses up the attempt, so ask only when about to start. A
// refusal does not move the time: after a start at 0 s, requests at 30 s and 59 s are refused and
// one at 60 s goes through.
bool start_recently_tried() {
  auto& s = server_state();
  const std::lock_guard lock(s.mutex);
  const auto now = std::chrono::steady_clock::now();
  if (s.last_start && now - *s.last_start < std::chrono::seconds(60)) return true;
  s.last_start = now;
  return false;
}

LocalServerSnapshot ollama_state_snapshot() {
  auto& s = server_state();
  const std::lock_guard lock(s.mutex);
  return {s.progress, s.error};
}

bool begin_work_if_idle() {
  auto& s = server_state();
  const std::lock_guard lock(s.mutex);
  if (s.progress) return false;
  s.progress = InstallProgress{"starting", std::nullopt, std::nullopt};
  s.error.reset();
  return true;
}

void reset_local_server_state() {
  auto& s = server_state();
  const std::lock_guard lock(s.mutex);
  s.progress.reset();
  s.error.reset();
  s.last_start.reset();
}

void set_local_server_home(std::filesystem::path data_folder) {
  auto& s = server_state();
  const std::lock_guard lock(s.mutex);
  s.home = std::move(data_folder);
}

std::filesystem::path local_server_home() {
  auto& s = server_state();
  const std::lock_guard lock(s.mutex);
  return s.home;
}

std::optional<std::filesystem::path> ollama_install_dir() {
  const std::filesystem::path home = local_server_home();
  if (home.empty()) return std::nullopt;
  return home / "ollama";
}

std::optional<OllamaProgram> find_ollama() {
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest = path;
    for (;;) {
      const auto colon = rest.find(':');
      // With no colon left, substr takes the whole rest and the loop ends after it. "/a::/b" gives
      // "/a", an empty entry and "/b".
      const std::string_view folder = rest.substr(0, colon);
      // An empty entry is the current folder, which is never where a server is looked for.
      if (!folder.empty()) {
        const std::filesystem::path candidate = std::filesystem::path(folder) / "ollama";
        if (regular_file_at(candidate)) return OllamaProgram{candidate};
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (auto dir = ollama_install_dir()) {
    const std::filesystem::path candidate = *dir / "bin" / "ollama";
    if (regular_file_at(candidate)) return OllamaProgram{candidate};
  }
  return std::nullopt;
}

std::string ollama_missing_sentence() {
  // When the installer would refuse, offering the one-click set up would lead nowhere, so the
  // other sentence is given.
  if (installer_refusal(installer_config())) return std::string(kNotInstalledHere);
  return "Ollama is not installed on this computer. Set up can install it in one click.";
}

boost::asio::awaitable<std::optional<std::string>> start_ollama_and_wait(
    OllamaProgram program, std::string base_url, StartLimits limits, ProgressObserver observer) {
  set_ollama_progress("starting", std::nullopt, std::nullopt, observer);
  auto started = platform::start_detached(program.path, {"serve"});
  if (!started) {
    // Recorded in lower case because it is echoed after "ollama: "; the caller gets it as a
    // sentence of its own.
    record_ollama_error("could not start Ollama: " + started.error());
    co_return "Could not start Ollama: " + started.error();
  }
  const auto deadline = std::chrono::steady_clock::now() + limits.wait;
  // The time is checked between probes, not during one, so the call can outlast the limit by a
  // probe and a poll. On a timeout the started process is left running.
  while (std::chrono::steady_clock::now() < deadline) {
    const bool answers = co_await probe_ollama(base_url);
    if (answers) {
      clear_ollama_progress();
      std::cerr << "started Ollama (" << program.path.string() << ")\n";
      co_return std::nullopt;
    }
    co_await runtime::sleep_for(limits.poll);
  }
  std::string sentence =
      "Ollama was started but did not answer within " +
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limits.wait).count()) +
      " seconds.";
  record_ollama_error(sentence);
  co_return sentence;
}

boost::asio::awaitable<std::optional<std::string>> ensure_ollama_running(std::string base_url,
                                                                         StartLimits limits) {
  // Awaited into a local: g++ 12 miscompiles a co_await inside an if condition.
  const ServerProbe probe = co_await inspect_ollama(base_url);
  switch (probe.state) {
    case ServerProbe::State::kAnswers:
    // A server that took the connection and is still thinking is there: the request that follows
    // waits for it with its own, longer limit, as a model call does.
    case ServerProbe::State::kSlow:
      co_return std::nullopt;
    // Something serves at the address, so it is neither started nor installed again.
    case ServerProbe::State::kFailing:
      co_return running_but(base_url, probe.did);
    case ServerProbe::State::kNotListening:
      break;
  }
  if (!is_local_endpoint(base_url)) co_return "Ollama at " + base_url + " is not answering.";
  auto program = find_ollama();
  if (!program) co_return ollama_missing_sentence();
  // Asked last, so that a remote address or a missing program does not use up the minute's one
  // attempt.
  if (start_recently_tried())
    co_return "Ollama is installed but did not start. Kelm will try again shortly.";
  co_return co_await start_ollama_and_wait(std::move(*program), std::move(base_url), limits);
}

}  // namespace kelm::model
