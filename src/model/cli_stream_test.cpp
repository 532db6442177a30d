/*
 * Checks the readers of the agents' output, the quoting of a configuration value and the argument
 * lists the agents are started with. The stream tests feed literal JSON lines to parse_claude_line
 * or parse_codex_output, which change the state object passed in and hand back events. Those
 * events are dumped to text and compared whole, so field order counts as much as content. Table
 * tests take a new state for each line; the others run several lines through one state, where the
 * order of the calls is part of what is checked.
 */
#include "model/cli_stream.h"

#include <gtest/gtest.h>

#include "model/cli_agents.h"

namespace kelm::model {
namespace {

// Ends each event with a newline, so the number of events and their order show in the text. A list
// without events comes out as no text at all.
std::string dumped(const std::vector<RunEvent>& events) {
  std::string out;
  for (const auto& event : events) out += event.dump() + "\n";
  return out;
}

// "none" is not valid JSON, so a missing event cannot be mistaken for a dumped one.
std::string dumped(const std::optional<RunEvent>& event) { return event ? event->dump() : "none"; }

// Covers what one line means by itself, without anything remembered from earlier lines.
TEST(ParseClaudeLine, TurnsEachKindOfLineIntoItsEvents) {
  struct Case {
    std::string_view line;
    std::string_view want;
  };
  // A delta of another type gives nothing even when it has text, and the text block of an
  // assistant message gives no token; only its tool calls become events, in block order. A missing
  // is_error counts as false, but a null one makes the line unreadable, as do trailing characters
  // and a repeated key.
  const Case cases[] = {
      {R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"Hi"}}})",
       "{\"event\":\"token\",\"data\":{\"text\":\"Hi\"}}\n"},
      {R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":""}}})",
       ""},
      {R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"input_json_delta","text":"x"}}})",
       ""},
      {R"({"type":"stream_event","event":{"type":"message_start"}})", ""},
      {R"({"type":"assistant","message":{"content":[{"type":"text","text":"a"},{"type":"tool_use","id":"t1","name":"mcp__kelm__list_mail","input":{"a":[1]}},{"type":"tool_use","id":"t2","name":"Bash"}]}})",
       "{\"event\":\"toolStart\",\"data\":{\"name\":\"mcp__kelm__list_mail\"}}\n"
       "{\"event\":\"toolStart\",\"data\":{\"name\":\"Bash\"}}\n"},
      {R"({"type":"result","is_error":true,"result":"boom"})",
       "{\"event\":\"error\",\"data\":{\"message\":\"boom\"}}\n"},
      {R"({"type":"result","is_error":true})",
       "{\"event\":\"error\",\"data\":{\"message\":\"Claude failed\"}}\n"},
      {R"({"type":"result","is_error":true,"result":""})",
       "{\"event\":\"error\",\"data\":{\"message\":\"\"}}\n"},
      {R"({"type":"result"})",
       "{\"event\":\"done\",\"data\":{\"evalCount\":null,\"tokensPerSecond\":null}}\n"},
      {R"({"type":"result","is_error":false,"usage":{"output_tokens":7},"extra":{"x":[1,2]}})",
       "{\"event\":\"done\",\"data\":{\"evalCount\":7,\"tokensPerSecond\":null}}\n"},
      // Unreadable lines: nothing.
      {"", ""},
      {"not json", ""},
      {R"({"type":"result"} x)", ""},
      {R"({"type":"result","is_error":null})", ""},
      {R"({"type":"user","message":{"content":"text"}})", ""},
      {R"({"type":"result","type":"result"})", ""},
      {R"({"type":"other"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // A state carried over would let tool names and token counts from one case reach the next.
    ClaudeStreamState state;
    EXPECT_EQ(dumped(parse_claude_line(state, c.line)), c.want);
  }
}

