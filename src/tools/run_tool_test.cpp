// The dispatcher over real parts: a store file, the account service stand-in, an attached folder.
// Every tool is reached by name through run_tool; what is not offered, or offered while what it
// needs is gone, is answered with its sentence.

#include "tools/run_tool.h"

#include <gtest/gtest.h>

#include "cloud/cloud_fixture.h"
#include "index/messages.h"
#include "model/agent_paths.h"
#include "standins/account_records.h"
#include "store/store.h"
#include "tools/record_tools.h"
#include "tools/workspace.h"

namespace kelm::tools {
namespace {

using nlohmann::json;

// Fixture with something for every group of tools: a store with one message, a prepared folder,
// and a signed-in session on a service holding one task, one brief and one contact.
class RunTool : public cloud::testing::CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    // Points at a file that is not created here, so ask_claude stays out of the offered set
    // whatever the machine has installed.
    model::set_claude_bin_override((dir_ / "no-claude").string());
    auto opened = store::open_store(dir_ / "index.sqlite3");
    ASSERT_TRUE(opened) << opened.error();
    store_ = std::move(*opened);
    index::NewMessage m;
    m.id = "imap:1";
    m.account = "acct";
    m.thread_id = "t1";
    m.subject = "Budget";
    m.from_email = "ana@example.org";
    m.received_at = "2026-03-01T09:00:00.000Z";
    m.snippet = "the budget is due";
    // Indexes the message alone. Its thread id does not make a conversation, which is why
    // list_chains finds none below.
    ASSERT_TRUE(index::upsert_message(*store_, {m}));
    dir_.make_dir("work");
    auto folder = open_workspace((dir_ / "work").string());
    ASSERT_TRUE(folder) << folder.error();
    // Prepares the empty folder; the README.md that list_files reports later comes from here.
    ASSERT_TRUE(init_workspace(*folder));
    folder_ = *folder;
    standins::RecordData data;
    data.tasks.push_back({{"id", "t1"}, {"title", "Send deck"}, {"status", "todo"}, {"priority", 1},
                          {"assignee", {{"kind", "me"}}}, {"created_at", "c"}, {"updated_at", "v1"}});
    data.brief = {{"id", "b1"}, {"for_date", "2026-03-02"}, {"headline", "Quiet night"}, {"content", "Nothing new."},
                  {"generated_at", "g"}, {"is_today", true}};
    data.contacts.push_back({{"id", "c1"}, {"name", "Ana"}, {"email", "ana@example.org"}, {"tags", json::array()},
                             {"source", "mail"}, {"enrichment_status", "done"}, {"created_at", "c"},
                             {"updated_at", "u"}, {"stats", {{"email_count", 1}, {"open_task_count", 0}}}});
    standins::serve_records(service_, std::move(data));
    sign_in_as_before(3600);
  }
  // Takes the override back so that it does not reach tests that run afterwards.
  void TearDown() override { model::set_claude_bin_override(std::nullopt); }

  // A context that lacks nothing the offered tools need. The tests copy it and take away one part
  // at a time. Store and session are borrowed from the fixture, and the acting chief has no row in
  // the store.
  ToolContext full_context() {
    ToolContext context;
    context.account = "acct";
    context.store = store_.get();
    context.session = &auth_;
    context.granted_scopes = {"kelm.tasks.read", "kelm.tasks.write", "kelm.contacts.read", "kelm.brief.read",
                              "kelm.calendar.read"};
    // The quote passed to remember below has to occur in this sentence.
    context.founders_words = {"Ana runs our budget from Lisbon"};
    context.folder = folder_;
    agents::Agent chief;
    chief.id = "cos-1";
    chief.account = "acct";
    chief.name = "Chief";
    chief.role = "cos";
    chief.tier = Tier::kPipeline;
    context.acting_agent = chief;
    return context;
  }
  // Runs the coroutine to its end and returns its result. run_tool takes the set and context by
  // value, so a test can use the same ones for many calls.
  ToolResult call(const ToolSet& set, const ToolContext& context, std::string name, json args = json::object()) {
    return run(run_tool(set, context, std::move(name), std::move(args)));
  }

