#include "command/wire.h"

#include "core/json_reader.h"

namespace kelm::command {

namespace {

constexpr const char* kChannelKey = "$channel";

}  // namespace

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
