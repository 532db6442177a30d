// Chat turns end to end: the built kelm program driven with `kelm --calls`, the page's channel
// coming back as channel lines, against a scripted local model server on 127.0.0.1 that records
// every request body. cancel_run, steer_run and resolve_approval go in on the same input while a
// turn runs.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "cloud/tokens.h"
#include "platform/keychain.h"
#include "standins/account_service.h"
#include "standins/fake_cli_agents.h"
#include "standins/model_services.h"
#include "store/store.h"
#include "support/child_process.h"
#include "support/http_standin.h"
#include "support/kelm_process.h"
#include "support/secret_service.h"
#include "support/temp_dir.h"

namespace kelm::harness {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using support::StandinChunk;
using support::StandinReply;
using namespace std::chrono_literals;

// One streamed /api/chat answer: a line per text piece, the tool calls, then the done line.
StandinReply chat_stream(const std::vector<std::string>& pieces, const json& tool_calls = json::array(),
                         std::chrono::milliseconds pause = 1ms) {
  StandinReply reply;
  reply.headers = {{"Content-Type", "application/x-ndjson"}};
  for (const auto& piece : pieces) {
    reply.chunks.push_back({json({{"message", {{"role", "assistant"}, {"content", piece}}}, {"done", false}}).dump() + "\n", pause});
  }
  if (!tool_calls.empty()) {
    reply.chunks.push_back(
        {json({{"message", {{"role", "assistant"}, {"content", ""}, {"tool_calls", tool_calls}}}, {"done", false}}).dump() +
             "\n",
         pause});
  }
  reply.chunks.push_back({R"({"done":true,"eval_count":42,"eval_duration":2000000000})" "\n", pause});
  return reply;
}

json call_of(const std::string& name, json arguments = json::object()) {
  return json::array({{{"function", {{"name", name}, {"arguments", std::move(arguments)}}}}});
}

using Session = support::KelmSession;

std::vector<std::string> names_of(const std::vector<ordered_json>& events) {
  std::vector<std::string> out;
  for (const auto& event : events) out.push_back(event["event"].get<std::string>());
  return out;
}

class ChatBinary : public ::testing::Test {
 protected:
  ChatBinary() : env_(support::kelm_environment(dir_.path())) {
    env_["OLLAMA_HOST"] = model_.base_url();
    env_["KELM_TEST_ENDPOINTS"] =
        dir_.write_file("endpoints.json", json({{"account_api", nowhere_.base_url()},
                                                {"account_identity", nowhere_.base_url()},
                                                {"anthropic", model_.base_url()},
                                                {"openai", model_.base_url()}})
                                              .dump())
            .string();
    standins::serve_ollama_basics(model_, {"qwen3:8b"});
  }

  json chat_args(const std::string& text, json extra = json::object()) {
    json args = {{"model", "qwen3:8b"}, {"messages", json::array({{{"role", "user"}, {"content", text}}})}};
    args.update(extra);
    return args;
  }

  std::vector<json> chat_bodies() const {
    std::vector<json> out;
    for (const auto& request : model_.requests()) {
      if (request.path == "/api/chat") out.push_back(json::parse(request.body));
    }
    return out;
  }

  // Writes SQL into the program's database after a first call has created it.
  void exec_sql(const std::string& sql) {
    auto store = store::open_store(dir_ / "home/.local/share/app.kelm.desktop/index.sqlite3");
    ASSERT_TRUE(store) << store.error();
    auto lock = store::lock_store(**store);
    ASSERT_TRUE(lock);
    ASSERT_TRUE((*lock)->exec(sql));
  }

  support::TempDir dir_;
  support::HttpStandin nowhere_;
  support::HttpStandin model_;
  support::Environment env_;
};

TEST_F(ChatBinary, StreamsTokensAndEndsWithTheDoneCounts) {
  model_.script("POST", "/api/chat", chat_stream({"Hel", "lo"}));
  Session session(env_, dir_.path());
  auto answer = session.call("chat", chat_args("hello there", {{"runId", "r1"}}));
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["value"], nullptr);
  const auto events = session.channel_data();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].dump(), R"({"event":"token","data":{"text":"Hel"}})");
  EXPECT_EQ(events[1].dump(), R"({"event":"token","data":{"text":"lo"}})");
  EXPECT_EQ(events[2].dump(), R"({"event":"done","data":{"evalCount":42,"tokensPerSecond":21.0}})");
  const auto bodies = chat_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["stream"], true);
  EXPECT_EQ(bodies[0]["model"], "qwen3:8b");
  const auto& messages = bodies[0]["messages"];
  EXPECT_TRUE(messages[0]["content"].get<std::string>().starts_with("You can read the founder's mail"));
  EXPECT_EQ(messages.back()["content"], "hello there");
}

