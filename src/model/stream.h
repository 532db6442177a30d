#pragma once
// Readers of streamed model replies: the data of server-sent events, split from a body as it
// arrives, and the events of the OpenAI Responses and Anthropic Messages streams interpreted into
// one state per reply (text so far, token counts, tool calls, finished). Neither ever fails:
// malformed data and unknown events are skipped.

#include <cstdint>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "model/records.h"

namespace kelm::model {

// Takes the complete events out of `buffer` (CRLF line ends read as LF) and hands each event's
// data to `on_data` as it is found; an incomplete last event stays in the buffer for the next
// piece. The data of an event of one data line is a view into `buffer`, valid only during the call.
template <class OnData>
void take_sse_events(std::string& buffer, OnData&& on_data);

struct StreamedToolCall {
  std::string name;
  std::optional<std::string> id;
  nlohmann::json arguments;
  // Why the call is not run: its arguments nest deeper than the reader takes (arguments are then
  // {}). The call is answered as a failed call with this sentence.
  std::optional<std::string> refusal = std::nullopt;
};

// The refusal of a tool call whose arguments nest too deeply to be read.
std::string deep_tool_arguments_refusal();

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
    bool too_deep = false;  // its start was too deep to read: the call is refused at its end
  };
  std::map<std::uint64_t, OpenBlock> open_blocks;  // Anthropic tool-use blocks by index
};

// A piece of answer text: the bytes the event added at the end of the stream's `text`, valid
// until the stream is next changed (show it, or copy it, before reading the next event).
struct TextPiece {
  std::string_view text;
};
struct ErrorPiece {
  std::string sentence;
};
using StreamPiece = std::variant<std::monostate, TextPiece, ErrorPiece>;

StreamPiece parse_stream_event(ProviderStream& stream, std::string_view data);

// A call's arguments as the model sent them: null becomes {}; a string is read as JSON text ({}
// when it does not parse); anything else stays. A text that nests deeper than the reader takes
// leaves the arguments {} and the call refused.
void set_tool_arguments(StreamedToolCall& call, const nlohmann::json& value);
// The same for arguments gathered as text: blank is {}.
void set_tool_arguments_text(StreamedToolCall& call, std::string_view text);

// The text of an OpenAI "output_text" content part.
std::optional<std::string> output_text_of(const nlohmann::json& part);

namespace sse_detail {

// One line of an event stream: the bytes up to a line feed, without the "\r" of a CRLF line end.
inline std::string_view without_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace sse_detail

// One pass over the new bytes: lines are found with memchr, and an event's data is copied only
// when it has more than one data line.
template <class OnData>
void take_sse_events(std::string& buffer, OnData&& on_data) {
  const char* const begin = buffer.data();
  const std::size_t size = buffer.size();
  std::size_t line_start = 0;
  std::size_t taken = 0;  // the end of the last complete event
  std::string_view single;
  std::string joined;
  int data_lines = 0;
  while (line_start < size) {
    std::size_t end = line_start;  // the blank line that ends most events needs no search
    if (begin[line_start] != '\n') {
      const void* found = std::memchr(begin + line_start, '\n', size - line_start);
      if (found == nullptr) break;
      end = static_cast<std::size_t>(static_cast<const char*>(found) - begin);
    }
    const std::string_view line = sse_detail::without_cr(std::string_view(begin + line_start, end - line_start));
    line_start = end + 1;
    if (line.empty()) {
      if (data_lines == 1) on_data(single);
      if (data_lines > 1) on_data(std::string_view(joined));
      data_lines = 0;
      taken = line_start;
      continue;
    }
    if (!line.starts_with("data:")) continue;
    std::string_view value = sse_detail::without_cr(line.substr(5));
    if (value.starts_with(' ')) value.remove_prefix(1);
    if (++data_lines == 1) {
      single = value;
    } else {
      if (data_lines == 2) joined.assign(single);
      joined.push_back('\n');
      joined.append(value);
    }
  }
  buffer.erase(0, taken);
}

}  // namespace kelm::model
