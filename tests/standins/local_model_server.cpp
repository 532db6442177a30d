/*
 * Plays a local model server over HTTP: version, model list, pull and chat. The constructor
 * registers one handler per route, and the state that changes sits in Shared behind a mutex, so a
 * pull that succeeds shows up in the list the tags route returns. A chat goes first to the stream
 * script, then to the plain chat script, then to the default answer. Both scripts are looked up
 * anew for each chat, so stream_chats() also takes effect on a server that is already answering.
 */
#include "standins/local_model_server.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace kelm::standins {

using nlohmann::json;
using support::RecordedRequest;
using support::StandinReply;

// Gives seven lines without line feeds; the caller adds those. For sizes 3338801804 and 8400,
// "completed" is absent at first, then 1669400902, 3338801804 and, for the second layer, 8400.
std::vector<std::string> pull_progress_lines(const std::string& model, std::uint64_t first,
                                             std::uint64_t second) {
  (void)model;
  const std::string a = "sha256:aeda25e63ebd698fab8638ffb778e68bed908b960d39d0becc650fa981609d25";
  const std::string b = "sha256:e0a42594d802e5d31cdc786deb4823edb8adff66094d49de8fffe976d753e348";
  std::vector<std::string> lines = {json({{"status", "pulling manifest"}}).dump()};
  // substr(7, 12) skips the seven characters of "sha256:" and keeps twelve digits, here
  // "aeda25e63ebd". This line has a total but no "completed", so a reader has to cope with the
  // missing field.
  lines.push_back(
      json({{"status", "pulling " + a.substr(7, 12)}, {"digest", a}, {"total", first}}).dump());
  lines.push_back(json({{"status", "pulling " + a.substr(7, 12)},
                        {"digest", a},
                        {"total", first},
                        {"completed", first / 2}})
                      .dump());
  lines.push_back(json({{"status", "pulling " + a.substr(7, 12)},
                        {"digest", a},
                        {"total", first},
                        {"completed", first}})
                      .dump());
  lines.push_back(json({{"status", "pulling " + b.substr(7, 12)},
                        {"digest", b},
                        {"total", second},
                        {"completed", second}})
                      .dump());
  lines.push_back(json({{"status", "verifying sha256 digest"}}).dump());
  lines.push_back(json({{"status", "writing manifest"}}).dump());
  return lines;
}

namespace {

StandinReply streamed_chat(const std::string& model, const ChatStream& stream) {
  StandinReply reply;
  reply.headers = {{"Content-Type", "application/x-ndjson"}};
  // A null message leaves the "message" key out altogether, which is how the closing line is made.
  auto line = [&](json message, bool done) {
    json out = {{"model", model}, {"created_at", "2026-12-15T10:00:00.123Z"}, {"done", done}};
    if (!message.is_null()) out["message"] = std::move(message);
    return out;
  };
  for (const auto& piece : stream.pieces) {
    reply.chunks.push_back(
        {line({{"role", "assistant"}, {"content", piece}}, false).dump() + "\n", stream.pause});
  }
  // All tool calls travel in one line with empty content, after the text and before the closing
  // line.
  if (!stream.tool_calls.empty()) {
    json message = {{"role", "assistant"}, {"content", ""}, {"tool_calls", stream.tool_calls}};
    reply.chunks.push_back({line(std::move(message), false).dump() + "\n", stream.pause});
  }
  json last = line(nullptr, true);
  last["done_reason"] = "stop";
  last["prompt_eval_count"] = 12;
  // Counts text pieces only: three pieces report 3, and a chat of tool calls alone reports 0.
  last["eval_count"] = stream.pieces.size();
  last["eval_duration"] = 1000000000;
  reply.chunks.push_back({last.dump() + "\n", stream.pause});
  return reply;
}

}  // namespace