// The steps build on each other: each check depends on the tool names and counts left by the lines
// before it.
TEST(ParseClaudeLine, NamesToolResultsAfterTheirCallsAndKeepsTheLastUsage) {
  ClaudeStreamState state;
  (void)parse_claude_line(
      state,
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"a","name":"Read"}]}})");
  (void)parse_claude_line(
      state,
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"a","name":"Grep"}]}})");
  // Id "a" was first Read and then Grep; the later call replaces the earlier, so the result is
  // named Grep. Id "zz" was never announced and falls back to "tool". A block without is_error
  // counts as ok.
  EXPECT_EQ(
      dumped(parse_claude_line(
          state,
          R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"a","is_error":true},{"type":"tool_result","tool_use_id":"zz"}]}})")),
      "{\"event\":\"toolDone\",\"data\":{\"name\":\"Grep\",\"summary\":\"Claude ran "
      "Grep\",\"ok\":false,\"sources\":[]}}\n"
      "{\"event\":\"toolDone\",\"data\":{\"name\":\"tool\",\"summary\":\"Claude ran "
      "tool\",\"ok\":true,\"sources\":[]}}\n");
  EXPECT_EQ(dumped(parse_claude_line(state, R"({"type":"user","message":{}})")), "");

  (void)parse_claude_line(
      state,
      R"({"type":"result","usage":{"input_tokens":10,"cache_read_input_tokens":5,"output_tokens":3}})");
  // The total adds up the input counts that are present: 10 plain and 5 read from the cache make
  // 15, and the absent cache creation count adds nothing.
  EXPECT_EQ(state.input_total, 15u);
  EXPECT_EQ(state.output_count, 3u);
  (void)parse_claude_line(state, R"({"type":"result"})");
  // A result without usage leaves the earlier counts alone.
  EXPECT_EQ(state.input_total, 15u);
  (void)parse_claude_line(state,
                          R"({"type":"result","is_error":true,"usage":{"input_tokens":99}})");
  // The 99 of a failed result is not taken over; only successful results move the counts.
  EXPECT_EQ(state.input_total, 15u);
  (void)parse_claude_line(
      state,
      R"({"type":"result","usage":{"cache_creation_input_tokens":2,"cache_read_input_tokens":4}})");
  // 2 + 4 = 6, with no plain input count needed. The new sum replaces the 15 and is not added to
  // it.
  EXPECT_EQ(state.input_total, 6u);
  // Usage is replaced as a whole: this line had no output count, so the earlier 3 is gone.
  EXPECT_EQ(state.output_count, std::nullopt);
  (void)parse_claude_line(state,
                          R"({"type":"result","usage":{"output_tokens":1,"input_tokens":null}})");
  // Null reads as absent for an optional count. With all three input counts absent the total is
  // unset, not 0; had the line been unreadable, the 6 would still be here.
  EXPECT_EQ(state.input_total, std::nullopt);
}

// Codex repeats the whole message text on each line, so the stream has to work out which part is
// new.
TEST(ParseCodexOutput, SendsEachMessagesNewTextOnceWithABlankLineBetweenMessages) {
  CodexStream stream;
  // For m1, "Hel" is sent first, then "Hello" adds only "lo". The completed line brings nothing
  // beyond the 5 bytes sent, and the shorter "He" takes nothing back. m2 and m3 start new messages
  // after text was sent, so each begins with a blank line.
  const std::string_view lines[] = {
      R"({"type":"item.started","item":{"id":"m1","type":"agent_message","text":"Hel"}})",
      R"({"type":"item.updated","item":{"id":"m1","type":"agent_message","text":"Hello"}})",
      R"({"type":"item.completed","item":{"id":"m1","type":"agent_message","text":"Hello"}})",
      R"({"type":"item.updated","item":{"id":"m1","type":"agent_message","text":"He"}})",
      R"({"type":"item.completed","item":{"id":"m2","type":"agent_message","text":"Bye"}})",
      R"({"type":"item.updated","item":{"id":"m3","type":"agent_message","text":"\u00e9"}})",
  };
  std::string events;
  for (auto line : lines) events += dumped(parse_codex_output(stream, line)) + "\n";
  EXPECT_EQ(events,
            "{\"event\":\"token\",\"data\":{\"text\":\"Hel\"}}\n"
            "{\"event\":\"token\",\"data\":{\"text\":\"lo\"}}\n"
            "none\nnone\n"
            "{\"event\":\"token\",\"data\":{\"text\":\"\\n\\nBye\"}}\n"
            "{\"event\":\"token\",\"data\":{\"text\":\"\\n\\n\xc3\xa9\"}}\n");
  // Only completed messages are collected: m3 was merely updated and is left out, and the late
  // "He" does not change m1.
  EXPECT_EQ(stream.text, "Hello\n\nBye");
  // A stored count inside a multi-byte character gives nothing.
  stream.sent_lengths["m3"] = 1;
  // The é takes two bytes in UTF-8 and the stored count is 1, so the rest would start in the
  // middle of it. No event is given, since half a character is not valid text in JSON.
  EXPECT_EQ(
      dumped(parse_codex_output(
          stream,
          R"({"type":"item.updated","item":{"id":"m3","type":"agent_message","text":"\u00e9x"}})")),
      "none");
}

