#include "command/wire.h"

#include "core/json_reader.h"

namespace kelm::command {

namespace {

constexpr const char* kChannelKey = "$channel";

// A forward scan over JSON text that checks only what it needs to find the members of the outer
// object: strings are skipped escape by escape and nested values by counting brackets, never by
// recursion, so no text can make it run out of stack.
class MemberScan {
 public:
  explicit MemberScan(std::string_view text) : text_(text) {}

  void skip_space() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) ++at_;
  }
  bool take(char c) {
    skip_space();
    if (at_ >= text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }
  // The text from the next value on.
  std::string_view rest() {
    skip_space();
    return text_.substr(at_);
  }
  // A string starting at the cursor, quotes included.
  std::optional<std::string_view> string() {
    skip_space();
    if (at_ >= text_.size() || text_[at_] != '"') return std::nullopt;
    const std::size_t start = at_++;
    while (at_ < text_.size()) {
      const char c = text_[at_++];
      if (c == '\\') {
        ++at_;
      } else if (c == '"') {
        return text_.substr(start, at_ - start);
      }
    }
    return std::nullopt;
  }
  // Any value starting at the cursor.
  std::optional<std::string_view> value() {
    skip_space();
    const std::size_t start = at_;
    std::size_t depth = 0;
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c == '"') {
        if (!string()) return std::nullopt;
      } else if (c == '{' || c == '[') {
        ++depth;
        ++at_;
      } else if (c == '}' || c == ']') {
        if (depth == 0) break;
        --depth;
        ++at_;
      } else if (c == ',' && depth == 0) {
        break;
      } else {
        ++at_;
      }
      if (depth == 0 && (c == '"' || c == '}' || c == ']')) break;
    }
    if (depth != 0 || at_ == start) return std::nullopt;
    return text_.substr(start, at_ - start);
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

// The first token of a member's value: a whole string, or the longest start of it that is a JSON
// number; empty for anything else (an object, an array, a string that never ends).
std::string_view leading_token(std::string_view value) {
  if (value.empty()) return value;
  if (value.front() == '"') {
    for (std::size_t at = 1; at < value.size(); ++at) {
      if (value[at] == '\\') {
        ++at;
      } else if (value[at] == '"') {
        return value.substr(0, at + 1);
      }
    }
    return {};
  }
  std::size_t at = 0;
  auto digits = [&] {
    const std::size_t from = at;
    while (at < value.size() && value[at] >= '0' && value[at] <= '9') ++at;
    return at > from;
  };
  if (at < value.size() && value[at] == '-') ++at;
  if (at < value.size() && value[at] == '0') {
    ++at;
  } else if (!digits()) {
    return {};
  }
  std::size_t whole = at;
  if (at < value.size() && value[at] == '.') {
    ++at;
    whole = digits() ? at : whole;
    at = whole;
  }
  if (at < value.size() && (value[at] == 'e' || value[at] == 'E')) {
    ++at;
    if (at < value.size() && (value[at] == '+' || value[at] == '-')) ++at;
    if (digits()) whole = at;
  }
  return value.substr(0, whole);
}

}  // namespace

Json readable_id(std::string_view text) {
  MemberScan scan(text);
  if (!scan.take('{')) return nullptr;
  std::optional<std::string_view> found;
  int seen = 0;
  do {
    auto key = scan.string();
    if (!key || !scan.take(':')) break;
    // A key spelt with escapes is read as JSON, so that an escaped spelling of "id" counts too.
    bool is_id = *key == "\"id\"";
    if (!is_id && key->find('\\') != std::string_view::npos) {
      auto spelt = read_json_document(*key);
      is_id = spelt && *spelt == "id";
    }
    // The id is its own first token, read before the scan goes on: whatever breaks the text
    // after it does not hide it.
    if (is_id && ++seen == 1) found = leading_token(scan.rest());
    if (!scan.value()) break;
  } while (scan.take(','));
  if (seen != 1) return nullptr;
  auto id = read_json_document(*found);
  if (!id || !(id->is_number() || id->is_string())) return nullptr;
  return Json(*id);
}

