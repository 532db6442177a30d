/*
 * Installs a fake `ollama` program in a bin folder and reads back what its runs recorded. The two
 * sides meet only through hidden files in that folder: the script written here, and the logs of
 * runs and requests. The free functions need just the folder, so they also work without a
 * FakeOllama object, whose methods pass its own folder to them.
 */
#include "standins/fake_ollama.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <system_error>

namespace kelm::standins {

namespace {

// A missing file gives an empty list. A line that does not parse, such as one only half written,
// is skipped because parsing is told not to throw.
std::vector<nlohmann::json> read_lines(const std::filesystem::path& file) {
  std::vector<nlohmann::json> lines;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    auto parsed = nlohmann::json::parse(line, nullptr, false);
    if (!parsed.is_discarded()) lines.push_back(std::move(parsed));
  }
  return lines;
}

}  // namespace

std::string fake_ollama_script_text(const FakeOllamaScript& script) {
  nlohmann::json text = {{"models", script.models},
                         {"pull", script.pull},
                         {"lifetime_ms", script.lifetime.count()},
                         {"pull_pause_ms", script.pull_pause.count()}};
  // Null keeps "no start_after" apart from a delay of 0, which is written as 0.
  text["start_after_ms"] =
      script.start_after ? nlohmann::json(script.start_after->count()) : nlohmann::json(nullptr);
  return text.dump();
}

std::filesystem::path fake_ollama_binary() { return KELM_FAKE_OLLAMA_PATH; }

FakeOllama::FakeOllama(std::filesystem::path bin_dir, const FakeOllamaScript& script)
    : executable_(bin_dir / "ollama") {
  std::error_code error;
  std::filesystem::create_directories(bin_dir, error);
  // This call resets the shared error code, so a folder that could not be made shows up as a
  // failed copy.
  std::filesystem::copy_file(fake_ollama_binary(), executable_,
                             std::filesystem::copy_options::overwrite_existing, error);
  if (error) ADD_FAILURE() << "cannot place the fake ollama: " << error.message();
  ::chmod(executable_.c_str(), 0755);
  // The temporary stream closes at the end of the statement, so the script is written out before
  // the constructor returns.
  std::ofstream(bin_dir / ".ollama.json") << fake_ollama_script_text(script);
}

FakeOllama::~FakeOllama() { stop_all(); }

std::vector<nlohmann::json> FakeOllama::runs() const {
  return fake_ollama_runs(executable_.parent_path());
}
std::vector<nlohmann::json> FakeOllama::requests() const {
  return fake_ollama_requests(executable_.parent_path());
}
void FakeOllama::stop_all() const { stop_fake_ollama_runs(executable_.parent_path()); }

std::vector<nlohmann::json> fake_ollama_runs(const std::filesystem::path& bin_dir) {
  return read_lines(bin_dir / ".ollama.runs.jsonl");
}

std::vector<nlohmann::json> fake_ollama_requests(const std::filesystem::path& bin_dir) {
  return read_lines(bin_dir / ".ollama.requests.jsonl");
}

void stop_fake_ollama_runs(const std::filesystem::path& bin_dir) {
  for (const auto& run : fake_ollama_runs(bin_dir)) {
    if (!run.contains("pid") || !run["pid"].is_number_integer()) continue;
    const int pid = run["pid"].get<int>();
    // Only a process that is still this fake: an ended run's id may belong to another by now.
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
    std::string first;
    // Arguments in cmdline are separated by NUL bytes, so this reads just the program's argv[0].
    // If the process is gone the file does not open, and the empty string matches no recorded
    // name.
    std::getline(cmdline, first, '\0');
    if (!run["argv"].empty() && first == run["argv"][0].get<std::string>()) ::kill(pid, SIGKILL);
  }
}

}  // namespace kelm::standins
