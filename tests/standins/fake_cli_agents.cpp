/*
 * Points the model code's claude and codex paths at two fake programs in a temporary folder, and
 * builds the output lines such programs can print. Each builder fills one JSON record and hands it
 * to line_of, which makes it one line. The path overrides are set through free functions, not held
 * per object, so two FakeCliAgents alive together would overwrite each other's paths, and the
 * first one destroyed would clear them for both.
 */
#include "standins/fake_cli_agents.h"

#include <nlohmann/json.hpp>

#include "model/agent_paths.h"

namespace kelm::standins {

namespace {

using nlohmann::json;

// dump() without an indent stays on one line and escapes line feeds inside strings, so a text of
// several lines still gives a single record. It throws on text that is not valid UTF-8.
std::string line_of(const json& record) { return record.dump() + "\n"; }

}  // namespace

// Both initialisers read dir_, so it must stay declared before claude_ and codex_ in the class.
FakeCliAgents::FakeCliAgents()
    : claude_(dir_.path() / "bin", "claude"), codex_(dir_.path() / "bin", "codex") {
  model::set_claude_bin_override(claude_.executable().string());
  model::set_codex_bin_override(codex_.executable().string());
}

// Clears the overrides instead of restoring earlier ones. This body runs before the members are
// destroyed, so the paths are dropped while the folder still exists.
FakeCliAgents::~FakeCliAgents() {
  model::set_claude_bin_override(std::nullopt);
  model::set_codex_bin_override(std::nullopt);
}

namespace claude_line {

std::string text_delta(std::string_view text) {
  return line_of({{"type", "stream_event"},
                  {"event",
                   {{"type", "content_block_delta"},
                    {"index", 0},
                    {"delta", {{"type", "text_delta"}, {"text", text}}}}}});
}

// The input is an empty object whatever the tool. json::array is spelt out so that the single item
// stays inside a list.
std::string tool_use(std::string_view id, std::string_view name) {
  return line_of(
      {{"type", "assistant"},
       {"message",
        {{"content",
          json::array(
              {{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", json::object()}}})}}}});
}

// Pass the id given to tool_use, since tool_use_id is what ties the result to its call.
std::string tool_result(std::string_view id, bool is_error) {
  return line_of({{"type", "user"},
                  {"message",
                   {{"content", json::array({{{"type", "tool_result"},
                                              {"tool_use_id", id},
                                              {"is_error", is_error},
                                              {"content", "..."}}})}}}});
}

std::string result(std::uint64_t input_tokens, std::uint64_t output_tokens) {
  return line_of({{"type", "result"},
                  {"subtype", "success"},
                  {"is_error", false},
                  {"result", "ignored"},
                  {"usage", {{"input_tokens", input_tokens}, {"output_tokens", output_tokens}}}});
}

// Without a text the "result" member is left out altogether, which differs from an empty string or
// null.
std::string failed(std::optional<std::string_view> text) {
  json record = {{"type", "result"}, {"is_error", true}};
  if (text) record["result"] = *text;
  return line_of(record);
}

}  // namespace claude_line

namespace codex_line {

std::string message(std::string_view kind, std::string_view id, std::string_view text) {
  return line_of(
      {{"type", kind}, {"item", {{"id", id}, {"type", "agent_message"}, {"text", text}}}});
}

// The exit code is written for every kind, "item.started" included.
std::string command(std::string_view kind, std::string_view id, std::string_view command,
                    int exit_code) {
  return line_of({{"type", kind},
                  {"item",
                   {{"id", id},
                    {"type", "command_execution"},
                    {"command", command},
                    {"exit_code", exit_code}}}});
}

std::string mcp_call(std::string_view kind, std::string_view id, std::string_view tool) {
  return line_of(
      {{"type", kind}, {"item", {{"id", id}, {"type", "mcp_tool_call"}, {"tool", tool}}}});
}

std::string completed(std::uint64_t input_tokens, std::uint64_t output_tokens) {
  return line_of({{"type", "turn.completed"},
                  {"usage", {{"input_tokens", input_tokens}, {"output_tokens", output_tokens}}}});
}

// The message is nested under "error" here, while error() below puts it at the top level of the
// record.
std::string failed(std::string_view message) {
  return line_of({{"type", "turn.failed"}, {"error", {{"message", message}}}});
}

std::string error(std::string_view message) {
  return line_of({{"type", "error"}, {"message", message}});
}

}  // namespace codex_line

}  // namespace kelm::standins