// An answer that breaks off is never shown as finished: the turn ends with an error event that
// says it was cut off, and no done event; how it broke off stays in the debug-call log.
TEST_F(ChatBinary, AStreamThatBreaksOffEndsWithAnErrorNotDone) {
  const std::string hel =
      json({{"message", {{"role", "assistant"}, {"content", "Hel"}}}, {"done", false}}).dump() +
      "\n";
  const std::string lo =
      json({{"message", {{"role", "assistant"}, {"content", "lo"}}}, {"done", false}}).dump() +
      "\n";
  auto ndjson = [](std::vector<std::string> pieces, support::Hold hold = support::Hold::kNone) {
    StandinReply reply;
    reply.headers = {{"Content-Type", "application/x-ndjson"}};
    for (auto& piece : pieces) reply.chunks.push_back({std::move(piece), 1ms});
    reply.hold = hold;
    return reply;
  };
  // Seventeen pieces of a mebibyte of line feeds: past the answer's bound without a single token.
  std::vector<std::string> flood(17, std::string(std::size_t{1} << 20, '\n'));
  struct Case {
    const char* name;
    StandinReply reply;
    std::vector<std::string> tokens;
    std::string logged;
  };
  const Case cases[] = {
      {"cut in the middle of a line",
       ndjson({hel, R"({"message":{"role":"assistant","con)"}, support::Hold::kCut),
       {"Hel"},
       "(stream broke: the connection to 127.0.0.1 broke before the whole answer arrived)"},
      {"a stream without its last line",
       ndjson({hel, lo}),
       {"Hel", "lo"},
       "(the answer ended without its closing line)"},
      {"a body that ends inside its last line",
       ndjson({hel, R"({"message":{"content":"lo"})"}),
       {"Hel"},
       "(the answer broke off in the middle of a line)"},
      {"a 200 answer that is not the model's stream",
       support::text_reply(200, "<html><body>502 Bad Gateway</body></html>"),
       {},
       "(no line of the answer was the model's stream)"},
      {"a body over the bound", ndjson(flood), {}, "(the answer passed 16 MiB)"},
  };
  const std::string cut_off =
      "The answer from Ollama at " + model_.base_url() +
      " was cut off before it finished. Ask again, or choose another model.";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model_.script("POST", "/api/chat", c.reply);
    Session session(env_, dir_.path());
    auto answer = session.call("chat", chat_args("hello there", {{"runId", "r1"}}));
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    const auto events = session.channel_data();
    ASSERT_EQ(events.size(), c.tokens.size() + 1);
    for (std::size_t i = 0; i < c.tokens.size(); ++i) {
      EXPECT_EQ(events[i].dump(),
                ordered_json({{"event", "token"}, {"data", {{"text", c.tokens[i]}}}}).dump());
    }
    EXPECT_EQ(events.back().dump(),
              ordered_json({{"event", "error"}, {"data", {{"message", cut_off}}}}).dump());
    const auto ai = session.call("debug_calls", {{"kind", "ai"}})["value"];
    ASSERT_FALSE(ai.empty());
    EXPECT_EQ(ai[0]["ok"], false);
    EXPECT_EQ(ai[0]["error"], cut_off + " " + c.logged);
  }
}

// A whole answer whose closing line comes without a line feed is still whole.
TEST_F(ChatBinary, AClosingLineWithoutItsLineFeedStillEndsTheAnswer) {
  StandinReply reply = chat_stream({"Hel", "lo"});
  reply.chunks.back().bytes = R"({"done":true,"eval_count":42,"eval_duration":2000000000})";
  model_.script("POST", "/api/chat", reply);
  Session session(env_, dir_.path());
  EXPECT_EQ(session.call("chat", chat_args("hello there", {{"runId", "r1"}}))["ok"], true);
  const auto events = session.channel_data();
  EXPECT_EQ(names_of(events), (std::vector<std::string>{"token", "token", "done"}));
  EXPECT_EQ(events.back().dump(),
            R"({"event":"done","data":{"evalCount":42,"tokensPerSecond":21.0}})");
}

TEST_F(ChatBinary, AProviderTurnRunsToolsOnTheApiAndStopsAtTheDailyCap) {
  auto secrets = support::ensure_secret_service();
  ASSERT_TRUE(secrets) << secrets.error();
  env_["DBUS_SESSION_BUS_ADDRESS"] = (*secrets)->bus_address;
  model_.script("POST", "/v1/messages",
                {standins::chunked_event_stream(standins::anthropic_stream_text({"Let me ", "check."}, "now", {"{", "}"}, false), 64),
                 standins::chunked_event_stream(standins::anthropic_stream_text({"It is noon."}, "", {}, false), 64)});
  Session session(env_, dir_.path());
  EXPECT_EQ(session.call("set_provider_flavour", {{"provider", "claude"}, {"flavour", "api"}})["ok"], true);
  EXPECT_EQ(session.call("set_provider_key", {{"provider", "claude"}, {"key", "sk-ant-test"}})["ok"], true);
  auto answer = session.call("chat", chat_args("what time is it", {{"route", "claude"}}));
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  const auto events = session.channel_data();
  EXPECT_EQ(names_of(events),
            (std::vector<std::string>{"token", "token", "toolStart", "toolDone", "token", "done"}));
  EXPECT_EQ(events.back()["data"]["evalCount"], 57);
  const auto requests = model_.requests();
  int messages_calls = 0;
  for (const auto& request : requests) {
    if (request.path != "/v1/messages") continue;
    ++messages_calls;
    EXPECT_EQ(json::parse(request.body)["model"], "claude-sonnet-5-5");
  }
  EXPECT_EQ(messages_calls, 2);

  // The first turn's tokens are over a cap of one: the next turn is refused before it asks.
  EXPECT_EQ(session.call("set_provider_cap", {{"provider", "claude"}, {"tokens", 1}})["ok"], true);
  const auto before = session.channel_data().size();
  EXPECT_EQ(session.call("chat", chat_args("again", {{"route", "claude"}}))["ok"], true);
  const auto after = session.channel_data();
  ASSERT_EQ(after.size(), before + 1);
  EXPECT_EQ(after.back()["event"], "error");
  EXPECT_NE(after.back()["data"]["message"].get<std::string>().find("Claude"), std::string::npos)
      << after.back().dump();
  int later_calls = 0;
  for (const auto& request : model_.requests()) later_calls += request.path == "/v1/messages";
  EXPECT_EQ(later_calls, 2);
}

