#include "model/router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "model/model_fixture.h"
#include "model/ollama.h"

namespace kelm::model {
namespace {

using testing::ModelTest;
using Kind = ModelError::Kind;
using namespace std::chrono_literals;

class RouterTest : public ModelTest {
 protected:
  // Passes no session, since the local route doesn't use one.
  ModelResult<ModelReply> call_local(ModelRequest request) {
    return run(route_model_call(ollama_base(), nullptr, std::move(request), Route::kLocal));
  }
};

TEST_F(RouterTest, LocalCallSendsTheChatBodyAndReadsTheReply) {
  standins::serve_ollama_basics(ollama_, {"llama3.1:8b"});
  // The padding round the text is there to be trimmed: the reply and the log row below both hold
  // it without the spaces and the newline.
  ollama_.script("POST", "/api/chat", standins::ollama_chat_reply("  Two asks are open. \n", "llama3.1:8b"));
  ModelRequest request;
  request.prompt = "Summarise this.";
  request.system = "You read mail.";
  request.model = "llama3.1:8b";
  request.max_tokens = 400;
  request.context_size = 8192;
  request.temperature = 0.2f;
  auto reply = call_local(request);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->text, "Two asks are open.");
  EXPECT_EQ(reply->route, Route::kLocal);
  EXPECT_EQ(reply->model, "llama3.1:8b");
  EXPECT_EQ(reply->input_tokens, 12u);
  EXPECT_EQ(reply->output_tokens, 5u);
  EXPECT_FALSE(reply->truncated);
  auto sent = ollama_.last_request();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->path, "/api/chat");
  // Compared as parsed JSON, so the order of keys and the white space in the expected text don't
  // matter.
  EXPECT_EQ(nlohmann::json::parse(sent->body),
            nlohmann::json::parse(
                R"({"model":"llama3.1:8b","messages":[{"role":"system","content":"You read mail."},
              {"role":"user","content":"Summarise this."}],"stream":false,"think":false,
              "options":{"num_predict":400,"repeat_penalty":1.15,"num_ctx":8192,"temperature":0.2}})"));
  // Looks at the raw text as well, to pin how the number is written and that the temperature
  // closes the options object.
  EXPECT_NE(sent->body.find(R"("temperature":0.2})"), std::string::npos) << sent->body;

  const auto ai = rows("ai");
  ASSERT_EQ(ai.size(), 1u);
  EXPECT_EQ(ai[0].route, "local");
  EXPECT_EQ(ai[0].model, "llama3.1:8b");
  // Only the prompt is logged as sent; the system text is not part of the row.
  EXPECT_EQ(ai[0].sent, "Summarise this.");
  EXPECT_EQ(ai[0].response, "Two asks are open.");
  EXPECT_TRUE(ai[0].ok);
  const auto http = rows("http");
  ASSERT_FALSE(http.empty());
  EXPECT_EQ(http[0].method, "POST");
  EXPECT_EQ(http[0].path, "/api/chat");
  // The exchange's row keeps no bodies. The prompt and the answer are found in the "ai" row alone.
  EXPECT_EQ(http[0].sent, std::nullopt);
  EXPECT_EQ(http[0].response, std::nullopt);
  bool called = false;
  // Searches all the facts instead of the first one, so other facts written along the way don't
  // disturb the test.
  for (const auto& [event, name, n] : facts()) called = called || (event == "called" && name == "post:ollama" && n == 200);
  EXPECT_TRUE(called);
}

// A temperature goes out as the decimal it was written as, not as the float's nearest double.
TEST(LocalChatBody, WritesEachTemperatureAsItsDecimal) {
  struct Case {
    float temperature;
    std::string_view written;
  };
  // The closing brace in each expected text matters: without it "0.2" would also match
  // 0.20000000298023224. Zero is among the cases because a temperature that is set must be sent
  // even when its value is zero.
  const Case cases[] = {{0.1f, R"("temperature":0.1})"}, {0.2f, R"("temperature":0.2})"},
                        {0.3f, R"("temperature":0.3})"}, {0.7f, R"("temperature":0.7})"},
                        {1.0f, R"("temperature":1.0})"}, {0.0f, R"("temperature":0.0})"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    ModelRequest request;
    request.prompt = "p";
    request.temperature = c.temperature;
    const std::string body = local_chat_body(request, "m");
    EXPECT_NE(body.find(c.written), std::string::npos) << body;
  }
}

TEST_F(RouterTest, ABareRequestSendsOnlyTheDefaults) {
  ollama_.script("POST", "/api/chat", standins::ollama_chat_reply("ok", std::nullopt, "length"));
  ModelRequest request;
  request.prompt = "hi";
  auto reply = call_local(request);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->model, "qwen3:8b");  // the reply named no model: the one asked for
  EXPECT_TRUE(reply->truncated);
  EXPECT_EQ(nlohmann::json::parse(ollama_.last_request()->body),
            nlohmann::json::parse(R"({"model":"qwen3:8b","messages":[{"role":"user","content":"hi"}],
              "stream":false,"think":false,"options":{"num_predict":1024,"repeat_penalty":1.15}})"));
}

