#include "cloud/commands.h"

#include <gtest/gtest.h>

#include "cloud/cloud_fixture.h"
#include "cloud/reader_cause_test.h"
#include "core/json_writer.h"
#include "core/time.h"
#include "index/records.h"
#include "standins/account_records.h"
#include "store/log_stores.h"
#include "store/store.h"
#include "support/recording_host.h"

namespace kelm::cloud {
namespace {

using nlohmann::json;
using standins::Face;

// The command's row run as the dispatcher runs it, with this test's session and store; the error
// as the page receives it. A streaming command's messages go to `host`, channel 1.
class CommandCalls {
 public:
  using Answered = std::expected<command::Json, command::Json>;

  // Blocks until the command has finished, so a test can check requests and channel messages
  // straight after it returns. An `index` left out reaches the command as a null pointer.
  Answered call(runtime::Runtime& runtime, AuthState& auth, std::string_view name, json args,
                std::shared_ptr<store::Index> index = nullptr) {
    // Points into `rows_`, which lives as long as this object, so the row's name and handler stay
    // valid while the command runs.
    const command::Row* row = nullptr;
    for (const auto& r : rows_) {
      if (r.name == name) row = &r;
    }
    EXPECT_NE(row, nullptr) << name;
    // EXPECT_NE records the failure but does not stop, so this return is what keeps an unknown
    // name from dereferencing a null row.
    if (row == nullptr) return std::unexpected(command::Json("no such command"));
    // Channel 1 here must match the number tests put in `onEvent` through
    // `command::channel_argument(1)`, since `channel_data` reads what this same host was sent.
    command::CommandContext context{.command = row->name,
                                    .runtime = runtime,
                                    .host = host_,
                                    .auth = auth,
                                    .index = std::move(index),
                                    .emit = {},
                                    .keychain_delete = {},
                                    .channel = command::CallReply(&host_, 1, 1).channel(1),
                                    .log_stores = store::process_log_stores()};
    // `get()` waits for the result, so `context`, a local of this call, outlives the command's
    // work.
    auto answer = runtime.spawn_future(row->async(context, std::move(args))).get();
    // The JSON form differs by failure: argument errors come out as a plain string, cloud errors
    // as an object with `kind` and `message`. Tests compare against one or the other accordingly.
    if (!answer) return std::unexpected(answer.error().to_json());
    return std::move(*answer);
  }

  // The data of every channel message sent so far, as JSON text.
  std::vector<std::string> channel_data() {
    // Messages pile up in `host_` for the life of the fixture, and this returns them from the
    // start each time. Those of another type, or without `data`, are left out; the "" default lets
    // a message with no `t` be passed over instead of throwing.
    std::vector<std::string> out;
    for (const auto& d : host_.delivered()) {
      if (d.message.value("t", "") == "chan" && d.message.contains("data")) out.push_back(d.message["data"].dump());
    }
    return out;
  }

 private:
  std::vector<command::Row> rows_ = commands();
  support::RecordingHost host_;
};

// `version` is stored as `updated_at`, the value a patch must quote in `ifMatch`. The `extra` key
// is there to prove that commands pass on known keys alone.
json task_record(std::string id, std::string version) {
  return {{"id", std::move(id)},    {"title", "Call Bo"},  {"description", nullptr}, {"status", "todo"},
          {"priority", 2},          {"due_date", nullptr}, {"scheduled_for", nullptr}, {"assignee", {{"kind", "me"}}},
          {"source", nullptr},      {"created_at", "2026-03-01T09:00:00.000Z"},        {"updated_at", std::move(version)},
          {"extra", "dropped"}};
}

class CloudCommands : public testing::CloudTest {
 protected:
  CommandCalls::Answered call(std::string_view name, json args, std::shared_ptr<store::Index> index = nullptr) {
    return calls_.call(runtime_, auth_, name, std::move(args), std::move(index));
  }
  CommandCalls calls_;

  void SetUp() override {
    CloudTest::SetUp();
    standins::RecordData data;
    // Three tasks make two pages, two and then one. The id "a/b?c" holds characters that would
    // change the request's path if sent unencoded.
    data.tasks = {task_record("t1", "v1"), task_record("a/b?c", "v2"), task_record("t3", "v3")};
    // The pieces are cut where a network might cut them: one text frame is split inside the key
    // "delta", so the reader must join pieces before it looks for frames. Also mixed in are a
    // comment, a `data:` with no space after it, a frame that is not JSON, and a last frame with
    // no blank line to close it.
    data.chat_pieces = {"data: {\"type\":\"thread\",\"id\":\"th1\"}\n\n: comment\n\n",
                        "data:{\"type\":\"text\",\"del", "ta\":\"Hel\"}\n\ndata: {\"type\":\"text\",\"delta\":\"lo\"}\n\n",
                        "data: not json\n\ndata: {\"type\":\"done\",\"tokens\":7}\n\ndata: {\"type\":\"text\"}"};
    standins::serve_records(service_, std::move(data));
    sign_in_as_before(3600);
  }
};

TEST_F(CloudCommands, TasksPageThroughCursorsAndDropUnknownKeys) {
  auto first = call("tasks", json::object());
  ASSERT_TRUE(first) << first.error().dump();
  ASSERT_EQ((*first)["tasks"].size(), 2u);
  EXPECT_FALSE((*first)["tasks"][0].contains("extra"));
  // The cursor is opaque to the command. This one contains a space, `#`, `&` and `=`, so it
  // survives the round trip only if it is encoded.
  EXPECT_EQ((*first)["next_cursor"], "from #2&x=1");
  // An explicit null for `limit` counts as not given: the query checked below carries the cursor
  // alone.
  auto second = call("tasks", json{{"cursor", (*first)["next_cursor"]}, {"limit", nullptr}});
  ASSERT_TRUE(second) << second.error().dump();
  ASSERT_EQ((*second)["tasks"].size(), 1u);
  EXPECT_EQ((*second)["tasks"][0]["id"], "t3");
  EXPECT_TRUE((*second)["next_cursor"].is_null());

  const auto sent = service_.requests_to(Face::Api, "/v1/tasks");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].query, "");
  // Space becomes %20, `#` %23, `&` %26 and `=` %3D. Left raw, `#` would end the query and `&x=1`
  // would read as a second parameter.
  EXPECT_EQ(sent[1].query, "cursor=from%20%232%26x%3D1");
}