// The openai route on the API flavour speaks the Responses API: its text deltas come back as
// tokens, its function call runs as a tool, and the next request hands the call and its output
// back under the call's id.
TEST_F(ChatBinary, AnOpenAiTurnStreamsTheResponsesEventsAndAnswersItsFunctionCall) {
  auto secrets = support::ensure_secret_service();
  ASSERT_TRUE(secrets) << secrets.error();
  env_["DBUS_SESSION_BUS_ADDRESS"] = (*secrets)->bus_address;
  model_.script(
      "POST", "/v1/responses",
      {standins::chunked_event_stream(
           standins::openai_stream_text({"Let me ", "check."}, "now", {"{", "}"}, 40, 9), 50),
       standins::chunked_event_stream(
           standins::openai_stream_text({"It is ", "noon."}, "", {}, 70, 6), 50)});
  Session session(env_, dir_.path());
  EXPECT_EQ(
      session.call("set_provider_flavour", {{"provider", "openai"}, {"flavour", "api"}})["ok"],
      true);
  EXPECT_EQ(
      session.call("set_provider_key", {{"provider", "openai"}, {"key", "sk-openai-test"}})["ok"],
      true);
  auto answer =
      session.call("chat", chat_args("what time is it", {{"route", "openai"}, {"runId", "oa-1"}}));
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["value"], nullptr);

  const auto events = session.channel_data();
  ASSERT_EQ(events.size(), 7u) << ::testing::PrintToString(events);
  EXPECT_EQ(events[0].dump(), R"({"event":"token","data":{"text":"Let me "}})");
  EXPECT_EQ(events[1].dump(), R"({"event":"token","data":{"text":"check."}})");
  EXPECT_EQ(events[2].dump(), R"({"event":"toolStart","data":{"name":"now"}})");
  EXPECT_EQ(events[3]["event"], "toolDone");
  EXPECT_EQ(events[3]["data"]["name"], "now");
  EXPECT_EQ(events[3]["data"]["ok"], true);
  EXPECT_EQ(events[4].dump(), R"({"event":"token","data":{"text":"It is "}})");
  EXPECT_EQ(events[5].dump(), R"({"event":"token","data":{"text":"noon."}})");
  EXPECT_EQ(events[6].dump(), R"({"event":"done","data":{"evalCount":6,"tokensPerSecond":null}})");

  std::vector<json> bodies;
  for (const auto& request : model_.requests()) {
    if (request.path != "/v1/responses") continue;
    EXPECT_EQ(request.header("authorization"), "Bearer sk-openai-test");
    bodies.push_back(json::parse(request.body));
  }
  ASSERT_EQ(bodies.size(), 2u);
  for (const auto& body : bodies) {
    EXPECT_EQ(body["model"], "gpt-6.1-sol");
    EXPECT_EQ(body["stream"], true);
    EXPECT_EQ(body["store"], false);
    EXPECT_TRUE(
        body["instructions"].get<std::string>().starts_with("You can read the founder's mail"));
    bool offers_now = false;
    for (const auto& tool : body["tools"])
      offers_now = offers_now || (tool["type"] == "function" && tool["name"] == "now");
    EXPECT_TRUE(offers_now) << body["tools"].dump();
  }
  EXPECT_EQ(bodies[0]["input"].dump(), R"([{"content":"what time is it","role":"user"}])");
  const auto& input = bodies[1]["input"];
  ASSERT_EQ(input.size(), 4u) << input.dump();
  EXPECT_EQ(input[1].dump(), R"({"content":"Let me check.","role":"assistant"})");
  EXPECT_EQ(input[2].dump(),
            R"({"arguments":"{}","call_id":"call_01","name":"now","type":"function_call"})");
  EXPECT_EQ(input[3]["type"], "function_call_output");
  EXPECT_EQ(input[3]["call_id"], "call_01");
  // The clock's own answer, not outside text: it goes back as it is, unfenced.
  EXPECT_NE(input[3]["output"].get<std::string>().find(" (UTC). Day of week: "), std::string::npos)
      << input[3].dump();
  EXPECT_TRUE(chat_bodies().empty()) << "the local model was not asked";
}

