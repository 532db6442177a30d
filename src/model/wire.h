#pragma once
// The replies of the local model server (the Ollama HTTP API) as the program reads them. Keys not
// listed are skipped at any depth; a key given twice, a value of the wrong type or a missing
// required key refuses the whole record with the reader's sentence.

#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_reader.h"
#include "core/result.h"

namespace kelm::model {

struct OllamaMsg {
  std::string content;
};
struct OllamaReply {  // POST /api/chat, "stream": false
  std::optional<std::string> model;
  OllamaMsg message;
  std::optional<std::string> done_reason;  // "length": cut by the output-token limit
  std::optional<std::uint64_t> prompt_eval_count;
  std::optional<std::uint64_t> eval_count;
};
const JsonRecord<OllamaMsg>& json_shape(const OllamaMsg*);
const JsonRecord<OllamaReply>& json_shape(const OllamaReply*);

struct ChunkFunction {
  std::string name;
  nlohmann::json arguments;  // null when absent
};
struct ChunkToolCall {
  ChunkFunction function;
};
struct ChunkMessage {
  std::string content;
  std::vector<ChunkToolCall> tool_calls;
};
struct OllamaChunk {  // one line of a streamed POST /api/chat
  std::optional<ChunkMessage> message;
  bool done = false;
  std::optional<std::string> error;
  std::optional<std::uint64_t> eval_count;
  std::optional<std::uint64_t> eval_duration;  // nanoseconds
};
const JsonRecord<ChunkFunction>& json_shape(const ChunkFunction*);
const JsonRecord<ChunkToolCall>& json_shape(const ChunkToolCall*);
const JsonRecord<ChunkMessage>& json_shape(const ChunkMessage*);
const JsonRecord<OllamaChunk>& json_shape(const OllamaChunk*);
// One line of a streamed chat, exactly as read_json_text<OllamaChunk> reads it (the same record,
// or the same refusal), with the common lines of answer text read without the general reader.
Result<OllamaChunk> read_ollama_chunk(std::string_view line);
// A line as the server writes its pieces of text (valid UTF-8, nothing around the object), read
// into `chunk`, every member set, as read_ollama_chunk reads it. False for any other line, with
// `chunk` left partly changed and nothing said about the line.
bool read_plain_ollama_chunk(std::string_view line, OllamaChunk& chunk);

struct TagEntry {
  std::string name;
};
struct TagsResponse {  // GET /api/tags
  std::vector<TagEntry> models;
};
const JsonRecord<TagEntry>& json_shape(const TagEntry*);
const JsonRecord<TagsResponse>& json_shape(const TagsResponse*);

struct PullLine {  // one line of a streamed POST /api/pull
  std::string status;
  std::optional<std::string> digest;
  std::optional<std::uint64_t> total;
  std::optional<std::uint64_t> completed;
  std::optional<std::string> error;
};
const JsonRecord<PullLine>& json_shape(const PullLine*);

// Splits a newline-delimited JSON body as it arrives: each complete line, with invalid UTF-8
// replaced and surrounding white space removed; empty lines are dropped. A line cut between
// pieces comes out whole once its line feed arrives.
class NdjsonLines {
 public:
  std::vector<std::string> feed(std::string_view bytes);
  // The same, handing each line to `on_line` as it is found: a view into the piece (or into the
  // joined line), valid only during the call, so that a line is copied only when it was cut
  // between pieces or must be repaired.
  template <class OnLine>
  void take(std::string_view bytes, OnLine&& on_line);
  // The same lines as they stand, before repair and trimming, empty ones too: for a reader that
  // checks a line's bytes anyway and makes `clean` its fallback.
  template <class OnLine>
  void take_raw(std::string_view bytes, OnLine&& on_line);
  // The unfinished last line, when the body ended without a line feed.
  std::optional<std::string> finish();

  // The line as handed out: itself when it is valid UTF-8 with nothing to trim, else its repaired
  // and trimmed copy in `scratch`.
  static std::string_view clean(std::string_view line, std::string& scratch);

 private:
  std::string buffer_;
};

template <class OnLine>
void NdjsonLines::take(std::string_view bytes, OnLine&& on_line) {
  std::string scratch;
  take_raw(bytes, [&](std::string_view line) {
    if (const std::string_view clean_line = clean(line, scratch); !clean_line.empty())
      on_line(clean_line);
  });
}

template <class OnLine>
void NdjsonLines::take_raw(std::string_view bytes, OnLine&& on_line) {
  std::size_t start = 0;
  while (start < bytes.size()) {
    const void* found = std::memchr(bytes.data() + start, '\n', bytes.size() - start);
    if (found == nullptr) break;
    const auto end = static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data());
    const std::string_view line = bytes.substr(start, end - start);
    start = end + 1;
    if (buffer_.empty()) {
      on_line(line);
      continue;
    }
    // A line that began in an earlier piece is joined first.
    buffer_.append(line);
    const std::string joined = std::move(buffer_);
    buffer_.clear();
    on_line(std::string_view(joined));
  }
  buffer_.append(bytes.substr(start));
}

// The chunk of each complete line of a streamed chat body, in order, exactly as read_ollama_chunk
// reads the line that NdjsonLines::take hands out (empty lines are not read), handed to
// `on_chunk` as a `const Result<OllamaChunk>&` valid only during the call. A line written as the
// server writes its pieces of text is read as it stands, into the record of the line before:
// reading it checks its UTF-8 and that nothing surrounds it, so no separate pass over the line
// and no new record is needed.
template <class OnChunk>
void take_ollama_chunks(NdjsonLines& lines, std::string_view bytes, OnChunk&& on_chunk) {
  std::string scratch;
  Result<OllamaChunk> chunk = OllamaChunk{};
  lines.take_raw(bytes, [&](std::string_view line) {
    if (chunk && read_plain_ollama_chunk(line, *chunk)) {
      on_chunk(std::as_const(chunk));
      return;
    }
    if (const std::string_view clean_line = NdjsonLines::clean(line, scratch);
        !clean_line.empty()) {
      chunk = read_ollama_chunk(clean_line);
      on_chunk(std::as_const(chunk));
    } else {
      chunk = OllamaChunk{};
    }
  });
}

}  // namespace kelm::model