TEST_F(CloudCommands, ArgumentsOutsideTheirTypesNeverReachTheService) {
  struct Case {
    json args;
    std::string want;
  };
  // The limit is an unsigned 32-bit number, so 4294967296 is the first value too large. Negative
  // and too large are "invalid value", while a fraction or a quoted number is "invalid type";
  // nothing is rounded or converted from text.
  const Case cases[] = {
      {{{"limit", -1}},
       "invalid args `limit` for command `tasks`: invalid value: integer `-1`, expected an integer "
       "from 0 to 4294967295"},
      {{{"limit", 4294967296}},
       "invalid args `limit` for command `tasks`: invalid value: integer `4294967296`, expected an "
       "integer from 0 to 4294967295"},
      {{{"limit", 1.5}},
       "invalid args `limit` for command `tasks`: invalid type: floating point `1.5`, expected an "
       "integer from 0 to 4294967295"},
      {{{"limit", "100"}},
       "invalid args `limit` for command `tasks`: invalid type: string \"100\", expected an "
       "integer from 0 to 4294967295"},
      {{{"cursor", 5}},
       "invalid args `cursor` for command `tasks`: invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto answer = call("tasks", c.args);
    ASSERT_FALSE(answer);
    // The whole error is a bare JSON string here, not an object with a kind.
    EXPECT_EQ(answer.error(), c.want);
  }
  // `ifMatch` is required at the argument stage, so a patch without a version fails before any
  // request is made.
  auto patch = call("patch_task", json{{"id", "t1"}, {"patch", json::object()}});
  ASSERT_FALSE(patch);
  EXPECT_EQ(patch.error(), "invalid args `ifMatch` for command `patch_task`: missing field `ifMatch`");
  // Both paths are checked because the list calls and the patch go to different ones.
  EXPECT_TRUE(service_.requests_to(Face::Api, "/v1/tasks").empty());
  EXPECT_TRUE(service_.requests_to(Face::Api, "/v1/tasks/t1").empty());
}

TEST_F(CloudCommands, TaskIdStaysOneSegmentAndUnknownIdIsNotFound) {
  auto detail = call("task", json{{"id", "a/b?c"}});
  ASSERT_TRUE(detail) << detail.error().dump();
  EXPECT_EQ((*detail)["task"]["id"], "a/b?c");
  EXPECT_EQ((*detail)["versions"], json::parse(R"([{"v":1}])"));
  // The slash becomes %2F and the question mark %3F. Unencoded, the service would see task "a"
  // with a further segment and a query.
  EXPECT_EQ(service_.requests_to(Face::Api, "/v1/tasks/a%2Fb%3Fc").size(), 1u);

  auto missing = call("task", json{{"id", "nope"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error()["kind"], "NotFound");
}

TEST_F(CloudCommands, PatchSendsTheVersionAndAStaleVersionIsRefused) {
  // Null fields and the unknown key `x` are all left out of the patch, so the body sent is an
  // empty object. A null therefore does not clear a field.
  auto changed = call("patch_task", json{{"id", "t1"}, {"patch", {{"title", nullptr}, {"description", nullptr}, {"x", 1}}},
                                            {"ifMatch", "v1"}});
  ASSERT_TRUE(changed) << changed.error().dump();
  const auto sent = service_.requests_to(Face::Api, "/v1/tasks/t1");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, "{}");
  // The page's `ifMatch` argument travels as the If-Match header, not in the body.
  EXPECT_EQ(sent[0].header("if-match"), "v1");

  // The same "v1" that passed above is refused now, because the first patch moved the task past
  // that version. A caller must use the new version for its next patch.
  auto stale = call("patch_task", json{{"id", "t1"}, {"patch", {{"status", "done"}}}, {"ifMatch", "v1"}});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), json::parse(R"({"kind":"Stale","message":"Someone changed this task somewhere else. Reloading to pick it up."})"));
  // Calls the function directly, since the command itself rejects a missing `ifMatch`. Without a
  // version the answer is Stale, never an unconditional write.
  auto unversioned = run(tasks_patch(auth_, "t1", TaskPatch{}, std::nullopt));
  ASSERT_FALSE(unversioned);
  EXPECT_EQ(unversioned.error().kind, CloudError::Kind::Stale);
}