// The pull handler holds `this`, while the tags and chat handlers hold a share of the state. http_
// is declared after shared_, so it is destroyed first.
LocalModelStandin::LocalModelStandin(LocalModelScript script, std::uint16_t port)
    : shared_(std::make_shared<Shared>()), http_(port) {
  shared_->script = std::move(script);
  http_.script("GET", "/api/version", support::json_reply(200, R"({"version":"0.13.0"})"));
  http_.handle("GET", "/api/tags", [shared = shared_](const RecordedRequest&) {
    const std::lock_guard lock(shared->mutex);
    json tags = {{"models", json::array()}};
    for (const auto& name : shared->script.models) {
      tags["models"].push_back(
          {{"name", name},
           {"model", name},
           {"modified_at", "2026-12-01T10:00:00.123456789Z"},
           {"size", 3338801804},
           {"digest", "a2af6cc3eb7fa8be8504abaf9b04e88f17a119ec3f04a3addf55f92841195f5a"},
           {"details", {{"format", "gguf"}, {"family", "gemma3"}, {"parameter_size", "4.3B"}}}});
    }
    return support::json_reply(200, tags.dump());
  });
  http_.handle("POST", "/api/pull",
               [this](const RecordedRequest& request) { return pull(request); });
  http_.handle("POST", "/api/chat", [shared = shared_](const RecordedRequest& request) {
    // A body that is not JSON parses to a discarded value instead of throwing. The model name is
    // then empty, and the scripts are still called with that value.
    const json asked = json::parse(request.body, nullptr, false);
    const std::string model = asked.is_object() ? asked.value("model", "") : "";
    ChatScript chat;
    ChatStreamScript stream_script;
    {
      // Copies both scripts so that they run after the lock is released. A script that calls
      // models() or stream_chats() would otherwise wait on a mutex its own thread holds.
      const std::lock_guard lock(shared->mutex);
      chat = shared->script.chat;
      stream_script = shared->streamed;
    }
    if (stream_script) {
      // The request's "stream" field is not consulted here; it matters only for the plain answer
      // below.
      if (auto stream = stream_script(asked)) return streamed_chat(model, *stream);
    }
    const ChatAnswer answer = chat ? chat(asked) : ChatAnswer{};
    // Checked before the status, so a raw body with status 500 is sent as it is and not wrapped as
    // {"error": ...}.
    if (answer.body) return support::json_reply(answer.status, *answer.body);
    if (answer.status != 200) {
      return support::json_reply(answer.status, json({{"error", answer.content}}).dump());
    }
    const std::string reply =
        json({{"model", model},
              {"created_at", "2026-12-15T10:00:00.123Z"},
              {"message", {{"role", "assistant"}, {"content", answer.content}}},
              {"done", true},
              {"done_reason", answer.done_reason},
              {"prompt_eval_count", answer.prompt_eval_count},
              {"eval_count", 2}})
            .dump();
    // Like the real server, a chat that does not say "stream": false is answered as a stream of
    // JSON lines, each ended by a line feed: here one line that carries the whole reply.
    const bool streamed =
        !asked.is_object() || !asked.contains("stream") || asked["stream"] != false;
    // Only an explicit false gets plain JSON; "stream": null still counts as streaming.
    if (!streamed) return support::json_reply(200, reply);
    support::StandinReply lines;
    lines.headers = {{"Content-Type", "application/x-ndjson"}};
    lines.body = reply + "\n";
    return lines;
  });
}

std::vector<std::string> LocalModelStandin::models() const {
  const std::lock_guard lock(shared_->mutex);
  return shared_->script.models;
}

// Replaces any earlier stream script. An empty function hands chats back to the plain chat script.
void LocalModelStandin::stream_chats(ChatStreamScript script) {
  const std::lock_guard lock(shared_->mutex);
  shared_->streamed = std::move(script);
}

int LocalModelStandin::count(const std::string& method, const std::string& path) const {
  const auto all = http_.requests();
  return static_cast<int>(std::ranges::count_if(
      all, [&](const RecordedRequest& r) { return r.method == method && r.path == path; }));
}

// Builds the whole reply under the lock before any of it is sent. The model therefore joins the
// list at that point, and the tags route may show it before the client has read "success".
StandinReply LocalModelStandin::pull(const RecordedRequest& request) {
  const json asked = json::parse(request.body, nullptr, false);
  if (!asked.is_object() || !asked.contains("model") || !asked["model"].is_string()) {
    return support::json_reply(400, R"({"error":"model is required"})");
  }
  const std::string model = asked["model"].get<std::string>();
  const std::lock_guard lock(shared_->mutex);
  const LocalModelScript& script = shared_->script;
  // Returns before any progress line is made, so a refusal is one plain error body and not a
  // stream.
  if (script.pull == PullOutcome::kRefused) {
    return support::json_reply(
        500, json({{"error", "pull model manifest: file does not exist"}}).dump());
  }
  StandinReply reply;
  reply.headers = {{"Content-Type", "application/x-ndjson"}};
  for (const auto& line : pull_progress_lines(model, 3338801804, 8400)) {
    reply.chunks.push_back({line + "\n", script.pull_pause});
  }
  switch (script.pull) {
    case PullOutcome::kSuccess:
      // The real server ends with this line; the last one may arrive without its line feed.
      reply.chunks.push_back({R"({"status":"success"})", script.pull_pause});
      // Pulling an installed model again leaves the list as it is, so no name is added twice.
      if (std::ranges::find(shared_->script.models, model) == shared_->script.models.end()) {
        shared_->script.models.push_back(model);
      }
      break;
    case PullOutcome::kErrorLine:
      reply.chunks.push_back({R"({"error":"max retries exceeded: unexpected EOF"})"
                              "\n",
                              script.pull_pause});
      break;
    // An early end stops after "writing manifest" and adds no model. kRefused has already returned
    // above and stands here to complete the switch.
    case PullOutcome::kEndsEarly:
    case PullOutcome::kRefused:
      break;
  }
  return reply;
}

}  // namespace kelm::standins
