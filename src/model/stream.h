#pragma once
// Readers of streamed model replies: the data of server-sent events, split from a body as it
// arrives, and the events of the OpenAI Responses and Anthropic Messages streams interpreted into
// one state per reply (text so far, token counts, tool calls, finished). Neither ever fails:
// malformed data and unknown events are skipped.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "model/records.h"

namespace kelm::model {

// The data payloads of the events in one block of an event stream, in order: events are cut at
// "\n\n", lines at "\n" (a "\r" before it dropped), and each event's "data:" lines (one space
// after the colon dropped) joined with "\n". An event without data lines gives nothing.
std::vector<std::string> collect_sse_data(std::string_view block);

// Takes the complete events out of `buffer` (CRLF line ends read as LF) and answers their data;
// an incomplete last event stays in the buffer for the next piece.
std::vector<std::string> split_sse_events(std::string& buffer);

struct StreamedToolCall {
  std::string name;
  std::optional<std::string> id;
  nlohmann::json arguments;
};

struct ProviderStream {
  explicit ProviderStream(Provider p) : provider(p) {}
  Provider provider;
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  bool finished = false;
  std::string text;
  std::vector<StreamedToolCall> tool_calls;
  struct OpenBlock {
    std::string id;
    std::string name;
    std::string partial_json;
  };
  std::map<std::uint64_t, OpenBlock> open_blocks;  // Anthropic tool-use blocks by index
};

struct TextPiece {
  std::string text;
};
struct ErrorPiece {
  std::string sentence;
};
using StreamPiece = std::variant<std::monostate, TextPiece, ErrorPiece>;

StreamPiece parse_stream_event(ProviderStream& stream, std::string_view data);

// Null becomes {}; a string is read as JSON text ({} when it does not parse); anything else stays.
nlohmann::json normalise_tool_arguments(const nlohmann::json& value);

// The non-blank "content" strings of the "system" messages, untrimmed, in order.
std::vector<std::string> collect_system_texts(const nlohmann::json& messages);

// The text of an OpenAI "output_text" content part.
std::optional<std::string> output_text_of(const nlohmann::json& part);
void append_output_text(const nlohmann::json& part, std::string& answer);

}  // namespace kelm::model
