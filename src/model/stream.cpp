/*
 * Reads the events of a provider's streamed reply one at a time, updating a ProviderStream and
 * answering at most one piece of text or error per event. Readers are tried from cheapest to most
 * thorough: a byte-for-byte match for Anthropic text, a single scan without a document, a full
 * JSON parse, and a shallow parse for events nested too deeply. A quick reader that gives up must
 * leave the stream untouched, because the next one reads the same bytes again. Anthropic tool
 * input gathers in open_blocks by block index until the block closes; OpenAI tool calls arrive
 * complete.
 */
#include "model/stream.h"

#include "core/json_depth.h"
#include "core/json_reader.h"
#include "core/quick_json.h"
#include "core/text.h"

namespace kelm::model {

namespace {

// Appends a text delta to the answer and answers the bytes it added, the event's piece.
[[gnu::always_inline]] inline std::string_view append_text(ProviderStream& stream, std::string_view raw, bool escaped) {
  // The old size marks where the piece begins. With "Hel" already in the answer and "lo" arriving,
  // from is 3 and the view covers "lo". The pointer is taken after the append, since growing the
  // string may move its buffer; for the same reason the view holds only until the text next
  // changes.
  const std::size_t from = stream.text.size();
  append_unescaped(stream.text, raw, escaped);
  return std::string_view(stream.text.data() + from, stream.text.size() - from);
}

// None means the count is missing, negative, fractional or not a number, which lets callers tell
// an unknown count from a real zero.
std::optional<std::uint64_t> count_at(const nlohmann::json& root, const char* pointer) {
  const nlohmann::json::json_pointer path(pointer);
  // The path is tested first because at() throws when it does not resolve.
  if (!root.contains(path)) return std::nullopt;
  const auto& value = root.at(path);
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::uint64_t>();
  return std::nullopt;
}

// Missing or unusable counts become zero here, so that they can be added together.
std::uint64_t count_or_zero(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return 0;
  auto it = object.find(key);
  if (it == object.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::uint64_t>();
  return 0;
}

// A member of the wrong type reads like a missing one, so callers can compare the result directly.
std::string string_or_empty(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::uint64_t block_index(const nlohmann::json& event) {
  // Start, delta and stop events must all take the same default, or a block without an index would
  // never find its own entry.
  return count_at(event, "/index").value_or(0);
}

// The nested message is preferred, then a top-level one, then the fixed sentence. The provider's
// label goes in front in each case.
StreamPiece error_piece(Provider provider, const nlohmann::json& event) {
  std::string message = "the provider reported an error";
  const nlohmann::json::json_pointer nested("/error/message");
  if (event.contains(nested) && event.at(nested).is_string()) {
    message = event.at(nested).get<std::string>();
  } else if (event.contains("message") && event["message"].is_string()) {
    message = event["message"].get<std::string>();
  }
  return ErrorPiece{std::string(api_label(provider)) + ": " + message};
}

StreamPiece openai_event(ProviderStream& stream, const std::string& type, const nlohmann::json& event) {
  if (type == "error") return error_piece(stream.provider, event);
  if (type == "response.failed") {
    const nlohmann::json::json_pointer path("/response/error/message");
    if (event.contains(path) && event.at(path).is_string()) return ErrorPiece{event.at(path).get<std::string>()};
    return ErrorPiece{"OpenAI could not finish the answer"};
  }
  // An incomplete answer ends the stream just as a completed one does. The counts are overwritten
  // even when absent, leaving none instead of an older number.
  if (type == "response.completed" || type == "response.incomplete") {
    stream.input_tokens = count_at(event, "/response/usage/input_tokens");
    stream.output_tokens = count_at(event, "/response/usage/output_tokens");
    stream.finished = true;
    return {};
  }
  if (type == "response.output_item.done") {
    const auto item = event.value("item", nlohmann::json::object());
    // Other finished items, such as messages, add nothing: their text has already come through the
    // deltas.
    if (!item.is_object() || string_or_empty(item, "type") != "function_call") return {};
    StreamedToolCall call;
    call.name = string_or_empty(item, "name");
    if (item.contains("call_id") && item["call_id"].is_string()) call.id = item["call_id"].get<std::string>();
    auto arguments = item.find("arguments");
    // A missing member is passed on as null, which set_tool_arguments turns into an empty object.
    set_tool_arguments(call, arguments == item.end() ? nlohmann::json() : *arguments);
    stream.tool_calls.push_back(std::move(call));
    return {};
  }
  if (type == "response.output_text.delta") {
    auto it = event.find("delta");
    if (it == event.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return {};
    // The JSON parser has already decoded the escapes, so the text is appended as it is.
    return TextPiece{append_text(stream, it->get_ref<const std::string&>(), false)};
  }
  return {};
}

// The end of a content block: a tool-use block becomes a tool call with its gathered input.
StreamPiece close_block(ProviderStream& stream, std::uint64_t index) {
  auto it = stream.open_blocks.find(index);
  // Only tool-use blocks are entered in open_blocks, so the stop of a text block finds nothing and
  // is ignored.
  if (it == stream.open_blocks.end()) return {};
  // The block is moved out before the erase, which destroys the entry and invalidates the
  // iterator.
  ProviderStream::OpenBlock block = std::move(it->second);
  stream.open_blocks.erase(it);
  StreamedToolCall call;
  call.name = std::move(block.name);
  call.id = std::move(block.id);
  // The start of this block was too deep to read whole, so the call is kept as refused and
  // fragments gathered since then are not parsed.
  if (block.too_deep) {
    call.arguments = nlohmann::json::object();
    call.refusal = deep_tool_arguments_refusal();
  } else {
    set_tool_arguments_text(call, block.partial_json);
  }
  stream.tool_calls.push_back(std::move(call));
  return {};
}

StreamPiece anthropic_event(ProviderStream& stream, const std::string& type, const nlohmann::json& event) {
  if (type == "error") return error_piece(stream.provider, event);
  if (type == "message_start") {
    const nlohmann::json::json_pointer path("/message/usage");
    if (event.contains(path)) {
      const auto& usage = event.at(path);
      // The input total includes tokens written to and read from the cache: 10 plain, 200 written
      // and 3000 read give 3210.
      stream.input_tokens = count_or_zero(usage, "input_tokens") + count_or_zero(usage, "cache_creation_input_tokens") +
                            count_or_zero(usage, "cache_read_input_tokens");
    } else {
      // Without usage the count is unknown, which is kept apart from zero.
      stream.input_tokens.reset();
    }
    return {};
  }
  if (type == "message_delta") {
    // A message_delta without a count leaves the last known one in place.
    if (auto tokens = count_at(event, "/usage/output_tokens")) stream.output_tokens = tokens;
    return {};
  }
  if (type == "message_stop") {
    stream.finished = true;
    return {};
  }
  if (type == "content_block_start") {
    const auto block = event.value("content_block", nlohmann::json::object());
    if (!block.is_object() || string_or_empty(block, "type") != "tool_use") return {};
    // Assigning replaces any block left open at the same index, so the new call starts with no
    // gathered input.
    stream.open_blocks[block_index(event)] = {string_or_empty(block, "id"), string_or_empty(block, "name"), ""};
    return {};
  }
  if (type == "content_block_delta") {
    const auto delta = event.value("delta", nlohmann::json::object());
    const std::string kind = string_or_empty(delta, "type");
    if (kind == "text_delta") {
      const std::string text = string_or_empty(delta, "text");
      if (text.empty()) return {};
      return TextPiece{append_text(stream, text, false)};
    }
    if (kind == "input_json_delta") {
      auto it = stream.open_blocks.find(block_index(event));
      // Fragments are not valid JSON on their own: {"pa and th":"a"} only parse once joined, so
      // they are collected here and read in close_block. A fragment for an index that is not open
      // is dropped.
      if (it != stream.open_blocks.end()) it->second.partial_json += string_or_empty(delta, "partial_json");
    }
    return {};
  }
  if (type == "content_block_stop") return close_block(stream, block_index(event));
  return {};
}

// A piece of Anthropic answer text exactly as the service writes it (its members in its own order,
// no spacing), or as a writer of sorted keys does: the fixed bytes compared whole, the text
// checked as ever. Any other event is left to the member-by-member reading.
bool known_text_event(ProviderStream& stream, std::string_view data, StreamPiece& piece) {
  // Trying the second layout from the start relies on a failed literal leaving the scan where it
  // was.
  QuickScan in(data);
  std::string_view text;
  bool escaped = false;
  std::uint64_t index = 0;
  bool read = false;
  if (in.literal("{\"type\":\"content_block_delta\",\"index\":")) {
    // The index is read only to get past it, as answer text is appended in order of arrival
    // whatever its block.
    read = in.count(index) && in.literal(",\"delta\":{\"type\":\"text_delta\",\"text\":") &&
           in.string(text, escaped) && in.literal("}}");
  } else if (in.literal("{\"delta\":{\"text\":")) {
    read = in.string(text, escaped) && in.literal(",\"type\":\"text_delta\"},\"index\":") &&
           in.count(index) && in.literal(",\"type\":\"content_block_delta\"}");
  }
  // The stream is not touched before this check, so answering false lets quick_event read the
  // event afresh.
  if (!read || !in.at_end()) return false;
  // An empty text still counts as handled: the answer is true and the piece stays empty.
  if (!text.empty()) piece.emplace<TextPiece>(append_text(stream, text, escaped));
  return true;
}

// Every event of a streamed reply but the rare ones (an error, OpenAI's counts and tool calls) is
// read in one pass without building a document: pieces of answer text or of a tool's input, block
// starts and ends, the counts, keep-alives. Members come in any order (the type often last), so
// the pass notes what it may need and decides once it has seen the whole text. An event the quick
// reading is not sure of is read whole.
bool quick_event(ProviderStream& stream, std::string_view data, StreamPiece& piece) {
  struct Text {
    bool present = false;
    // This is a view into the event's own bytes with escapes still in place; decoding waits until
    // the text is known to be wanted.
    std::string_view raw;
    bool escaped = false;
  };
  // A count as the whole reading takes it: a plain whole number counts; any other value (null, a
  // string, a negative or fractional number) counts as none.
  struct Count {
    bool present = false;
    std::uint64_t value = 0;
  };
  enum class Shape : std::uint8_t { kAbsent, kObject, kOther };
  QuickScan in(data);
  std::string_view type;
  bool type_plain = false;
  bool delta_object = false;
  std::string_view delta_type;
  bool delta_type_plain = false;
  Text text;     // delta.text (Anthropic) or delta itself (OpenAI)
  Text partial;  // delta.partial_json (Anthropic)
  std::uint64_t index = 0;
  bool index_plain = true;  // absent, or a plain whole number as the full reading takes it
  Shape message = Shape::kAbsent;        // message_start's message
  Shape message_usage = Shape::kAbsent;  // and its usage
  Count input, cache_creation, cache_read;
  Shape usage = Shape::kAbsent;  // message_delta's usage
  Count output;
  Shape block = Shape::kAbsent;  // content_block_start's content_block
  Text block_type, block_id, block_name;
  // An event that must be read whole is given up on as soon as its type is known, so that its
  // bytes are read once.
  const auto read_whole = [&stream](std::string_view t) {
    // For OpenAI only text deltas continue here, so its counts, tool calls and errors all go to
    // the full parse.
    if (stream.provider == Provider::kOpenai) return !is_key(t, "response.output_text.delta");
    return is_key(t, "error");
  };
  const auto whole_number = [&in](Count& out, int depth) {
    // Clearing first makes a repeated member behave as in the full parse, where the last value
    // wins. The same goes for the resets in the readers below.
    out = {};
    // A value that does not start with a digit is skipped and leaves present false. If a number
    // does start but count rejects it, false stops the scan and the event is read whole.
    if (in.peek() < '0' || in.peek() > '9') return in.value(depth);
    out.present = in.count(out.value);
    return out.present;
  };
  const auto string_member = [&in](Text& field, int depth) __attribute__((always_inline)) {
    field = {};
    if (in.peek() != '"') return in.value(depth);
    field.present = true;
    return in.string(field.raw, field.escaped);
  };
  // An object member read by `inner`, or any other value noted as such.
  const auto object_member = [&in](Shape& shape, int depth, auto&& inner) {
    if (in.peek() != '{') {
      // kOther keeps "there, but not an object" apart from "absent", a difference that
      // message_start's usage depends on.
      shape = Shape::kOther;
      return in.value(depth);
    }
    shape = Shape::kObject;
    return in.object(depth, inner);
  };
  in.space();
  const bool read = in.object(0, [&](std::string_view key) __attribute__((always_inline)) {
    if (is_key(key, "type")) {
      bool escaped = false;
      // Types are compared as raw bytes, so one written with escapes could be missed; such an
      // event is given to the full parse.
      type_plain = in.peek() == '"' && in.string(type, escaped) && !escaped;
      return type_plain && !read_whole(type);
    }
    if (is_key(key, "index")) {
      index_plain = in.peek() >= '0' && in.peek() <= '9' && in.count(index);
      // An odd index does not stop the scan, because only tool blocks need it; their branches
      // below check index_plain themselves.
      return index_plain || in.value(1);
    }
    if (is_key(key, "message")) {
      message_usage = Shape::kAbsent;
      // The counts belong to this message object, so a repeated message must not inherit those of
      // the earlier one.
      input = cache_creation = cache_read = {};
      return object_member(message, 1, [&](std::string_view inner) {
        if (!is_key(inner, "usage")) return in.value(2);
        input = cache_creation = cache_read = {};
        return object_member(message_usage, 2, [&](std::string_view count) {
          Count* field = is_key(count, "input_tokens")                  ? &input
                         : is_key(count, "cache_creation_input_tokens") ? &cache_creation
                         : is_key(count, "cache_read_input_tokens")     ? &cache_read
                                                                  : nullptr;
          return field == nullptr ? in.value(3) : whole_number(*field, 3);
        });
      });
    }
    if (is_key(key, "usage")) {
      output = {};
      return object_member(usage, 1, [&](std::string_view inner) {
        return is_key(inner, "output_tokens") ? whole_number(output, 2) : in.value(2);
      });
    }
    if (is_key(key, "content_block")) {
      block_type = block_id = block_name = {};
      return object_member(block, 1, [&](std::string_view inner) {
        Text* field = is_key(inner, "type") ? &block_type : is_key(inner, "id") ? &block_id : is_key(inner, "name") ? &block_name : nullptr;
        return field == nullptr ? in.value(2) : string_member(*field, 2);
      });
    }
    if (!is_key(key, "delta")) return in.value(1);
    delta_object = false;
    delta_type_plain = false;
    text = {};
    partial = {};
    // OpenAI sends delta as a plain string, Anthropic as an object. Both fill the same text field,
    // and delta_object records which form was seen.
    if (in.peek() == '"') {
      text.present = true;
      return in.string(text.raw, text.escaped);
    }
    if (in.peek() != '{') return in.value(1);
    delta_object = true;
    return in.object(1, [&](std::string_view inner) {
      if (is_key(inner, "type")) {
        bool escaped = false;
        delta_type_plain = in.peek() == '"' && in.string(delta_type, escaped) && !escaped;
        return delta_type_plain;
      }
      Text* field = is_key(inner, "text") ? &text : is_key(inner, "partial_json") ? &partial : nullptr;
      if (field == nullptr) return in.value(2);
      return string_member(*field, 2);
    });
  });
  // Up to here only local variables have been written. Each later return of false also comes
  // before any change to the stream, and that order must hold: otherwise the full parse would
  // apply the same event twice.
  if (!read || !type_plain) return false;
  in.space();
  // Bytes after the closing brace make the event invalid as a single document, so the full parse
  // decides.
  if (!in.at_end()) return false;
  const auto text_of = [](const Text& field) { return field.present ? unescaped(field.raw, field.escaped) : std::string(); };
  if (stream.provider == Provider::kOpenai) {
    if (!is_key(type, "response.output_text.delta") || delta_object || !text.present) return false;
  } else if (is_key(type, "content_block_delta")) {
    if (!delta_object || !delta_type_plain) return false;
    if (is_key(delta_type, "input_json_delta")) {
      if (!partial.present || !index_plain) return false;
      auto it = stream.open_blocks.find(index);
      // Fragments are decoded as they are added, so partial_json holds plain JSON text just as it
      // does on the full path.
      if (it != stream.open_blocks.end()) append_unescaped(it->second.partial_json, partial.raw, partial.escaped);
      return true;
    }
    // Delta kinds other than text and tool input are accepted and ignored, as in anthropic_event.
    if (!is_key(delta_type, "text_delta")) return true;
    if (!text.present) return false;
  } else if (is_key(type, "content_block_stop")) {
    if (!index_plain) return false;
    (void)close_block(stream, index);
    return true;
  } else if (is_key(type, "content_block_start")) {
    // The type is decoded before comparing, so an escaped spelling still matches. Blocks that are
    // not tool use need no index, which is why that check comes second.
    if (block != Shape::kObject || text_of(block_type) != "tool_use") return true;
    if (!index_plain) return false;
    stream.open_blocks[index] = {text_of(block_id), text_of(block_name), ""};
    return true;
  } else if (is_key(type, "message_start")) {
    // Follows anthropic_event: no usage means an unknown count, while usage that is present but
    // null or lacks the members gives zero, since each Count starts at 0.
    if (message != Shape::kObject || message_usage == Shape::kAbsent) {
      stream.input_tokens.reset();
    } else {
      stream.input_tokens = input.value + cache_creation.value + cache_read.value;
    }
    return true;
  } else if (is_key(type, "message_delta")) {
    // As on the full path, the earlier count stays when this event carries none.
    if (usage == Shape::kObject && output.present) stream.output_tokens = output.value;
    return true;
  } else if (is_key(type, "message_stop")) {
    stream.finished = true;
    return true;
  } else {
    return true;  // keep-alives and events of no use here
  }
  // An empty delta is handled but produces no piece.
  if (text.raw.empty()) return true;
  piece.emplace<TextPiece>(append_text(stream, text.raw, text.escaped));
  return true;
}

// What is read of an event too deep to read whole: the members that say what it was, with
// everything below them read past. A tool call in it is kept as a refused call, so the model
// learns why nothing ran; the end of the reply still ends it.
struct ShallowUsage {
  // Both counts are optional, so one the service left out stays unknown instead of becoming zero.
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
};
const JsonRecord<ShallowUsage>& json_shape(const ShallowUsage*) {
  static const auto shape = JsonRecord<ShallowUsage>("struct ShallowUsage")
                                .field("input_tokens", &ShallowUsage::input_tokens)
                                .field("output_tokens", &ShallowUsage::output_tokens);
  return shape;
}

struct ShallowResponse {
  std::optional<ShallowUsage> usage;
};
const JsonRecord<ShallowResponse>& json_shape(const ShallowResponse*) {
  static const auto shape =
      JsonRecord<ShallowResponse>("struct ShallowResponse").field("usage", &ShallowResponse::usage);
  return shape;
}

// One record serves both providers: OpenAI's function calls are matched by call_id, Anthropic's
// tool blocks by id.
struct ShallowItem {
  std::optional<std::string> type;
  std::optional<std::string> id;
  std::optional<std::string> call_id;
  std::optional<std::string> name;
};
const JsonRecord<ShallowItem>& json_shape(const ShallowItem*) {
  static const auto shape = JsonRecord<ShallowItem>("struct ShallowItem")
                                .field("type", &ShallowItem::type)
                                .field("id", &ShallowItem::id)
                                .field("call_id", &ShallowItem::call_id)
                                .field("name", &ShallowItem::name);
  return shape;
}

// Arguments and input are left out on purpose of this record: they are where deep nesting may sit,
// and reading them would meet the depth limit again.
struct ShallowEvent {
  std::optional<std::string> type;
  std::optional<std::uint64_t> index;
  std::optional<ShallowItem> item;           // OpenAI's output item
  std::optional<ShallowItem> content_block;  // Anthropic's content block
  std::optional<ShallowResponse> response;
};
const JsonRecord<ShallowEvent>& json_shape(const ShallowEvent*) {
  static const auto shape = JsonRecord<ShallowEvent>("struct ShallowEvent")
                                .field("type", &ShallowEvent::type)
                                .field("index", &ShallowEvent::index)
                                .field("item", &ShallowEvent::item)
                                .field("content_block", &ShallowEvent::content_block)
                                .field("response", &ShallowEvent::response);
  return shape;
}

StreamPiece too_deep_event(ProviderStream& stream, std::string_view data) {
  auto event = read_json_text<ShallowEvent>(data);
  // If even the shallow reading fails or finds no type, the event is dropped without a piece.
  if (!event || !event->type) return {};
  const std::string& type = *event->type;
  // The error's own message is not among the shallow members, so the general sentence stands in
  // for it.
  if (type == "error")
    return ErrorPiece{std::string(api_label(stream.provider)) + ": the provider reported an error"};
  if (stream.provider == Provider::kOpenai) {
    if (type == "response.completed" || type == "response.incomplete") {
      // Both levels must be present before the counts are read; otherwise both become none, as in
      // openai_event.
      const bool counted = event->response && event->response->usage;
      stream.input_tokens = counted ? event->response->usage->input_tokens : std::nullopt;
      stream.output_tokens = counted ? event->response->usage->output_tokens : std::nullopt;
      stream.finished = true;
    } else if (type == "response.output_item.done" && event->item &&
               event->item->type == "function_call") {
      StreamedToolCall call;
      call.name = event->item->name.value_or("");
      call.id = event->item->call_id;
      // The empty object keeps the call well formed, while the refusal marks it as one that was
      // not run.
      call.arguments = nlohmann::json::object();
      call.refusal = deep_tool_arguments_refusal();
      stream.tool_calls.push_back(std::move(call));
    }
    return {};
  }
  if (type == "content_block_start" && event->content_block &&
      event->content_block->type == "tool_use") {
    ProviderStream::OpenBlock block;
    block.id = event->content_block->id.value_or("");
    block.name = event->content_block->name.value_or("");
    // The block is opened even though its input is lost, so that its stop event still yields a
    // call. close_block sees this flag and refuses it.
    block.too_deep = true;
    // A missing index becomes 0, matching block_index, so the later stop event finds this entry.
    stream.open_blocks[event->index.value_or(0)] = std::move(block);
  } else if (type == "message_stop") {
    stream.finished = true;
  }
  return {};
}

StreamPiece whole_event(ProviderStream& stream, std::string_view data) {
  // Only nesting beyond the limit earns a second, shallow reading. Other malformed data gives an
  // empty piece and leaves the stream as it was.
  auto event = read_json_text<nlohmann::json>(data);
  if (!event)
    return event.error().kind() == ErrorKind::kTooDeep ? too_deep_event(stream, data)
                                                       : StreamPiece{};
  // The event readers call value(), which throws on anything but an object, so other JSON stops
  // here.
  if (!event->is_object()) return {};
  const std::string type = string_or_empty(*event, "type");
  return stream.provider == Provider::kOpenai ? openai_event(stream, type, *event)
                                              : anthropic_event(stream, type, *event);
}

}  // namespace

// Events must be passed in order of arrival with the same stream, since tool input, counts and the
// answer text build up across calls.
StreamPiece parse_stream_event(ProviderStream& stream, std::string_view data) {
  // One piece, filled in place: the quick reading's answer is not moved out of a wrapper.
  StreamPiece piece;
  if (stream.provider == Provider::kClaude && known_text_event(stream, data, piece)) return piece;
  // When quick_event answers false the piece is still empty, so the full reading can simply assign
  // its own.
  if (!quick_event(stream, data, piece)) piece = whole_event(stream, data);
  return piece;
}

// One wording is shared by calls refused for a deep event, a deep block start and deep argument
// text.
std::string deep_tool_arguments_refusal() {
  return "the arguments nest more than " + std::to_string(kJsonDepthLimit) +
         " levels deep, so the call was not run";
}

void set_tool_arguments_text(StreamedToolCall& call, std::string_view text) {
  // Both fields are reset first, so a reused call keeps nothing from an earlier reading.
  call.arguments = nlohmann::json::object();
  call.refusal.reset();
  // A tool that takes no input may send no fragments at all; blank text therefore means an empty
  // object and not an error.
  if (trim(text).empty()) return;
  auto read = read_json_text<nlohmann::json>(text);
  if (read) {
    // Any valid JSON is kept as it is, including an array or a number; nothing here requires an
    // object.
    call.arguments = std::move(*read);
  } else if (read.error().kind() == ErrorKind::kTooDeep) {
    // Only excess depth sets a refusal. Text that fails to parse for another reason leaves the
    // empty object from above.
    call.refusal = deep_tool_arguments_refusal();
  }
}

void set_tool_arguments(StreamedToolCall& call, const nlohmann::json& value) {
  // Arguments often arrive as JSON inside a string: the string {"a":1} is parsed into an object
  // with a set to 1. Values that are already JSON are copied below, and null becomes an empty
  // object.
  if (value.is_string()) return set_tool_arguments_text(call, value.get_ref<const std::string&>());
  call.refusal.reset();
  call.arguments = value.is_null() ? nlohmann::json::object() : value;
}

// None means the part is not answer text, while a text part with nothing in it gives an empty
// string, so callers can tell the two apart.
std::optional<std::string> output_text_of(const nlohmann::json& part) {
  if (!part.is_object() || string_or_empty(part, "type") != "output_text") return std::nullopt;
  auto it = part.find("text");
  if (it == part.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace kelm::model
