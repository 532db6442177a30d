#include "model/provider_call.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "model/agent_paths.h"
#include "model/model_fixture.h"
#include "model/router.h"
#include "model/usage.h"
#include "store/settings.h"
#include "support/fake_program.h"

namespace kelm::model {
namespace {

using testing::ModelTest;
using Kind = ModelError::Kind;
using namespace std::chrono_literals;

ModelRequest prompt_only(std::string prompt) {
  ModelRequest request;
  request.prompt = std::move(prompt);
  return request;
}

class ProviderCallTest : public ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    set_claude_bin_override(std::nullopt);
    set_codex_bin_override(std::nullopt);
  }
  void TearDown() override {
    set_claude_bin_override(std::nullopt);
    set_codex_bin_override(std::nullopt);
    ModelTest::TearDown();
  }
  void use_api(Provider provider) {
    ASSERT_TRUE(store::save_setting(*store_, "ai." + std::string(to_string(provider)) + ".flavour", "api"));
  }
  ModelResult<ModelReply> call(ModelRequest request, Route route) {
    return run(route_model_call("http://127.0.0.1:9", nullptr, std::move(request), route));
  }
  std::vector<std::tuple<std::string, std::string, std::string, std::int64_t, std::int64_t, std::int64_t>> usage() {
    std::vector<std::tuple<std::string, std::string, std::string, std::int64_t, std::int64_t, std::int64_t>> out;
    auto lock = store::lock_store(*store_);
    auto statement = (*lock)->prepare(
        "SELECT day, provider, flavour, input_tokens, output_tokens, calls FROM model_usage ORDER BY provider, flavour");
    for (auto more = statement->step(); more && *more; more = statement->step()) {
      out.emplace_back(statement->text(0), statement->text(1), statement->text(2), statement->int64(3),
                       statement->int64(4), statement->int64(5));
    }
    return out;
  }
};

TEST_F(ProviderCallTest, AnthropicApiSendsTheMessagesBodyWithTheKeyAndCountsTokens) {
  use_api(Provider::kClaude);
  save_key(Provider::kClaude, "sk-ant-secret-key");
  anthropic_.script("POST", "/v1/messages", standins::anthropic_message(" The answer. ", "claude-sonnet-5-5", 10, 90, 5));
  ModelRequest request;
  request.prompt = "Question?";
  request.system = "Be brief.";
  request.model = "gpt-5";  // fits no Claude route: the default model goes out
  request.max_tokens = 300;
  request.temperature = 0.2f;
  auto reply = call(request, Route::kClaude);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->text, "The answer.");
  EXPECT_EQ(reply->route, Route::kClaude);
  EXPECT_EQ(reply->model, "claude-sonnet-5-5");
  EXPECT_EQ(reply->input_tokens, 100u);
  EXPECT_EQ(reply->output_tokens, 5u);
  const auto sent = anthropic_.last_request();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->header("x-api-key"), "sk-ant-secret-key");
  EXPECT_EQ(sent->header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(nlohmann::json::parse(sent->body),
            nlohmann::json::parse(R"({"model":"claude-sonnet-5-5","max_tokens":300,"stream":false,"system":"Be brief.",
              "messages":[{"role":"user","content":"Question?"}]})"));
  const auto counted = usage();
  ASSERT_EQ(counted.size(), 1u);
  EXPECT_EQ(std::get<1>(counted[0]), "claude");
  EXPECT_EQ(std::get<2>(counted[0]), "api");
  EXPECT_EQ(std::get<3>(counted[0]), 100);
  EXPECT_EQ(std::get<4>(counted[0]), 5);
  EXPECT_EQ(std::get<5>(counted[0]), 1);
  // The key is in no row of the log.
  for (const auto& row : rows("http")) {
    EXPECT_EQ(row.sent, std::nullopt);
    EXPECT_EQ(row.error, std::nullopt);
  }
}

TEST_F(ProviderCallTest, OpenAiApiSendsTheResponsesBody) {
  use_api(Provider::kOpenai);
  save_key(Provider::kOpenai, "sk-proj-abc");
  openai_.script("POST", "/v1/responses", standins::openai_response("Done.", "gpt-6.1-sol-2026", 20, 3, true));
  ModelRequest request;
  request.prompt = "Q";
  request.max_tokens = 400;
  request.temperature = 0.5f;
  auto reply = call(request, Route::kOpenai);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->text, "Done.");
  EXPECT_EQ(reply->model, "gpt-6.1-sol-2026");
  EXPECT_TRUE(reply->truncated);  // the answer stopped at max_output_tokens
  const auto sent = openai_.last_request();
  EXPECT_EQ(sent->header("authorization"), "Bearer sk-proj-abc");
  EXPECT_EQ(nlohmann::json::parse(sent->body),
            nlohmann::json::parse(R"({"model":"gpt-6.1-sol","input":[{"role":"user","content":"Q"}],
              "max_output_tokens":4496,"store":false,"stream":false,"reasoning":{"effort":"low"}})"));
}

