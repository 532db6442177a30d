/*
 * Builds canned answers of model services and puts some of them straight on a scripted HTTP
 * server. The one-shot builders fill a json object and hand its dump to json_reply, while the two
 * stream-text builders return a whole event stream as one string, which chunked_event_stream then
 * cuts into timed chunks. Ollama's stream makes its own chunks, line by line. The two serve
 * functions register their replies on the server they are given; the reply builders return theirs
 * for the caller to place. Nothing is kept between calls, and ids, timestamps and durations are
 * constants, so equal arguments give equal bytes.
 */
#include "standins/model_services.h"

#include <nlohmann/json.hpp>

namespace kelm::standins {

using nlohmann::json;
using support::StandinChunk;
using support::StandinReply;

void serve_ollama_basics(support::HttpStandin& server, const std::vector<std::string>& models) {
  server.script("GET", "/api/version", support::json_reply(200, R"({"version":"0.12.3"})"));
  // Starting from json::array() keeps "models" an array when no names are given, so the body is
  // {"models":[]} and not a null member.
  json tags = {{"models", json::array()}};
  for (const auto& name : models) {
    tags["models"].push_back({{"name", name}, {"model", name}, {"size", 4661224676}, {"digest", "sha256:ab12"},
                              {"details", {{"family", "llama"}, {"parameter_size", "8B"}}}});
  }
  server.script("GET", "/api/tags", support::json_reply(200, tags.dump()));
}

// An empty optional leaves its key out of the body altogether instead of sending null or 0, so a
// caller can tell a missing count from a count of zero.
StandinReply ollama_chat_reply(const std::string& content, const std::optional<std::string>& model,
                               const std::optional<std::string>& done_reason,
                               std::optional<std::uint64_t> prompt_eval_count, std::optional<std::uint64_t> eval_count) {
  json body = {{"created_at", "2026-12-15T10:00:00.123Z"},
               {"message", {{"role", "assistant"}, {"content", content}}},
               {"done", true},
               {"total_duration", 5191566416},
               {"load_duration", 2154458}};
  if (model) body["model"] = *model;
  if (done_reason) body["done_reason"] = *done_reason;
  if (prompt_eval_count) body["prompt_eval_count"] = *prompt_eval_count;
  if (eval_count) body["eval_count"] = *eval_count;
  return support::json_reply(200, body.dump());
}

// Each JSON line is dumped without indentation, so the newline added after it is the only one and
// marks the end of the object. With no pieces the stream is just the closing line.
StandinReply ollama_chat_stream(const std::vector<std::string>& pieces, bool cut) {
  StandinReply reply;
  reply.headers = {{"Content-Type", "application/x-ndjson"}};
  auto add_line = [&](const json& line) {
    const std::string text = line.dump() + "\n";
    // The split is by bytes, at half the line including its newline: a 15-byte line goes out as 7
    // and 8 bytes. The first half is never complete JSON, and the cut may fall inside a UTF-8
    // character, so the receiver has to buffer up to the newline.
    if (cut && text.size() > 2) {
      reply.chunks.push_back({text.substr(0, text.size() / 2), std::chrono::milliseconds(5)});
      reply.chunks.push_back({text.substr(text.size() / 2), std::chrono::milliseconds(5)});
    } else {
      reply.chunks.push_back({text, std::chrono::milliseconds(5)});
    }
  };
  for (const auto& piece : pieces) {
    add_line({{"model", "llama3.1:8b"}, {"message", {{"role", "assistant"}, {"content", piece}}}, {"done", false}});
  }
  // The closing line has empty content, so a reader that appends every line's content still ends
  // with the right text. Ollama gives durations in nanoseconds: 42 tokens in 2000000000 ns is 21
  // tokens per second.
  add_line({{"model", "llama3.1:8b"}, {"message", {{"role", "assistant"}, {"content", ""}}}, {"done", true},
            {"done_reason", "stop"}, {"eval_count", 42}, {"eval_duration", 2000000000}});
  return reply;
}

StandinReply ollama_error(int status, const std::string& message) {
  return support::json_reply(status, json({{"error", message}}).dump());
}

// The reasoning item comes first in "output", so the text is at index 1 and a reader has to pick
// the item by its type. The total is computed from the two counts: 12 in and 5 out give 17.
StandinReply openai_response(const std::string& text, const std::string& model, std::uint64_t input_tokens,
                             std::uint64_t output_tokens, bool cut_at_limit) {
  json body = {{"id", "resp_0abc"},
               {"object", "response"},
               {"status", cut_at_limit ? "incomplete" : "completed"},
               {"model", model},
               {"output",
                {{{"type", "reasoning"}, {"id", "rs_1"}, {"summary", json::array()}},
                 {{"type", "message"},
                  {"id", "msg_1"},
                  {"role", "assistant"},
                  {"content", {{{"type", "output_text"}, {"text", text}, {"annotations", json::array()}}}}}}},
               {"usage",
                {{"input_tokens", input_tokens}, {"output_tokens", output_tokens},
                 {"total_tokens", input_tokens + output_tokens}}}};
  // The key is present in both cases, null for a completed response. Both arms are written as json
  // so that the conditional has a single type.
  body["incomplete_details"] = cut_at_limit ? json({{"reason", "max_output_tokens"}}) : json(nullptr);
  return support::json_reply(200, body.dump());
}

// Cached prompt tokens are reported beside input_tokens, not within them: 3 input and 2000
// cache-read tokens mean a prompt of 2003. The stop_sequence stays null whatever stop_reason is
// passed.
StandinReply anthropic_message(const std::string& text, const std::string& model, std::uint64_t input_tokens,
                               std::uint64_t cache_read_tokens, std::uint64_t output_tokens,
                               const std::string& stop_reason) {
  json body = {{"id", "msg_01"},
               {"type", "message"},
               {"role", "assistant"},
               {"model", model},
               {"content", {{{"type", "text"}, {"text", text}}}},
               {"stop_reason", stop_reason},
               {"stop_sequence", nullptr},
               {"usage",
                {{"input_tokens", input_tokens}, {"cache_creation_input_tokens", 0},
                 {"cache_read_input_tokens", cache_read_tokens}, {"output_tokens", output_tokens}}}};
  return support::json_reply(200, body.dump());
}

StandinReply provider_error(int status, const std::string& type, const std::string& message) {
  return support::json_reply(status, json({{"type", "error"}, {"error", {{"type", type}, {"message", message}}}}).dump());
}

// Text is always block 0, opened and closed even when there are no pieces. An empty tool_name
// drops block 1 and ignores tool_input.
std::string anthropic_stream_text(const std::vector<std::string>& text, const std::string& tool_name,
                                  const std::vector<std::string>& tool_input, bool crlf) {
  const std::string eol = crlf ? "\r\n" : "\n";
  std::string out;
  auto event = [&](const std::string& name, const json& data) {
    // The second line end makes the blank line that completes an event. The dump escapes newlines
    // inside strings, so the data fits on one "data:" line whatever the text holds.
    out += "event: " + name + eol + "data: " + data.dump() + eol + eol;
  };
  event("message_start",
        {{"type", "message_start"},
         {"message", {{"id", "msg_01"}, {"type", "message"}, {"role", "assistant"}, {"model", "claude-sonnet-5-5"},
                      {"usage", {{"input_tokens", 3}, {"cache_creation_input_tokens", 0},
                                 {"cache_read_input_tokens", 2000}, {"output_tokens", 1}}}}}});
  event("content_block_start",
        {{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}});
  // A line that starts with a colon is a comment in an event stream. A parser must skip it, and
  // the blank line after it must not produce an event.
  out += ": keep-alive comment" + eol + eol;
  event("ping", {{"type", "ping"}});
  for (const auto& piece : text) {
    event("content_block_delta",
          {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", piece}}}});
  }
  event("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}});
  if (!tool_name.empty()) {
    // The block opens with an empty input object; the real input comes as string fragments that
    // are valid JSON only once joined in order.
    event("content_block_start",
          {{"type", "content_block_start"},
           {"index", 1},
           {"content_block", {{"type", "tool_use"}, {"id", "toolu_01"}, {"name", tool_name}, {"input", json::object()}}}});
    for (const auto& piece : tool_input) {
      event("content_block_delta", {{"type", "content_block_delta"},
                                    {"index", 1},
                                    {"delta", {{"type", "input_json_delta"}, {"partial_json", piece}}}});
    }
    event("content_block_stop", {{"type", "content_block_stop"}, {"index", 1}});
  }
  // The stop reason follows the presence of a tool call. The output count is cumulative, so the
  // final figure is 57, not 57 plus the 1 from message_start.
  event("message_delta", {{"type", "message_delta"},
                          {"delta", {{"stop_reason", tool_name.empty() ? "end_turn" : "tool_use"}}},
                          {"usage", {{"output_tokens", 57}}}});
  event("message_stop", {{"type", "message_stop"}});
  return out;
}

std::string openai_stream_text(const std::vector<std::string>& text, const std::string& tool_name,
                               const std::vector<std::string>& tool_arguments,
                               std::uint64_t input_tokens, std::uint64_t output_tokens) {
  std::string out;
  int sequence = 0;
  // Stamps the type and a running number into its own copy of the data. Two text pieces without a
  // tool give the numbers 0 to 9: deltas at 4 and 5, response.completed at 9.
  auto event = [&](const std::string& type, json data) {
    data["type"] = type;
    data["sequence_number"] = sequence++;
    out += "event: " + type + "\n" + "data: " + data.dump() + "\n\n";
  };
  const json response = {{"id", "resp_01"},
                         {"object", "response"},
                         {"status", "in_progress"},
                         {"model", "gpt-6.1-sol"},
                         {"output", json::array()}};
  event("response.created", {{"response", response}});
  event("response.in_progress", {{"response", response}});
  // The "done" events repeat the full text, so it must equal the deltas joined in order.
  std::string whole;
  for (const auto& piece : text) whole += piece;
  json message = {{"id", "msg_01"},
                  {"type", "message"},
                  {"status", "in_progress"},
                  {"role", "assistant"},
                  {"content", json::array()}};
  event("response.output_item.added", {{"output_index", 0}, {"item", message}});
  event("response.content_part.added",
        {{"item_id", "msg_01"},
         {"output_index", 0},
         {"content_index", 0},
         {"part", {{"type", "output_text"}, {"text", ""}, {"annotations", json::array()}}}});
  for (const auto& piece : text) {
    event("response.output_text.delta",
          {{"item_id", "msg_01"}, {"output_index", 0}, {"content_index", 0}, {"delta", piece}});
  }
  event("response.output_text.done",
        {{"item_id", "msg_01"}, {"output_index", 0}, {"content_index", 0}, {"text", whole}});
  const json part = {{"type", "output_text"}, {"text", whole}, {"annotations", json::array()}};
  event("response.content_part.done",
        {{"item_id", "msg_01"}, {"output_index", 0}, {"content_index", 0}, {"part", part}});
  message["status"] = "completed";
  // json::array makes the one-element array explicit; plain braces around a single json value can
  // be taken as a copy of that value.
  message["content"] = json::array({part});
  event("response.output_item.done", {{"output_index", 0}, {"item", message}});
  // Collects the finished items for response.completed, which thus repeats text and arguments
  // already streamed; a reader that adds both up would have everything twice.
  json output = json::array({message});
  if (!tool_name.empty()) {
    std::string arguments;
    for (const auto& piece : tool_arguments) arguments += piece;
    // The same object is sent twice: first in progress with empty arguments, then completed with
    // the joined ones.
    json call = {{"id", "fc_01"},   {"type", "function_call"}, {"status", "in_progress"},
                 {"arguments", ""}, {"call_id", "call_01"},    {"name", tool_name}};
    event("response.output_item.added", {{"output_index", 1}, {"item", call}});
    for (const auto& piece : tool_arguments) {
      event("response.function_call_arguments.delta",
            {{"item_id", "fc_01"}, {"output_index", 1}, {"delta", piece}});
    }
    event("response.function_call_arguments.done",
          {{"item_id", "fc_01"}, {"output_index", 1}, {"arguments", arguments}});
    call["status"] = "completed";
    call["arguments"] = arguments;
    event("response.output_item.done", {{"output_index", 1}, {"item", call}});
    output.push_back(call);
  }
  json completed = response;
  completed["status"] = "completed";
  completed["output"] = output;
  completed["usage"] = {{"input_tokens", input_tokens},
                        {"input_tokens_details", {{"cached_tokens", 0}}},
                        {"output_tokens", output_tokens},
                        {"output_tokens_details", {{"reasoning_tokens", 0}}},
                        {"total_tokens", input_tokens + output_tokens}};
  event("response.completed", {{"response", completed}});
  return out;
}

// Cuts by byte count without regard to lines or events: 10 bytes at size 4 become 4, 4 and 2. A
// size of 1 even parts a CR from its LF. chunk_size must be above zero, because the loop advances
// by it; empty input gives no chunks.
StandinReply chunked_event_stream(const std::string& bytes, std::size_t chunk_size) {
  StandinReply reply;
  reply.headers = {{"Content-Type", "text/event-stream"}};
  for (std::size_t i = 0; i < bytes.size(); i += chunk_size) {
    reply.chunks.push_back({bytes.substr(i, chunk_size), std::chrono::milliseconds(1)});
  }
  return reply;
}

void serve_trace_collector(support::HttpStandin& server, int status) {
  // An empty partialSuccess is OTLP's way of saying that everything was accepted. Other statuses
  // carry plain text instead of JSON.
  server.script("POST", "/v1/traces",
                status == 200 ? support::json_reply(200, R"({"partialSuccess":{}})")
                              : support::text_reply(status, "collector says no"));
}

}  // namespace kelm::standins
