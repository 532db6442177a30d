/*
 * Checks the messages that pass between the page and the back end, from the text of a call to the
 * answers sent back. The first tests feed text to read_invoke, which gives a call or a sentence of
 * refusal, and to readable_id, which looks for the caller's id in text the strict reader turns
 * down. The later ones hand a CallReply a RecordingHost and compare what was delivered on a route.
 * There the host is made before the reply, which holds a pointer to it and may still send an
 * answer while being destroyed.
 */
#include "command/wire.h"

#include <gtest/gtest.h>

#include "command/call.h"
#include "command/reply.h"
#include "support/recording_host.h"

namespace kelm::command {
namespace {

TEST(Wire, ReadsAnInvokeAndRefusesWhatIsNotOne) {
  auto invoke = read_invoke(R"({"t":"invoke","id":7,"cmd":"cancel_run","args":{"runId":"r"}})");
  ASSERT_TRUE(invoke);
  EXPECT_EQ(invoke->id, 7);
  EXPECT_EQ(invoke->cmd, "cancel_run");
  EXPECT_EQ(invoke->args["runId"], "r");

  // Without an id the call holds null, which result_message later leaves out of the answer.
  // Missing args become an empty object, so code that takes the call can count on an object.
  auto bare = read_invoke(R"({"t":"invoke","cmd":"weather"})");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->id.is_null());
  EXPECT_TRUE(bare->args.is_object());

  struct Case {
    const char* text;
    const char* error;
  };
  // The cases follow the order of the checks in read_invoke: object, "t", "cmd", then "args". Each
  // text passes the checks before its own, so the sentence shows which one refused it.
  const Case cases[] = {
      {R"([1])", "the call is not a JSON object"},
      {R"({"t":"result","cmd":"x"})", "the message is not a call (\"t\" must be \"invoke\")"},
      {R"({"t":"invoke","cmd":5})", "the call names no command (\"cmd\" must be a string)"},
      {R"({"t":"invoke","cmd":"x","args":[1]})", "the call's arguments are not a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = read_invoke(c.text);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.error);
  }
  auto broken = read_invoke("{");
  ASSERT_FALSE(broken);
  // Just the prefix is compared, because the rest of the sentence comes from the JSON reader.
  EXPECT_TRUE(broken.error().starts_with("the call is not JSON: "));
}

// What the page sends when its text was cut inside an emoji, or what a hostile client sends: the
// strict reader refuses the call, and its answer must still carry the id the caller waits on.
TEST(Wire, ARefusedCallStillShowsItsIdWhenOneCanBeRead) {
  // Deep enough to overflow a recursive scan. readable_id counts brackets instead, so it gets past
  // this value and reaches the id behind it.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  struct Case {
    std::string text;
    Json id;
  };
  const Case cases[] = {
      {R"({"t":"invoke","id":7,"cmd":"x","args":{"s":"\ud800"}})", 7},
      {R"({"t":"invoke","cmd":"x","cmd":"y","id":"call-2"})", "call-2"},
      {R"({"id":3,"cmd":"environment","args":{"n":1e999}})", 3},
      {R"({"id":4,"cmd":"environment","args":{"n":NaN}})", 4},
      {R"({"t":"invoke","args":{"x":)" + deep + R"(},"id":5,"cmd":"x"})", 5},
      {R"({"t":"invoke","id":6,"cmd":"x","args":{"unfinished":[1,{"a":")", 6},
      {R"({ "t" : "invoke" , "\u0069d" : 8 , "cmd" : "x" , "args" : {"k}":"{\"id\":9"} , "x":[})",
       8},
      // A broken byte or a lost comma right after the id does not hide it.
      {"{\"t\":\"invoke\",\"id\":5\xff\"cmd\":\"x\"}", 5},
      {R"({"id":-12.5e1"cmd":"x"})", -125.0},
      {R"({"id":"c-3""cmd":"x"})", "c-3"},
      {R"({"t":"invoke","id":1["cmd":"x","args":{}})", 1},
      // Nothing that could be the caller's own id.
      {R"({"t":"invoke","id":1,"id":2,"cmd":"x"})", nullptr},
      {R"({"t":"invoke","id":{"n":1},"cmd":"x"})", nullptr},
      {R"({"t":"invoke","id":"\ud800","cmd":"x"})", nullptr},
      {R"({"t":"invoke","args":{"id":9},"cmd":"x"})", nullptr},
      {R"([{"id":1}])", nullptr},
      {R"({"id")", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    // Cut to 80 characters so that a failure in the deeply nested case does not print 200,000
    // brackets.
    SCOPED_TRACE(c.text.substr(0, 80));
    EXPECT_EQ(readable_id(c.text), c.id);
  }
}

