#include "model/wire.h"

#include <iterator>

#include "core/text.h"
#include "model/quick_json.h"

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

// The keys of one object so far, up to eight: a key given twice, or a ninth, is left to the full
// reader. The slots are left unset until used (this runs once per streamed line).
class KeysSeen {
 public:
  bool first_time(std::string_view key) {
    for (std::size_t i = 0; i < count_; ++i) {
      if (std::string_view(text_[i], size_[i]) == key) return false;
    }
    if (count_ == kSlots) return false;
    text_[count_] = key.data();
    size_[count_] = key.size();
    ++count_;
    return true;
  }

 private:
  static constexpr std::size_t kSlots = 8;
  const char* text_[kSlots];
  std::size_t size_[kSlots];
  std::size_t count_ = 0;
};

// What the quick reading found of a line: views into the line, made into a record only once the
// whole line has been read.
struct QuickChunk {
  struct Text {
    bool present = false;
    std::string_view raw;
    bool escaped = false;
  };
  bool message = false;
  Text content;
  bool done = false;
  Text error;
  std::optional<std::uint64_t> eval_count;
  std::optional<std::uint64_t> eval_duration;
};

// A line of the common form, or false when the full reader must decide: no key twice, message an
// object without tool calls, the counts plain digits, every member of the type asked.
bool quick_chunk(std::string_view line, QuickChunk& chunk) {
  QuickScan in(line);
  KeysSeen seen;
  auto count = [&](std::optional<std::uint64_t>& out) {
    if (in.peek() == 'n') {
      out.reset();
      return in.value(1);
    }
    std::string_view digits;
    if (!in.digits(digits) || digits.empty() || digits.size() > 15 || (digits.size() > 1 && digits[0] == '0')) {
      return false;
    }
    std::uint64_t value = 0;
    for (char c : digits) value = value * 10 + static_cast<std::uint64_t>(c - '0');
    out = value;
    return true;
  };
  auto text = [&](QuickChunk::Text& out) {
    out.present = true;
    return in.peek() == '"' && in.string(out.raw, out.escaped);
  };
  in.space();
  const bool read = in.object(0, [&](std::string_view key) {
    if (!seen.first_time(key)) return false;
    if (is_key(key, "message")) {
      chunk.content = {};
      if (in.peek() == 'n') {  // null: no message
        chunk.message = false;
        return in.value(1);
      }
      if (in.peek() != '{') return false;
      chunk.message = true;
      KeysSeen inner_seen;
      return in.object(1, [&](std::string_view inner) {
        if (!inner_seen.first_time(inner)) return false;
        if (is_key(inner, "tool_calls")) return false;
        if (!is_key(inner, "content")) return in.value(2);
        return text(chunk.content);
      });
    }
    if (is_key(key, "done")) {
      if (in.peek() != 't' && in.peek() != 'f') return false;
      chunk.done = in.peek() == 't';
      return in.value(1);
    }
    if (is_key(key, "error")) {
      if (in.peek() == 'n') return in.value(1);
      return text(chunk.error);
    }
    if (is_key(key, "eval_count")) return count(chunk.eval_count);
    if (is_key(key, "eval_duration")) return count(chunk.eval_duration);
    return in.value(1);
  });
  if (!read) return false;
  in.space();
  return in.at_end();
}

}  // namespace

Result<OllamaChunk> read_ollama_chunk(std::string_view line) {
  QuickChunk quick;
  if (!quick_chunk(line, quick)) return read_json_text<OllamaChunk>(line);
  OllamaChunk chunk;
  if (quick.message) {
    chunk.message.emplace();
    if (quick.content.present) chunk.message->content = unescaped(quick.content.raw, quick.content.escaped);
  }
  chunk.done = quick.done;
  if (quick.error.present) chunk.error = unescaped(quick.error.raw, quick.error.escaped);
  chunk.eval_count = quick.eval_count;
  chunk.eval_duration = quick.eval_duration;
  return chunk;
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