// A tool call whose arguments nest 10,000 deep, on either provider's API: the call fails with the
// sentence, the model hears why, and the turn ends with the model's next answer. The program stays
// up (the deep arguments used to overflow its stack when they were copied).
TEST_F(ChatBinary, ToolArgumentsNestedTooDeeplyFailTheCallOnBothApiRoutes) {
  auto secrets = support::ensure_secret_service();
  ASSERT_TRUE(secrets) << secrets.error();
  env_["DBUS_SESSION_BUS_ADDRESS"] = (*secrets)->bus_address;
  const std::string sentence =
      "the arguments nest more than 127 levels deep, so the call was not run";
  std::vector<std::string> deep;
  for (int i = 0; i < 10; ++i) deep.push_back(std::string(1000, '['));
  for (int i = 0; i < 10; ++i) deep.push_back(std::string(1000, ']'));
  struct Case {
    std::string route;
    std::string path;
    StandinReply asking;
    StandinReply answering;
  };
  const Case cases[] = {
      {"claude", "/v1/messages",
       standins::chunked_event_stream(
           standins::anthropic_stream_text({"Let me check."}, "now", deep, false), 4096),
       standins::chunked_event_stream(
           standins::anthropic_stream_text({"It is noon."}, "", {}, false), 4096)},
      {"openai", "/v1/responses",
       standins::chunked_event_stream(
           standins::openai_stream_text({"Let me check."}, "now", deep, 40, 9), 4096),
       standins::chunked_event_stream(standins::openai_stream_text({"It is noon."}, "", {}, 70, 6),
                                      4096)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    model_.script("POST", c.path, {c.asking, c.answering});
    Session session(env_, dir_.path());
    EXPECT_EQ(
        session.call("set_provider_flavour", {{"provider", c.route}, {"flavour", "api"}})["ok"],
        true);
    EXPECT_EQ(session.call("set_provider_key",
                           {{"provider", c.route}, {"key", "sk-test-" + c.route}})["ok"],
              true);
    auto answer = session.call("chat", chat_args("what time is it", {{"route", c.route}}));
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    const auto events = session.channel_data();
    ASSERT_EQ(names_of(events),
              (std::vector<std::string>{"token", "toolStart", "toolDone", "token", "done"}))
        << ::testing::PrintToString(events);
    EXPECT_EQ(events[2]["data"]["name"], "now");
    EXPECT_EQ(events[2]["data"]["ok"], false);
    EXPECT_EQ(events[2]["data"]["summary"], sentence);
    EXPECT_EQ(events[3]["data"]["text"], "It is noon.");
    std::vector<std::string> bodies;
    for (const auto& request : model_.requests()) {
      if (request.path == c.path) bodies.push_back(request.body);
    }
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_NE(bodies[1].find("Error: " + sentence), std::string::npos) << bodies[1];
    // Still up: the next call is answered.
    EXPECT_EQ(
        session.call("set_provider_flavour", {{"provider", c.route}, {"flavour", "api"}})["ok"],
        true);
  }
}

// With the command-line flavour the claude route runs the founder's own claude program: its
// stream-json lines come back as the turn's events, and the conversation goes in on its input.
TEST_F(ChatBinary, TheClaudeRouteOnItsCommandLineAgentStreamsWhatTheAgentPrints) {
  standins::FakeCliAgents agents;
  agents.claude().script(support::Behaviour{.output = {{support::Stream::Out, standins::claude_line::text_delta("Hel")},
                                                       {support::Stream::Out, standins::claude_line::text_delta("lo")},
                                                       {support::Stream::Out, standins::claude_line::result(30, 12)}}});
  Session session(env_, dir_.path());
  EXPECT_EQ(session.call("set_claude_cli", {{"path", agents.claude().executable().string()}})["ok"], true);
  EXPECT_EQ(session.call("set_provider_flavour", {{"provider", "claude"}, {"flavour", "cli"}})["ok"], true);
  auto answer = session.call("chat", chat_args("hello from the founder", {{"route", "claude"}, {"runId", "cli-1"}}));
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  const auto events = session.channel_data();
  ASSERT_EQ(events.size(), 3u) << ::testing::PrintToString(events);
  EXPECT_EQ(events[0].dump(), R"({"event":"token","data":{"text":"Hel"}})");
  EXPECT_EQ(events[1].dump(), R"({"event":"token","data":{"text":"lo"}})");
  EXPECT_EQ(events[2]["event"], "done");
  EXPECT_EQ(events[2]["data"]["evalCount"], 12);
  const auto runs = agents.claude().invocations();
  ASSERT_TRUE(runs) << runs.error();
  ASSERT_EQ(runs->size(), 1u);
  EXPECT_NE((*runs)[0].input.find("hello from the founder"), std::string::npos) << (*runs)[0].input;
  EXPECT_TRUE(chat_bodies().empty()) << "the local model was not asked";
}

// A local process holds 1,100 connections to the tool server open without ever sending a request,
// more than the program's 1,024 descriptors, while a command-line agent's turn calls a tool: the
// call is answered at once, and the program answers the page afterwards.
TEST_F(ChatBinary,
       AToolCallIsAnsweredWhileAnotherProcessHoldsOneThousandOneHundredIdleConnections) {
  standins::FakeCliAgents agents;
  const auto release = dir_ / "release-the-call";
  agents.claude().script(support::Behaviour{
      .output = {
          {support::Stream::Out, standins::claude_line::text_delta("ready")},
          {support::Stream::Out,
           R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":{{mcp}}}}})"
           "\n",
           {},
           R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"now","arguments":{}}})",
           release},
          {support::Stream::Out, standins::claude_line::result(3, 2)}}});
  Session session(env_, dir_.path());
  // The program runs with the descriptor limit of a desktop session, whatever this test has.
  rlimit program_limit{};
  ASSERT_EQ(::prlimit(session.pid(), RLIMIT_NOFILE, nullptr, &program_limit), 0);
  program_limit.rlim_cur = 1024;
  ASSERT_EQ(::prlimit(session.pid(), RLIMIT_NOFILE, &program_limit, nullptr), 0);
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_cur < 1400) {
    own.rlim_cur = std::min<rlim_t>(own.rlim_max, 1400);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  }
  ASSERT_GE(own.rlim_cur, 1400u) << "this test needs 1,400 descriptors of its own";

  EXPECT_EQ(session.call("set_claude_cli", {{"path", agents.claude().executable().string()}})["ok"],
            true);
  EXPECT_EQ(
      session.call("set_provider_flavour", {{"provider", "claude"}, {"flavour", "cli"}})["ok"],
      true);
  const int turn =
      session.send("chat", chat_args("what time is it", {{"route", "claude"}, {"runId", "held"}}));
  ASSERT_TRUE(session.wait([&](const auto&) { return !session.channel_data().empty(); }));
  const auto runs = agents.claude().invocations();
  ASSERT_TRUE(runs) << runs.error();
  ASSERT_EQ(runs->size(), 1u);
  const auto& argv = (*runs)[0].argv;
  const auto flag = std::find(argv.begin(), argv.end(), "--mcp-config");
  ASSERT_TRUE(flag != argv.end() && flag + 1 != argv.end());
  const json config = json::parse((*runs)[0].files.at(*(flag + 1)));
  const std::string url = config["mcpServers"]["kelm"]["url"];
  const int port = std::stoi(url.substr(std::string_view("http://127.0.0.1:").size()));

  std::vector<int> held;
  for (int i = 0; i < 1100; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
        << std::strerror(errno);
    held.push_back(fd);
  }

  const auto released_at = std::chrono::steady_clock::now();
  std::ofstream(release) << "go";
  std::string answer;
  ASSERT_TRUE(session.wait([&](const auto&) {
    const auto events = session.channel_data();
    if (events.size() < 2) return false;
    answer = events[1]["data"]["text"];
    return true;
  }));
  const auto took = std::chrono::steady_clock::now() - released_at;
  EXPECT_LT(took, 5s) << "the tool call waited behind the idle connections";
  EXPECT_TRUE(answer.starts_with("200 {")) << answer;
  EXPECT_NE(answer.find("Day of week"), std::string::npos) << answer;
  EXPECT_EQ(session.result(turn)["ok"], true);
  EXPECT_EQ(
      session.call("set_provider_flavour", {{"provider", "claude"}, {"flavour", "cli"}})["ok"],
      true);
  for (const int fd : held) ::close(fd);
}