// Case owns its strings here, because some are put together at run time and a view would outlive
// the temporary.
TEST(ParseCodexOutput, TurnsToolItemsTurnEndsAndErrorsIntoEvents) {
  struct Case {
    std::string line;
    std::string want;
  };
  // Longer than the 80 characters the summary keeps, so the expected text below shows the cut.
  const std::string long_command(100, 'x');
  const std::string command_line =
      R"({"type":"item.completed","item":{"id":"c","type":"command_execution","command":")" +
      long_command + R"(","exit_code":1}})";
  // The item type picks the tool name shown, such as Shell for command_execution; an mcp_tool_call
  // that names no tool becomes "tool". Exit code 1 or status "declined" gives ok false, exit code
  // 0 gives true. Without usage evalCount is null, but usage lacking output_tokens gives 0, the
  // record's default. That field is not optional, so null there spoils the whole line, as 1.5 does
  // for the integer exit code.
  const Case cases[] = {
      {R"({"type":"item.started","item":{"id":"c","type":"command_execution","command":"ls"}})",
       R"({"event":"toolStart","data":{"name":"Shell"}})"},
      {R"({"type":"item.updated","item":{"id":"c","type":"command_execution"}})", "none"},
      {command_line, R"({"event":"toolDone","data":{"name":"Shell","summary":"Codex ran )" +
                         std::string(80, 'x') + R"(","ok":false,"sources":[]}})"},
      {R"({"type":"item.completed","item":{"id":"f","type":"file_change","status":"declined"}})",
       R"({"event":"toolDone","data":{"name":"Edit","summary":"Codex ran Edit","ok":false,"sources":[]}})"},
      {R"({"type":"item.completed","item":{"id":"w","type":"web_search","exit_code":0}})",
       R"({"event":"toolDone","data":{"name":"Web search","summary":"Codex ran Web search","ok":true,"sources":[]}})"},
      {R"({"type":"item.started","item":{"id":"t","type":"mcp_tool_call"}})",
       R"({"event":"toolStart","data":{"name":"tool"}})"},
      {R"({"type":"item.started","item":{"id":"r","type":"reasoning","text":"hm"}})", "none"},
      {R"({"type":"turn.completed"})",
       R"({"event":"done","data":{"evalCount":null,"tokensPerSecond":null}})"},
      {R"({"type":"turn.completed","usage":{"input_tokens":4}})",
       R"({"event":"done","data":{"evalCount":0,"tokensPerSecond":null}})"},
      {R"({"type":"turn.failed","error":{"message":""}})",
       R"({"event":"error","data":{"message":"Codex failed: Codex could not finish the turn"}})"},
      {R"({"type":"turn.failed","error":{"message":"You exceeded your quota"}})",
       R"({"event":"error","data":{"message":"Codex is out of capacity right now: You exceeded your quota"}})"},
      // Unreadable lines change nothing.
      {R"({"type":"turn.completed","usage":{"output_tokens":null}})", "none"},
      {R"({"type":"item.completed","item":{"id":"c","type":"command_execution","exit_code":1.5}})",
       "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Each case needs a stream that has not finished and holds no counts.
    CodexStream stream;
    EXPECT_EQ(dumped(parse_codex_output(stream, c.line)), c.want);
  }
}

