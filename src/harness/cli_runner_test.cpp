// Chat turns on the fake `claude` and `codex` agents, run as the chat command runs them: a grant
// on the real tool server, the agent as a real child process, its lines read as they come.

#include "harness/cli_runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "harness/cli_chat.h"
#include "harness/harness_fixture.h"
#include "harness/run_registry.h"
#include "net/http_client.h"
#include "standins/fake_cli_agents.h"

namespace kelm::harness {
namespace {

using nlohmann::json;
using support::Behaviour;
using support::Ending;
using support::OutputPiece;
using support::Stream;
namespace claude_line = standins::claude_line;
namespace codex_line = standins::codex_line;

// The request a fake agent sends to the tool server in the middle of its script. The output piece
// that carries it has {{mcp}} in its text, and the tests find the server's status and body in that
// place.
const std::string kListMail =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_mail","arguments":{}}})";

// Drives run_cli_chat from end to end: a test scripts a fake agent, runs a turn, then compares the
// events in log_ and what the fake program recorded about how it was started.
class CliChat : public ::testing::Test {
 protected:
  // The tool server's address must exist before a test starts, because the tests dereference
  // mcp_url() unchecked. Usage is cleared because the tests compare the recorded totals exactly.
  void SetUp() override {
    testing::process_state();
    ASSERT_TRUE(mcp_url());
    testing::clear_usage();
  }

  // The smallest useful turn: no folder, model or run id, which a test adds when it needs them.
  // The store belongs to the process state, so it outlives the call as CliChatTurn demands.
  CliChatTurn turn(model::Provider provider) {
    CliChatTurn turn;
    turn.provider = provider;
    turn.messages = {{"user", "hi"}, {"assistant", "hello"}, {"user", "what came in?"}};
    turn.store = &testing::process_state().index->get()->get();
    return turn;
  }

  // Blocks until the turn has ended, so log_ is complete on return. A turn that must be cancelled
  // midway cannot use this.
  Result<void> run(CliChatTurn turn) {
    return testing::run_on_runtime(run_cli_chat(std::move(turn), log_.sink()));
  }

  // Expects exactly one start of the agent, so a repeated start is noticed. With nothing recorded
  // it hands back a blank Invocation, and the caller's own checks then fail instead of reading the
  // end of an empty list.
  support::Invocation only_invocation(const support::FakeProgram& program) {
    auto runs = program.invocations();
    EXPECT_TRUE(runs) << runs.error();
    EXPECT_EQ(runs->size(), 1u);
    return runs->empty() ? support::Invocation{} : runs->back();
  }

  // Asks the tool server for a ping under the given token. No response gives -1, so an unreachable
  // server is not mistaken for one that refuses the token with 401.
  static int status_with(const std::string& token) {
    net::HttpRequest request;
    request.method = "POST";
    request.url = *mcp_url();
    request.body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    request.headers.push_back({"Authorization", "Bearer " + token});
    auto response = net::http_send(request);
    return response ? response->status : -1;
  }

  // The search skips the program's path at index 0 and stops one short of the end, so a flag in
  // last place, without a value, counts as missing. ADD_FAILURE is used because a fatal assertion
  // cannot leave a function that returns a value.
  std::string argument_after(const support::Invocation& run, std::string_view flag) {
    for (std::size_t i = 1; i + 1 < run.argv.size(); ++i) {
      if (run.argv[i] == flag) return run.argv[i + 1];
    }
    ADD_FAILURE() << "no " << flag;
    return {};
  }