Result<Invoke> read_invoke(std::string_view text) {
  // The strict reader refuses nesting deeper than a fixed limit while parsing: a deeper value
  // would overflow the stack in every recursive copy or dump of the arguments later on.
  auto document = read_json_document(text);
  if (!document) return fail("the call is not JSON: " + document.error());
  const nlohmann::json& message = *document;
  if (!message.is_object()) return fail("the call is not a JSON object");
  auto t = message.find("t");
  if (t == message.end() || *t != "invoke") return fail("the message is not a call (\"t\" must be \"invoke\")");
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) return fail("the call names no command (\"cmd\" must be a string)");
  Invoke invoke;
  invoke.cmd = cmd->get<std::string>();
  if (auto id = message.find("id"); id != message.end()) invoke.id = Json(*id);
  auto args = message.find("args");
  if (args == message.end() || args->is_null()) {
    invoke.args = nlohmann::json::object();
  } else if (args->is_object()) {
    invoke.args = *args;
  } else {
    return fail("the call's arguments are not a JSON object");
  }
  return invoke;
}

Received receive_frame(std::string_view text) {
  auto invoke = read_invoke(text);
  if (!invoke) return {std::nullopt, result_message(readable_id(text), false, invoke.error())};
  return {std::move(*invoke), nullptr};
}

Received receive_line(std::string_view text) {
  auto parsed = read_json_document(text);
  if (!parsed) {
    return {std::nullopt,
            result_message(readable_id(text), false, "the line is not JSON: " + parsed.error())};
  }
  nlohmann::json& request = *parsed;
  Json id = nullptr;
  if (request.is_object()) {
    if (auto found = request.find("id"); found != request.end()) id = Json(*found);
  }
  auto cmd = request.is_object() ? request.find("cmd") : request.end();
  if (!request.is_object() || cmd == request.end() || !cmd->is_string()) {
    return {std::nullopt,
            result_message(id, false, "the line names no command (\"cmd\" must be a string)")};
  }
  nlohmann::json args = nlohmann::json::object();
  if (auto given = request.find("args"); given != request.end() && !given->is_null()) {
    if (!given->is_object()) {
      return {std::nullopt,
              result_message(id, false, "the call's arguments are not a JSON object")};
    }
    args = std::move(*given);
  }
  return {Invoke{std::move(id), cmd->get<std::string>(), std::move(args)}, nullptr};
}

Json result_message(const Json& id, bool ok, Json value_or_error, std::string_view kind) {
  Json message = {{"t", "result"}};
  if (!id.is_null()) message["id"] = id;
  message["ok"] = ok;
  message[ok ? "value" : "error"] = std::move(value_or_error);
  if (!ok && !kind.empty()) message["kind"] = kind;
  return message;
}

Json chan_message(std::uint64_t channel, std::uint64_t index, Json data) {
  return {{"t", "chan"}, {"ch", channel}, {"index", index}, {"data", std::move(data)}};
}

Json chan_end_message(std::uint64_t channel, std::uint64_t index) {
  return {{"t", "chan"}, {"ch", channel}, {"index", index}, {"end", true}};
}

Json event_message(std::string_view name, std::uint64_t event_id, Json payload) {
  return {{"t", "event"}, {"name", name}, {"eventId", event_id}, {"payload", std::move(payload)}};
}

std::optional<std::uint64_t> channel_id(const nlohmann::json& argument) {
  if (!argument.is_object() || argument.size() != 1) return std::nullopt;
  auto it = argument.find(kChannelKey);
  if (it == argument.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

nlohmann::json channel_argument(std::uint64_t channel) { return {{kChannelKey, channel}}; }

std::string to_line(const Json& message) {
  // dump() escapes control characters, so the text never holds a raw line break.
  return message.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace kelm::command