TEST_F(CloudCommands, CreateAnswersTheTaskFromAnEnvelopeOrBare) {
  auto created = call("create_task", json{{"task", {{"id", "n1"}, {"title", "New"}, {"description", nullptr}}}});
  ASSERT_TRUE(created) << created.error().dump();
  EXPECT_EQ((*created)["id"], "n1");
  // The null description is left out of the body rather than sent as null.
  EXPECT_EQ(service_.requests_to(Face::Api, "/v1/tasks").back().body, R"({"id":"n1","title":"New"})");

  // The two replies are used up in order: first a task with no envelope round it, then an object
  // that holds no task at all.
  service_.script(Face::Api, "POST", "/v1/tasks",
                  {support::json_reply(200, task_record("n2", "v9").dump()), support::json_reply(200, "{}")});
  auto bare = run(tasks_create(auth_, NewTask{"n2", "x", {}, {}, {}}));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->updated_at, "v9");
  auto unreadable = run(tasks_create(auth_, NewTask{"n3", "x", {}, {}, {}}));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind, CloudError::Kind::Other);
  // The status was 200, so the task exists even though the reply could not be read. The message
  // says so first, so that the user does not take it for a failed save and create the task again.
  EXPECT_TRUE(unreadable.error().message.starts_with(
      "Kelm saved it, but Kelm's account service sent an answer Kelm could not read."))
      << unreadable.error().message;
}

TEST_F(CloudCommands, ARefusalAndAnUnreadableListAreCloudErrors) {
  // A list must come back with status 200: a 201 is refused even though it is a success code. The
  // second reply has the right status but an empty body, so it fails in the reader instead.
  service_.script(Face::Api, "GET", "/v1/tasks",
                  {support::json_reply(201, "{}"), support::json_reply(200, "")});
  auto created_status = call("tasks", json::object());
  ASSERT_FALSE(created_status);
  EXPECT_EQ(created_status.error()["kind"], "Other");
  auto empty = call("tasks", json::object());
  ASSERT_FALSE(empty);
  // The reader's words go to the debug-call log, beside the exchange's own row.
  auto calls = store::list_debug_calls(testing::process_debug_log(), "http", 2);
  ASSERT_TRUE(calls);
  // Limiting the query to two rows leaves out those of the earlier 201 call. The newest comes
  // first: row 0 is the reader's failure, row 1 the exchange it belongs to, which has status 200
  // because the transfer itself went well.
  ASSERT_EQ(calls->size(), 2u);
  EXPECT_EQ(
      (*calls)[0].error,
      "Kelm's account service: the answer could not be read: tasks: EOF while parsing a value "
      "at line 1 column 0");
  EXPECT_FALSE((*calls)[0].ok);
  EXPECT_EQ((*calls)[1].path, "/v1/tasks");
  EXPECT_EQ((*calls)[1].status, 200);
  EXPECT_TRUE(empty.error()["message"].get<std::string>().starts_with(
      "Kelm's account service sent an answer Kelm could not read. Kelm will try again shortly."));
}

TEST_F(CloudCommands, LocalOnlyModeRefusesWithoutSendingAnything) {
  // Surrounding spaces and capitals do not matter: " Yes " still turns the mode on.
  testing::ScopedEnv local("KELM_LOCAL_ONLY", " Yes ");
  // A stored session exists, so it is the mode and not a missing sign-in that stops the calls.
  // Comparing with this count shows that no request went out on any path.
  const auto before = service_.requests().size();
  auto answer = call("tasks", json::object());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), write_json(local_only_refusal()));
  std::vector<CloudEvent> events;
  // The chat is called below the command layer to show that the refusal also holds there, with
  // kind NotSignedIn.
  auto chat = run(cloud_chat_stream(auth_, "hi", std::nullopt, [&events](const CloudEvent& e) { events.push_back(e); }));
  ASSERT_FALSE(chat);
  EXPECT_EQ(chat.error().kind, CloudError::Kind::NotSignedIn);
  EXPECT_EQ(service_.requests().size(), before);
}

TEST_F(CloudCommands, ChatRelaysFramesInOrderAndDropsTheUnclosedTail) {
  // `threadId` from the page becomes `thread_id` in the request body.
  auto chat = call("cloud_chat", json{{"message", "hi"}, {"threadId", "th0"}, {"onEvent", command::channel_argument(1)}});
  const std::vector<std::string> events = calls_.channel_data();
  ASSERT_TRUE(chat) << chat.error().dump();
  EXPECT_TRUE(chat->is_null());
  // Seven frames or fragments give four events. The comment and the non-JSON frame are skipped
  // without ending the stream, the split text frame arrives whole as "Hel", and the closing text
  // frame is dropped because no blank line follows it.
  EXPECT_EQ(events, (std::vector<std::string>{R"({"event":"thread","data":{"id":"th1"}})",
                                              R"({"event":"token","data":{"text":"Hel"}})",
                                              R"({"event":"token","data":{"text":"lo"}})",
                                              R"({"event":"done","data":{"tokens":7}})"}));
  EXPECT_EQ(service_.requests_to(Face::Api, "/v1/chat").at(0).body, R"({"message":"hi","thread_id":"th0"})");
}

