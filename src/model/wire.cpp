#include "model/wire.h"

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
  std::size_t start = 0;
  for (;;) {
    const auto end = bytes.find('\n', start);
    if (end == std::string_view::npos) break;
    std::string line;
    if (!buffer_.empty()) {
      line = std::move(buffer_);
      buffer_.clear();
      line.append(bytes.substr(start, end - start));
    } else {
      line.assign(bytes.substr(start, end - start));
    }
    std::string clean = trim(valid_utf8(line) ? line : make_valid_utf8(line));
    if (!clean.empty()) lines.push_back(std::move(clean));
    start = end + 1;
  }
  buffer_.append(bytes.substr(start));
  return lines;
}

std::optional<std::string> NdjsonLines::finish() {
  std::string clean = trim(make_valid_utf8(buffer_));
  buffer_.clear();
  if (clean.empty()) return std::nullopt;
  return clean;
}

}  // namespace kelm::model