TEST_F(ProviderCallTest, ApiFailuresAreSentences) {
  use_api(Provider::kClaude);
  struct Case {
    const char* name;
    support::StandinReply reply;
    Kind kind;
    std::string message;
  };
  const Case cases[] = {
      {"overloaded", standins::provider_error(503, "overloaded_error", "Overloaded"),
       Kind::kUnavailable, "Anthropic is having trouble right now (503). (Overloaded)"},
      {"bad key", standins::provider_error(401, "authentication_error", "invalid x-api-key"),
       Kind::kUnavailable,
       "Anthropic refused the saved key. Check it in Integrations \u203a AI. (invalid x-api-key)"},
      {"plain 400", support::text_reply(400, "bad request body"), Kind::kFailed,
       "Anthropic returned 400: bad request body"},
      {"not json", support::text_reply(200, "<html>"), Kind::kFailed,
       "Anthropic sent an answer Kelm could not read. Kelm will try again on the next pass."},
      {"empty", standins::anthropic_message("   ", "claude-sonnet-5-5", 1, 0, 1), Kind::kEmpty,
       "claude-sonnet-5-5 returned nothing"},
  };
  auto no_key = call(prompt_only("p"), Route::kClaude);
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().kind, Kind::kUnavailable);
  EXPECT_EQ(no_key.error().message, "No Anthropic key is saved. Add one in Integrations \u203a AI.");
  save_key(Provider::kClaude, "k");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    anthropic_.script("POST", "/v1/messages", c.reply);
    auto reply = call(prompt_only("p"), Route::kClaude);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, c.kind);
    EXPECT_THAT(reply.error().message, ::testing::StartsWith(c.message));
  }
  // The reader's words of the unreadable answer are the log's alone.
  bool logged = false;
  for (const auto& row : rows("ai")) {
    logged =
        logged || (row.error &&
                   row.error->starts_with(
                       "Anthropic sent an answer Kelm could not read. Kelm will try again on the "
                       "next pass. (could not read Anthropic's answer: "));
  }
  EXPECT_TRUE(logged);
  EXPECT_TRUE(usage().empty());  // failures count nothing

  set_call_limits({1s, 1s});
  support::StandinReply silent = support::text_reply(200, "");
  silent.hold = support::Hold::kSilent;
  anthropic_.script("POST", "/v1/messages", silent);
  auto timed_out = call(prompt_only("p"), Route::kClaude);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, Kind::kUnavailable);
  EXPECT_THAT(timed_out.error().message, ::testing::StartsWith("Anthropic did not answer within 1s. ("));
}

TEST_F(ProviderCallTest, TheDailyCapRefusesBeforeAnythingStarts) {
  support::FakeProgram claude(dir_ / "bin", "claude");
  set_claude_bin_override(claude.executable().string());
  ASSERT_TRUE(store::save_setting(*store_, "ai.claude.cap", " 1000 "));
  ASSERT_TRUE(add_model_usage(*store::usage_log_store(), usage_day_key(), Provider::kClaude, Flavour::kCli, 600, 0));
  ASSERT_TRUE(add_model_usage(*store::usage_log_store(), usage_day_key(), Provider::kClaude, Flavour::kApi, 400, 0));
  auto reply = call(prompt_only("p"), Route::kClaude);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, Kind::kUnavailable);
  EXPECT_EQ(reply.error().message,
            "The daily cap for Claude is reached: 1,000 of 1,000 tokens used today. It resets at midnight, or raise "
            "it in Integrations \u203a AI.");
  auto runs = claude.invocations();
  ASSERT_TRUE(runs) << runs.error();
  EXPECT_TRUE(runs->empty());
}

TEST_F(ProviderCallTest, ClaudeAgentGetsThePromptOnStandardInputInAnEmptyPrivateFolder) {
  support::FakeProgram claude(dir_ / "bin", "claude");
  claude.script(support::Behaviour{
      .output = {{support::Stream::Out,
                  R"({"type":"result","subtype":"success","is_error":false,"result":" Fine. ",)"
                  R"("usage":{"input_tokens":4,"cache_read_input_tokens":6,"output_tokens":2}})"}}});
  set_claude_bin_override(claude.executable().string());
  ModelRequest request;
  request.prompt = "--not-a-flag the whole conversation";
  request.system = "";
  request.model = "claude-haiku-5";
  auto reply = call(request, Route::kClaude);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->text, "Fine.");
  EXPECT_EQ(reply->model, "claude-haiku-5");
  EXPECT_EQ(reply->input_tokens, 10u);
  auto runs = claude.invocations();
  ASSERT_TRUE(runs) << runs.error();
  ASSERT_EQ(runs->size(), 1u);
  const auto& run = runs->front();
  EXPECT_THAT(run.argv, ::testing::ElementsAre(::testing::_, "-p", "--output-format", "json",
                                               "--append-system-prompt", "", "--model", "claude-haiku-5"));
  for (const auto& arg : run.argv) EXPECT_THAT(arg, ::testing::Not(::testing::HasSubstr("dangerously")));
  EXPECT_EQ(run.input, request.prompt);
  EXPECT_THAT(run.working_dir.filename().string(), ::testing::StartsWith("kelm-agent-"));
  EXPECT_FALSE(std::filesystem::exists(run.working_dir));  // removed after the call
  const auto counted = usage();
  ASSERT_EQ(counted.size(), 1u);
  EXPECT_EQ(std::get<2>(counted[0]), "cli");
}