TEST_F(RouterTest, LocalFailuresAreSentencesWithTheirKinds) {
  struct Case {
    const char* name;
    support::StandinReply reply;
    Kind kind;
    std::string message;
  };
  support::StandinReply silent = support::text_reply(200, "");
  silent.hold = support::Hold::kSilent;
  // The order counts, because the log checks after the loop rely on it: the last case is ai[0],
  // the one before it ai[1]. The final two cases are HTTP successes that fail later, one on its
  // blank text and one on its missing message.
  const Case cases[] = {
      {"404 model", standins::ollama_error(404, "model 'qwen3:8b' not found"), Kind::kUnavailable,
       "Ollama does not have `qwen3:8b`. Run `ollama pull qwen3:8b`."},
      {"500", standins::ollama_error(500, "  out of memory  "), Kind::kFailed,
       R"(Ollama returned 500 Internal Server Error: {"error":"  out of memory  "})"},
      {"empty", standins::ollama_chat_reply(" \n\t ", "qwen3:8b"), Kind::kEmpty,
       "qwen3:8b returned nothing"},
      {"not a reply", support::json_reply(200, R"({"model":"qwen3:8b"})"), Kind::kFailed,
       "Ollama at " + ollama_base() +
           " sent an answer Kelm could not read. Kelm will try the conversation again on the next "
           "pass."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ollama_.script("POST", "/api/chat", c.reply);
    // No model is set, so the sentences name the default qwen3:8b while the log row says "(route
    // default)".
    ModelRequest request;
    request.prompt = "p";
    auto reply = call_local(request);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, c.kind);
    EXPECT_EQ(reply.error().message, c.message);
  }
  const auto ai = rows("ai");
  ASSERT_EQ(ai.size(), std::size(cases));
  EXPECT_EQ(ai[0].model, "(route default)");
  EXPECT_FALSE(ai[0].ok);
  EXPECT_EQ(ai[0].response, std::nullopt);
  // The reader's own words are kept in the log, after the sentence.
  EXPECT_EQ(ai[0].error,
            cases[std::size(cases) - 1].message +
                " (could not read Ollama's answer: missing field `message` at line 1 column 20)");
  // The empty answer carries no detail, so its logged error is the sentence with nothing in
  // brackets after it.
  EXPECT_EQ(ai[1].error, cases[std::size(cases) - 2].message);
  // Each failed call still leaves its exchange's row, written with the call's own row: right
  // before it, after the row of the call before.
  const auto http = rows("http");
  ASSERT_EQ(http.size(), std::size(cases));
  // The two 200s belong to the unreadable and the empty answer: the exchange went well and only
  // the call failed.
  const std::optional<std::int64_t> statuses[] = {200, 200, 500, 404};  // newest first
  for (std::size_t i = 0; i < http.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(http[i].path, "/api/chat");
    EXPECT_EQ(http[i].status, statuses[i]);
    // With four calls the ids must alternate, from the oldest: exchange, call, exchange, call.
    // Each exchange's id therefore lies between the id of its own call and that of the call
    // before.
    EXPECT_LT(http[i].id, ai[i].id);
    // The oldest exchange has no earlier call to compare with.
    if (i + 1 < ai.size()) {
      EXPECT_GT(http[i].id, ai[i + 1].id);
    }
  }
}

TEST_F(RouterTest, ASilentServerTimesOutAndAStoppedOneIsUnreachable) {
  // Must come before the call, because the local route reads the limits when it builds its
  // request. It keeps the test short and gives the "1s" in the expected sentence.
  set_call_limits({1s, 1s});
  support::StandinReply silent = support::text_reply(200, "");
  silent.hold = support::Hold::kSilent;
  ollama_.script("POST", "/api/chat", silent);
  ModelRequest request;
  request.prompt = "p";
  auto timed_out = call_local(request);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, Kind::kUnavailable);
  // Only the start is compared; the words in brackets after it come from the HTTP client.
  EXPECT_THAT(timed_out.error().message,
              ::testing::StartsWith("the local model did not answer within 1s. It may still be loading a large "
                                    "model, or this machine may have slept while it was thinking \u2014 Kelm will "
                                    "try the conversation again on the next pass. ("));

  const std::string gone = "http://127.0.0.2:9";  // nothing listens there
  // Here the probe fails and the request is sent all the same, which is where the connection error
  // in the brackets comes from.
  auto unreachable = run(route_model_call(gone, nullptr, request, Route::kLocal));
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().kind, Kind::kUnavailable);
  EXPECT_THAT(unreachable.error().message,
              ::testing::StartsWith("Ollama is not answering at http://127.0.0.2:9. Start it, or choose another "
                                    "model. (could not connect to 127.0.0.2"));
}

