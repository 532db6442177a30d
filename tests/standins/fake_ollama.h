#pragma once
// The fake `ollama` program for tests: a copy of kelm_fake_ollama placed as `ollama` in a bin
// folder, with its script beside it. The local model server code finds it on PATH (or in its
// install folder) and starts it with "serve"; it then serves the local model stand-in at the port
// of OLLAMA_HOST after the scripted delay, or never. The destructor ends every run it recorded,
// by process id.

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace kelm::standins {

struct FakeOllamaScript {
  std::optional<std::chrono::milliseconds> start_after =
      std::chrono::milliseconds(0);  // none: never
  std::vector<std::string> models;
  std::string pull = "success";             // success, error_line, ends_early, refused
  std::chrono::milliseconds pull_pause{5};  // between the pull's progress lines
  std::chrono::milliseconds lifetime{std::chrono::seconds(120)};
};

// The script file's text, for a fake placed by other means (inside an archive).
std::string fake_ollama_script_text(const FakeOllamaScript& script);
// The built kelm_fake_ollama.
std::filesystem::path fake_ollama_binary();

class FakeOllama {
 public:
  FakeOllama(std::filesystem::path bin_dir, const FakeOllamaScript& script);
  ~FakeOllama();
  FakeOllama(const FakeOllama&) = delete;
  FakeOllama& operator=(const FakeOllama&) = delete;

  const std::filesystem::path& executable() const { return executable_; }
  // Every run so far: {"pid", "argv"}.
  std::vector<nlohmann::json> runs() const;
  // Every request its servers answered so far: {"method", "path", "body"}.
  std::vector<nlohmann::json> requests() const;
  // Ends every recorded run.
  void stop_all() const;

 private:
  std::filesystem::path executable_;
};

// Reads the runs and requests of a fake that sits in `bin_dir` (placed by FakeOllama or unpacked
// from an archive), and ends its runs.
std::vector<nlohmann::json> fake_ollama_runs(const std::filesystem::path& bin_dir);
std::vector<nlohmann::json> fake_ollama_requests(const std::filesystem::path& bin_dir);
void stop_fake_ollama_runs(const std::filesystem::path& bin_dir);

}  // namespace kelm::standins
