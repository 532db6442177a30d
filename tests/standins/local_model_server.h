#pragma once
// A local model server that speaks Ollama's HTTP API on 127.0.0.1 and keeps state like the real
// one: GET /api/version, GET /api/tags with its installed models, POST /api/pull streaming
// newline-delimited progress (and, on success, the model joins the list), POST /api/chat with the
// whole reply at once (as one JSON line when the request streams, as the server's default is),
// or, for the chats stream_chats() scripts, line by line with pauses and tool calls.
// The pull can be scripted to fail in each way the real server can. Every request is recorded.
// It also serves the fake `ollama` program (fake_ollama.h), which runs one in its own process.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/http_standin.h"

namespace kelm::standins {

enum class PullOutcome : std::uint8_t {
  kSuccess,    // progress for two layers, then {"status":"success"} without a final line feed
  kErrorLine,  // progress, then {"error": ...}
  kEndsEarly,  // progress, then the body ends without "success"
  kRefused,    // 500 with Ollama's error body
};

// The answer to one POST /api/chat.
struct ChatAnswer {
  int status = 200;  // any other status answers {"error": content}
  std::string content = "Noted.";
  std::string done_reason = "stop";  // "length": stopped at the output-token limit
  std::uint64_t prompt_eval_count = 12;
  // Sent as the whole body in place of the reply, with `status`: a server that answers garbage.
  std::optional<std::string> body{};
};
// Given the request's JSON body; chosen per prompt by the test.
using ChatScript = std::function<ChatAnswer(const nlohmann::json& request)>;

// A chat answered as the real server streams one: a line per piece of text, a line with the tool
// calls when there are any, then the closing line, each line `pause` after the one before.
struct ChatStream {
  std::vector<std::string> pieces;
  nlohmann::json tool_calls = nlohmann::json::array();  // [{"function": {"name", "arguments"}}]
  std::chrono::milliseconds pause{0};
};
// None: the chat is answered by the ChatScript instead.
using ChatStreamScript = std::function<std::optional<ChatStream>(const nlohmann::json& request)>;

struct LocalModelScript {
  std::vector<std::string> models;
  PullOutcome pull = PullOutcome::kSuccess;
  std::chrono::milliseconds pull_pause{5};  // between progress lines
  ChatScript chat;                          // none: every chat answers "Noted."
};

inline LocalModelScript local_models(
    std::vector<std::string> models, PullOutcome pull = PullOutcome::kSuccess,
    std::chrono::milliseconds pull_pause = std::chrono::milliseconds(5)) {
  return LocalModelScript{std::move(models), pull, pull_pause, {}};
}

class LocalModelStandin {
 public:
  explicit LocalModelStandin(LocalModelScript script, std::uint16_t port = 0);

  std::string base_url() const { return http_.base_url(); }
  std::uint16_t port() const { return http_.port(); }
  std::vector<std::string> models() const;
  std::vector<support::RecordedRequest> requests() const { return http_.requests(); }
  // How many requests went to `method` + `path`.
  int count(const std::string& method, const std::string& path) const;
  // Streams the chats the script answers, ahead of the LocalModelScript's chat.
  void stream_chats(ChatStreamScript script);

 private:
  support::StandinReply pull(const support::RecordedRequest& request);

  struct Shared {
    std::mutex mutex;
    LocalModelScript script;
    ChatStreamScript streamed;
  };
  std::shared_ptr<Shared> shared_;
  support::HttpStandin http_;
};

// The lines of a pull of two layers of the given sizes, in the real server's form.
std::vector<std::string> pull_progress_lines(const std::string& model, std::uint64_t first,
                                             std::uint64_t second);

}  // namespace kelm::standins