TEST_F(RouterTest, AnAnswerCutOffIsSaidSoWithTheHttpLibrarysWordsOnlyInTheLog) {
  support::StandinReply cut = standins::ollama_chat_reply("Half an answer", "qwen3:8b");
  cut.hold = support::Hold::kCut;
  ollama_.script("POST", "/api/chat", cut);
  ModelRequest request;
  request.prompt = "p";
  auto reply = call_local(request);
  ASSERT_FALSE(reply);
  // The call is Unavailable although part of an answer was sent: a reply that breaks off reaches
  // the route as a client error, so no partial text is returned.
  EXPECT_EQ(reply.error().kind, Kind::kUnavailable);
  const std::string says = "Ollama at " + ollama_base() +
                           " broke off its answer before the end. Kelm will try the conversation "
                           "again on the next pass.";
  EXPECT_EQ(reply.error().message, says);
  const auto ai = rows("ai");
  ASSERT_EQ(ai.size(), 1u);
  // The logged error is the sentence followed by the detail in brackets, while the message checked
  // above carries the sentence alone.
  EXPECT_EQ(ai[0].error,
            says + " (the connection to localhost broke before the whole answer arrived)");
}

TEST_F(RouterTest, KelmRouteWithoutASessionFailsBeforeAnyTrafficAndIsLogged) {
  ModelRequest request;
  request.prompt = "p";
  auto reply = run(route_model_call(ollama_.base_url(), nullptr, request, Route::kKelm));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, Kind::kUnavailable);
  EXPECT_EQ(reply.error().message, "Kelm needs a signed-in session and this call has none.");
  // The missing session is noticed before anything is sent, yet the call still leaves its "ai"
  // row, because logging happens after the route returns, whatever the outcome.
  EXPECT_TRUE(service_.requests().empty());
  const auto ai = rows("ai");
  ASSERT_EQ(ai.size(), 1u);
  EXPECT_EQ(ai[0].route, "kelm");
  EXPECT_FALSE(ai[0].ok);
}

