#include "model/wire.h"

#include <iterator>

#include "core/quick_json.h"
#include "core/text.h"

namespace kelm::model {

const JsonRecord<OllamaMsg>& json_shape(const OllamaMsg*) {
  static const auto shape = JsonRecord<OllamaMsg>("struct Msg").field("content", &OllamaMsg::content);
  return shape;
}

const JsonRecord<OllamaReply>& json_shape(const OllamaReply*) {
  static const auto shape = JsonRecord<OllamaReply>("struct Reply")
                                .field("model", &OllamaReply::model)
                                .field("message", &OllamaReply::message)
                                .field("done_reason", &OllamaReply::done_reason)
                                .field("prompt_eval_count", &OllamaReply::prompt_eval_count)
                                .field("eval_count", &OllamaReply::eval_count);
  return shape;
}

const JsonRecord<ChunkFunction>& json_shape(const ChunkFunction*) {
  static const auto shape = JsonRecord<ChunkFunction>("struct ChunkFunction")
                                .field("name", &ChunkFunction::name)
                                .field("arguments", &ChunkFunction::arguments, {.defaulted = true});
  return shape;
}

const JsonRecord<ChunkToolCall>& json_shape(const ChunkToolCall*) {
  static const auto shape =
      JsonRecord<ChunkToolCall>("struct ChunkToolCall").field("function", &ChunkToolCall::function);
  return shape;
}

const JsonRecord<ChunkMessage>& json_shape(const ChunkMessage*) {
  static const auto shape = JsonRecord<ChunkMessage>("struct ChunkMessage")
                                .field("content", &ChunkMessage::content, {.defaulted = true})
                                .field("tool_calls", &ChunkMessage::tool_calls, {.defaulted = true});
  return shape;
}

const JsonRecord<OllamaChunk>& json_shape(const OllamaChunk*) {
  static const auto shape = JsonRecord<OllamaChunk>("struct Chunk")
                                .field("message", &OllamaChunk::message)
                                .field("done", &OllamaChunk::done, {.defaulted = true})
                                .field("error", &OllamaChunk::error)
                                .field("eval_count", &OllamaChunk::eval_count)
                                .field("eval_duration", &OllamaChunk::eval_duration);
  return shape;
}

namespace {

// A line of the common form read in one pass straight into the record, or false when the full
// reader must decide: a field given twice, message an object without tool calls, the counts plain
// digits, every field of the type asked. Keys the record does not know are passed over, twice or
// not, as the full reader does.
bool quick_chunk(std::string_view line, OllamaChunk& chunk) {
  enum Field : unsigned { kMessage = 1, kDone = 2, kError = 4, kEvalCount = 8, kEvalDuration = 16 };
  QuickScan in(line);
  unsigned seen = 0;
  const auto first_time = [&seen](unsigned field) {
    if ((seen & field) != 0) return false;
    seen |= field;
    return true;
  };
  const auto count = [&in](std::optional<std::uint64_t>& out) {
    if (in.peek() == 'n') {
      out.reset();
      return in.value(1);
    }
    std::uint64_t value = 0;
    if (!in.count(value)) return false;
    out = value;
    return true;
  };
  const auto text = [&in](std::string& out) {
    std::string_view raw;
    bool escaped = false;
    if (!in.string(raw, escaped)) return false;
    if (escaped) {
      out = unescaped(raw, true);
    } else {
      out.assign(raw);
    }
    return true;
  };
  in.space();
  const bool read = in.object(0, [&](std::string_view key) {
    if (is_key(key, "message")) {
      if (!first_time(kMessage)) return false;
      if (in.peek() == 'n') {  // null: no message
        chunk.message.reset();
        return in.value(1);
      }
      if (in.peek() != '{') return false;
      ChunkMessage& message = chunk.message.emplace();
      bool content_seen = false;
      return in.object(1, [&](std::string_view inner) {
        if (is_key(inner, "tool_calls")) return false;
        if (!is_key(inner, "content")) return in.value(2);
        if (content_seen) return false;
        content_seen = true;
        return in.peek() == '"' && text(message.content);
      });
    }
    if (is_key(key, "done")) {
      if (!first_time(kDone) || (in.peek() != 't' && in.peek() != 'f')) return false;
      chunk.done = in.peek() == 't';
      return in.value(1);
    }
    if (is_key(key, "error")) {
      if (!first_time(kError)) return false;
      if (in.peek() == 'n') return in.value(1);
      return in.peek() == '"' && text(chunk.error.emplace());
    }
    if (is_key(key, "eval_count")) return first_time(kEvalCount) && count(chunk.eval_count);
    if (is_key(key, "eval_duration")) return first_time(kEvalDuration) && count(chunk.eval_duration);
    return in.value(1);
  });
  if (!read) return false;
  in.space();
  return in.at_end();
}

// A line of answer text exactly as the local server writes it (its members in its own order, no
// spacing), or as a writer of sorted keys does: the fixed bytes compared whole, the strings
// checked as ever. Any other line (the last one with its counts, a tool call, an error, other
// members or spacing) is left to the member-by-member reading.
bool known_chunk(std::string_view line, OllamaChunk& chunk) {
  QuickScan in(line);
  std::string_view ignored, content;
  bool escaped = false;
  const auto skip = [&in, &ignored ]() __attribute__((always_inline)) {
    bool unused = false;
    return in.string(ignored, unused);
  };
  const auto done = [&in, &chunk ]() __attribute__((always_inline)) {
    chunk.done = in.peek() == 't';
    return chunk.done ? in.literal("true") : in.literal("false");
  };
  bool read = false;
  if (in.literal("{\"model\":")) {
    read = skip() && in.literal(",\"created_at\":") && skip() &&
           in.literal(",\"message\":{\"role\":") && skip() && in.literal(",\"content\":") &&
           in.string(content, escaped) && in.literal("},\"done\":") && done();
  } else if (in.literal("{\"created_at\":")) {
    read = skip() && in.literal(",\"done\":") && done() &&
           in.literal(",\"message\":{\"content\":") && in.string(content, escaped) &&
           in.literal(",\"role\":") && skip() && in.literal("},\"model\":") && skip();
  }
  if (!read || !in.literal("}") || !in.at_end()) return false;
  ChunkMessage& message = chunk.message ? *chunk.message : chunk.message.emplace();
  message.content.clear();
  message.tool_calls.clear();
  append_unescaped(message.content, content, escaped);
  chunk.error.reset();
  chunk.eval_count.reset();
  chunk.eval_duration.reset();
  return true;
}

// A record declared plainly is cleared whole first (g++ zeroes its optional members' storage with
// a string instruction that costs more than reading a short line); one held by a slot with a
// constructor of its own has only its members' flags set.
struct ChunkSlot {
  ChunkSlot() noexcept {}  // NOLINT: user-provided on purpose, see above
  OllamaChunk chunk;
};

}  // namespace

Result<OllamaChunk> read_ollama_chunk(std::string_view line) {
  ChunkSlot slot;
  if (!known_chunk(line, slot.chunk)) {
    slot.chunk.done = false;
    if (!quick_chunk(line, slot.chunk)) return read_json_text<OllamaChunk>(line);
  }
  return std::move(slot.chunk);
}

bool read_plain_ollama_chunk(std::string_view line, OllamaChunk& chunk) {
  return known_chunk(line, chunk);
}

const JsonRecord<TagEntry>& json_shape(const TagEntry*) {
  static const auto shape = JsonRecord<TagEntry>("struct TagEntry").field("name", &TagEntry::name);
  return shape;
}

const JsonRecord<TagsResponse>& json_shape(const TagsResponse*) {
  static const auto shape =
      JsonRecord<TagsResponse>("struct TagsResponse").field("models", &TagsResponse::models);
  return shape;
}

const JsonRecord<PullLine>& json_shape(const PullLine*) {
  static const auto shape = JsonRecord<PullLine>("struct Line")
                                .field("status", &PullLine::status, {.defaulted = true})
                                .field("digest", &PullLine::digest)
                                .field("total", &PullLine::total)
                                .field("completed", &PullLine::completed)
                                .field("error", &PullLine::error);
  return shape;
}

std::vector<std::string> NdjsonLines::feed(std::string_view bytes) {
  std::vector<std::string> lines;
  take(bytes, [&lines](std::string_view line) { lines.emplace_back(line); });
  return lines;
}

std::string_view NdjsonLines::clean(std::string_view line, std::string& scratch) {
  const auto plain_end = [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x80 && byte != ' ' && (byte < '\t' || byte > '\r');
  };
  if (!line.empty() && plain_end(line.front()) && plain_end(line.back()) && valid_utf8(line)) return line;
  scratch = valid_utf8(line) ? trim(line) : trim(make_valid_utf8(line));
  return scratch;
}

std::optional<std::string> NdjsonLines::finish() {
  std::string clean = trim(make_valid_utf8(buffer_));
  buffer_.clear();
  if (clean.empty()) return std::nullopt;
  return clean;
}

}  // namespace kelm::model
