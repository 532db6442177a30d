// The account-service tools against the account service stand-in: one page read, the texts the
// model sees, and the hint after every refusal.

#include "tools/account_tools.h"

#include <gtest/gtest.h>

#include "cloud/cloud_fixture.h"
#include "core/time.h"
#include "standins/account_records.h"
#include "support/http_standin.h"

namespace kelm::tools {
namespace {

using nlohmann::json;

json task(std::string id, std::string status, std::optional<std::string> due = std::nullopt) {
  json t = {{"id", id},         {"title", "Task " + id}, {"status", status},     {"priority", 1},
            {"assignee", {{"kind", "me"}}}, {"created_at", "c"}, {"updated_at", "v-" + id}};
  if (due) t["due_date"] = *due;
  return t;
}

class AccountTools : public cloud::testing::CloudTest {
 protected:
  void serve(standins::RecordData data) {
    standins::serve_records(service_, std::move(data));
    sign_in_as_before(3600);
  }
  std::vector<support::RecordedRequest> to(std::string_view path) { return service_.requests_to(standins::Face::Api, path); }
};

TEST_F(AccountTools, ListTasksReadsOnePageAndFiltersByState) {
  standins::RecordData data;
  for (int i = 0; i < 120; ++i) data.tasks.push_back(task("t" + std::to_string(i), i % 3 == 0 ? "in_progress" : "todo"));
  data.tasks[1]["due_date"] = "2026-03-05";
  serve(std::move(data));
  const ToolResult fifty = run(list_tasks(auth_, {{"limit", 30}}));
  EXPECT_EQ(fifty.summary, "read 30 task(s)");
  EXPECT_EQ(to("/v1/tasks").back().query, "limit=100");
  const ToolResult ten = run(list_tasks(auth_, {{"limit", 10}}));
  EXPECT_EQ(to("/v1/tasks").back().query, "limit=40");
  EXPECT_NE(ten.text.find("t1 | todo | Task t1 | due 2026-03-05\n"), std::string::npos) << ten.text;
  const ToolResult doing = run(list_tasks(auth_, {{"state", "doing"}, {"limit", 2}}));
  EXPECT_EQ(doing.text, "t0 | in_progress | Task t0\nt3 | in_progress | Task t3");
  const ToolResult capital = run(list_tasks(auth_, {{"state", "Doing"}}));
  EXPECT_TRUE(capital.ok);
  EXPECT_EQ(capital.text, "No tasks in `Doing`.");
  EXPECT_EQ(capital.summary, "tasks: none");
  EXPECT_EQ(to("/v1/tasks").back().query, "limit=100");
}

TEST_F(AccountTools, CreateAndUpdateTasks) {
  standins::RecordData data;
  data.tasks.push_back(task("t1", "todo"));
  serve(std::move(data));
  EXPECT_EQ(run(create_task(auth_, {{"title", "   "}})).text, "Error: a task needs a title");
  EXPECT_TRUE(to("/v1/tasks").empty());
  const ToolResult created =
      run(create_task(auth_, {{"title", " Call Theo "}, {"priority", "High"}, {"description", "  "}}));
  ASSERT_TRUE(created.ok) << created.text;
  const json sent = json::parse(to("/v1/tasks").back().body);
  EXPECT_EQ(sent["title"], "Call Theo");
  EXPECT_EQ(sent["priority"], 1);
  EXPECT_FALSE(sent.contains("description"));
  EXPECT_EQ(created.text, "Added \u201cCall Theo\u201d to the founder's list (id " + sent["id"].get<std::string>() + ").");

  EXPECT_EQ(run(update_task(auth_, {{"id", "  "}})).text, "Error: update_task needs a task id");
  const ToolResult same = run(update_task(auth_, {{"id", "t1"}}));
  EXPECT_EQ(same.text, "\u201cTask t1\u201d is now todo.");
  EXPECT_EQ(to("/v1/tasks/t1").back().header("if-match"), "v-t1");
  EXPECT_EQ(to("/v1/tasks/t1").back().body, "{}");
  const ToolResult done = run(update_task(auth_, {{"id", "t1"}, {"state", "done"}}));
  EXPECT_EQ(done.text, "\u201cTask t1\u201d is now done.");
  service_.script(standins::Face::Api, "PATCH", "/v1/tasks/t1", {support::json_reply(409, R"({"error":"stale"})")});
  const ToolResult stale = run(update_task(auth_, {{"id", "t1"}, {"state", "todo"}}));
  EXPECT_EQ(stale.text,
            "Error: Someone changed this task somewhere else. Reloading to pick it up. Read the task again with "
            "read_task before changing it.");
  const ToolResult missing = run(read_task(auth_, json::object()));
  EXPECT_FALSE(missing.ok);
  EXPECT_TRUE(missing.text.ends_with(" Check the id came from list_tasks.")) << missing.text;
  const ToolResult read = run(read_task(auth_, {{"id", "t1"}}));
  EXPECT_EQ(read.text, "Task t1\nStatus: done\nPriority: 1\nDue: none\n\n(no description)");
}

TEST_F(AccountTools, EventsAndBrief) {
  standins::RecordData data;
  data.events.push_back(json::parse(
      R"({"id":"e1","start_at":"2026-03-02T09:15:00Z","end_at":"2026-03-02T10:00:00Z","is_all_day":false,"participants":[]})"));
  data.events.push_back(json::parse(
      R"({"id":"e2","title":"Review","start_at":"2026-03-03T09:15:00Z","end_at":"2026-03-03T10:00:00Z","is_all_day":false,)"
      R"("participants":["a@example.org",{"name":"  ","email":"b@example.org"},{"status":"accepted"}]})"));
  serve(std::move(data));
  const ToolResult events = run(list_events(auth_, {{"days", 90}}));
  EXPECT_EQ(events.text,
            "2026-03-02T09:15:00Z | (no title) | with nobody listed\n"
            "2026-03-03T09:15:00Z | Review | with a@example.org, b@example.org, someone");
  const auto query = standins::decode_pairs(to("/v1/calendar").back().query);
  const auto from = parse_rfc3339(*standins::pair_value(query, "from"));
  const auto until = parse_rfc3339(*standins::pair_value(query, "to"));
  ASSERT_TRUE(from && until);
  EXPECT_EQ(*until - *from, std::chrono::seconds(60 * 86400));
  EXPECT_EQ(standins::pair_value(query, "limit"), "50");
  EXPECT_EQ(run(read_brief(auth_)).text, "No brief yet today. Kelm writes it in the morning.");
}

json contact(std::string id, std::optional<std::string> name, std::optional<std::string> email,
             std::optional<std::string> company) {
  json c = {{"id", id},           {"tags", json::array()}, {"source", "mail"}, {"enrichment_status", "done"},
            {"created_at", "c"}, {"updated_at", "u"},      {"stats", {{"email_count", 3}, {"open_task_count", 0}}}};
  if (name) c["name"] = *name;
  if (email) c["email"] = *email;
  if (company) c["company"] = *company;
  return c;
}

TEST_F(AccountTools, PeopleAreListedOnePageAtTheLimitAndReadOneByOne) {
  standins::RecordData data;
  data.contacts.push_back(contact("c1", "Orla Byrne", "orla@example.org", "Byrne & Co"));
  data.contacts.push_back(contact("c/2", std::nullopt, std::nullopt, std::nullopt));
  data.contacts[0]["role"] = "Co-founder";
  data.contacts[0]["headline"] = "Builds the product";
  data.contacts[0]["notes"] = "Met at the Dublin dinner";
  for (int i = 3; i <= 6; ++i) data.contacts.push_back(contact("c" + std::to_string(i), "P", "p@x.org", "X"));
  serve(std::move(data));

  const ToolResult two = run(list_people(auth_, {{"limit", 2}}));
  ASSERT_TRUE(two.ok) << two.text;
  EXPECT_EQ(two.text, "c1 | Orla Byrne | orla@example.org | Byrne & Co\nc/2 | (no name) | (no address) | ");
  EXPECT_EQ(two.summary, "read 2 person/people");
  EXPECT_TRUE(two.sources.empty());
  EXPECT_EQ(to("/v1/contacts").back().query, "limit=2");
  struct Limit {
    json limit;
    std::string_view query;
  };
  const Limit limits[] = {{0, "limit=1"}, {500, "limit=100"}, {"10", "limit=25"}, {-3, "limit=25"}, {2.5, "limit=25"}};
  for (const auto& l : limits) {
    SCOPED_TRACE(l.limit.dump());
    EXPECT_TRUE(run(list_people(auth_, {{"limit", l.limit}})).ok);
    EXPECT_EQ(to("/v1/contacts").back().query, l.query);
  }

  const ToolResult orla = run(read_person(auth_, {{"id", "c1"}}));
  ASSERT_TRUE(orla.ok) << orla.text;
  EXPECT_EQ(orla.text,
            "Orla Byrne\nEmail: orla@example.org\nCompany: Byrne & Co\nRole: Co-founder\nBuilds the product\n"
            "Met at the Dublin dinner");
  EXPECT_EQ(orla.summary, "read Orla Byrne");
  // The id is one path segment: its slash cannot reach another resource.
  const ToolResult bare = run(read_person(auth_, {{"id", "c/2"}}));
  ASSERT_TRUE(bare.ok) << bare.text;
  EXPECT_EQ(bare.text, "(no name)\nEmail: unknown\nCompany: unknown\nRole: unknown\n\n");
  EXPECT_EQ(bare.summary, "read (no name)");
  EXPECT_EQ(to("/v1/contacts/c%2F2").size(), 1u);

  const ToolResult missing = run(read_person(auth_, {{"id", "nobody"}}));
  EXPECT_FALSE(missing.ok);
  EXPECT_TRUE(missing.text.starts_with("Error: ")) << missing.text;
  EXPECT_TRUE(missing.text.ends_with(" Check the id came from list_people.")) << missing.text;
  EXPECT_EQ(missing.summary, missing.text.substr(7));
}

TEST_F(AccountTools, NoPeopleIsASuccessAndAFailureNamesHistoryWith) {
  serve({});
  const ToolResult none = run(list_people(auth_, json::object()));
  EXPECT_TRUE(none.ok);
  EXPECT_EQ(none.text, "No people.");
  EXPECT_EQ(none.summary, "people: none");
  service_.script(standins::Face::Api, "GET", "/v1/contacts", {support::json_reply(200, R"({"contacts":7})")});
  const ToolResult unreadable = run(list_people(auth_, json::object()));
  EXPECT_FALSE(unreadable.ok);
  EXPECT_TRUE(
      unreadable.text.starts_with("Error: Kelm's account service sent an answer Kelm could not "
                                  "read. Kelm will try again shortly."))
      << unreadable.text;
  EXPECT_TRUE(unreadable.text.ends_with(" Try history_with if you know an address.")) << unreadable.text;
}

TEST_F(AccountTools, SignedOutAnswersTheSessionSentenceAndTheHint) {
  const ToolResult result = run(list_events(auth_, json::object()));
  EXPECT_FALSE(result.ok);
  EXPECT_TRUE(result.text.starts_with("Error: ")) << result.text;
  EXPECT_TRUE(result.text.ends_with(" There may be a calendar in the attached folder.")) << result.text;
  EXPECT_TRUE(run(read_brief(auth_)).text.ends_with(" Work from the mail index instead."));
  EXPECT_TRUE(run(list_people(auth_, json::object())).text.ends_with(" Try history_with if you know an address."));
  EXPECT_TRUE(run(read_person(auth_, {{"id", "c1"}})).text.ends_with(" Check the id came from list_people."));
}

}  // namespace
}  // namespace kelm::tools