  std::unique_ptr<store::Store> store_;
  std::filesystem::path folder_;
};

// The cases share one store and one folder and run in the order listed. read_memory comes before
// remember and finds nothing; write_doc comes before the tools that read or list plan.md.
TEST_F(RunTool, EveryOfferedToolIsAnswered) {
  const ToolContext context = full_context();
  const ToolSet set = build_tool_set(Tier::kPipeline, context);
  struct Case {
    std::string name;
    json args;
    std::string text_starts;
  };
  // Only the start of each text is compared. The numbers follow from the data: "a b" is 2 words
  // when written and 3 bytes when listed. fetch_url is given an address on this machine, so its
  // refusal is the answer expected.
  const Case cases[] = {
      {"list_mail", json::object(), "imap:1 | 2026-03-01T09:00:00.000Z | ana@example.org | Budget"},
      {"read_mail", {{"id", "imap:1"}}, "From:  <ana@example.org>"},
      {"search_mail", {{"query", "budget"}}, "imap:1 | "},
      {"list_chains", json::object(), "No conversations indexed yet."},
      {"read_chain", {{"id", "x"}}, "Error: no conversation with id `x`"},
      {"history_with", {{"email", "ana@example.org"}}, "\u2190 them | 2026-03-01T09:00:00.000Z | Budget | the budget is due"},
      {"now", json::object(), now_tool().text.substr(0, 10)},
      {"read_memory", json::object(), "Nothing recorded under everything you know about the founder yet."},
      {"remember", {{"namespace", "people"}, {"path", "Ana"}, {"quote", "Ana runs our budget"}},
       "Remembered: Ana runs our budget"},
      {"list_tasks", json::object(), "t1 | todo | Send deck"},
      {"read_task", {{"id", "t1"}}, "Send deck\nStatus: todo"},
      {"create_task", {{"title", "Call Theo"}}, "Added \u201cCall Theo\u201d"},
      {"update_task", {{"id", "t1"}, {"state", "done"}}, "\u201cSend deck\u201d is now done."},
      {"list_people", json::object(), "c1 | Ana | ana@example.org | "},
      {"read_person", {{"id", "c1"}}, "Ana\nEmail: ana@example.org\nCompany: unknown"},
      {"read_brief", json::object(), "Brief for 2026-03-02\nQuiet night\n\nNothing new."},
      {"list_events", {{"days", 3}}, "Nothing in the next 3 days."},
      {"fetch_url", {{"url", "http://127.0.0.1/"}}, "Error: 127.0.0.1 is on this machine"},
      {"write_doc", {{"name", "plan.md"}, {"content", "a b"}}, "Written to docs/plan.md (2 words)."},
      {"read_doc", {{"name", "plan.md"}}, "a b"},
      {"list_docs", json::object(), "plan.md"},
      {"list_files", json::object(), "README.md (642 bytes)\ndocs/plan.md (3 bytes)"},
      {"read_file", {{"path", "docs/plan.md"}}, "a b"},
      {"create_agent", {{"name", "Chaser"}, {"remit", "Chase invoices."}, {"tier", "corpus"}}, "Created `Chaser`"},
  };
  // Compares the offered set with the tool table, not with the cases above, so a new tool also
  // needs a row of its own there.
  ASSERT_EQ(set.names.size(), tool_table().size() - 2) << "all but search_web and ask_claude";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolResult result = call(set, context, c.name, c.args);
    EXPECT_TRUE(result.text.starts_with(c.text_starts)) << result.text;
  }
  // The second reading shows what remember wrote during the loop, where the same tool had found
  // nothing.
  EXPECT_EQ(call(set, context, "read_memory", {{"path", "people"}}).text,
            "- Ana runs our budget [people/ana] (the founder's words: \u201cAna runs our "
            "budget\u201d)\n");
}

