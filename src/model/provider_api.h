#pragma once
// The requests of the two provider APIs (OpenAI Responses, Anthropic Messages), one-shot and
// streamed, the readers of their one-shot answers, and the sentences for an answer whose status is
// not a success. Bodies only: sending is the caller's, through the logged sender.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http_client.h"
#include "model/records.h"

namespace kelm::model {

// Models that take no reasoning effort: "gpt-6-sol", "gpt-6-luna", "gpt-5.6-sol", "gpt-5.6-luna",
// "gpt-5.6-terra" and every "gpt-5.4…".
bool is_reasoning_off_model(std::string_view model);
std::string_view openai_reasoning_effort(std::string_view model);  // "none" or "low"
// A reasoning model gets 4096 tokens more than asked, held at the largest 32-bit value.
std::uint32_t openai_output_budget(std::string_view model, std::uint32_t max_tokens);

// {"role", "content"} objects in order.
nlohmann::json messages_to_json(const std::vector<std::pair<std::string, std::string>>& messages);

nlohmann::json openai_oneshot_body(std::string_view model, std::string_view system, const nlohmann::json& messages,
                                   std::uint32_t budget, std::string_view effort, bool stream);
// The temperature goes out only for models that take one ("claude-haiku…", "claude-sonnet-4…",
// "claude-opus-4…"); later models refuse it.
nlohmann::json anthropic_oneshot_body(std::string_view model, std::string_view system,
                                      const nlohmann::json& messages, std::uint32_t max_tokens,
                                      std::optional<float> temperature, bool stream);

// What a non-streamed answer says.
struct ProviderAnswer {
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::string text;  // untrimmed
  bool truncated = false;
};
ProviderAnswer read_openai_reply(const nlohmann::json& body);
ProviderAnswer read_anthropic_reply(const nlohmann::json& body);

// The kind and sentence for a status outside 200..299; the detail is the body's
// "/error/message", else its first 300 characters.
ModelError provider_http_error(Provider provider, int status, std::string_view body);

// The POST of a body to the provider's endpoint ("/v1/responses" or "/v1/messages" under `base`)
// with its authentication headers; timeouts are the caller's.
net::HttpRequest provider_request(Provider provider, std::string_view base, std::string_view key,
                                  const nlohmann::json& body);

// A conversation of chat messages (roles system, user, assistant, tool; tool calls and results)
// as the streamed request body of the provider. Never fails.
nlohmann::json build_stream_request(Provider provider, std::string_view model, const nlohmann::json& messages,
                                    const std::optional<nlohmann::json>& tools);

struct ToolCall {
  std::string id;
  std::string name;
  nlohmann::json arguments;  // always an object
};
// Adds one to `counter` per element; an element without a string id is "call_" + counter.
std::vector<ToolCall> parse_tool_calls(const nlohmann::json& calls, std::uint64_t& counter);
nlohmann::json provider_tools_json(const nlohmann::json& tools, Provider provider);
nlohmann::json text_blocks(std::string_view text);
void append_anthropic_message(std::string_view role, nlohmann::json blocks, nlohmann::json& messages);

}  // namespace kelm::model