  // GoogleTest builds a new fixture for each test, so the recorded invocations and the events
  // start empty every time.
  standins::FakeCliAgents agents_;
  testing::EventLog log_;
};

// Joins the prepared instructions the way split_cli_prompt does. Expectations built from it check
// that the instructions arrive whole and in order, without pinning their wording.
std::string system_text(bool folder) {
  std::string text;
  for (const auto& message : prepared_cli_conversation({}, folder))
    text += (text.empty() ? "" : "\n\n") + message.content;
  return text;
}

// Covers the whole path of a Claude turn: the events, the command line, the private files, the
// token's lifetime, the cleanup and the usage record.
TEST_F(CliChat, ClaudeTurnStreamsItsLinesAndReachesTheToolServerWithItsOwnToken) {
  // Seven lines go in and seven events come out. The result line is given only the id t1, so the
  // tool's name in `toolDone` has to be remembered from the earlier tool_use line.
  agents_.claude().script(Behaviour{
      .output = {
          {Stream::Out, claude_line::tool_use("t1", "mcp__kelm__list_mail")},
          {Stream::Out,
           R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":{{mcp}}}}})"
           "\n",
           {},
           kListMail},
          {Stream::Out, claude_line::tool_result("t1", false)},
          {Stream::Out, claude_line::text_delta("Hello")},
          // Not UTF-8: read with the bytes replaced, and reading goes on.
          {Stream::Out,
           "{\"type\":\"stream_event\",\"event\":{\"type\":\"content_block_delta\",\"delta\":{"
           "\"type\":\"text_delta\",\"text\":\" w\xff\"}}}\n"},
          {Stream::Out, claude_line::text_delta("orld")},
          {Stream::Out, claude_line::result(30, 12)},
      }});
  auto done = run(turn(model::Provider::kClaude));
  ASSERT_TRUE(done) << done.error();

  const auto events = log_.lines();
  ASSERT_EQ(events.size(), 7u) << ::testing::PrintToString(events);
  EXPECT_EQ(events[0], R"({"event":"toolStart","data":{"name":"mcp__kelm__list_mail"}})");
  // The text holds the HTTP status and then the body. A leading 200 shows that the token was
  // accepted while the run lasted; the rest is checked in pieces.
  const std::string answer = json::parse(events[1])["data"]["text"];
  EXPECT_TRUE(answer.starts_with("200 {")) << answer;
  EXPECT_NE(answer.find("<<<OUTSIDE "), std::string::npos) << answer;
  EXPECT_NE(answer.find("imap:1"), std::string::npos) << answer;
  EXPECT_EQ(
      events[2],
      R"({"event":"toolDone","data":{"name":"mcp__kelm__list_mail","summary":"Claude ran mcp__kelm__list_mail","ok":true,"sources":[]}})");
  EXPECT_EQ(events[3], R"({"event":"token","data":{"text":"Hello"}})");
  // The single byte ff has become U+FFFD, which is ef bf bd in UTF-8. The JSON around it still
  // parses, so the fragment is kept.
  EXPECT_EQ(events[4], "{\"event\":\"token\",\"data\":{\"text\":\" w\xef\xbf\xbd\"}}");
  EXPECT_EQ(events[5], R"({"event":"token","data":{"text":"orld"}})");
  EXPECT_EQ(events[6], R"({"event":"done","data":{"evalCount":12,"tokensPerSecond":null}})");

  const support::Invocation call = only_invocation(agents_.claude());
  // Both paths differ from run to run, so they are read from the command line and put back into
  // the expected list, which can then be compared whole.
  const std::string system_file = argument_after(call, "--append-system-prompt-file");
  const std::string config_file = argument_after(call, "--mcp-config");
  EXPECT_EQ(call.argv,
            (std::vector<std::string>{
                agents_.claude().executable().string(), "-p", "--output-format", "stream-json",
                "--verbose", "--include-partial-messages", "--permission-mode", "acceptEdits",
                "--disallowed-tools", "Task", "--append-system-prompt-file", system_file,
                "--mcp-config", config_file}));
  // Only the transcript is on standard input. Had the system file not been written, run_claude_cli
  // would have put the instructions in front of it.
  EXPECT_EQ(call.input, "Founder: hi\n\nKelm: hello\n\nFounder: what came in?");
  EXPECT_EQ(call.files.at(system_file), system_text(false));

  // The token sits in the configuration alone: not in its name, not on the command line, not in
  // the environment; and it is refused once the run has ended.
  const json config = json::parse(call.files.at(config_file));
  // The token is cut out of the header and set into the expected text below. That text can be
  // compared exactly because nlohmann::json writes an object's keys in sorted order: headers,
  // type, url.
  const std::string authorization = config["mcpServers"]["kelm"]["headers"]["Authorization"];
  const std::string token = authorization.substr(std::string("Bearer ").size());
  EXPECT_EQ(call.files.at(config_file),
            R"({"mcpServers":{"kelm":{"headers":{"Authorization":"Bearer )" + token +
                R"("},"type":"http","url":")" + *mcp_url() + R"("}}})");
  EXPECT_EQ(token.size(), 36u);
  EXPECT_EQ(config_file.find(token), std::string::npos);
  for (const auto& word : call.argv) EXPECT_EQ(word.find(token), std::string::npos) << word;
  EXPECT_EQ(call.environment.count("KELM_MCP_TOKEN"), 0u);
  EXPECT_EQ(status_with(token), 401);

  // No folder attached: an empty private folder, not the home folder, gone with the run like the
  // configuration.
  EXPECT_NE(call.working_dir, std::filesystem::path(std::getenv("HOME")));
  // The agent's working folder is a different private folder from the one that holds the
  // configuration, so the token's file does not lie among the files the agent works on.
  EXPECT_NE(call.working_dir, std::filesystem::path(config_file).parent_path());
  EXPECT_FALSE(std::filesystem::exists(call.working_dir));
  EXPECT_FALSE(std::filesystem::exists(config_file));
  EXPECT_FALSE(std::filesystem::exists(system_file));
  // 30 and 12 are the counts in the script's result line, which run_claude_cli records once the
  // output has ended.
  EXPECT_EQ(testing::cli_usage("claude"), "30/12/1");
}