// The children of `parent` started from `program`, by /proc.
std::vector<pid_t> children_running(pid_t parent, const std::filesystem::path& program) {
  std::vector<pid_t> out;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() ||
        !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // "PID (COMMAND) STATE PPID ...": the command may hold spaces and parentheses.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    std::error_code link_error;
    if (ppid == parent &&
        std::filesystem::read_symlink(entry.path() / "exe", link_error) == program) {
      out.push_back(static_cast<pid_t>(std::stoi(name)));
    }
  }
  return out;
}

// Gone, or a zombie that nobody has reaped yet: either way it runs no more.
bool has_ended(pid_t pid) {
  const auto state = support::process_state(pid);
  return !state || *state == 'Z' || *state == 'X';
}

// The program killed outright while its command-line agent runs a chat turn: the agent does not
// run on without it.
TEST_F(ChatBinary, TheCommandLineAgentEndsWhenTheProgramIsKilled) {
  // A killed program cannot remove the agent's private folders; they go with the test's own.
  env_["TMPDIR"] = dir_.make_dir("tmp").string();
  standins::FakeCliAgents agents;
  agents.claude().script(support::Behaviour{
      .output = {{support::Stream::Out, standins::claude_line::text_delta("Hel")}},
      .ending = support::Ending::HangUntilKilled});
  Session session(env_, dir_.path());
  EXPECT_EQ(session.call("set_claude_cli", {{"path", agents.claude().executable().string()}})["ok"],
            true);
  EXPECT_EQ(
      session.call("set_provider_flavour", {{"provider", "claude"}, {"flavour", "cli"}})["ok"],
      true);
  session.send("chat", chat_args("hello", {{"route", "claude"}, {"runId", "cli-kill"}}));
  ASSERT_TRUE(session.wait([&](const auto&) { return !session.channel_data().empty(); }));
  const auto agent = children_running(session.pid(), agents.claude().executable());
  ASSERT_EQ(agent.size(), 1u) << "the agent runs as the program's child";

  ASSERT_EQ(::kill(session.pid(), SIGKILL), 0);
  bool ended = false;
  for (int i = 0; i < 500 && !ended; ++i) {
    ended = has_ended(agent[0]);
    if (!ended) std::this_thread::sleep_for(20ms);
  }
  if (!ended) ::kill(agent[0], SIGKILL);  // leave nothing running behind the test
  EXPECT_TRUE(ended) << "the agent still ran 10 s after the program was killed";
}

TEST_F(ChatBinary, GivesUpAfterEightRoundsAndSendsTheLastStepNoTools) {
  model_.script("POST", "/api/chat", chat_stream({}, call_of("now")));
  Session session(env_, dir_.path());
  auto answer = session.call("chat", chat_args("hello"));
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  const auto bodies = chat_bodies();
  ASSERT_EQ(bodies.size(), 9u);
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(bodies[i].contains("tools")) << i;
  EXPECT_FALSE(bodies[8].contains("tools"));
  const auto events = session.channel_data();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().dump(), R"({"event":"error","data":{"message":"gave up after 8 rounds of tool calls"}})");
  for (const auto& name : names_of(events)) EXPECT_NE(name, "done");
}

TEST_F(ChatBinary, NudgesOnceAndMarksTheAnswerUnchecked) {
  model_.script("POST", "/api/chat",
                {chat_stream({"Nothing new."}), chat_stream({"Still nothing."}), chat_stream({"Final."})});
  Session session(env_, dir_.path());
  auto answer = session.call("chat", chat_args("What is in my inbox?"));
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  const auto bodies = chat_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[1]["messages"].back()["content"],
            "You answered without checking. Call the tool that would tell you, then answer only from what it "
            "returns.");
  const auto events = session.channel_data();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2]["data"]["name"], "check");
  EXPECT_EQ(events.back()["event"], "done");
}

TEST_F(ChatBinary, ClipsAndFencesAToolResult) {
  std::string big;
  for (int i = 0; i < 10000; ++i) big += static_cast<char>('a' + i % 26);
  std::filesystem::create_directories(dir_ / "work");
  std::ofstream(dir_ / "work" / "big.txt") << big;
  model_.script("POST", "/api/chat",
                {chat_stream({}, call_of("read_file", {{"path", "big.txt"}})), chat_stream({"Read it."})});
  Session session(env_, dir_.path());
  auto answer = session.call("chat", chat_args("summarise big.txt", {{"workspace", (dir_ / "work").string()}}));
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  const auto bodies = chat_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  const auto& tool = bodies[1]["messages"].back();
  EXPECT_EQ(tool["role"], "tool");
  EXPECT_EQ(tool["tool_name"], "read_file");
  const std::string content = tool["content"];
  EXPECT_TRUE(content.starts_with("<<<OUTSIDE ")) << content.substr(0, 80);
  EXPECT_NE(content.find("tool=read_file>>>"), std::string::npos);
  EXPECT_NE(content.find(" characters trimmed to fit; this is an excerpt"), std::string::npos);
  EXPECT_NE(content.rfind("<<<END "), std::string::npos);
  const auto names = names_of(session.channel_data());
  EXPECT_EQ(names, (std::vector<std::string>{"toolStart", "toolDone", "token", "done"}));
}