TEST_F(RouterTest, KelmRouteGathersTheStreamIntoOneAnswer) {
  auto issued = service_.issue_session();
  // The session is stored before the first call, with an expiry one hour ahead, so all the cases
  // run signed in.
  keyring_.put_raw(platform::keychain_service(), cloud::kTokensAccount,
                   cloud::tokens_json({issued.access_token, issued.refresh_token, cloud::unix_now_secs() + 3600,
                                       std::nullopt}));
  struct Case {
    const char* name;
    std::vector<std::string> frames;
    bool ok;
    Kind kind;
    std::string text;
  };
  // The kind is compared only for calls that fail, so the one in the "text" case is filler. That
  // case also shows where trimming happens: " Hello" and " there " are joined first and trimmed
  // once, which keeps the space between the words. In "error after text" the "Hi" already received
  // is given up for the error's message.
  const Case cases[] = {
      {"text",
       {R"({"type":"thread","id":"th1"})", R"({"type":"text","delta":" Hello"})",
        R"({"type":"text","delta":" there "})", R"({"type":"done","tokens":7})"},
       true,
       Kind::kFailed,
       "Hello there"},
      {"error after text",
       {R"({"type":"text","delta":"Hi"})", R"({"type":"error","message":"quota gone"})"},
       false,
       Kind::kFailed,
       "quota gone"},
      {"nothing",
       {R"({"type":"thread","id":"th2"})", R"({"type":"done"})"},
       false,
       Kind::kEmpty,
       "Kelm returned nothing"},
      {"cut before its done frame",
       {R"({"type":"text","delta":"Half"})"},
       false,
       Kind::kFailed,
       "Kelm's answer was cut off before it finished. Ask again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> pieces;
    // Each frame becomes an event of its own, ended by a blank line as server-sent events require.
    for (const auto& frame : c.frames) pieces.push_back("data: " + frame + "\n\n");
    service_.script(standins::Face::Api, "POST", "/v1/chat", {support::sse_reply(pieces)});
    ModelRequest request;
    request.prompt = "the prompt";
    // Set but empty, which differs from unset: the body checked below still begins with the
    // separator.
    request.system = "";
    auto reply = run(route_model_call(ollama_.base_url(), &auth_, request, Route::kKelm));
    // Checked before the outcome, so the message sent is verified for the failing cases too.
    EXPECT_EQ(service_.requests_to(standins::Face::Api, "/v1/chat").back().body,
              R"({"message":"\n\n---\n\nthe prompt"})");
    ASSERT_EQ(bool(reply), c.ok);
    if (c.ok) {
      EXPECT_EQ(reply->text, c.text);
      EXPECT_EQ(reply->model, "kelm");
      // The thread and token count can be written out here because a single case succeeds.
      EXPECT_EQ(reply->thread_id, "th1");
      EXPECT_EQ(reply->output_tokens, 7u);
    } else {
      EXPECT_EQ(reply.error().kind, c.kind);
      EXPECT_EQ(reply.error().message, c.text);
    }
  }
  // The kelm route's prompt and answer never reach the file.
  for (const auto& row : rows("ai")) {
    EXPECT_TRUE(row.redacted);
    EXPECT_EQ(row.sent, std::nullopt);
  }
}

// What a server did, read from the kind of each of the HTTP client's failures.
TEST(ServerFault, NamesWhatTheServerDidFromTheKindOfTheClientsFailure) {
  using K = ServerFault::Kind;
  using E = ErrorKind;
  struct Case {
    Error error;
    K kind;
    std::string did;
  };
  // A fault that is not listening has no words of its own, so `did` is empty. The slow and broken
  // ones get a phrase that fits after the server's name, as in "Ollama at … broke off its answer
  // before the end". Failures with no phrase of their own, such as the TLS one, are quoted whole
  // after "could not be asked: ".
  const Case cases[] = {
      {Error(E::kUnreachable, "could not connect to 127.0.0.1: Connection refused"),
       K::kNotListening, ""},
      {Error(E::kConnectTimeout, "could not connect to 10.0.0.9 within 2 s"), K::kNotListening, ""},
      {Error(E::kUnreachable,
             "could not reach the proxy for 10.0.0.9: the proxy's name is not known"),
       K::kNotListening, ""},
      {Error(E::kStalled, "the server at 127.0.0.1 stopped sending for 3 s"), K::kSlow,
       "did not answer within 3 s"},
      {Error(E::kTimeout, "the request to 127.0.0.1 took longer than 3 s"), K::kSlow,
       "did not answer within 3 s"},
      {Error(E::kNoReply, "the server at 127.0.0.1 closed the connection without answering"),
       K::kBroken, "closed the connection without answering"},
      {Error(E::kNotHttp, "the server at 127.0.0.1 sent a reply that is not HTTP"), K::kBroken,
       "sent an answer that is not HTTP"},
      {Error(E::kBroken, "the connection to 127.0.0.1 broke before the whole answer arrived"),
       K::kBroken, "broke off its answer before the end"},
      {Error(E::kTls, "could not make a secure connection to ollama.lan: wrong version number"),
       K::kBroken,
       "could not be asked: could not make a secure connection to ollama.lan: wrong version "
       "number"},
      // The words alone decide nothing.
      {Error("could not connect to 127.0.0.1 within 2 s"), K::kBroken,
       "could not be asked: could not connect to 127.0.0.1 within 2 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // The limit passed here matches the "3 s" expected in the slow cases.
    const ServerFault fault = server_fault(c.error, 3s);
    EXPECT_EQ(fault.kind, c.kind);
    EXPECT_EQ(fault.did, c.did);
  }
}

// The reachability test before a local call.
TEST_F(RouterTest, ReachabilityIsAConnectionToTheAddressesHostAndPort) {
  const std::string port = ollama_base().substr(ollama_base().rfind(':'));
  struct Case {
    std::string url;
    bool reachable;
  };
  // Only host and port count, so a path changes nothing. Text that yields no host and port is
  // answered with false, as for "not a url", and needs no separate error handling by the caller.
  const Case cases[] = {
      {ollama_base(), true},
      {"http://localhost" + port + "/ignored/path", true},
      {"http://127.0.0.2:9", false},  // nothing listens there
      {"gopher://127.0.0.1" + port, true},  // a written port needs no known scheme
      {"gopher://127.0.0.1", false},  // no port and none known for the scheme
      {"mailto:someone@example.com", false},
      {"not a url", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(reachable_within_a_second(c.url), c.reachable);
  }
}

}  // namespace
}  // namespace kelm::model