// Where the Claude run uses private files, Codex gets its instructions on standard input ahead of
// the transcript, the server's address as an argument and the token in an environment variable.
TEST_F(CliChat, CodexTurnGetsTheTurnOnStandardInputAndItsTokenInTheEnvironment) {
  support::TempDir attached;
  // Codex repeats a message's full text so far, and only the new part becomes a token: "Hel",
  // "Hello", "Hello" gives "Hel", "lo" and then nothing. The line that is not JSON gives no event
  // either, so eight lines make six events.
  agents_.codex().script(Behaviour{
      .output = {
          {Stream::Out, codex_line::message("item.started", "m1", "Hel")},
          {Stream::Out, codex_line::message("item.updated", "m1", "Hello")},
          {Stream::Out, codex_line::message("item.completed", "m1", "Hello")},
          {Stream::Out, codex_line::mcp_call("item.started", "c1", "list_mail")},
          {Stream::Out,
           R"({"type":"item.completed","item":{"id":"m2","type":"agent_message","text":{{mcp}}}})"
           "\n",
           {},
           kListMail},
          {Stream::Out, "\xc3\x28 not a line of codex\n"},
          {Stream::Out, codex_line::mcp_call("item.completed", "c1", "list_mail")},
          {Stream::Out, codex_line::completed(40, 9)},
      }});
  CliChatTurn chat = turn(model::Provider::kOpenai);
  chat.folder = attached.path();
  chat.resolved_model = "gpt-7-test";
  auto done = run(std::move(chat));
  ASSERT_TRUE(done) << done.error();

  const auto events = log_.lines();
  ASSERT_EQ(events.size(), 6u) << ::testing::PrintToString(events);
  EXPECT_EQ(events[0], R"({"event":"token","data":{"text":"Hel"}})");
  EXPECT_EQ(events[1], R"({"event":"token","data":{"text":"lo"}})");
  EXPECT_EQ(events[2], R"({"event":"toolStart","data":{"name":"list_mail"}})");
  const std::string answer = json::parse(events[3])["data"]["text"];
  // The text belongs to a second message, m2, and the blank line in front keeps it apart from the
  // "Hello" of m1.
  EXPECT_TRUE(answer.starts_with("\n\n200 {")) << answer;
  EXPECT_EQ(
      events[4],
      R"({"event":"toolDone","data":{"name":"list_mail","summary":"Codex ran list_mail","ok":true,"sources":[]}})");
  EXPECT_EQ(events[5], R"({"event":"done","data":{"evalCount":9,"tokensPerSecond":null}})");

  const support::Invocation call = only_invocation(agents_.codex());
  // The arguments name the variable that holds the token, not the token itself. The closing "-"
  // makes Codex read its prompt from standard input.
  EXPECT_EQ(call.argv,
            (std::vector<std::string>{
                agents_.codex().executable().string(), "exec", "--json", "--skip-git-repo-check",
                "--sandbox", "workspace-write", "--ask-for-approval", "never", "-m", "gpt-7-test",
                "-C", attached.path().string(), "--disable", "multi_agent", "-c",
                "mcp_servers.kelm.url=\"" + *mcp_url() + "\"", "-c",
                "mcp_servers.kelm.bearer_token_env_var=\"KELM_MCP_TOKEN\"", "-"}));
  // With a folder attached, the instructions are those prepared for that case, hence
  // system_text(true).
  EXPECT_EQ(call.input,
            system_text(true) + "\n\nFounder: hi\n\nKelm: hello\n\nFounder: what came in?");
  // Fatal, because at() on the next line throws when the variable is missing.
  ASSERT_EQ(call.environment.count("KELM_MCP_TOKEN"), 1u);
  const std::string token = call.environment.at("KELM_MCP_TOKEN");
  EXPECT_EQ(token.size(), 36u);
  EXPECT_EQ(status_with(token), 401);
  EXPECT_EQ(testing::cli_usage("openai"), "40/9/1");
}