TEST(ParseCodexOutput, KeepsTheLastErrorAndTheTurnsUsage) {
  CodexStream stream;
  // An "error" line gives no event of its own; its message is only kept in the stream.
  EXPECT_FALSE(parse_codex_output(stream, R"({"type":"error","message":"first"})"));
  EXPECT_EQ(stream.last_error, "first");
  EXPECT_FALSE(parse_codex_output(stream, R"({"type":"error"})"));
  // The latest line counts even when it has no message, so "first" does not linger.
  EXPECT_EQ(stream.last_error, std::nullopt);
  (void)parse_codex_output(
      stream, R"({"type":"turn.completed","usage":{"input_tokens":12,"output_tokens":5}})");
  EXPECT_TRUE(stream.finished);
  EXPECT_EQ(stream.input_tokens, 12u);
  // This line has no usage, so the event reports the 5 stored from the turn before.
  EXPECT_EQ(dumped(parse_codex_output(stream, R"({"type":"turn.completed"})")),
            R"({"event":"done","data":{"evalCount":5,"tokensPerSecond":null}})");
  // A separate stream, because the first is already marked finished and would prove nothing about
  // a failed turn.
  CodexStream failed;
  (void)parse_codex_output(failed,
                           R"({"type":"turn.failed","error":{"message":"401 Unauthorized"}})");
  EXPECT_TRUE(failed.finished);
  // The stream keeps the raw text, without the wording that the error event puts around it.
  EXPECT_EQ(failed.failure, "401 Unauthorized");
}

TEST(TomlQuote, EscapesAsAJsonString) {
  EXPECT_EQ(toml_quote("a\"b\\c\n\t\x01 \xc3\xa9"), "\"a\\\"b\\\\c\\n\\t\\u0001 \xc3\xa9\"");
  EXPECT_EQ(toml_quote(""), "\"\"");
}

// The lists are compared whole, so an added, dropped or moved flag shows up here.
TEST(AgentArguments, KeepTheAgentsSandboxAndPutNoConversationOnTheCommandLine) {
  using V = std::vector<std::string>;
  // A shared run without a server address gets neither the isolation flags nor any "-c" setting.
  // The closing "-" makes codex read its prompt from standard input, which keeps the prompt out of
  // the process list.
  EXPECT_EQ(codex_exec_args("gpt-6.1-sol", "/work/q", CliIsolation::kShared, std::nullopt),
            (V{"exec", "--json", "--skip-git-repo-check", "--sandbox", "workspace-write",
               "--ask-for-approval", "never", "-m", "gpt-6.1-sol", "-C", "/work/q", "--disable",
               "multi_agent", "-"}));
  // The address becomes a quoted "-c" value. For the bearer token only the name of an environment
  // variable is passed, never the token itself.
  EXPECT_EQ(
      codex_exec_args("m", "/q", CliIsolation::kIsolated, "http://127.0.0.1:9/mcp"),
      (V{"exec", "--json", "--skip-git-repo-check", "--sandbox", "workspace-write",
         "--ask-for-approval", "never", "-m", "m", "-C", "/q", "--ignore-user-config",
         "--ignore-rules", "--ephemeral", "-c", "mcp_servers.kelm.url=\"http://127.0.0.1:9/mcp\"",
         "-c", "mcp_servers.kelm.bearer_token_env_var=\"KELM_MCP_TOKEN\"", "-"}));
  // With no optional value given, only the fixed flags remain.
  EXPECT_EQ(claude_stream_args(std::nullopt, std::nullopt, std::nullopt, CliIsolation::kShared),
            (V{"-p", "--output-format", "stream-json", "--verbose", "--include-partial-messages",
               "--permission-mode", "acceptEdits", "--disallowed-tools", "Task"}));
  // Each optional value adds its flag and value as two neighbouring arguments; isolation adds the
  // setting-sources pair and --strict-mcp-config at the end.
  EXPECT_EQ(claude_stream_args("/p/system.txt", "claude-x", "/p/c.json", CliIsolation::kIsolated),
            (V{"-p", "--output-format", "stream-json", "--verbose", "--include-partial-messages",
               "--permission-mode", "acceptEdits", "--disallowed-tools", "Task",
               "--append-system-prompt-file", "/p/system.txt", "--model", "claude-x",
               "--mcp-config", "/p/c.json", "--setting-sources", "", "--strict-mcp-config"}));
}

}  // namespace
}  // namespace kelm::model
