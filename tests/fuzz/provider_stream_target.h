#pragma once
// What the two provider-stream targets share: any bytes read as a provider's event stream, and
// every tool call it gave handled as a turn handles one (copied into the conversation, written into
// the next request, compared), then the bytes read as a tool call's gathered arguments text. Deep
// nesting in a call's arguments must end as a refused call, never as a walk that overflows the
// stack.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "model/provider_api.h"
#include "model/stream.h"

namespace kelm::fuzz {

inline void handle_calls(model::Provider provider, const model::ProviderStream& stream) {
  nlohmann::json calls = nlohmann::json::array();
  for (const auto& call : stream.tool_calls) {
    nlohmann::json entry = {{"function", {{"name", call.name}, {"arguments", call.arguments}}}};
    if (call.id) entry["id"] = *call.id;
    if (entry["function"]["arguments"] != call.arguments) std::abort();
    calls.push_back(std::move(entry));
  }
  nlohmann::json conversation = nlohmann::json::array();
  conversation.push_back({{"role", "user"}, {"content", "what time is it"}});
  conversation.push_back({{"role", "assistant"}, {"content", stream.text}, {"tool_calls", calls}});
  for (const auto& call : stream.tool_calls) {
    nlohmann::json result = {
        {"role", "tool"}, {"tool_name", call.name}, {"content", call.refusal.value_or("ok")}};
    if (call.id) result["tool_call_id"] = *call.id;
    conversation.push_back(std::move(result));
  }
  const nlohmann::json body =
      model::build_stream_request(provider, "model", conversation, std::nullopt);
  (void)body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

inline int read_provider_stream(model::Provider provider, const std::uint8_t* data,
                                std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  model::ProviderStream stream(provider);
  // As the network hands the body over: in two pieces, then the blank line that ends the last
  // event.
  std::string buffer(bytes.substr(0, size / 2));
  const auto read = [&stream](std::string_view event) {
    (void)model::parse_stream_event(stream, event);
  };
  model::take_sse_events(buffer, read);
  buffer.append(bytes.substr(size / 2));
  buffer.append("\n\n");
  model::take_sse_events(buffer, read);
  handle_calls(provider, stream);

  model::StreamedToolCall call;
  model::set_tool_arguments_text(call, bytes);
  model::ProviderStream alone(provider);
  alone.tool_calls.push_back(std::move(call));
  handle_calls(provider, alone);
  return 0;
}

}  // namespace kelm::fuzz
