/*
 * Translates between the program's chat messages and the JSON of two provider APIs, in both
 * directions. The one-shot builders take messages that are ready to send, while
 * build_stream_request walks a whole conversation and converts system texts, tool calls and tool
 * results to the provider's own layout. provider_request then wraps a finished body in a POST, and
 * the readers or provider_http_error take what came back. Nothing is kept between calls; the only
 * running state is the call counter and the queue of unanswered call ids inside one
 * build_stream_request. Malformed JSON fields are mostly read as absent instead of raising an
 * error.
 */
#include "model/provider_api.h"

#include <deque>
#include <limits>

#include "core/json_reader.h"
#include "core/text.h"
#include "model/usage.h"

namespace kelm::model {

namespace {

// Content that is missing or not a string, such as an array of parts, reads as empty;
// build_stream_request then leaves out a user message that has nothing else.
std::string content_text(const nlohmann::json& message) {
  auto it = message.find("content");
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string role_of(const nlohmann::json& message) {
  auto it = message.find("role");
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool blank(std::string_view text) { return trim(text).empty(); }

}  // namespace

// Full names must match exactly, and only "gpt-5.4" is a prefix: "gpt-5.4-mini" is in,
// "gpt-6.1-sol" is not. The effort, the output budget and the streamed token limit all hang on
// this answer, so a new model name changes all three.
bool is_reasoning_off_model(std::string_view model) {
  return model == "gpt-6-sol" || model == "gpt-6-luna" || model == "gpt-5.6-sol" || model == "gpt-5.6-luna" ||
         model == "gpt-5.6-terra" || model.starts_with("gpt-5.4");
}

std::string_view openai_reasoning_effort(std::string_view model) {
  return is_reasoning_off_model(model) ? "none" : "low";
}

std::uint32_t openai_output_budget(std::string_view model, std::uint32_t max_tokens) {
  if (is_reasoning_off_model(model)) return max_tokens;
  // Added in 64 bits because the sum can pass the 32-bit range: 400 gives 4496, while 4294967295
  // would wrap round to 4095 and is held at 4294967295 instead.
  const std::uint64_t sum = std::uint64_t{max_tokens} + 4096;
  return sum > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                          : static_cast<std::uint32_t>(sum);
}

nlohmann::json messages_to_json(const std::vector<std::pair<std::string, std::string>>& messages) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [role, content] : messages) out.push_back({{"role", role}, {"content", content}});
  return out;
}

// `budget` and `effort` go out as given; openai_output_budget and openai_reasoning_effort are
// there to work them out from the model first. An empty system text leaves "instructions" out
// altogether.
nlohmann::json openai_oneshot_body(std::string_view model, std::string_view system, const nlohmann::json& messages,
                                   std::uint32_t budget, std::string_view effort, bool stream) {
  nlohmann::json body = {{"model", model}, {"input", messages}, {"max_output_tokens", budget},
                         {"store", false}, {"stream", stream}};
  body["reasoning"] = {{"effort", effort}};
  if (!system.empty()) body["instructions"] = system;
  return body;
}

nlohmann::json anthropic_oneshot_body(std::string_view model, std::string_view system,
                                      const nlohmann::json& messages, std::uint32_t max_tokens,
                                      std::optional<float> temperature, bool stream) {
  nlohmann::json body = {{"model", model}, {"max_tokens", max_tokens}, {"messages", messages}, {"stream", stream}};
  if (!system.empty()) body["system"] = system;
  // Prefixes, so dated or minor versions follow their family: "claude-sonnet-4-6" takes a
  // temperature, "claude-sonnet-5-5" does not. For other models a given temperature is dropped
  // silently.
  const bool takes_temperature =
      model.starts_with("claude-haiku") || model.starts_with("claude-sonnet-4") || model.starts_with("claude-opus-4");
  // A float 0.2 widened to double would be written as 0.20000000298…; decimal_temperature yields
  // the plain 0.2.
  if (temperature && takes_temperature) body["temperature"] = decimal_temperature(*temperature);
  return body;
}

// Joins the "output_text" parts of all "message" items in order, with nothing between them: "a"
// and "b" give "ab". Other items, such as reasoning, are passed over. A body that is not an object
// gives an empty answer with no token counts.
ProviderAnswer read_openai_reply(const nlohmann::json& body) {
  ProviderAnswer answer;
  if (!body.is_object()) return answer;
  auto output = body.find("output");
  if (output != body.end() && output->is_array()) {
    for (const auto& item : *output) {
      // The json default matters: asking for a string would throw when "type" holds another kind
      // of value, whereas a json value simply compares unequal.
      if (!item.is_object() || item.value("type", nlohmann::json()) != "message") continue;
      auto content = item.find("content");
      if (content == item.end() || !content->is_array()) continue;
      for (const auto& part : *content) {
        if (part.is_object() && part.value("type", nlohmann::json()) == "output_text" && part.contains("text") &&
            part["text"].is_string()) {
          answer.text += part["text"].get<std::string>();
        }
      }
    }
  }
  const auto usage = body.value("usage", nlohmann::json());
  answer.input_tokens = usage_count(usage, "input_tokens");
  answer.output_tokens = usage_count(usage, "output_tokens");
  const nlohmann::json::json_pointer reason("/incomplete_details/reason");
  // The pointer lookup also copes with "incomplete_details" being null or absent; at() would throw
  // there, so contains() has to come first.
  answer.truncated = body.contains(reason) && body.at(reason) == "max_output_tokens";
  return answer;
}

ProviderAnswer read_anthropic_reply(const nlohmann::json& body) {
  ProviderAnswer answer;
  if (!body.is_object()) return answer;
  auto content = body.find("content");
  if (content != body.end() && content->is_array()) {
    for (const auto& block : *content) {
      if (block.is_object() && block.value("type", nlohmann::json()) == "text" && block.contains("text") &&
          block["text"].is_string()) {
        answer.text += block["text"].get<std::string>();
      }
    }
  }
  // Without "usage" both counts stay unset, which keeps "unknown" apart from zero. The input count
  // includes tokens read from the cache: 10 plus 90 cached gives 100.
  auto usage = body.find("usage");
  if (usage != body.end()) {
    answer.input_tokens = claude_input_tokens(*usage);
    answer.output_tokens = usage_count(*usage, "output_tokens");
  }
  answer.truncated = body.value("stop_reason", nlohmann::json()) == "max_tokens";
  return answer;
}

// kUnavailable covers a refused key, missing credit, rate limiting and server trouble; any other
// status is kFailed, for instance a 400 for a malformed request. Only the refused key and the rate
// limit carry an ErrorKind of their own, so callers can tell these two apart without reading the
// sentence.
ModelError provider_http_error(Provider provider, int status, std::string_view body) {
  std::string detail;
  const auto parsed = read_json_text<nlohmann::json>(body);
  const nlohmann::json::json_pointer path("/error/message");
  if (parsed && parsed->contains(path) && parsed->at(path).is_string()) {
    detail = parsed->at(path).get<std::string>();
  } else {
    // Reached for a body that is not JSON, such as a proxy's HTML page, and for JSON without a
    // string at that path. An empty body leaves "()" at the end of the sentence.
    detail = cut_chars(body, 300);
  }
  const std::string label(api_label(provider));
  const std::string number = std::to_string(status);
  using Kind = ModelError::Kind;
  if (status == 401 || status == 403) {
    return {Kind::kUnavailable, ErrorKind::kRefused,
            label + " refused the saved key. Check it in Integrations \u203a AI. (" + detail + ")"};
  }
  if (status == 402) return {Kind::kUnavailable, label + " says this key has no credit left. (" + detail + ")"};
  if (status == 429) {
    return {Kind::kUnavailable, ErrorKind::kRateLimited,
            label + " is limiting this key right now. Try again shortly. (" + detail + ")"};
  }
  if (status >= 500 && status <= 599) {
    return {Kind::kUnavailable, label + " is having trouble right now (" + number + "). (" + detail + ")"};
  }
  return {Kind::kFailed, label + " returned " + number + ": " + detail};
}

// `base` must not end in "/", since the path is appended with its own. Any provider but kOpenai
// gets the Anthropic endpoint and headers.
net::HttpRequest provider_request(Provider provider, std::string_view base, std::string_view key,
                                  const nlohmann::json& body) {
  net::HttpRequest request;
  request.method = "POST";
  request.headers.push_back({"Content-Type", "application/json"});
  if (provider == Provider::kOpenai) {
    request.url = std::string(base) + "/v1/responses";
    request.headers.push_back({"Authorization", "Bearer " + std::string(key)});
  } else {
    request.url = std::string(base) + "/v1/messages";
    request.headers.push_back({"x-api-key", std::string(key)});
    request.headers.push_back({"anthropic-version", "2023-06-01"});
  }
  // By default dump() throws on a string that is not valid UTF-8; `replace` puts U+FFFD in place
  // of the bad bytes, so one damaged message does not stop the request.
  request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return request;
}

// `counter` belongs to the caller and runs on from message to message, so made-up ids do not
// repeat within a conversation. It also counts elements that bring their own id: "a" followed by a
// call without one gives "a" and "call_2".
std::vector<ToolCall> parse_tool_calls(const nlohmann::json& calls, std::uint64_t& counter) {
  std::vector<ToolCall> out;
  if (!calls.is_array()) return out;
  for (const auto& call : calls) {
    ++counter;
    ToolCall tool;
    if (call.is_object() && call.contains("id") && call["id"].is_string()) {
      tool.id = call["id"].get<std::string>();
    } else {
      tool.id = "call_" + std::to_string(counter);
    }
    const nlohmann::json function = call.is_object() ? call.value("function", nlohmann::json()) : nlohmann::json();
    if (function.is_object() && function.contains("name") && function["name"].is_string()) {
      tool.name = function["name"].get<std::string>();
    }
    // Arguments may come as an object or as JSON text. Null and text that does not parse become
    // {}.
    nlohmann::json raw = function.is_object() ? function.value("arguments", nlohmann::json()) : nlohmann::json();
    if (raw.is_null()) {
      tool.arguments = nlohmann::json::object();
    } else if (raw.is_string()) {
      auto read = read_json_text<nlohmann::json>(raw.get_ref<const std::string&>());
      tool.arguments = read ? std::move(*read) : nlohmann::json::object();
    } else {
      tool.arguments = raw;
    }
    // Catches values that are valid JSON but no object, such as the text "[1]" or a bare number,
    // and so upholds the promise that arguments are an object.
    if (!tool.arguments.is_object()) tool.arguments = nlohmann::json::object();
    out.push_back(std::move(tool));
  }
  return out;
}

// Lifts name, description and parameters out of the nested "function" object, because both APIs
// want them at the top level. The schema goes under "parameters" for OpenAI and "input_schema" for
// Anthropic; a tool without one gets an object schema with no properties.
nlohmann::json provider_tools_json(const nlohmann::json& tools, Provider provider) {
  nlohmann::json out = nlohmann::json::array();
  if (!tools.is_array()) return out;
  for (const auto& tool : tools) {
    const nlohmann::json function = tool.is_object() ? tool.value("function", nlohmann::json()) : nlohmann::json();
    nlohmann::json parameters = {{"type", "object"}, {"properties", nlohmann::json::object()}};
    nlohmann::json name, description;
    if (function.is_object()) {
      if (function.contains("parameters") && function["parameters"].is_object()) parameters = function["parameters"];
      name = function.value("name", nlohmann::json());
      description = function.value("description", nlohmann::json());
    }
    if (provider == Provider::kOpenai) {
      out.push_back({{"type", "function"}, {"name", name}, {"description", description}, {"parameters", parameters}});
    } else {
      out.push_back({{"name", name}, {"description", description}, {"input_schema", parameters}});
    }
  }
  return out;
}

// Blank text gives an empty array, which append_anthropic_message ignores, so no empty text block
// is sent. Other text keeps its surrounding spaces.
nlohmann::json text_blocks(std::string_view text) {
  nlohmann::json blocks = nlohmann::json::array();
  if (!blank(text)) blocks.push_back({{"type", "text"}, {"text", text}});
  return blocks;
}

// Joins neighbouring messages of the same role into one, so that the roles alternate: two tool
// results in a row become one user message with two blocks. The join relies on "content" being an
// array, which holds as long as messages are added through this function.
void append_anthropic_message(std::string_view role, nlohmann::json blocks, nlohmann::json& messages) {
  if (blocks.empty()) return;
  if (!messages.empty() && messages.back()["role"] == role) {
    for (auto& block : blocks) messages.back()["content"].push_back(std::move(block));
    return;
  }
  messages.push_back({{"role", role}, {"content", std::move(blocks)}});
}

// System texts are collected first, from wherever they stand, because both APIs take them in a
// field of their own: "one", "two" and a blank one give "one\n\ntwo". Messages with an unknown
// role are left out. For Anthropic, assistant messages at the start are removed at the end, since
// the list has to open with the user.
nlohmann::json build_stream_request(Provider provider, std::string_view model, const nlohmann::json& messages,
                                    const std::optional<nlohmann::json>& tools) {
  std::string system;
  if (messages.is_array()) {
    for (const auto& message : messages) {
      if (!message.is_object() || role_of(message) != "system") continue;
      const std::string text = content_text(message);
      if (blank(text)) continue;
      if (!system.empty()) system += "\n\n";
      system += text;
    }
  }
  std::uint64_t counter = 0;
  // Ids of tool calls that have no result yet, oldest first. Chat messages may lack ids, so
  // results are matched to calls by order.
  std::deque<std::string> pending;
  // Picks the id a tool result answers: its own, else the oldest waiting one, else "call_" plus
  // the current counter. With a single call "call_1" and two results without ids, the first takes
  // it from the queue and the second falls back to "call_1" again.
  auto answered_id = [&](const nlohmann::json& message) {
    std::string id;
    auto it = message.find("tool_call_id");
    if (it != message.end() && it->is_string()) {
      id = it->get<std::string>();
    } else if (!pending.empty()) {
      id = pending.front();
      pending.pop_front();
    } else {
      id = "call_" + std::to_string(counter);
    }
    // A result that names its call takes that id out of the queue, or a later result without an id
    // would be matched to a call already answered.
    std::erase(pending, id);
    return id;
  };

  nlohmann::json body = nlohmann::json::object();
  body["model"] = model;
  const nlohmann::json empty = nlohmann::json::array();
  // Binds to one of two existing objects without copying the conversation, so `empty` has to
  // outlive the loops below.
  const nlohmann::json& list = messages.is_array() ? messages : empty;
  if (provider == Provider::kOpenai) {
    nlohmann::json input = nlohmann::json::array();
    for (const auto& message : list) {
      if (!message.is_object()) continue;
      const std::string role = role_of(message);
      const std::string content = content_text(message);
      if (role == "user") {
        if (!blank(content)) input.push_back({{"role", "user"}, {"content", content}});
      } else if (role == "assistant") {
        if (!blank(content)) input.push_back({{"role", "assistant"}, {"content", content}});
        // The text goes in before the calls, and the ids are queued in call order for answered_id
        // to hand out. OpenAI takes the arguments as JSON text, hence the dump(); the Anthropic
        // branch passes the object itself.
        for (auto& call : parse_tool_calls(message.value("tool_calls", nlohmann::json()), counter)) {
          pending.push_back(call.id);
          input.push_back({{"type", "function_call"}, {"call_id", call.id}, {"name", call.name},
                           {"arguments", call.arguments.dump()}});
        }
      } else if (role == "tool") {
        input.push_back({{"type", "function_call_output"}, {"call_id", answered_id(message)}, {"output", content}});
      }
    }
    body["input"] = std::move(input);
    // 12288 is 8192 plus the same 4096 that openai_output_budget adds for reasoning.
    body["max_output_tokens"] = is_reasoning_off_model(model) ? 8192 : 12288;
    body["store"] = false;
    body["stream"] = true;
    if (!system.empty()) body["instructions"] = system;
  } else {
    nlohmann::json built = nlohmann::json::array();
    for (const auto& message : list) {
      if (!message.is_object()) continue;
      const std::string role = role_of(message);
      const std::string content = content_text(message);
      if (role == "user") {
        append_anthropic_message("user", text_blocks(content), built);
      } else if (role == "assistant") {
        nlohmann::json blocks = text_blocks(content);
        for (auto& call : parse_tool_calls(message.value("tool_calls", nlohmann::json()), counter)) {
          pending.push_back(call.id);
          blocks.push_back({{"type", "tool_use"}, {"id", call.id}, {"name", call.name}, {"input", call.arguments}});
        }
        append_anthropic_message("assistant", std::move(blocks), built);
      } else if (role == "tool") {
        // Anthropic expects tool results in a user message. The block is built by hand, not
        // through text_blocks, so that an empty result is still sent and its call does not stay
        // unanswered.
        nlohmann::json blocks = nlohmann::json::array();
        blocks.push_back({{"type", "tool_result"}, {"tool_use_id", answered_id(message)}, {"content", content}});
        append_anthropic_message("user", std::move(blocks), built);
      }
    }
    while (!built.empty() && built.front()["role"] == "assistant") built.erase(built.begin());
    body["messages"] = std::move(built);
    body["max_tokens"] = 8192;
    body["stream"] = true;
    if (!system.empty()) body["system"] = system;
  }
  // An absent, empty or non-array list leaves the "tools" field out.
  if (tools && tools->is_array() && !tools->empty()) body["tools"] = provider_tools_json(*tools, provider);
  return body;
}

}  // namespace kelm::model
