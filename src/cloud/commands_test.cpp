#include "cloud/commands.h"

#include <gtest/gtest.h>

#include "cloud/cloud_fixture.h"
#include "standins/account_records.h"

namespace kelm::cloud {
namespace {

using nlohmann::json;
using standins::Face;

json task_record(std::string id, std::string version) {
  return {{"id", std::move(id)},    {"title", "Call Bo"},  {"description", nullptr}, {"status", "todo"},
          {"priority", 2},          {"due_date", nullptr}, {"scheduled_for", nullptr}, {"assignee", {{"kind", "me"}}},
          {"source", nullptr},      {"created_at", "2026-03-01T09:00:00.000Z"},        {"updated_at", std::move(version)},
          {"extra", "dropped"}};
}

class CloudCommands : public testing::CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    standins::RecordData data;
    data.tasks = {task_record("t1", "v1"), task_record("a/b?c", "v2"), task_record("t3", "v3")};
    data.chat_pieces = {"data: {\"type\":\"thread\",\"id\":\"th1\"}\n\n: comment\n\n",
                        "data:{\"type\":\"text\",\"del", "ta\":\"Hel\"}\n\ndata: {\"type\":\"text\",\"delta\":\"lo\"}\n\n",
                        "data: not json\n\ndata: {\"type\":\"done\",\"tokens\":7}\n\ndata: {\"type\":\"text\"}"};
    standins::serve_records(service_, std::move(data));
    sign_in_as_before(3600);
  }
};

TEST_F(CloudCommands, TasksPageThroughCursorsAndDropUnknownKeys) {
  auto first = run(tasks(auth_, json::object()));
  ASSERT_TRUE(first) << first.error().dump();
  ASSERT_EQ((*first)["tasks"].size(), 2u);
  EXPECT_FALSE((*first)["tasks"][0].contains("extra"));
  EXPECT_EQ((*first)["next_cursor"], "from #2&x=1");
  auto second = run(tasks(auth_, json{{"cursor", (*first)["next_cursor"]}, {"limit", nullptr}}));
  ASSERT_TRUE(second) << second.error().dump();
  ASSERT_EQ((*second)["tasks"].size(), 1u);
  EXPECT_EQ((*second)["tasks"][0]["id"], "t3");
  EXPECT_TRUE((*second)["next_cursor"].is_null());

  const auto sent = service_.requests_to(Face::Api, "/v1/tasks");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].query, "");
  EXPECT_EQ(sent[1].query, "cursor=from%20%232%26x%3D1");
}

TEST_F(CloudCommands, ArgumentsOutsideTheirTypesNeverReachTheService) {
  struct Case {
    json args;
    std::string want;
  };
  const Case cases[] = {
      {{{"limit", -1}}, "invalid args `limit` for command `tasks`: invalid value: integer `-1`, expected u32"},
      {{{"limit", 4294967296}}, "invalid args `limit` for command `tasks`: invalid value: integer `4294967296`, expected u32"},
      {{{"limit", 1.5}}, "invalid args `limit` for command `tasks`: invalid type: floating point `1.5`, expected u32"},
      {{{"limit", "100"}}, "invalid args `limit` for command `tasks`: invalid type: string \"100\", expected u32"},
      {{{"cursor", 5}}, "invalid args `cursor` for command `tasks`: invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto answer = run(tasks(auth_, c.args));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.want);
  }
  auto patch = run(patch_task(auth_, json{{"id", "t1"}, {"patch", json::object()}}));
  ASSERT_FALSE(patch);
  EXPECT_EQ(patch.error(), "invalid args `ifMatch` for command `patch_task`: missing field `ifMatch`");
  EXPECT_TRUE(service_.requests_to(Face::Api, "/v1/tasks").empty());
  EXPECT_TRUE(service_.requests_to(Face::Api, "/v1/tasks/t1").empty());
}

TEST_F(CloudCommands, TaskIdStaysOneSegmentAndUnknownIdIsNotFound) {
  auto detail = run(task(auth_, json{{"id", "a/b?c"}}));
  ASSERT_TRUE(detail) << detail.error().dump();
  EXPECT_EQ((*detail)["task"]["id"], "a/b?c");
  EXPECT_EQ((*detail)["versions"], json::parse(R"([{"v":1}])"));
  EXPECT_EQ(service_.requests_to(Face::Api, "/v1/tasks/a%2Fb%3Fc").size(), 1u);

  auto missing = run(task(auth_, json{{"id", "nope"}}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error()["kind"], "NotFound");
}

TEST_F(CloudCommands, PatchSendsTheVersionAndAStaleVersionIsRefused) {
  auto changed = run(patch_task(auth_, json{{"id", "t1"}, {"patch", {{"title", nullptr}, {"description", nullptr}, {"x", 1}}},
                                            {"ifMatch", "v1"}}));
  ASSERT_TRUE(changed) << changed.error().dump();
  const auto sent = service_.requests_to(Face::Api, "/v1/tasks/t1");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"description":null})");
  EXPECT_EQ(sent[0].header("if-match"), "v1");

  auto stale = run(patch_task(auth_, json{{"id", "t1"}, {"patch", {{"status", "done"}}}, {"ifMatch", "v1"}}));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), json::parse(R"({"kind":"Stale","message":"Someone changed this task somewhere else. Reloading to pick it up."})"));
  auto unversioned = run(tasks_patch(auth_, "t1", TaskPatch{}, std::nullopt));
  ASSERT_FALSE(unversioned);
  EXPECT_EQ(unversioned.error().kind, CloudError::Kind::Stale);
}