// The set is built while the store is still there, so the names stay offered after it is gone and
// the calls get past the first check.
TEST_F(RunTool, TheClockAndAgentCreationRunWithoutTheIndex) {
  ToolContext context = full_context();
  const ToolSet set = build_tool_set(Tier::kPipeline, context);
  context.store = nullptr;
  // Holds on whichever day the test runs, since the text ends in an English weekday and a full
  // stop.
  EXPECT_TRUE(call(set, context, "now").text.ends_with("day."));
  EXPECT_EQ(call(set, context, "create_agent", {{"name", "A"}, {"remit", "B"}, {"tier", "corpus"}}).text,
            "Error: creating agents needs the local index and an acting agent");
  context.folder.reset();
  // The store is what remember really lacks, but its group was skipped, so the missing folder is
  // what gets reported.
  EXPECT_EQ(call(set, context, "remember", {{"namespace", "you"}}).text, "Error: `remember` needs an attached folder");
  EXPECT_EQ(call(set, context, "read_memory").text, "Error: `read_memory` needs an attached folder");
  ToolContext signed_out = full_context();
  signed_out.session = nullptr;
  // The folder is attached here, so the name passes the folder check, matches no folder tool and
  // reaches the last sentence.
  EXPECT_EQ(call(set, signed_out, "list_people").text, "Error: there is no tool called `list_people`");
  EXPECT_EQ(call(set, signed_out, "read_person", {{"id", "c1"}}).text, "Error: there is no tool called `read_person`");
}

TEST_F(RunTool, NamesNotOfferedOrWhoseNeedIsGoneGetTheirSentences) {
  ToolContext context = full_context();
  // Nothing is offered, so even a context with everything in place is refused. The tier in the
  // sentence is the set's corpus, not the acting agent's pipeline.
  const ToolSet empty{{}, {}, Tier::kCorpus};
  const ToolResult refused = call(empty, context, "list_tasks");
  EXPECT_EQ(refused.text, "Error: `list_tasks` is not available to this agent (tier `corpus`)");
  EXPECT_EQ(refused.summary, "`list_tasks` is not available to this agent (tier `corpus`)");
  EXPECT_FALSE(refused.ok);
  const ToolSet set = build_tool_set(Tier::kPipeline, context);
  // Neither letter case nor a trailing blank is forgiven, although the proper names are in the
  // set.
  EXPECT_EQ(call(set, context, "List_tasks").text,
            "Error: `List_tasks` is not available to this agent (tier `pipeline`)");
  EXPECT_EQ(call(set, context, "now ").text, "Error: `now ` is not available to this agent (tier `pipeline`)");

  // Offered, then the scope, the store or the folder went away before the call.
  ToolContext no_scope = context;
  no_scope.granted_scopes = {"kelm.tasks.read"};
  // The session is still there, but the calendar scope is not, so list_events falls through like
  // an unknown name. Without a folder, the same call stops one check earlier with the folder
  // sentence.
  EXPECT_EQ(call(set, no_scope, "list_events").text, "Error: there is no tool called `list_events`");
  no_scope.folder.reset();
  EXPECT_EQ(call(set, no_scope, "list_events").text, "Error: `list_events` needs an attached folder");
  ToolContext no_store = context;
  no_store.store = nullptr;
  EXPECT_EQ(call(set, no_store, "list_mail").text, "Error: there is no tool called `list_mail`");
  ToolContext no_session = context;
  no_session.session = nullptr;
  // Session and folder are both gone, so an account tool and a folder tool get the same sentence.
  no_session.folder.reset();
  EXPECT_EQ(call(set, no_session, "read_brief").text, "Error: `read_brief` needs an attached folder");
  EXPECT_EQ(call(set, no_session, "read_file").text, "Error: `read_file` needs an attached folder");
  // Arguments that are not an object have no keys.
  EXPECT_EQ(call(set, context, "search_mail", json::array({"budget"})).text, "Error: search needs a query");
  // Null counts as no arguments, so read_doc has no name to go by; the test asks only that the
  // answer be an error.
  EXPECT_EQ(call(set, context, "read_doc", nullptr).text.find("Error: "), 0u);
}

}  // namespace
}  // namespace kelm::tools