// Each case ends without a closing event from the agent, and the runner has to supply exactly one
// `error` event from the exit code and what was printed.
TEST_F(CliChat, AnAgentThatEndsWithoutFinishingSaysWhy) {
  struct Case {
    model::Provider provider;
    Behaviour behaviour;
    std::string want;
  };
  const std::string long_error(400, 'e');
  // The capacity wording depends on the text, not the exit code: "usage limit" matches even with
  // exit code 0, while "Usage limit" does not, as the search is case-sensitive. Standard error is
  // trimmed, dropped when it is not UTF-8, and cut to 300 characters, so 400 become 300. For Codex
  // an error on standard output wins over standard error, which is why "quota" has no effect.
  const Case cases[] = {
      {model::Provider::kClaude,
       {.output = {}, .exit_code = 1},
       "Claude exited 1 without finishing: "},
      {model::Provider::kClaude,
       {.output = {{Stream::Err, "  out of credit: usage limit reached\n"}}, .exit_code = 0},
       "Claude is out of capacity right now: out of credit: usage limit reached"},
      {model::Provider::kClaude,
       {.output = {{Stream::Err, "Usage limit"}}, .exit_code = 2},
       "Claude exited 2 without finishing: Usage limit"},
      {model::Provider::kClaude,
       {.output = {{Stream::Err, long_error}}, .exit_code = 1},
       "Claude exited 1 without finishing: " + std::string(300, 'e')},
      {model::Provider::kClaude,
       {.output = {{Stream::Err, "\xff\xfe"}}, .exit_code = 1},
       "Claude exited 1 without finishing: "},
      // An agent that ends before it reads the turn is reported by what it said.
      {model::Provider::kClaude,
       {.output = {{Stream::Err, "Invalid API key \u00b7 Please run /login"}},
        .exit_code = 1,
        .input = support::InputUse::Ignore},
       "Claude exited 1 without finishing: Invalid API key \u00b7 Please run /login"},
      {model::Provider::kOpenai,
       {.output = {{Stream::Out, codex_line::error("401 Unauthorized")}}, .exit_code = 1},
       "Codex is not signed in. Run `codex login` in a terminal to use your ChatGPT subscription, "
       "or add an OpenAI key "
       "in Integrations \u203a AI."},
      {model::Provider::kOpenai,
       {.output = {{Stream::Out, codex_line::error("The model gpt-x is not supported")},
                   {Stream::Err, "quota"}},
        .exit_code = 1},
       "Codex cannot run that model on your plan. Choose another in Integrations \u203a AI. (The "
       "model gpt-x is not "
       "supported)"},
      {model::Provider::kOpenai,
       {.output = {{Stream::Err, " boom \n"}}, .exit_code = 3},
       "Codex exited 3 without finishing: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // A log for each case, because the comparison below is with the complete list of events.
    testing::EventLog log;
    (c.provider == model::Provider::kClaude ? agents_.claude() : agents_.codex())
        .script(c.behaviour);
    auto done = testing::run_on_runtime(run_cli_chat(turn(c.provider), log.sink()));
    // The turn itself succeeds: an agent that ran and ended badly is reported through the event,
    // not the result.
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(log.lines(), (std::vector<std::string>{model::error_event(c.want).dump()}));
  }
  // A failed result and a failed turn are the agents' own closing events: no second error.
  agents_.claude().script(
      Behaviour{.output = {{Stream::Out, claude_line::failed(std::nullopt)}}, .exit_code = 1});
  // The failed result is parsed into an `error` event, which sets `finished` in run_claude_cli, so
  // exit code 1 adds no sentence of its own.
  testing::EventLog failed;
  ASSERT_TRUE(testing::run_on_runtime(run_cli_chat(turn(model::Provider::kClaude), failed.sink())));
  EXPECT_EQ(failed.lines(), (std::vector<std::string>{model::error_event("Claude failed").dump()}));
}

TEST_F(CliChat, AnAgentThatCannotRunIsReportedBeforeAnythingStarts) {
  // The path lies in a `missing` folder that the test does not create, so no executable can be
  // found there.
  model::set_codex_bin_override((agents_.folder() / "missing" / "codex").string());
  auto done = run(turn(model::Provider::kOpenai));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(log_.lines(),
            (std::vector<std::string>{
                model::error_event("Your chosen Codex binary is not there or not executable: " +
                                   (agents_.folder() / "missing" / "codex").string())
                    .dump()}));
  // run_codex_cli records usage after a run even when the agent reported no counts, so "none"
  // confirms that no run was carried through.
  EXPECT_EQ(testing::cli_usage("openai"), "none");
}

// The agent runs for as long as it likes, but cancel_run ends it: its process group is killed.
TEST_F(CliChat, CancelRunEndsAStalledAgent) {
  for (const auto provider : {model::Provider::kClaude, model::Provider::kOpenai}) {
    SCOPED_TRACE(std::string(model::provider_label(provider)));
    testing::EventLog log;
    // One line of output before the hang gives the test a sign that the agent is running and being
    // read.
    const std::string first = provider == model::Provider::kClaude
                                  ? claude_line::text_delta("Thinking")
                                  : codex_line::message("item.started", "m", "Thinking");
    (provider == model::Provider::kClaude ? agents_.claude() : agents_.codex())
        .script(Behaviour{.output = {{Stream::Out, first}}, .ending = Ending::HangUntilKilled});
    CliChatTurn chat = turn(provider);
    chat.run_id = "cancel-me";
    // Started without waiting, since this thread has to stay free to cancel the turn.
    auto future =
        testing::process_state().runtime->spawn_future(run_cli_chat(std::move(chat), log.sink()));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Waits up to 20 seconds for the first event, so that the cancel meets a running agent and not
    // one still being started.
    while (log.lines().empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto control = find_run("cancel-me");
    ASSERT_TRUE(control) << "the run is not reachable by cancel_run";
    control->cancel();
    // The scripted agent hangs until it is killed, so a turn that ends within 10 seconds was ended
    // by the cancel.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(future.get());
    // The token is the only event: the runner checks for a stop before it looks at the exit code,
    // so the kill is not reported as a failure.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{model::token_event("Thinking").dump()}));
    // The id must be free again once the turn is over; the second provider's pass registers the
    // same one.
    EXPECT_FALSE(find_run("cancel-me"));
  }
}

}  // namespace
}  // namespace kelm::harness
