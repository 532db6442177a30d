// kelm_fake_ollama: the `ollama` program of the tests. Started with "serve" it records its run
// beside its own file (.ollama.runs.jsonl), waits the scripted delay and then serves the local
// model stand-in at the port of OLLAMA_HOST, as the real server does, until it is killed or its
// lifetime ends; with no delay scripted it never serves. Its script is .ollama.json beside it:
// {"start_after_ms": N or null, "models": [...], "pull": "success"|"error_line"|"ends_early"|
// "refused", "pull_pause_ms": N, "lifetime_ms": N, "chat": [{"marker": text, "content": text}]}.
// A chat whose request holds a marker is answered with that entry's content, the first that
// matches; any other chat answers "[]", a reading that finds nothing owed. Without "chat" every
// chat answers "Noted.". An entry with "last": true looks for its marker in the last message's
// content only, which tells the steps of one agent turn apart (the founder's words, then a tool's
// result, then a steering text). An entry with "pieces" (repeated "repeat" times) or "tool_calls"
// streams them, "pause_ms" between lines, as the real server streams a chat. The requests it
// served go to .ollama.requests.jsonl.

#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "standins/local_model_server.h"

namespace {

std::filesystem::path own_path() {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) std::exit(125);
  return std::string(buffer, static_cast<std::size_t>(n));
}

std::uint16_t port_of_host() {
  const char* host = std::getenv("OLLAMA_HOST");
  std::string text = host != nullptr && *host != '\0' ? host : "127.0.0.1:11434";
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return 11434;
  return static_cast<std::uint16_t>(std::atoi(text.substr(colon + 1).c_str()));
}

kelm::standins::PullOutcome outcome_of(const std::string& name) {
  using kelm::standins::PullOutcome;
  if (name == "error_line") return PullOutcome::kErrorLine;
  if (name == "ends_early") return PullOutcome::kEndsEarly;
  if (name == "refused") return PullOutcome::kRefused;
  return PullOutcome::kSuccess;
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path self = own_path();
  const std::filesystem::path folder = self.parent_path();
  nlohmann::json script = nlohmann::json::object();
  {
    std::ifstream in(folder / ".ollama.json");
    if (in) script = nlohmann::json::parse(in, nullptr, false);
    if (!script.is_object()) return 125;
  }
  {
    nlohmann::json run = {{"pid", ::getpid()}, {"argv", nlohmann::json::array()}};
    for (int i = 0; i < argc; ++i) run["argv"].push_back(argv[i]);
    std::ofstream out(folder / ".ollama.runs.jsonl", std::ios::app);
    out << run.dump() << "\n";
  }
  if (argc != 2 || std::string(argv[1]) != "serve") {
    std::fputs("Usage:\n  ollama [flags]\n  ollama [command]\n", stderr);
    return 1;
  }
  const auto lifetime = std::chrono::milliseconds(script.value("lifetime_ms", 120000));
  const auto ends = std::chrono::steady_clock::now() + lifetime;
  const auto& delay = script["start_after_ms"];
  if (!delay.is_number_integer()) {
    std::this_thread::sleep_until(ends);
    return 0;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(delay.get<int>()));

  kelm::standins::LocalModelScript served;
  for (const auto& model : script.value("models", nlohmann::json::array()))
    served.models.push_back(model.get<std::string>());
  served.pull = outcome_of(script.value("pull", "success"));
  served.pull_pause = std::chrono::milliseconds(script.value("pull_pause_ms", 5));
  struct Entry {
    std::string marker;
    bool last = false;
    std::string content;
    std::optional<kelm::standins::ChatStream> stream;
  };
  std::vector<Entry> entries;
  for (const auto& item : script.value("chat", nlohmann::json::array())) {
    Entry entry{item.value("marker", ""), item.value("last", false), item.value("content", ""),
                std::nullopt};
    if (item.contains("pieces") || item.contains("tool_calls")) {
      kelm::standins::ChatStream stream;
      const int repeat = item.value("repeat", 1);
      for (int i = 0; i < repeat; ++i) {
        for (const auto& piece : item.value("pieces", nlohmann::json::array())) {
          stream.pieces.push_back(piece.get<std::string>());
        }
      }
      stream.tool_calls = item.value("tool_calls", nlohmann::json::array());
      stream.pause = std::chrono::milliseconds(item.value("pause_ms", 0));
      entry.stream = std::move(stream);
    }
    entries.push_back(std::move(entry));
  }
  // The first entry whose marker the request holds (its last message's content, for "last").
  auto matching = [entries](const nlohmann::json& request) -> const Entry* {
    const std::string whole = request.dump();
    std::string last;
    const auto messages = request.find("messages");
    if (messages != request.end() && messages->is_array() && !messages->empty() &&
        messages->back().is_object()) {
      const auto content = messages->back().find("content");
      if (content != messages->back().end() && content->is_string()) last = *content;
    }
    for (const auto& entry : entries) {
      if ((entry.last ? last : whole).find(entry.marker) != std::string::npos) return &entry;
    }
    return nullptr;
  };
  if (script.contains("chat")) {
    // The prompt size reported is what a real server counts for a reading's prompt.
    served.chat = [matching](const nlohmann::json& request) {
      const Entry* entry = matching(request);
      return kelm::standins::ChatAnswer{200, entry ? entry->content : "[]", "stop", 5000};
    };
  }
  kelm::standins::LocalModelStandin server(served, port_of_host());
  if (server.port() == 0) {
    std::fputs("Error: listen tcp: bind: address already in use\n", stderr);
    return 1;
  }
  if (script.contains("chat")) {
    server.stream_chats(
        [matching](const nlohmann::json& request) -> std::optional<kelm::standins::ChatStream> {
          const Entry* entry = matching(request);
          if (entry == nullptr) return std::nullopt;
          return entry->stream;
        });
  }
  std::size_t written = 0;
  while (std::chrono::steady_clock::now() < ends) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto requests = server.requests();
    if (requests.size() == written) continue;
    std::ofstream out(folder / ".ollama.requests.jsonl", std::ios::app);
    for (; written < requests.size(); ++written) {
      out << nlohmann::json({{"method", requests[written].method},
                             {"path", requests[written].path},
                             {"body", requests[written].body}})
                 .dump()
          << "\n";
    }
  }
  return 0;
}
