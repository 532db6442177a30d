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

}  // namespace

Json readable_id(std::string_view text) {
  MemberScan scan(text);
  if (!scan.take('{')) return nullptr;
  std::optional<std::string_view> found;
  int seen = 0;
  do {
    auto key = scan.string();
    if (!key || !scan.take(':')) break;
    auto value = scan.value();
    if (!value) break;
    // A key spelt with escapes is read as JSON, so that an escaped spelling of "id" counts too.
    bool is_id = *key == "\"id\"";
    if (!is_id && key->find('\\') != std::string_view::npos) {
      auto spelt = read_json_document(*key);
      is_id = spelt && *spelt == "id";
    }
    if (is_id && ++seen == 1) found = value;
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

Json result_message(const Json& id, bool ok, Json value_or_error) {
  Json message = {{"t", "result"}};
  if (!id.is_null()) message["id"] = id;
  message["ok"] = ok;
  message[ok ? "value" : "error"] = std::move(value_or_error);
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