TEST_F(ProviderCallTest, ClaudeAgentFailures) {
  support::FakeProgram claude(dir_ / "bin", "claude");
  set_claude_bin_override(claude.executable().string());
  struct Case {
    const char* name;
    support::Behaviour behaviour;
    Kind kind;
    std::string message;
  };
  const Case cases[] = {
      {"capacity", {.output = {{support::Stream::Err, "Claude AI usage limit reached\n"}}, .exit_code = 1},
       Kind::kUnavailable, "Claude is out of capacity right now: Claude AI usage limit reached"},
      {"capital R", {.output = {{support::Stream::Err, "Rate limit"}}, .exit_code = 1}, Kind::kFailed,
       "Claude exited 1: Rate limit"},
      {"reported error", {.output = {{support::Stream::Out, R"({"is_error":true,"result":""})"}}}, Kind::kFailed,
       "Claude could not finish: the CLI reported an error"},
      {"empty", {.output = {{support::Stream::Out, R"({"is_error":false,"result":"  "})"}}}, Kind::kEmpty,
       "Claude returned nothing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    claude.script(c.behaviour);
    auto reply = call(prompt_only("p"), Route::kClaude);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, c.kind);
    EXPECT_EQ(reply.error().message, c.message);
  }
  set_call_limits({1s, 1s});
  claude.script(support::Behaviour{.ending = support::Ending::HangUntilKilled});
  auto hung = call(prompt_only("p"), Route::kClaude);
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().kind, Kind::kFailed);
  EXPECT_EQ(hung.error().message, "Claude did not answer within 1s");

  set_claude_bin_override((dir_ / "missing/claude").string());
  support::ScopedEnv path("PATH", (dir_ / "empty").string());
  support::ScopedEnv home("HOME", (dir_ / "home").string());
  clear_cli_path_cache(claude_bin_found());
  auto missing = call(prompt_only("p"), Route::kClaude);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "Your chosen Claude binary is not there or not executable: " + (dir_ / "missing/claude").string());
}

TEST_F(ProviderCallTest, CodexAgentReadsTheEventLines) {
  support::FakeProgram codex(dir_ / "bin", "codex");
  codex.script(support::Behaviour{
      .output = {{support::Stream::Out,
                  "{\"type\":\"thread.started\",\"thread_id\":\"t\"}\r\n"
                  "{\"type\":\"item.completed\",\"item\":{\"id\":\"i0\",\"type\":\"agent_message\",\"text\":\"First\"}}\n"
                  "not json\n"
                  "{\"type\":\"item.completed\",\"item\":{\"id\":\"i1\",\"type\":\"agent_message\",\"text\":\"Second\"}}\n"
                  "{\"type\":\"turn.completed\",\"usage\":{\"input_tokens\":30,\"output_tokens\":8}}"}}});
  set_codex_bin_override(codex.executable().string());
  ModelRequest request;
  request.prompt = "the prompt";
  request.system = "Say \"hi\"";
  auto reply = call(request, Route::kOpenai);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->text, "First\n\nSecond");
  EXPECT_EQ(reply->model, "gpt-6.1-sol");
  EXPECT_EQ(reply->output_tokens, 8u);
  auto runs = codex.invocations();
  ASSERT_TRUE(runs) << runs.error();
  const auto& run = runs->at(0);
  EXPECT_THAT(run.argv, ::testing::ElementsAre(::testing::_, "exec", "--json", "--skip-git-repo-check", "-m",
                                               "gpt-6.1-sol", "-C", run.working_dir.string(), "-c",
                                               R"(developer_instructions="Say \"hi\"")", "--ephemeral", "-c",
                                               R"(model_reasoning_effort="low")", "-"));
  EXPECT_EQ(run.input, "the prompt");

  codex.script(support::Behaviour{.output = {{support::Stream::Err, "error: 401 Unauthorized"}}, .exit_code = 1});
  auto signed_out = call(prompt_only("p"), Route::kOpenai);
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error().kind, Kind::kUnavailable);
  EXPECT_EQ(signed_out.error().message,
            "Codex is not signed in. Run `codex login` in a terminal to use your ChatGPT subscription, or add an "
            "OpenAI key in Integrations \u203a AI.");
  codex.script(support::Behaviour{});
  auto empty = call(prompt_only("p"), Route::kOpenai);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, Kind::kEmpty);
  EXPECT_EQ(empty.error().message, "Codex returned nothing");
}

}  // namespace
}  // namespace kelm::model