TEST_F(CloudCommands, CreateAnswersTheTaskFromAnEnvelopeOrBare) {
  auto created = run(create_task(auth_, json{{"task", {{"id", "n1"}, {"title", "New"}, {"description", nullptr}}}}));
  ASSERT_TRUE(created) << created.error().dump();
  EXPECT_EQ((*created)["id"], "n1");
  EXPECT_EQ(service_.requests_to(Face::Api, "/v1/tasks").back().body, R"({"id":"n1","title":"New"})");

  service_.script(Face::Api, "POST", "/v1/tasks",
                  {support::json_reply(200, task_record("n2", "v9").dump()), support::json_reply(200, "{}")});
  auto bare = run(tasks_create(auth_, NewTask{"n2", "x", {}, {}, {}}));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->updated_at, "v9");
  auto unreadable = run(tasks_create(auth_, NewTask{"n3", "x", {}, {}, {}}));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind, CloudError::Kind::Other);
  EXPECT_TRUE(unreadable.error().message.starts_with("Kelm saved it but the reply was unreadable: ")) << unreadable.error().message;
}

TEST_F(CloudCommands, ARefusalAndAnUnreadableListAreCloudErrors) {
  service_.script(Face::Api, "GET", "/v1/tasks",
                  {support::json_reply(201, "{}"), support::json_reply(200, "")});
  auto created_status = run(tasks(auth_, json::object()));
  ASSERT_FALSE(created_status);
  EXPECT_EQ(created_status.error()["kind"], "Other");
  auto empty = run(tasks(auth_, json::object()));
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error()["message"].get<std::string>().starts_with("could not read Kelm's tasks: "));
}

TEST_F(CloudCommands, LocalOnlyModeRefusesWithoutSendingAnything) {
  testing::ScopedEnv local("KELM_LOCAL_ONLY", " Yes ");
  const auto before = service_.requests().size();
  auto answer = run(tasks(auth_, json::object()));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), to_json(local_only_refusal()));
  std::vector<CloudEvent> events;
  auto chat = run(cloud_chat_stream(auth_, "hi", std::nullopt, [&events](const CloudEvent& e) { events.push_back(e); }));
  ASSERT_FALSE(chat);
  EXPECT_EQ(chat.error().kind, CloudError::Kind::NotSignedIn);
  EXPECT_EQ(service_.requests().size(), before);
}

TEST_F(CloudCommands, ChatRelaysFramesInOrderAndDropsTheUnclosedTail) {
  std::vector<std::string> events;
  auto chat = run(cloud_chat(auth_, json{{"message", "hi"}, {"threadId", "th0"}},
                             [&events](nlohmann::ordered_json event) { events.push_back(event.dump()); }));
  ASSERT_TRUE(chat) << chat.error().dump();
  EXPECT_TRUE(chat->is_null());
  EXPECT_EQ(events, (std::vector<std::string>{R"({"event":"thread","data":{"id":"th1"}})",
                                              R"({"event":"token","data":{"text":"Hel"}})",
                                              R"({"event":"token","data":{"text":"lo"}})",
                                              R"({"event":"done","data":{"tokens":7}})"}));
  EXPECT_EQ(service_.requests_to(Face::Api, "/v1/chat").at(0).body, R"({"message":"hi","thread_id":"th0"})");
}

TEST(CloudFrames, EachFrameKindBecomesItsEvent) {
  struct Case {
    std::string frame;
    std::string want;  // empty: no event
  };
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
    EXPECT_EQ(event ? to_json(*event).dump() : "", c.want);
  }
}

TEST(CloudFrames, FoldJoinsTokensAndKeepsTheLastThread) {
  ReplyFold fold;
  for (const char* frame : {R"({"type":"thread","id":"a"})", R"({"type":"text","delta":"He"})",
                            R"({"type":"thread","id":"b"})", R"({"type":"text","delta":"y"})",
                            R"({"type":"done","tokens":3})"}) {
    fold_cloud_reply(fold, *cloud_event_from_frame(frame));
  }
  EXPECT_EQ(fold.text, "Hey");
  EXPECT_EQ(fold.thread_id, "b");
  EXPECT_EQ(fold.tokens, 3u);
  EXPECT_FALSE(fold.error);
}

TEST(CloudMail, MessageIdSourceNeedsTheWholePrefix) {
  EXPECT_TRUE(message_id_source("imap:"));
  EXPECT_TRUE(message_id_source("graph:x"));
  EXPECT_FALSE(message_id_source("graph"));
  EXPECT_FALSE(message_id_source("IMAP:x"));
  EXPECT_FALSE(message_id_source("m-1"));
}

}  // namespace
}  // namespace kelm::cloud