TEST_F(CloudCommands, AChatThatEndsBeforeItsDoneFrameEndsWithAnError) {
  // The stream stops inside a third frame and no `done` ever comes. The half frame yields nothing,
  // and an error event is added so the page is not left waiting.
  service_.script(Face::Api, "POST", "/v1/chat",
                  {support::sse_reply({"data: {\"type\":\"thread\",\"id\":\"th1\"}\n\n",
                                       "data: {\"type\":\"text\",\"delta\":\"Hel\"}\n\n",
                                       "data: {\"type\":\"text\",\"del"})});
  auto chat =
      call("cloud_chat", json{{"message", "hi"}, {"onEvent", command::channel_argument(1)}});
  // The command itself still succeeds; the cut-off is reported through the channel alone. A page
  // that looked only at the command's result would miss it.
  ASSERT_TRUE(chat) << chat.error().dump();
  EXPECT_EQ(
      calls_.channel_data(),
      (std::vector<std::string>{
          R"({"event":"thread","data":{"id":"th1"}})", R"({"event":"token","data":{"text":"Hel"}})",
          R"({"event":"error","data":{"message":"Kelm's answer was cut off before it finished. Ask again."}})"}));
}

TEST(CloudFrames, EachFrameKindBecomesItsEvent) {
  struct Case {
    std::string frame;
    std::string want;  // empty: no event
  };
  // A tool frame with status "error" still ends the tool, so it maps to `toolDone`. Missing
  // proposal fields and token counts become null, and an error frame without a message gets a
  // default text. Line breaks inside or after the JSON are harmless, but valid JSON that is not an
  // object gives no event.
  const Case cases[] = {
      {R"({"type":"tool","name":"search","status":"start"})", R"({"event":"toolStart","data":{"name":"search"}})"},
      {R"({"type":"tool","name":"search","status":"error"})", R"({"event":"toolDone","data":{"name":"search"}})"},
      {R"({"type":"proposal","proposalKind":"task","reason":"r"})",
       R"({"event":"proposal","data":{"kind":"task","title":null,"target":null,"reason":"r"}})"},
      {R"({"type":"error"})", R"({"event":"error","data":{"message":"Kelm stopped early"}})"},
      {R"({"type":"done"})", R"({"event":"done","data":{"tokens":null}})"},
      {"{\"type\":\"text\",\n\"delta\":\"x\"}  \n", R"({"event":"token","data":{"text":"x"}})"},
      {"[1]", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    auto event = cloud_event_from_frame(c.frame);
    // An absent event is compared as the empty string, which no written event can equal.
    EXPECT_EQ(event ? write_json(*event).dump() : "", c.want);
  }
}

TEST(CloudFrames, FoldJoinsTokensAndKeepsTheLastThread) {
  ReplyFold fold;
  for (const char* frame : {R"({"type":"thread","id":"a"})", R"({"type":"text","delta":"He"})",
                            R"({"type":"thread","id":"b"})", R"({"type":"text","delta":"y"})",
                            R"({"type":"done","tokens":3})"}) {
    // Dereferencing is sound because every frame in this list yields an event; a frame that gives
    // none would need a check first.
    fold_cloud_reply(fold, *cloud_event_from_frame(frame));
  }
  // Text adds up ("He" then "y"), while a later thread id replaces the earlier one, so "b" wins
  // over "a".
  EXPECT_EQ(fold.text, "Hey");
  EXPECT_EQ(fold.thread_id, "b");
  EXPECT_EQ(fold.tokens, 3u);
  EXPECT_FALSE(fold.error);
}

TEST(CloudMail, MessageIdSourceNeedsTheWholePrefix) {
  // The colon is part of the prefix and what follows it may be empty, so "imap:" counts but
  // "graph" does not. Case matters too.
  EXPECT_TRUE(message_id_source("imap:"));
  EXPECT_TRUE(message_id_source("graph:x"));
  EXPECT_FALSE(message_id_source("graph"));
  EXPECT_FALSE(message_id_source("IMAP:x"));
  EXPECT_FALSE(message_id_source("m-1"));
}


TEST(RenderEmailDetail, BodyStateFollowsTheStoredBodyBeforeTheServicesWord) {
  struct Case {
    std::optional<std::string> body;
    std::optional<std::string> server_state;
    std::string want_state;
    std::optional<std::string> want_text;
  };
  // A body with visible text makes the state "available" whatever the service said. With no such
  // body the service's word is used, except that "available" becomes "never_stored", since there
  // is no text here to show. An empty state string is passed on as it is and not treated as
  // absent.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "never_stored", std::nullopt},
      {std::nullopt, "available", "never_stored", std::nullopt},
      {std::nullopt, "purged", "purged", std::nullopt},
      {std::nullopt, "not_found", "not_found", std::nullopt},
      {std::nullopt, "", "", std::nullopt},
      {" \n\t\u00a0", std::nullopt, "never_stored", std::nullopt},
      {"<div><p>Hi <b>Bo</b></p></div>\n\n", "purged", "available", "Hi Bo"},
      {"  plain words  ", "not_found", "available", "plain words"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.value_or("(none)") + " / " + c.server_state.value_or("(none)"));
    index::MessageDetail message;
    message.body = c.body;
    message.server_body_state = c.server_state;
    // Set in every case to show that the purge time is carried through whatever the state turns
    // out to be.
    message.body_purged_at = "2026-01-01T00:00:00.000Z";
    const EmailDetail detail = render_email_detail(message);
    EXPECT_EQ(detail.body_state, c.want_state);
    EXPECT_EQ(detail.body_text, c.want_text);
    EXPECT_EQ(detail.body_purged_at, "2026-01-01T00:00:00.000Z");
  }
}

TEST(RenderEmailDetail, WritesTheStoredColumnsInTheServicesShape) {
  index::MessageDetail message;
  message.id = "imap:a:7";
  message.thread_id = "th-7";
  message.subject = "Budget";
  message.from_email = "bo@x.test";
  message.from_name = "Bo";
  message.to = {"me@x.test", "al@x.test"};
  message.cc = {"cy@x.test"};
  message.received_at = "2026-03-02T09:15:00.000Z";
  // The snippet has no place in the written shape, so this text must not turn up in the expected
  // output.
  message.snippet = "never shown";
  message.is_starred = true;
  message.importance = 0.5;
  message.direction = "in";
  // Blank HTML is written as null, like a blank text body.
  message.body_html = " \n ";
  message.intent = "ask";
  message.analysis_summary = "wants numbers";
  // Compared as exact text, so key order is checked too. `analysis` is null although intent and
  // summary are set, because `needs_reply` has no value yet.
  EXPECT_EQ(compact(render_email_detail(message)),
            R"({"id":"imap:a:7","thread_id":"th-7","from":{"email":"bo@x.test","name":"Bo","contact_id":null},)"
            R"("to":[{"email":"me@x.test","name":null,"contact_id":null},{"email":"al@x.test","name":null,"contact_id":null}],)"
            R"("cc":[{"email":"cy@x.test","name":null,"contact_id":null}],"subject":"Budget",)"
            R"("received_at":"2026-03-02T09:15:00.000Z","is_read":false,"is_starred":true,"has_attachments":false,)"
            R"("importance_score":0.5,"direction":"in","body_text":null,"body_html":null,"body_state":"never_stored",)"
            R"("body_purged_at":null,"analysis":null})");

  // False is a value, unlike unset: it is enough to make the `analysis` object appear, with the
  // still missing urgency as null.
  message.needs_reply = false;
  message.body_html = "<p>x</p>";
  const auto written = write_json(render_email_detail(message));
  EXPECT_EQ(written["analysis"].dump(), R"({"summary":"wants numbers","intent":"ask","urgency":null,"needs_reply":false})");
  EXPECT_EQ(written["body_html"], "<p>x</p>");
}

// `body_text` is taken as JSON so that a test can pass null. `body_html` is fixed, which lets a
// test see that it comes through untouched.
json cloud_email(std::string id, json body_text, std::string body_state) {
  return {{"id", std::move(id)}, {"thread_id", "th1"}, {"from", {{"email", "svc@x.test"}}}, {"received_at", "r"},
          {"is_read", true},     {"is_starred", false}, {"has_attachments", false},          {"body_text", std::move(body_text)},
          {"body_html", "<p>kept</p>"}, {"body_state", std::move(body_state)}};
}

// The account's cloud records on the stand-in, a stored session, and a local index on disk.
class CloudReads : public testing::CloudTest {
 protected:
  // Commands that may answer locally need `index_` passed in; without it they get a null index.
  CommandCalls::Answered call(std::string_view name, json args, std::shared_ptr<store::Index> index = nullptr) {
    return calls_.call(runtime_, auth_, name, std::move(args), std::move(index));
  }
  CommandCalls calls_;

  void SetUp() override {
    CloudTest::SetUp();
    standins::RecordData data;
    // The service's text carries markup, while the tests expect "From the service", so fetched
    // text is reduced to plain words as stored text is.
    data.emails = {cloud_email("m-bare", "<div><p>From <b>the</b> service</p></div>", "available"),
                   cloud_email("imap:gone:9", nullptr, "not_found")};
    data.events = {{{"id", "e1"}, {"start_at", "s"}, {"end_at", "e"}, {"is_all_day", false}, {"participants", json::array()}}};
    data.contacts = {{{"id", "c/1"}, {"name", "Bo"}, {"tags", {"vip"}}, {"source", "mail"},
                      {"enrichment_status", "done"}, {"created_at", "c"}, {"updated_at", "u"},
                      {"notes", "met in Lyon"}, {"stats", {{"email_count", 3}, {"open_task_count", 1}}}}};
    data.brief = {{"id", "b1"},      {"for_date", "2026-03-01"}, {"headline", "H"},
                  {"content", "C"}, {"generated_at", "g"},       {"is_today", false}};
    standins::serve_records(service_, std::move(data));
    sign_in_as_before(3600);
    auto opened = store::open_store(dir_ / "data" / "index.sqlite3");
    // A fatal failure in SetUp makes the framework skip the test body, so tests can use `index_`
    // without checking it.
    ASSERT_TRUE(opened) << opened.error();
    index_ = std::make_shared<store::Index>(std::move(*opened));
  }

  // Holds the store's lock for the statement and releases it on return, before a command needs the
  // index. A failed ASSERT leaves only this helper: the test is marked failed but its next line
  // still runs.
  void exec(std::string_view sql) {
    auto store = index_->get();
    ASSERT_TRUE(store) << store.error();
    auto lock = store::lock_store(store->get());
    ASSERT_TRUE(lock) << lock.error();
    auto done = (*lock)->exec(sql);
    ASSERT_TRUE(done) << done.error();
  }

  void store_messages() {
    // Each row sets up one way to answer: a stored body despite the state "purged", a body of only
    // spaces, newline and tab, a cloud message with no body, and IMAP and Graph messages with no
    // body.
    exec(R"sql(INSERT INTO messages (id, account, thread_id, from_email, to_emails, received_at, body,
                                     server_body_state, first_seen_at) VALUES
      ('m-local', 'cloud', 'th1', 'a@x.test', 'me@x.test', '2026-03-02T09:00:00.000Z', '<div><p>Stored <i>here</i></p></div>',
       'purged', '2026-03-02T09:00:00.000Z'),
      ('m-blank', 'cloud', 'th1', 'a@x.test', NULL, '2026-03-02T09:01:00.000Z', ' ' || char(10, 9) || ' ', NULL,
       '2026-03-02T09:01:00.000Z'),
      ('m-bare', 'cloud', 'th1', 'a@x.test', NULL, '2026-03-02T09:02:00.000Z', NULL, 'available',
       '2026-03-02T09:02:00.000Z'),
      ('imap:a:1', 'imap:a', 'th2', 'b@x.test', NULL, '2026-03-02T09:03:00.000Z', NULL, NULL,
       '2026-03-02T09:03:00.000Z'),
      ('graph:b:1', 'graph:b', 'th3', 'c@x.test', NULL, '2026-03-02T09:04:00.000Z', NULL, 'purged',
       '2026-03-02T09:04:00.000Z'))sql");
  }

  std::shared_ptr<store::Index> index_;
};

TEST_F(CloudReads, EmailAnswersFromTheIndexWhenItCanAndElseAsksTheService) {
  store_messages();
  struct Case {
    std::string id;
    bool local_only;        // nobody can be signed in
    std::string asked;      // the service path asked, empty when answered locally
    std::string want;       // "state|text" of the answer, or the error's kind
  };
  // A stored body is answered locally, and so is an IMAP or Graph message that has a row, even
  // without a body. A cloud message with no usable body goes to the service, as does
  // "imap:gone:9", which has no row here. "m-blank" is unknown to the service, hence NotFound, and
  // in local-only mode the same id ends as NotSignedIn with nothing sent.
  const Case cases[] = {
      {"m-local", true, "", "available|Stored here"},
      {"imap:a:1", true, "", "never_stored|null"},
      {"graph:b:1", true, "", "purged|null"},
      {"m-bare", false, "/v1/emails/m-bare", "available|From the service"},
      {"imap:gone:9", false, "/v1/emails/imap%3Agone%3A9", "not_found|null"},
      {"m-blank", false, "/v1/emails/m-blank", "NotFound"},
      {"m-blank", true, "", "NotSignedIn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Lives for one pass of the loop, so a local-only case does not affect the signed-in cases
    // that come after it.
    std::optional<testing::ScopedEnv> local;
    if (c.local_only) local.emplace("KELM_LOCAL_ONLY", "1");
    const auto before = service_.requests().size();
    auto answer = call("email", json{{"id", c.id}}, index_);
    const auto requests = service_.requests();
    // Checks the exact number, so a local answer that also asked the service would fail here.
    ASSERT_EQ(requests.size() - before, c.asked.empty() ? 0u : 1u);
    if (!c.asked.empty()) {
      EXPECT_EQ(requests.back().request.path, c.asked);
    }
    // For a refused call `want` holds the error's kind, and there is no body to compare.
    if (!answer) {
      EXPECT_EQ(answer.error()["kind"], c.want);
      continue;
    }
    const auto& text = (*answer)["body_text"];
    EXPECT_EQ((*answer)["body_state"].get<std::string>() + "|" + (text.is_null() ? "null" : text.get<std::string>()),
              c.want);
    EXPECT_EQ((*answer)["id"], c.id);
  }
  // What the service sent beside the text is passed on as it came.
  auto fetched = call("email", json{{"id", "m-bare"}}, index_);
  ASSERT_TRUE(fetched) << fetched.error().dump();
  EXPECT_EQ((*fetched)["body_html"], "<p>kept</p>");
  EXPECT_EQ((*fetched)["from"]["email"], "svc@x.test");
}

TEST_F(CloudReads, EmailWithoutAnOpenIndexAsksTheService) {
  // Builds an index that holds an opening error instead of a store. The command must treat it as
  // having nothing local and go on to the service, not fail with that error.
  auto closed = std::make_shared<store::Index>(std::string("cannot open index: disk gone"));
  auto answer = call("email", json{{"id", "m-bare"}}, closed);
  ASSERT_TRUE(answer) << answer.error().dump();
  EXPECT_EQ((*answer)["body_text"], "From the service");
  EXPECT_EQ(service_.requests_to(Face::Api, "/v1/emails/m-bare").size(), 1u);
}

TEST_F(CloudReads, ListsSendOnlyTheGivenKeysAndCalendarKeepsItsOrder) {
  struct Case {
    std::string command;
    std::string path;
    json args;
    std::string query;
  };
  // The query has a fixed order, whatever the order of the arguments: from, to, cursor, limit.
  // Zero is a given value and is sent, while null is left out. The plus sign in a time offset must
  // become %2B, as a raw `+` is often decoded as a space.
  const Case cases[] = {
      {"emails", "/v1/emails", json::object(), ""},
      {"emails", "/v1/emails", {{"cursor", "a b"}}, "cursor=a%20b"},
      {"emails", "/v1/emails", {{"limit", 0}}, "limit=0"},
      {"emails", "/v1/emails", {{"limit", 40}, {"cursor", nullptr}}, "limit=40"},
      {"contacts", "/v1/contacts", json::object(), ""},
      {"contacts", "/v1/contacts", {{"limit", 100}, {"cursor", "from #1&x=1"}}, "cursor=from%20%231%26x%3D1&limit=100"},
      {"calendar", "/v1/calendar", json::object(), ""},
      {"calendar", "/v1/calendar", {{"to", "2026-03-09"}}, "to=2026-03-09"},
      {"calendar", "/v1/calendar",
       {{"limit", 50}, {"cursor", "k"}, {"to", "2026-03-09T00:00:00Z"}, {"from", "2026-03-02T00:00:00+01:00"}},
       "from=2026-03-02T00%3A00%3A00%2B01%3A00&to=2026-03-09T00%3A00%3A00Z&cursor=k&limit=50"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.args.dump());
    // Several cases share a path, so each one compares with the count just before its own call.
    const auto before = service_.requests_to(Face::Api, c.path).size();
    auto answer = call(c.command, c.args);
    ASSERT_TRUE(answer) << answer.error().dump();
    const auto sent = service_.requests_to(Face::Api, c.path);
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().query, c.query);
  }
  auto page = call("calendar", json::object());
  ASSERT_TRUE(page) << page.error().dump();
  EXPECT_EQ((*page)["events"][0]["id"], "e1");
  EXPECT_EQ((*page)["window"].dump(), R"({"from":"2026-03-02T00:00:00.000Z","to":null})");

  for (const char* command : {"emails", "contacts", "calendar"}) {
    // One past the 32-bit limit: each command refuses it with a plain string, the form of an
    // argument error.
    auto refused = call(command, json{{"limit", 4294967296}});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is_string()) << refused.error().dump();
  }
  // The counts show that the refused calls sent nothing: emails has four cases, contacts two, and
  // calendar three plus the page read above.
  EXPECT_EQ(service_.requests_to(Face::Api, "/v1/emails").size(), 4u);
  EXPECT_EQ(service_.requests_to(Face::Api, "/v1/contacts").size(), 2u);
  EXPECT_EQ(service_.requests_to(Face::Api, "/v1/calendar").size(), 4u);
}

TEST_F(CloudReads, ContactAnswersTheEnvelopesContactOrTheServicesRefusal) {
  auto found = call("contact", json{{"id", "c/1"}});
  ASSERT_TRUE(found) << found.error().dump();
  EXPECT_EQ(service_.requests_to(Face::Api, "/v1/contacts/c%2F1").size(), 1u);
  EXPECT_EQ((*found)["id"], "c/1");
  EXPECT_EQ((*found)["notes"], "met in Lyon");
  EXPECT_EQ((*found)["stats"].dump(), R"({"email_count":3,"open_task_count":1,"last_email_at":null})");

  auto missing = call("contact", json{{"id", "nobody"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().dump(), R"({"kind":"NotFound","message":"Kelm has no such record for this account."})");

  auto no_id = call("contact", json::object());
  ASSERT_FALSE(no_id);
  EXPECT_EQ(no_id.error(), "invalid args `id` for command `contact`: missing field `id`");
}

TEST_F(CloudReads, ContactRepliesThatCannotBeReadAreRefusedWhole) {
  // The required fields that follow the id, shared by the replies below so that each bad one
  // differs by a single fault.
  const std::string item =
      R"("tags":[],"source":"mail","enrichment_status":"done","created_at":"c","updated_at":"u")";
  const std::string stats = R"("stats":{"email_count":1,"open_task_count":0})";
  struct Case {
    std::string_view name;
    std::string command;
    std::string path;
    support::StandinReply reply;
    std::string_view want;  // the start of the refusal's message, "*" for any, "" when it reads
  };
  // One bad field refuses the whole reply; no partial page or contact is returned. A repeated key
  // is an error rather than last one wins, and a 201 is refused even with a readable body. The
  // last case shows that an unknown key, even a nested one, does no harm.
  const Case cases[] = {
      {"a page whose item repeats a key", "contacts", "/v1/contacts",
       support::json_reply(200, R"({"contacts":[{"id":"p1","id":"p2",)" + item + "}]}"),
       "Kelm's account service sent an answer Kelm could not read. Kelm will try again shortly."},
      {"a number as relationship_strength", "contacts", "/v1/contacts",
       support::json_reply(200,
                           R"({"contacts":[{"id":"p1","relationship_strength":3,)" + item + "}]}"),
       "Kelm's account service sent an answer Kelm could not read. Kelm will try again shortly."},
      {"an item without tags", "contacts", "/v1/contacts",
       support::json_reply(200,
                           R"({"contacts":[{"id":"p1","source":"mail","enrichment_status":"d",)"
                           R"("created_at":"c","updated_at":"u"}]})"),
       "Kelm's account service sent an answer Kelm could not read. Kelm will try again shortly."},
      {"a good page with status 201", "contacts", "/v1/contacts",
       support::json_reply(201, R"({"contacts":[]})"), "*"},
      {"a detail that repeats name", "contact", "/v1/contacts/p1",
       support::json_reply(
           200, R"({"contact":{"id":"p1","name":"A","name":"B",)" + item + "," + stats + "}}"),
       "Kelm's account service sent an answer Kelm could not read. Kelm will try again shortly."},
      {"a detail without stats", "contact", "/v1/contacts/p1",
       support::json_reply(200, R"({"contact":{"id":"p1",)" + item + "}}"),
       "Kelm's account service sent an answer Kelm could not read. Kelm will try again shortly."},
      {"a good detail", "contact", "/v1/contacts/p1",
       support::json_reply(
           200, R"({"contact":{"id":"p1","x":{"y":[null]},)" + item + "," + stats + "}}"),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One scripted reply for one call, so nothing is left over for the next case on the same path.
    service_.script(Face::Api, "GET", c.path, {c.reply});
    json args = c.command == "contact" ? json{{"id", "p1"}} : json::object();
    auto answer = call(c.command, args);
    if (c.want.empty()) {
      ASSERT_TRUE(answer) << answer.error().dump();
      EXPECT_EQ((*answer)["id"], "p1");
      continue;
    }
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error()["kind"], "Other");
    const std::string message = answer.error()["message"];
    if (c.want != "*") {
      EXPECT_TRUE(message.starts_with(c.want)) << message;
    }
  }
  // Dot segments are encoded, so the request stays on the contact's own path.
  for (const char* id : {".", ".."}) {
    auto answer = call("contact", json{{"id", id}});
    EXPECT_FALSE(answer);
  }
  EXPECT_EQ(service_.requests_to(Face::Api, "/v1/contacts/%2E").size(), 1u);
  EXPECT_EQ(service_.requests_to(Face::Api, "/v1/contacts/%2E%2E").size(), 1u);
}

TEST_F(CloudReads, BriefPrefersTodaysLocalBriefAndElseAsksTheService) {
  const std::string today = local_day(now());
  // Two days back is an earlier calendar day even when a clock change makes a day 25 hours long.
  const std::string earlier = local_day(now() - std::chrono::hours(48));
  exec("INSERT INTO generated_docs (kind, id, for_date, data, generated_at, updated_at) VALUES ('brief', '" + earlier +
       "', '" + earlier + R"(', '{"content":"Old","model":"m"}', 'g0', 'u0'))");

  // Only an earlier day's brief here: the service's is answered, and null when it has none.
  auto remote = call("brief", json::object(), index_);
  ASSERT_TRUE(remote) << remote.error().dump();
  EXPECT_EQ((*remote)["id"], "b1");
  service_.script(Face::Api, "GET", "/v1/brief", {support::json_reply(200, R"({"brief":null})")});
  auto none = call("brief", json::object(), index_);
  ASSERT_TRUE(none) << none.error().dump();
  EXPECT_TRUE(none->is_null());
  EXPECT_EQ(service_.requests_to(Face::Api, "/v1/brief").size(), 2u);

  // Local-only, the service is not asked: no brief of today here is none, not a sign-in.
  testing::ScopedEnv local("KELM_LOCAL_ONLY", "1");
  auto without = call("brief", json::object(), index_);
  ASSERT_TRUE(without) << without.error().dump();
  EXPECT_TRUE(without->is_null());
  EXPECT_EQ(service_.requests_to(Face::Api, "/v1/brief").size(), 2u);

  // Added while local-only mode is still on, so the answer below can come from the index alone.
  exec("INSERT INTO generated_docs (kind, id, for_date, data, generated_at, updated_at) VALUES ('brief', '" + today +
       "', '" + today + R"(', '{"headline":"Today","content":"Mine","model":"m"}', 'g1', 'u1'))");
  auto mine = call("brief", json::object(), index_);
  ASSERT_TRUE(mine) << mine.error().dump();
  // A local brief gets its id from its day, with the prefix "local:", which sets it apart from the
  // service's "b1".
  EXPECT_EQ((*mine)["id"], "local:" + today);
  EXPECT_EQ((*mine)["content"], "Mine");
  EXPECT_EQ((*mine)["is_today"], true);
  // Still the two requests from before local-only mode: neither of the later calls reached the
  // service.
  EXPECT_EQ(service_.requests_to(Face::Api, "/v1/brief").size(), 2u);
}

}  // namespace
}  // namespace kelm::cloud
