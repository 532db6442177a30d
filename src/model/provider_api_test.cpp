/*
 * Pins down the exact JSON and sentences that the provider functions produce, without any network.
 * Tables of cases cover the token budget and the status messages; literal conversations and
 * replies go through the stream builder and the two readers. The expected values are part of the
 * contract with the APIs and the user, so a changed wording or field shows up here.
 */
#include "model/provider_api.h"

#include <gtest/gtest.h>

namespace kelm::model {
namespace {

using nlohmann::json;

// Budget and effort are checked side by side because both follow from is_reasoning_off_model.
TEST(OpenAiBudget, ReasoningModelsGetMoreTokensAndLowEffort) {
  struct Case {
    std::string_view model;
    std::uint32_t max_tokens;
    std::uint32_t budget;
    std::string_view effort;
  };
  // "gpt-6.1-sol" and "gpt-6-sol" differ by one part and land on opposite sides, which guards the
  // exact match; "gpt-5.4-mini" guards the prefix. The last row would wrap to 4095 if the sum were
  // made in 32 bits.
  const Case cases[] = {
      {"gpt-6.1-sol", 400, 4496, "low"},   {"gpt-6.1-sol", 1024, 5120, "low"},
      {"gpt-6-sol", 400, 400, "none"},     {"gpt-5.4-mini", 400, 400, "none"},
      {"gpt-5.6-terra", 1024, 1024, "none"}, {"gpt-7", 4294967295u, 4294967295u, "low"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(openai_output_budget(c.model, c.max_tokens), c.budget);
    EXPECT_EQ(openai_reasoning_effort(c.model), c.effort);
  }
}

TEST(AnthropicOneshotBody, TemperatureOnlyForModelsThatTakeIt) {
  const json messages = messages_to_json({{"user", "q"}});
  // Holds only if the float is turned into its short decimal form: 0.2f widened directly to double
  // is not equal to 0.2.
  EXPECT_EQ(
      anthropic_oneshot_body("claude-haiku-4-5", "", messages, 10, 0.2f, false)["temperature"],
      json(0.2));
  // Checks the serialized text as well, since that is what goes over the wire.
  EXPECT_NE(anthropic_oneshot_body("claude-haiku-4-5", "", messages, 10, 0.3f, false)
                .dump()
                .find(R"("temperature":0.3)"),
            std::string::npos);
  EXPECT_TRUE(anthropic_oneshot_body("claude-sonnet-4-6", "", messages, 10, 0.2f, false).contains("temperature"));
  // A newer Sonnet must not match the "claude-sonnet-4" prefix, even with a temperature passed in.
  EXPECT_FALSE(anthropic_oneshot_body("claude-sonnet-5-5", "", messages, 10, 0.2f, false).contains("temperature"));
  EXPECT_FALSE(anthropic_oneshot_body("claude-haiku-4-5", "", messages, 10, 0.2f, false).contains("system"));
}

TEST(ProviderHttpError, KindAndSentenceByStatus) {
  struct Case {
    Provider provider;
    int status;
    std::string body;
    ModelError::Kind kind;
    std::string message;
  };
  using K = ModelError::Kind;
  // Not JSON and longer than the limit, so the last case shows both the fallback to the raw body
  // and the cut from 400 to 300 characters.
  const std::string long_body(400, 'x');
  const Case cases[] = {
      {Provider::kOpenai, 403, R"({"error":{"message":"no"}})", K::kUnavailable,
       "OpenAI refused the saved key. Check it in Integrations \u203a AI. (no)"},
      {Provider::kOpenai, 402, "", K::kUnavailable, "OpenAI says this key has no credit left. ()"},
      {Provider::kClaude, 429, R"({"error":{"message":"slow down"}})", K::kUnavailable,
       "Anthropic is limiting this key right now. Try again shortly. (slow down)"},
      {Provider::kClaude, 503, R"({"error":{"message":"overloaded"}})", K::kUnavailable,
       "Anthropic is having trouble right now (503). (overloaded)"},
      {Provider::kClaude, 400, long_body, K::kFailed, "Anthropic returned 400: " + std::string(300, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const ModelError error = provider_http_error(c.provider, c.status, c.body);
    EXPECT_EQ(error.kind, c.kind);
    EXPECT_EQ(error.message, c.message);
  }
}

// The one call has no id and becomes "call_1". Neither result names a call: "found" takes the
// waiting id and "again", with the queue empty, gets "call_1" from the counter. The blank system
// message must add no separator.
TEST(BuildStreamRequest, ToolCallsWithoutIdsPairWithTheirResults) {
  const json conversation = json::parse(R"([
    {"role":"system","content":"one"},{"role":"system","content":"two"},{"role":"system","content":"  "},
    {"role":"assistant","content":"early"},
    {"role":"user","content":"hi"},
    {"role":"assistant","content":"","tool_calls":[{"function":{"name":"find","arguments":"{\"q\":1}"}}]},
    {"role":"tool","content":"found"},
    {"role":"tool","content":"again"}
  ])");
  const json openai = build_stream_request(Provider::kOpenai, "gpt-6-luna", conversation, std::nullopt);
  EXPECT_EQ(openai["instructions"], "one\n\ntwo");
  EXPECT_EQ(openai["max_output_tokens"], 8192);
  EXPECT_EQ(openai["input"], json::parse(R"([
    {"role":"assistant","content":"early"},{"role":"user","content":"hi"},
    {"type":"function_call","call_id":"call_1","name":"find","arguments":"{\"q\":1}"},
    {"type":"function_call_output","call_id":"call_1","output":"found"},
    {"type":"function_call_output","call_id":"call_1","output":"again"}])"));

  // Has no "parameters", so the expected output below shows the empty object schema filled in.
  const json tools = json::parse(R"([{"type":"function","function":{"name":"find","description":"d"}}])");
  const json claude = build_stream_request(Provider::kClaude, "claude-sonnet-5-5", conversation, tools);
  EXPECT_EQ(claude["system"], "one\n\ntwo");
  // Unlike the OpenAI input above, the leading "early" is gone, and the two results share one user
  // message because neighbouring messages of a role are joined.
  EXPECT_EQ(claude["messages"], json::parse(R"([
    {"role":"user","content":[{"type":"text","text":"hi"}]},
    {"role":"assistant","content":[{"type":"tool_use","id":"call_1","name":"find","input":{"q":1}}]},
    {"role":"user","content":[{"type":"tool_result","tool_use_id":"call_1","content":"found"},
                              {"type":"tool_result","tool_use_id":"call_1","content":"again"}]}])"));
  EXPECT_EQ(claude["tools"], json::parse(R"([{"name":"find","description":"d",
    "input_schema":{"type":"object","properties":{}}}])"));
  EXPECT_EQ(claude["stream"], true);
}

TEST(ReadReplies, TextTokensAndTheCut) {
  // The reasoning item and the refusal part must be skipped without breaking the text, and the
  // negative count must come out as unknown, not as a huge unsigned number.
  const auto openai = read_openai_reply(json::parse(R"({"output":[{"type":"reasoning"},{"type":"message",
    "content":[{"type":"output_text","text":"a"},{"type":"refusal"},{"type":"output_text","text":"b"}]}],
    "usage":{"input_tokens":3,"output_tokens":-2},"incomplete_details":{"reason":"max_output_tokens"}})"));
  EXPECT_EQ(openai.text, "ab");
  EXPECT_EQ(openai.input_tokens, 3u);
  EXPECT_EQ(openai.output_tokens, std::nullopt);
  EXPECT_TRUE(openai.truncated);
  const auto claude = read_anthropic_reply(json::parse(R"({"content":[{"type":"text","text":"x"}],
    "usage":{"input_tokens":10,"cache_read_input_tokens":90,"output_tokens":5},"stop_reason":"max_tokens"})"));
  // 10 fresh plus 90 read from the cache.
  EXPECT_EQ(claude.input_tokens, 100u);
  EXPECT_TRUE(claude.truncated);
  // A reply without "usage" must report no count instead of 0.
  EXPECT_EQ(read_anthropic_reply(json::parse(R"({"content":[]})")).input_tokens, std::nullopt);
}

}  // namespace
}  // namespace kelm::model