TEST_F(ChatBinary, SteeringMidTurnReachesTheNextStep) {
  model_.script("POST", "/api/chat", {chat_stream({"One", " moment", " please"}, json::array(), 400ms), chat_stream({"Done."})});
  Session session(env_, dir_.path());
  const int id = session.send("chat", chat_args("hello", {{"runId", "steer-1"}}));
  ASSERT_TRUE(session.wait([&](const auto&) { return !session.channel_data().empty(); }));
  session.send("steer_run", {{"runId", "steer-1"}, {"text", "also check Ann"}});
  session.send("steer_run", {{"runId", "steer-1"}, {"text", "and Bo"}});
  EXPECT_EQ(session.result(id)["ok"], true);
  const auto bodies = chat_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  const auto& messages = bodies[1]["messages"];
  const auto n = messages.size();
  EXPECT_EQ(messages[n - 3]["role"], "assistant");
  EXPECT_EQ(messages[n - 2]["content"], "also check Ann");
  EXPECT_EQ(messages[n - 1]["content"], "and Bo");
}

TEST_F(ChatBinary, CancelStopsTheTurnWithoutAClosingEvent) {
  model_.script("POST", "/api/chat", chat_stream({"a", "b", "c", "d", "e"}, json::array(), 300ms));
  Session session(env_, dir_.path());
  const int id = session.send("chat", chat_args("hello", {{"runId", "cancel-1"}}));
  ASSERT_TRUE(session.wait([&](const auto&) { return !session.channel_data().empty(); }));
  auto cancelled = session.call("cancel_run", {{"runId", "cancel-1"}});
  EXPECT_EQ(cancelled["value"], nullptr);
  EXPECT_EQ(session.result(id)["ok"], true);
  const auto names = names_of(session.channel_data());
  EXPECT_LT(names.size(), 5u);
  for (const auto& name : names) EXPECT_EQ(name, "token");
  // The id left the registry with the turn: a later cancel of it finds nothing and answers null.
  EXPECT_EQ(session.call("cancel_run", {{"runId", "cancel-1"}})["value"], nullptr);
}

TEST_F(ChatBinary, DelegationAsksAndFollowsTheAnswer) {
  for (bool approved : {false, true}) {
    SCOPED_TRACE(approved);
    model_.script("POST", "/api/chat",
                  {chat_stream({}, call_of("delegate", {{"task", "  sum up the week  "}})),
                   chat_stream({approved ? "Helper result\nmore" : "Understood."}), chat_stream({"All done."})});
    Session session(env_, dir_.path());
    const std::string run = approved ? "d-yes" : "d-no";
    const int id = session.send("chat", chat_args("plan", {{"runId", run}, {"surface", "interactive"}}));
    ordered_json asked;
    ASSERT_TRUE(session.wait([&](const auto&) {
      for (const auto& event : session.channel_data()) {
        if (event["event"] == "approvalRequired") asked = event;
      }
      return !asked.is_null();
    }));
    EXPECT_EQ(asked["data"]["tool"], "delegate");
    EXPECT_EQ(asked["data"]["prompt"], "Let Kelm delegate this to a helper?\n\nsum up the week");
    session.send("resolve_approval", {{"runId", run}, {"callId", "not-it"}, {"approved", true}});
    session.send("resolve_approval", {{"runId", run}, {"callId", asked["data"]["callId"]}, {"approved", approved}});
    EXPECT_EQ(session.result(id)["ok"], true);
    const std::size_t before = approved ? 2 : 0;
    ordered_json done_call;
    for (const auto& event : session.channel_data()) {
      if (event["event"] == "toolDone") done_call = event;
    }
    auto bodies = chat_bodies();
    bodies.erase(bodies.begin(), bodies.begin() + static_cast<std::ptrdiff_t>(std::min(before, bodies.size())));
    if (approved) {
      EXPECT_EQ(done_call["data"]["summary"], "delegated: Helper result");
      EXPECT_EQ(done_call["data"]["ok"], true);
      ASSERT_EQ(bodies.size(), 3u);
      EXPECT_EQ(bodies[1]["messages"].back()["content"], "sum up the week");
      EXPECT_TRUE(bodies[1]["messages"][0]["content"].get<std::string>().starts_with("You are a focused helper"));
      EXPECT_EQ(bodies[2]["messages"].back()["content"], "Helper result\nmore");
    } else {
      EXPECT_EQ(done_call["data"]["summary"], "you did not approve the delegation, so it was not run.");
      EXPECT_EQ(done_call["data"]["ok"], false);
      ASSERT_EQ(bodies.size(), 2u);
      EXPECT_TRUE(bodies[1]["messages"].back()["content"].get<std::string>().starts_with("A tool call was rejected."));
    }
  }
}

