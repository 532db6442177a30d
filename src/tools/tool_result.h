#pragma once
// What every tool call answers, and the reading of its arguments. A tool never fails upward: a
// bad argument, a missing folder or an unreachable service becomes a result whose text starts
// "Error: " and which the model reads like any other.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "cloud/cloud_error.h"
#include "core/json_writer.h"

namespace kelm::tools {

// One item an answer rests on: a message, a conversation, a memory entry, a web page or a file.
enum class SourceKind : std::uint8_t { kMessage, kChain, kMemory, kWeb, kFile };
std::string_view to_string(SourceKind kind);  // "message", "chain", "memory", "web", "file"

struct AnswerSource {
  SourceKind kind = SourceKind::kMessage;
  std::string id;
  std::string label;
  std::optional<std::string> when;  // an instant (RFC 3339) or a day, as stored
};
const JsonOut<AnswerSource>& json_out(const AnswerSource*);

struct ToolResult {
  std::string text;     // what the model reads
  std::string summary;  // one line for the page's record of tool calls; the bare sentence on failure
  std::vector<AnswerSource> sources;
  bool ok = true;  // an empty listing is a success
};

// "Error: " + sentence as the text, the sentence as the summary.
ToolResult tool_error(std::string sentence);
// The account service's message, a space and the tool's hint sentence.
ToolResult cloud_tool_error(const cloud::CloudError& error, std::string_view hint);

// Arguments as a model sends them: any JSON value, read as an object (anything else has no keys).
// A text counts only as a JSON string; none for a missing key or any other type.
std::optional<std::string> text_arg(const nlohmann::json& args, std::string_view key);
// The text, or empty when it is missing or not a string.
std::string text_or_empty(const nlohmann::json& args, std::string_view key);
// A count counts only as a JSON integer of zero or more: 0 reads as 1, above `most` as `most`,
// anything else as `fallback`.
std::int64_t count_arg(const nlohmann::json& args, std::string_view key, std::int64_t fallback,
                       std::int64_t most);
// True only for the JSON value true.
bool flag_arg(const nlohmann::json& args, std::string_view key);

// "“" + text + "”".
std::string curly_quoted(std::string_view text);

}  // namespace kelm::tools
