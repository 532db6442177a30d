/*
 * Builds the failure results of tool calls, names the kinds of source an answer rests on and reads
 * arguments out of a model's JSON. The readers find a key through one helper that gives null both
 * for a missing key and for a value that is no object. Each then checks the JSON type itself, so a
 * wrong type ends in a default and not in an exception.
 */
#include "tools/tool_result.h"

#include <nlohmann/json.hpp>

namespace kelm::tools {

std::string_view to_string(SourceKind kind) {
  switch (kind) {
    case SourceKind::kMessage:
      return "message";
    case SourceKind::kChain:
      return "chain";
    case SourceKind::kMemory:
      return "memory";
    case SourceKind::kWeb:
      return "web";
    case SourceKind::kFile:
      return "file";
  }
  return "message";
}

const JsonOut<AnswerSource>& json_out(const AnswerSource*) {
  // Built on the first call and shared by later ones, so the returned reference stays valid.
  static const auto shape = JsonOut<AnswerSource>("AnswerSource")
                                .field("kind", &AnswerSource::kind)
                                .field("id", &AnswerSource::id)
                                .field("label", &AnswerSource::label)
                                .field("when", &AnswerSource::when);
  return shape;
}

namespace {

// The pointer leads into args and is good only while args lives unchanged.
const nlohmann::json* member(const nlohmann::json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  const auto found = args.find(key);
  return found == args.end() ? nullptr : &*found;
}

}  // namespace

ToolResult tool_error(std::string sentence) {
  ToolResult result;
  // Copies the sentence before the next line moves it away.
  result.text = "Error: " + sentence;
  result.summary = std::move(sentence);
  result.ok = false;
  return result;
}

ToolResult cloud_tool_error(const cloud::CloudError& error, std::string_view hint) {
  return tool_error(error.message + " " + std::string(hint));
}

std::optional<std::string> text_arg(const nlohmann::json& args, std::string_view key) {
  const nlohmann::json* value = member(args, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::string text_or_empty(const nlohmann::json& args, std::string_view key) {
  return text_arg(args, key).value_or("");
}

std::int64_t count_arg(const nlohmann::json& args, std::string_view key, std::int64_t fallback,
                       std::int64_t most) {
  const nlohmann::json* value = member(args, key);
  if (value == nullptr) return fallback;
  // A very large count arrives as an unsigned number; it is still a count above the cap.
  if (value->is_number_unsigned()) {
    const auto count = value->get<std::uint64_t>();
    if (count == 0) return 1;
    // Compared as unsigned before the cast, so a count past the signed range cannot turn negative.
    // With most = 50, 80 gives 50 and 7 gives 7.
    return count > static_cast<std::uint64_t>(most) ? most : static_cast<std::int64_t>(count);
  }
  // A float such as 5.0 is no integer here and gives the fallback.
  if (!value->is_number_integer()) return fallback;
  const auto count = value->get<std::int64_t>();
  if (count < 0) return fallback;
  if (count == 0) return 1;
  return count > most ? most : count;
}

bool flag_arg(const nlohmann::json& args, std::string_view key) {
  const nlohmann::json* value = member(args, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

std::string curly_quoted(std::string_view text) {
  return "\u201c" + std::string(text) + "\u201d";
}

}  // namespace kelm::tools
