#pragma once
// The JSON lines the `claude` (stream-json) and `codex` (exec --json) command-line agents print,
// read one line at a time into their records, and turned into the run's events: the objects
// {"event": name, "data": {...}} that a chat turn's channel carries to the page and a quest run
// collects. A line that does not read is skipped without a trace; nothing here fails.

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_reader.h"
#include "core/result.h"

namespace kelm::model {

// One event of a run, in its wire form: {"event": name, "data": {fields in their fixed order}}.
using RunEvent = nlohmann::ordered_json;
RunEvent token_event(std::string text);
RunEvent tool_start_event(std::string name);
RunEvent tool_done_event(std::string name, std::string summary, bool ok);  // no sources
RunEvent done_event(std::optional<std::uint64_t> eval_count);              // tokensPerSecond null
RunEvent error_event(std::string message);

namespace claude {

struct Delta {
  std::string type;
  std::string text;
};
struct Event {
  std::string type;
  std::optional<Delta> delta;
};
struct Block {
  std::string type;
  std::string id;
  std::string name;
  std::string tool_use_id;
  bool is_error = false;
};
struct Message {
  std::vector<Block> content;
};
struct Usage {
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> cache_creation_input_tokens;
  std::optional<std::uint64_t> cache_read_input_tokens;
};
struct Line {
  std::string type;
  std::optional<Event> event;
  std::optional<Message> message;
  bool is_error = false;
  std::optional<std::string> result;
  std::optional<Usage> usage;
};
const JsonRecord<Delta>& json_shape(const Delta*);
const JsonRecord<Event>& json_shape(const Event*);
const JsonRecord<Block>& json_shape(const Block*);
const JsonRecord<Message>& json_shape(const Message*);
const JsonRecord<Usage>& json_shape(const Usage*);
const JsonRecord<Line>& json_shape(const Line*);

}  // namespace claude

namespace codex {

struct Item {
  std::string id;
  std::string type;
  std::optional<std::string> text;
  std::optional<std::string> status;
  std::optional<std::int64_t> exit_code;
  std::optional<std::string> tool;
  std::optional<std::string> command;
};
struct Usage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
};
struct ErrorBody {
  std::string message;
};
struct Line {
  std::string type;
  std::optional<Item> item;
  std::optional<Usage> usage;
  std::optional<ErrorBody> error;
  std::optional<std::string> message;
};
const JsonRecord<Item>& json_shape(const Item*);
const JsonRecord<Usage>& json_shape(const Usage*);
const JsonRecord<ErrorBody>& json_shape(const ErrorBody*);
const JsonRecord<Line>& json_shape(const Line*);

}  // namespace codex

// What one claude run has reported so far: the token counts of its last successful result, and
// the tool of every call id seen, so that a result can be named.
struct ClaudeStreamState {
  std::optional<std::uint64_t> input_total;
  std::optional<std::uint64_t> output_count;
  std::map<std::string, std::string, std::less<>> tool_names;
};

// The events one line of claude's stream-json output stands for, in block order; an unreadable
// line gives none and leaves the state as it was.
std::vector<RunEvent> parse_claude_line(ClaudeStreamState& state, std::string_view line);

// What one codex run has reported so far. Owned by the run's reader alone.
struct CodexStream {
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::string text;                       // the completed agent messages, separated by a blank line
  std::optional<std::string> failure;     // the raw text of a failed turn
  std::optional<std::string> last_error;  // of the latest "error" line
  std::map<std::string, std::size_t, std::less<>> sent_lengths;  // bytes of each message sent
  bool any_text_sent = false;
  bool finished = false;  // a "turn.completed" or "turn.failed" line was read
};

// One line of `codex exec --json` output: updates the stream and gives at most one event.
std::optional<RunEvent> parse_codex_output(CodexStream& stream, std::string_view line);
// The part of an agent message's text that was not sent yet, as a token event.
std::optional<RunEvent> codex_message_delta(CodexStream& stream, const codex::Item& item);

// A text as a quoted configuration value after "-c": a JSON string literal.
std::string toml_quote(std::string_view text);

}  // namespace kelm::model