TEST_F(ChatBinary, RefusesBeforeAnyModelRequest) {
  Session session(env_, dir_.path());
  ASSERT_EQ(session.call("chat_threads", {{"account", "a"}, {"agentId", "x"}})["ok"], true);
  exec_sql(R"sql(INSERT INTO agents (id, account, name, role, remit, prompt, tier, route, created_by, created_at,
                 updated_at) VALUES ('ag1', 'acct', 'Scout', 'worker', '', '', 'corpus', 'default', 'kelm',
                 '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z'))sql");
  struct Case {
    json extra;
    std::string message;
  };
  const Case cases[] = {
      {{{"agent", "ag1"}},
       "Scout was created by Kelm and has not been approved yet. Approve it in Agents to let it work."},
      {{{"route", "kelm"}}, "Agents can't run on Kelm AI. Choose where they run in Integrations \u203a AI."},
      {{{"route", "kelm"}, {"surface", "interactive"}},
       "The Kelm route runs from the chat view \u2014 this turn should not have reached the local loop."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto answer = session.call("chat", chat_args("hi", c.extra));
    EXPECT_EQ(answer["value"], nullptr) << answer.dump();
  }
  std::vector<std::string> messages;
  for (const auto& event : session.channel_data()) messages.push_back(event["data"]["message"]);
  ASSERT_EQ(messages.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(messages[i], cases[i].message);
  EXPECT_TRUE(chat_bodies().empty());
}

// Local-only mode keeps every host of the maker out of a chat turn. Signed in, a turn reads the
// account's scopes and offers the tools they grant; in local-only mode the same founder's turn
// runs without them, the kelm route is refused with its sentences, the cloud chat says that
// local-only mode is on, and the account service hears nothing at all.
TEST_F(ChatBinary, InLocalOnlyModeATurnRunsWithoutTheAccountAndTheKelmRouteIsRefused) {
  auto secrets = support::ensure_secret_service();
  ASSERT_TRUE(secrets) << secrets.error();
  env_["DBUS_SESSION_BUS_ADDRESS"] = (*secrets)->bus_address;
  standins::AccountService account;
  account.set_account_json(
      R"({"user":{"id":"user-1","email":"founder@example.com","name":"Ada Founder","emails":["founder@example.com"]},)"
      R"("org":{"id":"org-1","name":"Example Ltd"},"scopes":["openid","kelm.me.read","kelm.tasks.read"],)"
      R"("client_id":"kelm-desktop"})");
  json endpoints = json::parse(account.endpoints_json());
  endpoints["openai"] = model_.base_url();
  endpoints["anthropic"] = model_.base_url();
  env_["KELM_TEST_ENDPOINTS"] =
      dir_.write_file("account-endpoints.json", endpoints.dump()).string();
  const auto issued = account.issue_session();
  ASSERT_TRUE(platform::keychain_set(
      platform::keychain_service(), cloud::kTokensAccount,
      cloud::tokens_json(
          {issued.access_token, issued.refresh_token, cloud::unix_now_secs() + 3600, {}})));
  model_.script("POST", "/api/chat", {chat_stream({"Signed in."}), chat_stream({"Only here."})});
  const auto offered = [](const json& body) {
    std::vector<std::string> names;
    for (const auto& tool : body["tools"]) names.push_back(tool["function"]["name"]);
    return std::find(names.begin(), names.end(), "list_tasks") != names.end();
  };

  {
    Session online(env_, dir_.path());
    EXPECT_EQ(online.call("chat", chat_args("hello"))["ok"], true);
  }
  ASSERT_EQ(account.requests_to(standins::Face::Api, "/v1/me").size(), 1u);
  ASSERT_EQ(chat_bodies().size(), 1u);
  EXPECT_TRUE(offered(chat_bodies()[0])) << "the account's scopes grant the task tools";
  const auto heard = account.requests().size();

  env_["KELM_LOCAL_ONLY"] = "1";
  Session local(env_, dir_.path());
  auto turn = local.call("chat", chat_args("hello again", {{"runId", "local-1"}}));
  EXPECT_EQ(turn["ok"], true) << turn.dump();
  EXPECT_EQ(turn["value"], nullptr);
  auto events = local.channel_data();
  ASSERT_EQ(events.size(), 2u) << ::testing::PrintToString(events);
  EXPECT_EQ(events[0].dump(), R"({"event":"token","data":{"text":"Only here."}})");
  EXPECT_EQ(events[1]["event"], "done");
  ASSERT_EQ(chat_bodies().size(), 2u);
  EXPECT_FALSE(offered(chat_bodies()[1])) << "no scopes are read in local-only mode";
  EXPECT_EQ(chat_bodies()[1]["messages"].back()["content"], "hello again");

  for (const json& extra :
       {json{{"route", "kelm"}, {"surface", "interactive"}}, json{{"route", "kelm"}}}) {
    auto refused = local.call("chat", chat_args("hi", extra));
    EXPECT_EQ(refused["ok"], true) << refused.dump();
    EXPECT_EQ(refused["value"], nullptr);
  }
  events = local.channel_data();
  ASSERT_EQ(events.size(), 4u) << ::testing::PrintToString(events);
  EXPECT_EQ(events[2]["data"]["message"],
            "The Kelm route runs from the chat view \u2014 this turn should not have reached the "
            "local loop.");
  EXPECT_EQ(events[3]["data"]["message"],
            "Agents can't run on Kelm AI. Choose where they run in Integrations \u203a AI.");
  auto cloud_chat = local.call("cloud_chat", {{"message", "hi"}});
  EXPECT_EQ(cloud_chat["ok"], false);
  EXPECT_EQ(
      cloud_chat["error"].dump(),
      R"({"kind":"NotSignedIn","message":"Kelm runs in local-only mode, so it does not contact the account )"
      R"(service. Unset KELM_LOCAL_ONLY and restart to use it."})");
  EXPECT_EQ(chat_bodies().size(), 2u);
  EXPECT_EQ(account.requests().size(), heard) << "local-only mode contacted the account service";
}

