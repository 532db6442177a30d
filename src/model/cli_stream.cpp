/*
 * Translates the JSON lines printed by the two agents into one common set of run events: token,
 * toolStart, toolDone, done and error. Each line is read into a struct through its json_shape and
 * sorted by its type; a line that cannot be read or has an unhandled type gives no event. What
 * must outlast a line lives in the caller's state object: tool names and token counts for Claude,
 * sent lengths, answer text and outcome for Codex. Lines therefore have to go in as they arrive,
 * with a separate state object for each run.
 */
#include "model/cli_stream.h"

#include "core/text.h"
#include "model/cli_agents.h"

namespace kelm::model {

namespace {

// Given to the plain fields; those the parsers test for presence are registered without it.
constexpr JsonFieldOptions kDefaulted{.defaulted = true};

RunEvent event_of(std::string_view name, RunEvent data) {
  RunEvent event;
  event["event"] = name;
  event["data"] = std::move(data);
  return event;
}

// Whether byte `at` of the text begins a character (or is its end).
bool on_char_boundary(std::string_view text, std::size_t at) {
  // In UTF-8 every byte after a character's first has the form 10xxxxxx, which the mask turns into
  // 0x80. In "é", bytes C3 A9, offset 1 is not a boundary because A9 masks to 80; offset 2 is the
  // end and passes.
  return at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

std::optional<std::uint64_t> sum_present(
    std::initializer_list<std::optional<std::uint64_t>> counts) {
  std::optional<std::uint64_t> total;
  for (const auto& count : counts) {
    // Keeps unknown apart from zero: {5, none, 7} gives 12, while three absent counts give none
    // rather than 0.
    if (count) total = total.value_or(0) + *count;
  }
  return total;
}

}  // namespace

RunEvent token_event(std::string text) {
  RunEvent data;
  data["text"] = std::move(text);
  return event_of("token", std::move(data));
}

RunEvent tool_start_event(std::string name) {
  RunEvent data;
  data["name"] = std::move(name);
  return event_of("toolStart", std::move(data));
}

RunEvent tool_done_event(std::string name, std::string summary, bool ok) {
  RunEvent data;
  data["name"] = std::move(name);
  data["summary"] = std::move(summary);
  data["ok"] = ok;
  // Agent tools report no sources, but the key is still sent, as an empty array.
  data["sources"] = RunEvent::array();
  return event_of("toolDone", std::move(data));
}

RunEvent done_event(std::optional<std::uint64_t> eval_count) {
  RunEvent data;
  // An unknown count is sent as null, not 0, and the speed below is null in every case.
  data["evalCount"] = eval_count ? RunEvent(*eval_count) : RunEvent(nullptr);
  data["tokensPerSecond"] = nullptr;
  return event_of("done", std::move(data));
}

RunEvent error_event(std::string message) {
  RunEvent data;
  data["message"] = std::move(message);
  return event_of("error", std::move(data));
}

namespace claude {

// The unnamed pointer only selects the overload for the type. The table is built on the first call
// and shared afterwards, so the returned reference stays valid until the program exits.
const JsonRecord<Delta>& json_shape(const Delta*) {
  static const auto shape = JsonRecord<Delta>("struct Delta")
                                .field("type", &Delta::type, kDefaulted)
                                .field("text", &Delta::text, kDefaulted);
  return shape;
}
const JsonRecord<Event>& json_shape(const Event*) {
  static const auto shape = JsonRecord<Event>("struct Event")
                                .field("type", &Event::type, kDefaulted)
                                .field("delta", &Event::delta);
  return shape;
}
const JsonRecord<Block>& json_shape(const Block*) {
  static const auto shape = JsonRecord<Block>("struct Block")
                                .field("type", &Block::type, kDefaulted)
                                .field("id", &Block::id, kDefaulted)
                                .field("name", &Block::name, kDefaulted)
                                .field("tool_use_id", &Block::tool_use_id, kDefaulted)
                                .field("is_error", &Block::is_error, kDefaulted);
  return shape;
}
const JsonRecord<Message>& json_shape(const Message*) {
  static const auto shape =
      JsonRecord<Message>("struct Message").field("content", &Message::content, kDefaulted);
  return shape;
}
const JsonRecord<Usage>& json_shape(const Usage*) {
  static const auto shape =
      JsonRecord<Usage>("struct Usage")
          .field("input_tokens", &Usage::input_tokens)
          .field("output_tokens", &Usage::output_tokens)
          .field("cache_creation_input_tokens", &Usage::cache_creation_input_tokens)
          .field("cache_read_input_tokens", &Usage::cache_read_input_tokens);
  return shape;
}
const JsonRecord<Line>& json_shape(const Line*) {
  static const auto shape = JsonRecord<Line>("struct Line")
                                .field("type", &Line::type, kDefaulted)
                                .field("event", &Line::event)
                                .field("message", &Line::message)
                                .field("is_error", &Line::is_error, kDefaulted)
                                .field("result", &Line::result)
                                .field("usage", &Line::usage);
  return shape;
}

}  // namespace claude

namespace codex {

const JsonRecord<Item>& json_shape(const Item*) {
  static const auto shape = JsonRecord<Item>("struct Item")
                                .field("id", &Item::id, kDefaulted)
                                .field("type", &Item::type, kDefaulted)
                                .field("text", &Item::text)
                                .field("status", &Item::status)
                                .field("exit_code", &Item::exit_code)
                                .field("tool", &Item::tool)
                                .field("command", &Item::command);
  return shape;
}
const JsonRecord<Usage>& json_shape(const Usage*) {
  static const auto shape = JsonRecord<Usage>("struct Usage")
                                .field("input_tokens", &Usage::input_tokens, kDefaulted)
                                .field("output_tokens", &Usage::output_tokens, kDefaulted);
  return shape;
}
const JsonRecord<ErrorBody>& json_shape(const ErrorBody*) {
  static const auto shape =
      JsonRecord<ErrorBody>("struct ErrorBody").field("message", &ErrorBody::message, kDefaulted);
  return shape;
}
const JsonRecord<Line>& json_shape(const Line*) {
  static const auto shape = JsonRecord<Line>("struct Line")
                                .field("type", &Line::type, kDefaulted)
                                .field("item", &Line::item)
                                .field("usage", &Line::usage)
                                .field("error", &Line::error)
                                .field("message", &Line::message);
  return shape;
}

}  // namespace codex

// One line can give several events, since an assistant message may hold several tool calls. A line
// that is not readable JSON gives none and leaves the state as it was.
std::vector<RunEvent> parse_claude_line(ClaudeStreamState& state, std::string_view text) {
  auto read = read_json_text<claude::Line>(text);
  if (!read) return {};
  claude::Line& line = *read;
  std::vector<RunEvent> events;
  if (line.type == "stream_event") {
    // Answer text is taken from these deltas alone; text blocks in the full assistant message are
    // skipped below, so the same words are not sent twice.
    if (line.event && line.event->type == "content_block_delta" && line.event->delta &&
        line.event->delta->type == "text_delta" && !line.event->delta->text.empty()) {
      events.push_back(token_event(std::move(line.event->delta->text)));
    }
  } else if (line.type == "assistant") {
    if (!line.message) return {};
    for (auto& block : line.message->content) {
      if (block.type != "tool_use") continue;
      // Must come before the move in the next line, which empties block.name. The name is kept
      // because a tool result carries only the call's identifier.
      state.tool_names.insert_or_assign(block.id, block.name);
      events.push_back(tool_start_event(std::move(block.name)));
    }
  } else if (line.type == "user") {
    if (!line.message) return {};
    for (const auto& block : line.message->content) {
      if (block.type != "tool_result") continue;
      const auto known = state.tool_names.find(block.tool_use_id);
      // A result whose call was not seen is still reported, under the name "tool" and with the
      // summary "Claude ran tool".
      std::string name = known == state.tool_names.end() ? std::string("tool") : known->second;
      // Built before name is moved into the event.
      std::string summary = "Claude ran " + name;
      events.push_back(tool_done_event(std::move(name), std::move(summary), !block.is_error));
    }
  } else if (line.type == "result") {
    // A failed run ends with an error event instead of done, and its usage is not stored.
    if (line.is_error) {
      events.push_back(
          error_event(line.result ? std::move(*line.result) : std::string("Claude failed")));
    } else {
      std::optional<std::uint64_t> eval_count;
      if (line.usage) {
        const claude::Usage& usage = *line.usage;
        state.output_count = usage.output_tokens;
        // Input read from or written to the cache is counted separately by the agent, so the three
        // are added: 10 fresh, 200 written and 3000 read give 3210.
        state.input_total = sum_present(
            {usage.input_tokens, usage.cache_creation_input_tokens, usage.cache_read_input_tokens});
        eval_count = usage.output_tokens;
      }
      events.push_back(done_event(eval_count));
    }
  }
  return events;
}

// Codex repeats an item's whole text so far, so only the part past the length already sent goes
// out. "Hel" followed by "Hello" gives the pieces "Hel" and "lo".
std::optional<RunEvent> codex_message_delta(CodexStream& stream, const codex::Item& item) {
  if (!item.text) return std::nullopt;
  const std::string& text = *item.text;
  const auto seen = stream.sent_lengths.find(item.id);
  const bool fresh = seen == stream.sent_lengths.end();
  const std::size_t sent = fresh ? 0 : seen->second;
  // A text that became shorter, or whose old end now falls inside a character, cannot be continued
  // cleanly. Nothing is sent and the old length is kept.
  if (sent > text.size() || !on_char_boundary(text, sent)) return std::nullopt;
  stream.sent_lengths.insert_or_assign(item.id, text.size());
  if (sent == text.size()) return std::nullopt;
  // A blank line parts this message from the text already sent; further pieces of the same item
  // get none.
  std::string piece = fresh && stream.any_text_sent ? std::string("\n\n") : std::string();
  stream.any_text_sent = true;
  piece.append(text, sent);
  return token_event(std::move(piece));
}

std::optional<RunEvent> parse_codex_output(CodexStream& stream, std::string_view text) {
  auto read = read_json_text<codex::Line>(text);
  if (!read) return std::nullopt;
  codex::Line& line = *read;
  // This does not end the turn: the message is only remembered, and finished stays as it was.
  if (line.type == "error") {
    stream.last_error = std::move(line.message);
    return std::nullopt;
  }
  if (line.type == "turn.failed") {
    std::string raw = line.error && !line.error->message.empty()
                          ? std::move(line.error->message)
                          : std::string("Codex could not finish the turn");
    // The reader gets the classified sentence while the state keeps the raw text, so
    // classification has to come before the move. With no message given, the sentence becomes
    // "Codex failed: Codex could not finish the turn".
    std::string sentence = classify_codex_failure(raw).message;
    stream.failure = std::move(raw);
    stream.finished = true;
    return error_event(std::move(sentence));
  }
  if (line.type == "turn.completed") {
    if (line.usage) {
      stream.input_tokens = line.usage->input_tokens;
      stream.output_tokens = line.usage->output_tokens;
    }
    stream.finished = true;
    return done_event(stream.output_tokens);
  }
  const bool started = line.type == "item.started";
  const bool completed = line.type == "item.completed";
  if (!started && !completed && line.type != "item.updated") return std::nullopt;
  if (!line.item) return std::nullopt;
  codex::Item& item = *line.item;
  if (item.type == "agent_message") {
    auto delta = codex_message_delta(stream, item);
    // The full answer is built from completed items only, because earlier lines hold unfinished
    // versions of the same text. This happens even when delta is empty, as when an update already
    // sent everything.
    if (completed && item.text) {
      if (!stream.text.empty()) stream.text += "\n\n";
      stream.text += *item.text;
    }
    return delta;
  }
  std::string name;
  if (item.type == "mcp_tool_call") {
    name = item.tool.value_or("tool");
  } else if (item.type == "web_search") {
    name = "Web search";
  } else if (item.type == "file_change") {
    name = "Edit";
  } else if (item.type == "command_execution") {
    name = "Shell";
  } else {
    // Other item types, such as reasoning, show nothing.
    return std::nullopt;
  }
  if (started) return tool_start_event(std::move(name));
  // A tool's progress updates give no event; only its start and its completion do.
  if (!completed) return std::nullopt;
  // A shell command is shown by its own text, cut to 80 characters; other tools by name.
  std::string summary = item.type == "command_execution" && item.command
                            ? "Codex ran " + cut_chars(*item.command, 80)
                            : "Codex ran " + name;
  const bool refused = item.status == "failed" || item.status == "declined";
  // A missing exit code counts as 0, since not every tool has one. A file change with no failed
  // status is therefore ok, while a command with exit code 2 is not.
  const bool ok = !refused && item.exit_code.value_or(0) == 0;
  return tool_done_event(std::move(name), std::move(summary), ok);
}

std::string toml_quote(std::string_view text) {
  // The agent reads the value as a quoted configuration string, whose escapes are JSON's.
  try {
    // The strict handler makes dump throw on invalid UTF-8, and the catch below then returns an
    // empty quoted string. A valid text such as a"b comes back as "a\"b", with the outer quotes
    // included.
    return nlohmann::json(std::string(text))
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return "\"\"";
  }
}

}  // namespace kelm::model