TEST(Wire, MessagesHaveTheirFixedShape) {
  // Comparing text instead of values pins the order of the keys too. A null value is still
  // written, while the null id in the next check is left out.
  EXPECT_EQ(to_line(result_message(3, true, nullptr)), R"({"t":"result","id":3,"ok":true,"value":null})");
  EXPECT_EQ(to_line(result_message(nullptr, false, "no")), R"({"t":"result","ok":false,"error":"no"})");
  EXPECT_EQ(to_line(chan_message(2, 0, Json{{"a", 1}})), R"({"t":"chan","ch":2,"index":0,"data":{"a":1}})");
  EXPECT_EQ(to_line(chan_end_message(2, 4)), R"({"t":"chan","ch":2,"index":4,"end":true})");
  EXPECT_EQ(to_line(event_message("kelm://pass-ran", 9, Json::array({"x"}))),
            R"({"t":"event","name":"kelm://pass-ran","eventId":9,"payload":["x"]})");
  // The line break inside the string is written as the two characters \n, so one message stays on
  // one line.
  EXPECT_EQ(to_line(Json("a\nb")), R"("a\nb")");
}

TEST(Wire, ChannelArgumentsRoundTripAndOthersAreNotChannels) {
  EXPECT_EQ(channel_id(channel_argument(12)), 12u);
  // A channel is an object whose single member is "$channel" with an unsigned number. The bare
  // number, the string "12" and the object with a second member each break one part of that.
  EXPECT_EQ(channel_id(nlohmann::json(12)), std::nullopt);
  EXPECT_EQ(channel_id(nlohmann::json{{"$channel", "12"}}), std::nullopt);
  EXPECT_EQ(channel_id(nlohmann::json{{"$channel", 1}, {"x", 2}}), std::nullopt);
}

TEST(CallReply, AnswersExactlyOnceAndChannelsCountInOrder) {
  support::RecordingHost host;
  {
    // The inner block destroys the reply before the host is read. If its destructor answered again
    // after ok(42), there would be a fifth message and the count of 4 below would fail.
    CallReply reply(&host, 4, "a");
    Channel channel = reply.channel(9);
    channel.send("one");
    channel.send("two");
    // The end message takes the next index, 2 after the two sends at 0 and 1. The send after it
    // delivers nothing.
    channel.end();
    channel.send("dropped");
    EXPECT_TRUE(reply.ok(42));
    // The first answer wins: a later one returns false and sends nothing.
    EXPECT_FALSE(reply.error("late"));
  }
  auto delivered = host.delivered();
  ASSERT_EQ(delivered.size(), 4u);
  EXPECT_EQ(to_line(delivered[0].message), R"({"t":"chan","ch":9,"index":0,"data":"one"})");
  EXPECT_EQ(to_line(delivered[1].message), R"({"t":"chan","ch":9,"index":1,"data":"two"})");
  EXPECT_EQ(to_line(delivered[2].message), R"({"t":"chan","ch":9,"index":2,"end":true})");
  EXPECT_EQ(to_line(delivered[3].message), R"({"t":"result","id":"a","ok":true,"value":42})");
  for (const auto& d : delivered) EXPECT_EQ(d.route, 4u);
}

TEST(CallReply, ACallDroppedWithoutAnAnswerStillAnswers) {
  support::RecordingHost host;
  { CallReply reply(&host, 1, 5); }
  // The reply was destroyed at the end of the block above, and its destructor sent the answer, so
  // a wait of zero is enough.
  auto answer = host.result(1, std::chrono::milliseconds(0));
  ASSERT_TRUE(answer);
  EXPECT_EQ(to_line(*answer), R"({"t":"result","id":5,"ok":false,"error":"the command ended without an answer"})");
}

// Passes a failed Result<int> on as a failed Reply<int>, so that the keyring case below shows the
// kind surviving the change from one type to the other.
Reply<int> tried(Result<int> step) {
  KELM_TRY(int value, std::move(step));
  return value;
}

// A failure's sentence reaches the page unchanged, its kind's name beside it; the account
// service's failure keeps its own {kind, message}, and a failure of no particular kind is its bare
// sentence, as before kinds travelled.
TEST(CommandError, AFailureAnswersItsSentenceWithItsKindBesideIt) {
  struct Case {
    std::string_view name;
    CommandError error;
    std::string_view line;
  };
  // An Error with a kind puts its sentence in "error" and the kind's name beside it. The account
  // service's failure carries its kind inside the "error" object instead, and the expected line
  // has no second "kind" next to it. The last checks matter for callers that expect a plain string
  // when there is no kind.
  const Case cases[] = {
      {"a TLS failure", Error(ErrorKind::kTls, "the papers were not in order"),
       R"({"t":"result","id":7,"ok":false,"error":"the papers were not in order","kind":"Tls"})"},
      {"a connect time-out", Error(ErrorKind::kConnectTimeout, "the door stayed shut"),
       R"({"t":"result","id":7,"ok":false,"error":"the door stayed shut","kind":"ConnectTimeout"})"},
      {"the keyring, through KELM_TRY and a Reply",
       tried(fail(ErrorKind::kKeyring, "the vault stayed closed")).error(),
       R"({"t":"result","id":7,"ok":false,"error":"the vault stayed closed","kind":"Keyring"})"},
      {"no particular kind", Error("could not connect to x in time"),
       R"({"t":"result","id":7,"ok":false,"error":"could not connect to x in time"})"},
      {"a plain sentence", std::string("a sync is already running"),
       R"({"t":"result","id":7,"ok":false,"error":"a sync is already running"})"},
      {"the account service's", CommandError::with_kind("NotSignedIn", "Sign in again."),
       R"({"t":"result","id":7,"ok":false,"error":{"kind":"NotSignedIn","message":"Sign in again."}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new host for each case, since they all use route 1 and id 7 and an earlier answer could
    // otherwise be taken for this one.
    support::RecordingHost host;
    EXPECT_TRUE(CallReply(&host, 1, 7).error(c.error.to_json(), c.error.wire_kind()));
    auto answer = host.result(1, std::chrono::milliseconds(0));
    ASSERT_TRUE(answer);
    EXPECT_EQ(to_line(*answer), c.line);
  }
}

TEST(DeliverCall, AnUnhandledNameGetsTheNotFoundAnswer) {
  support::RecordingHost host;
  // Returning false tells deliver_call that no command has this name. The handler takes the call
  // by value and drops it unanswered, yet the caller must get the not-found sentence and not the
  // one for a reply dropped without an answer.
  CallHandler refuse_all = [](PageCall) { return false; };
  deliver_call(refuse_all, PageCall{"chatx", nlohmann::json::object(), CallReply(&host, 2, 1)});
  auto answer = host.result(2, std::chrono::milliseconds(0));
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["error"], "command `chatx` not found");
}

}  // namespace
}  // namespace kelm::command