// The page lists a page of the newest threads; a caller that names no limit gets them all, and
// a limit past what one answer may carry is held to it.
TEST_F(ChatBinary, ListsTheNewestThreadsUpToTheLimitAsked) {
  Session session(env_, dir_.path());
  ASSERT_EQ(session.call("chat_threads", {{"account", "acct"}, {"agentId", "ag1"}})["ok"], true);
  exec_sql(R"sql(WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10001)
                 INSERT INTO chat_threads (id, account, agent_id, title, created_at, updated_at)
                 SELECT printf('t%05d', i), 'acct', 'ag1', 'T', '2026-01-01T00:00:00.000Z',
                        printf('2026-01-01T%05d', i) FROM n)sql");
  struct Case {
    json args;
    std::size_t count;
    std::string newest;
  };
  for (const Case& c : std::vector<Case>{{json::object(), 10001, "t10001"},
                                         {{{"limit", 3}}, 3, "t10001"},
                                         {{{"limit", 1'000'000}}, 10000, "t10001"}}) {
    json args = {{"account", "acct"}, {"agentId", "ag1"}};
    args.update(c.args);
    auto listed = session.call("chat_threads", args);
    ASSERT_EQ(listed["ok"], true) << listed.dump().substr(0, 500);
    ASSERT_EQ(listed["value"].size(), c.count) << args.dump();
    EXPECT_EQ(listed["value"][0]["id"], c.newest) << args.dump();
  }
  auto page = session.call("chat_threads", {{"account", "acct"}, {"agentId", "ag1"}, {"limit", 3}});
  EXPECT_EQ(page["value"][2]["id"], "t09999");
  for (const json& limit : {json(-1), json("3"), json(1.5)}) {
    auto refused = session.call("chat_threads", {{"account", "acct"}, {"agentId", "ag1"}, {"limit", limit}});
    EXPECT_EQ(refused["ok"], false) << limit.dump();
    EXPECT_NE(refused.dump().find("limit"), std::string::npos) << refused.dump();
  }
}

TEST_F(ChatBinary, StoresConversationsAndApprovesAnAgentOnce) {
  Session session(env_, dir_.path());
  const json thread = {{"id", "t1"}, {"account", "acct"}, {"agentId", "ag1"}, {"title", "First"},
                       {"createdAt", "2026-01-01T00:00:00.000Z"}, {"updatedAt", "x"}};
  const json turn = {{"role", "user"}, {"text", "hi"}, {"error", false}, {"stopped", false}};
  EXPECT_EQ(session.call("chat_save", {{"thread", thread}, {"turns", {turn, turn}}})["ok"], true);
  json renamed = thread;
  renamed["title"] = "Second";
  EXPECT_EQ(session.call("chat_save", {{"thread", renamed}, {"turns", {turn}}})["ok"], true);
  auto listed = session.call("chat_threads", {{"account", "acct"}, {"agentId", "ag1"}});
  ASSERT_EQ(listed["value"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["value"][0]["title"], "First");
  EXPECT_EQ(listed["value"][0]["turns"], 1);
  auto turns = session.call("chat_turns", {{"threadId", "t1"}});
  EXPECT_EQ(turns["value"].dump(),
            R"([{"role":"user","text":"hi","model":null,"ms":null,"tools":null,"proposals":null,"error":false,"stopped":false}])");
  auto refused = session.call("chat_save", {{"thread", thread}, {"turns", {{{"role", "user"}, {"text", "x"}, {"error", false}}}}});
  EXPECT_EQ(refused["ok"], false);
  EXPECT_NE(refused["error"].get<std::string>().find("turns"), std::string::npos) << refused.dump();
  EXPECT_EQ(session.call("chat_turns", {{"threadId", "t1"}})["value"].size(), 1u);
  EXPECT_EQ(session.call("chat_delete", {{"threadId", "t1"}})["value"], nullptr);
  EXPECT_EQ(session.call("chat_turns", {{"threadId", "t1"}})["value"], json::array());

  exec_sql(R"sql(INSERT INTO agents (id, account, name, role, remit, prompt, tier, route, created_by, created_at,
                 updated_at) VALUES ('ag1', 'acct', 'Scout', 'worker', '', '', 'corpus', 'default', 'kelm',
                 '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z'))sql");
  EXPECT_EQ(session.call("approve_agent", {{"id", "ag1"}})["value"], nullptr);
  auto store = store::open_store(dir_ / "home/.local/share/app.kelm.desktop/index.sqlite3");
  ASSERT_TRUE(store);
  auto first = [&] {
    auto lock = store::lock_store(**store);
    auto statement = (*lock)->prepare("SELECT approved_at FROM agents WHERE id = 'ag1'");
    EXPECT_TRUE(statement && *statement->step());
    return statement->text(0);
  };
  const std::string approved = first();
  EXPECT_FALSE(approved.empty());
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(session.call("approve_agent", {{"id", "ag1"}})["value"], nullptr);
  EXPECT_EQ(first(), approved);
  auto nobody = session.call("approve_agent", {{"id", "nobody"}});
  EXPECT_EQ(nobody["ok"], false);
  EXPECT_EQ(nobody["error"], "no agent `nobody`");
}

TEST_F(ChatBinary, SavesADraftInsideTheFolderOnly) {
  std::filesystem::create_directories(dir_ / "work");
  Session session(env_, dir_.path());
  struct Case {
    std::string name;
    bool ok;
    std::string answer;
  };
  const Case cases[] = {
      {"  plan.md ", true, "docs/plan.md"},
      {"docs/Plan.MD", true, "docs/Plan.MD"},
      {"notes", false, "`notes` needs a file extension"},
      {"a.pdf", false, "`.pdf` is not a document type this app writes. Use one of: md, txt, csv, json"},
      {"../escape.md", false, "`docs/../escape.md` climbs out of the folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = session.call("save_draft", {{"path", (dir_ / "work").string()}, {"name", c.name}, {"content", "x"}});
    EXPECT_EQ(answer["ok"], c.ok) << answer.dump();
    EXPECT_EQ(c.ok ? answer["value"] : answer["error"], c.answer);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "work" / "escape.md"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "escape.md"));
}

}  // namespace
}  // namespace kelm::harness
