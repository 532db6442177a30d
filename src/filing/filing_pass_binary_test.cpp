// The filing step of the triage job and the filing commands end to end: the built kelm program
// driven with `kelm --call pass_now` and the filing commands, the account service's task list a
// stand-in on 127.0.0.1 that records every request.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cloud/tokens.h"
#include "platform/keychain.h"
#include "standins/account_records.h"
#include "standins/account_service.h"
#include "standins/local_model_server.h"
#include "store/store.h"
#include "support/kelm_process.h"
#include "support/secret_service.h"
#include "support/store_file.h"
#include "support/temp_dir.h"

namespace kelm::filing {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using standins::Face;

// An ask of the founder's owed to a correspondent, `hours` old, on a conversation of its own.
std::string ask_sql(int n, std::string_view action, std::string_view sender, int hours,
                    std::string_view quote = "") {
  const std::string q = quote.empty() ? "Could you " + std::string(action) + "?" : std::string(quote);
  return fmt::format(R"sql(
    INSERT INTO chains (id, account, key, title, last_message_at) VALUES
      ('acc|c{0}', 'acc', 'topic:{0}', 'Chain {0}', strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-{3} hours'));
    INSERT INTO messages (id, account, thread_id, chain_id, subject, from_email, from_name, to_emails,
                          received_at, first_seen_at, direction, noise_class) VALUES
      ('e{0}', 'acc', 'th{0}', 'acc|c{0}', 'Topic {0}', '{2}', NULL, 'founder@acme.io',
       strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-{3} hours'), 't', 'in', 'human');
    INSERT INTO obligations (id, account, chain_id, action_text, evidence_quote, evidence_message_id,
                             owed_by, ball_in_court, confidence, first_seen_at, last_seen_at, addressed)
    VALUES ('o{0}', 'acc', 'acc|c{0}', '{1}', '{4}', 'e{0}', 'founder@acme.io', 'me', 0.95, 't', 't',
            'directly');
  )sql",
                     n, action, sender, hours, q);
}

// The founder wrote to everyone at p1 … p6 lately, so they are correspondents.
constexpr std::string_view kFounder = R"sql(
  INSERT INTO sync_state (key, value, updated_at) VALUES ('owner.emails', 'founder@acme.io', 't');
  INSERT INTO messages (id, account, thread_id, chain_id, subject, from_email, to_emails,
                        received_at, first_seen_at, direction, noise_class) VALUES
    ('sent', 'acc', 'ths', NULL, 'Hello', 'founder@acme.io',
     'a@p1.example' || char(10) || 'b@p2.example' || char(10) || 'c@p3.example' || char(10) ||
     'd@p4.example' || char(10) || 'e@p5.example' || char(10) || 'f@p6.example',
     strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-30 days'), 't', 'out', 'human');
)sql";

json listed_task(std::string id, std::string title, std::string status, std::string source = "kelm") {
  return {{"id", std::move(id)},      {"title", std::move(title)}, {"status", std::move(status)},
          {"priority", 2},            {"assignee", {{"kind", "me"}}}, {"source", std::move(source)},
          {"created_at", "2026-01-01T00:00:00.000Z"}, {"updated_at", "2026-01-01T00:00:00.000Z"}};
}

class FilingPassBinary : public ::testing::Test {
 protected:
  FilingPassBinary() : env_(support::kelm_environment(dir_.path())) {
    env_["KELM_TEST_ENDPOINTS"] = dir_.write_file("endpoints.json", service_.endpoints_json()).string();
    env_["OLLAMA_HOST"] = reader_.base_url();
  }

  std::filesystem::path database() const {
    return dir_ / "home/.local/share" / std::string(platform::keychain_service()) / "index.sqlite3";
  }

  ordered_json call(const std::string& name, const json& args = json::object()) {
    auto ran = support::run_kelm({"--call", name, args.dump()}, env_);
    EXPECT_TRUE(ran) << ran.error();
    if (!ran || ran->lines.empty()) return nullptr;
    last_err_ = ran->err;
    return ran->lines.back();
  }
  ordered_json value(const std::string& name, const json& args = json::object()) {
    auto answer = call(name, args);
    EXPECT_EQ(answer["ok"], true) << name << " " << answer.dump() << "\n" << last_err_;
    return answer["value"];
  }
  std::string error(const std::string& name, const json& args) {
    auto answer = call(name, args);
    EXPECT_EQ(answer["ok"], false) << name << " " << answer.dump();
    return answer["error"].is_string() ? answer["error"].get<std::string>() : answer["error"].dump();
  }
  // What the filing step said after the reading's own sentence ("N kept of M"); empty when it
  // filed nothing. The reading finds nothing owed: the local model answers every prompt with [].
  std::string triage() {
    const std::string outcome = value("pass_now", {{"key", "triage"}}).get<std::string>();
    EXPECT_NE(outcome.find(" kept of "), std::string::npos) << outcome;
    const auto cut = outcome.find(" \u00b7 ");
    return cut == std::string::npos ? "" : outcome.substr(cut + std::string_view(" \u00b7 ").size());
  }

  void exec(std::string_view sql) { test::exec_on_file(database(), sql); }
  std::vector<std::string> column(std::string_view sql) { return test::column_of_file(database(), sql); }

  void sign_in() {
    auto secrets = support::ensure_secret_service();
    ASSERT_TRUE(secrets) << secrets.error();
    if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS")) env_["DBUS_SESSION_BUS_ADDRESS"] = bus;
    const auto issued = service_.issue_session();
    ASSERT_TRUE(platform::keychain_set(
        platform::keychain_service(), cloud::kTokensAccount,
        cloud::tokens_json({issued.access_token, issued.refresh_token, cloud::unix_now_secs() + 3600, {}})));
  }

  // The founder's ledger: one ask matching an open task on the list, five more, and one from a
  // person the founder never wrote to.
  void seed(std::vector<json> tasks) {
    standins::RecordData data;
    data.tasks = std::move(tasks);
    organization_ = data.organization;
    standins::serve_records(service_, std::move(data));
    sign_in();
    value("owner_addresses");  // opens and migrates the store file
    exec(kFounder);
    exec(ask_sql(1, "sign the contract renewal", "a@p1.example", 1));
    exec(ask_sql(2, "send the board deck", "b@p2.example", 2));
    exec(ask_sql(3, "book the offsite venue", "c@p3.example", 3));
    exec(ask_sql(4, "review the hiring plan", "d@p4.example", 4));
    exec(ask_sql(5, "approve the budget draft", "e@p5.example", 5));
    exec(ask_sql(6, "call the accountant", "f@p6.example", 6));
    exec(ask_sql(7, "share the pitch notes", "new@stranger.example", 7));
  }

  std::vector<support::RecordedRequest> posts() const { return service_.requests_to(Face::Api, "/v1/tasks"); }
  std::size_t count(std::vector<support::RecordedRequest> requests, std::string_view method) const {
    std::size_t n = 0;
    for (const auto& r : requests) n += r.method == method ? 1 : 0;
    return n;
  }

  support::TempDir dir_;
  standins::AccountService service_;
  standins::LocalModelStandin reader_{standins::LocalModelScript{
      {"llama3.1:8b"}, standins::PullOutcome::kSuccess, std::chrono::milliseconds(5),
      [](const json&) { return standins::ChatAnswer{200, "[]", "stop", 5000}; }}};
  support::Environment env_;
  std::string last_err_;
  std::shared_ptr<std::atomic<standins::Organization>> organization_;
};

TEST_F(FilingPassBinary, FilesThreeARunLinksAListedTaskAndFollowsTheKindChoices) {
  seed({listed_task("t-open", "Sign the contract renewal", "todo")});

  EXPECT_EQ(triage(), "added 3 to your tasks, matched 1 already there");
  EXPECT_EQ(count(posts(), "POST"), 3u);
  EXPECT_EQ(count(posts(), "GET"), 1u);
  EXPECT_EQ(column("SELECT obligation_id || '|' || filed_by || '|' || (filed_version IS NOT NULL) "
                   "FROM task_filings ORDER BY obligation_id"),
            (std::vector<std::string>{"o1|kelm_link|0", "o2|kelm|1", "o3|kelm|1", "o4|kelm|1"}));
  EXPECT_EQ(column("SELECT promoted_task_id FROM obligations WHERE id = 'o1'"),
            (std::vector<std::string>{"t-open"}));
  // The created task reads like one the founder would write, and carries the chosen id.
  json first;
  for (const auto& r : posts()) {
    if (r.method == "POST" && first.is_null()) first = json::parse(r.body);
  }
  EXPECT_EQ(first["title"], "Send the board deck (Topic 2)");
  EXPECT_EQ(column("SELECT task_id FROM task_filings WHERE obligation_id = 'o2'"),
            (std::vector<std::string>{first["id"].get<std::string>()}));

  // The two capped asks go in the next run; the new person's ask waits for the founder's choice.
  EXPECT_EQ(triage(), "added 2 to your tasks");
  EXPECT_EQ(triage(), "");
  EXPECT_TRUE(value("set_filing_choice", {{"kind", "new_person"}, {"choice", "add"}}).is_null());
  EXPECT_EQ(triage(), "added 1 to your tasks");
  EXPECT_EQ(column("SELECT filed_by FROM task_filings WHERE obligation_id = 'o7'"),
            (std::vector<std::string>{"kelm"}));
  EXPECT_EQ(count(posts(), "POST"), 6u);
}

TEST_F(FilingPassBinary, ADayHoldsTenCreatedTasksAndLocalOnlyNeverReachesTheList) {
  seed({listed_task("t-open", "Sign the contract renewal", "todo")});
  for (int i = 0; i < 9; ++i) {
    exec(fmt::format("INSERT INTO task_filings (task_id, obligation_id, filed_by, at, undone_at) "
                     "VALUES ('old{0}', 'gone{0}', 'kelm', strftime('%Y-%m-%dT%H:%M:%fZ', 'now', "
                     "'-2 hours'), CASE WHEN {0} = 0 THEN 't' END)",
                     i));
  }
  // Links made earlier do not count.
  exec("INSERT INTO task_filings (task_id, obligation_id, filed_by, at) VALUES "
       "('linked', 'gone', 'kelm_link', strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-1 hours'))");

  env_["KELM_LOCAL_ONLY"] = "1";
  EXPECT_EQ(triage(), "");
  EXPECT_TRUE(service_.requests_to(Face::Api, "/v1/tasks").empty());
  env_.erase("KELM_LOCAL_ONLY");

  EXPECT_EQ(triage(), "added 1 to your tasks, matched 1 already there");
  EXPECT_EQ(count(posts(), "POST"), 1u);
  // With ten created in the day, the list is not even read.
  EXPECT_EQ(triage(), "");
  EXPECT_EQ(count(posts(), "GET"), 1u);
  EXPECT_EQ(count(posts(), "POST"), 1u);
}

TEST_F(FilingPassBinary, TakesBackItsOwnFilingsWhenTheAskBecameConditional) {
  seed({listed_task("t-open", "Sign the contract renewal", "todo")});
  ASSERT_EQ(triage(), "added 3 to your tasks, matched 1 already there");
  const std::string o2_task = column("SELECT task_id FROM task_filings WHERE obligation_id = 'o2'")[0];
  const std::string o3_task = column("SELECT task_id FROM task_filings WHERE obligation_id = 'o3'")[0];
  // The founder ruled on o4: its filing stays whatever the ask says now.
  exec("UPDATE obligations SET evidence_quote = 'If you''d like, ' || action_text "
       "WHERE id IN ('o1', 'o2', 'o3', 'o4')");
  exec("INSERT INTO obligation_decisions (obligation_id, verdict, source, housekeeping, at) "
       "VALUES ('o4', 'open', 'person', 0, 't')");
  // The founder edited o3's task since Kelm added it: only the link is dropped.
  ASSERT_EQ(value("patch_task", {{"id", o3_task}, {"patch", {{"title", "Mine now"}}},
                                 {"ifMatch", "2026-03-02T09:00:00.000Z"}})["title"],
            "Mine now");

  EXPECT_EQ(triage(),
            "added 2 to your tasks, "
            "took back 3 tasks Kelm should not have added");
  EXPECT_EQ(column("SELECT obligation_id || '|' || undone_reason FROM task_filings "
                   "WHERE undone_at IS NOT NULL ORDER BY obligation_id"),
            (std::vector<std::string>{"o1|kelm:conditional", "o2|kelm:conditional",
                                      "o3|kelm:conditional"}));
  // Only Kelm's untouched task was dismissed on the list, under its version.
  const auto o2_changes = service_.requests_to(Face::Api, "/v1/tasks/" + o2_task);
  ASSERT_EQ(count(o2_changes, "PATCH"), 1u);
  for (const auto& r : o2_changes) {
    if (r.method != "PATCH") continue;
    EXPECT_EQ(r.body, R"({"status":"dismissed"})");
    EXPECT_EQ(r.header("if-match"), "2026-03-02T09:00:00.000Z");
  }
  EXPECT_EQ(count(service_.requests_to(Face::Api, "/v1/tasks/" + o3_task), "PATCH"), 1u);  // the founder's
  EXPECT_TRUE(service_.requests_to(Face::Api, "/v1/tasks/t-open").empty());
  EXPECT_EQ(column("SELECT COUNT(*) FROM obligations WHERE id IN ('o1','o2','o3') "
                   "AND promoted_task_id IS NULL"),
            (std::vector<std::string>{"3"}));
  // Taken back once, never filed again.
  EXPECT_EQ(triage(), "");
}

TEST_F(FilingPassBinary, UndoTakesBackEachKindOfFilingAndRefusesTheFoundersOwn) {
  seed({listed_task("t-open", "Sign the contract renewal", "todo")});
  ASSERT_EQ(triage(), "added 3 to your tasks, matched 1 already there");
  const auto task_of = [&](std::string_view id) {
    return column(fmt::format("SELECT task_id FROM task_filings WHERE obligation_id = '{}'", id))[0];
  };

  EXPECT_EQ(value("undo_kelm_filing", {{"taskId", "t-open"}}), "unlinked");
  EXPECT_TRUE(service_.requests_to(Face::Api, "/v1/tasks/t-open").empty());

  const std::string removed = task_of("o2");
  EXPECT_EQ(value("undo_kelm_filing", {{"taskId", removed}}), "removed");
  EXPECT_EQ(value("task", {{"id", removed}})["task"]["status"], "dismissed");
  EXPECT_EQ(column("SELECT undone_reason FROM task_filings WHERE task_id = '" + removed + "'"),
            (std::vector<std::string>{"person"}));
  EXPECT_EQ(column("SELECT quote(promoted_task_id) || quote(promoted_at) FROM obligations WHERE id = 'o2'"),
            (std::vector<std::string>{"NULLNULL"}));
  EXPECT_EQ(error("undo_kelm_filing", {{"taskId", removed}}), "Already undone.");
  EXPECT_EQ(error("undo_kelm_filing", {{"taskId", "nope"}}),
            "Kelm did not add this task, so there is nothing of Kelm's to undo.");

  const std::string done = task_of("o3");
  ASSERT_TRUE(value("patch_task", {{"id", done}, {"patch", {{"status", "done"}}},
                                   {"ifMatch", "2026-03-02T09:00:00.000Z"}})
                  .is_object());
  EXPECT_EQ(value("undo_kelm_filing", {{"taskId", done}}), "already_closed");

  const std::string edited = task_of("o4");
  ASSERT_TRUE(value("patch_task", {{"id", edited}, {"patch", {{"title", "Hiring plan, my way"}}},
                                   {"ifMatch", "2026-03-02T09:00:00.000Z"}})
                  .is_object());
  EXPECT_EQ(error("undo_kelm_filing", {{"taskId", edited}}),
            "You have changed this task since Kelm added it, so it is yours now and Kelm will not "
            "remove it.");
  EXPECT_EQ(column("SELECT quote(undone_at) FROM task_filings WHERE task_id = '" + edited + "'"),
            (std::vector<std::string>{"NULL"}));

  // The founder's own filing by hand: a task with the obligation's words, and no undo of it.
  EXPECT_EQ(error("obligation_to_task", {{"id", "o4"}}), "already on your task list — task " + edited);
  EXPECT_EQ(error("obligation_to_task", {{"id", "gone"}}), "that obligation is no longer in the ledger");
  const std::string mine = value("obligation_to_task", {{"id", "o6"}});
  const auto body = json::parse(posts().back().body);
  EXPECT_EQ(body["id"], mine);
  EXPECT_EQ(body["title"], "Call the accountant (Topic 6)");
  EXPECT_FALSE(body.contains("due_date"));
  EXPECT_EQ(column("SELECT filed_by FROM task_filings WHERE task_id = '" + mine + "'"),
            (std::vector<std::string>{"person"}));
  EXPECT_EQ(column("SELECT COUNT(*) FROM facts WHERE event = 'promoted'"), (std::vector<std::string>{"1"}));
  EXPECT_EQ(error("undo_kelm_filing", {{"taskId", mine}}),
            "You added this task yourself, so Kelm will not remove it.");
}

TEST_F(FilingPassBinary, AnAccountWithoutOrganisationIsNeverTakenForATaskTheFounderChanged) {
  seed({listed_task("t-open", "Sign the contract renewal", "todo")});
  ASSERT_EQ(triage(), "added 3 to your tasks, matched 1 already there");
  const std::string o2_task = column("SELECT task_id FROM task_filings WHERE obligation_id = 'o2'")[0];
  const std::string o3_task = column("SELECT task_id FROM task_filings WHERE obligation_id = 'o3'")[0];
  exec("UPDATE obligations SET evidence_quote = 'If you''d like, ' || action_text WHERE id = 'o2'");
  const std::string refused(standins::kNoOrganizationMessage);

  // Tasks can still be read but not changed: the dismissal's 412 leaves Kelm's filing standing
  // (it is no version conflict), and nothing new is created.
  organization_->store(standins::Organization::kTasksReadOnly);
  EXPECT_EQ(triage(), "could not reach your task list to add what Kelm is sure of");
  EXPECT_NE(last_err_.find("could not take back a task Kelm added: " + refused), std::string::npos)
      << last_err_;
  EXPECT_NE(last_err_.find("could not add to your tasks: " + refused), std::string::npos)
      << last_err_;
  EXPECT_EQ(column("SELECT quote(undone_at) FROM task_filings WHERE obligation_id = 'o2'"),
            (std::vector<std::string>{"NULL"}));
  EXPECT_EQ(error("undo_kelm_filing", {{"taskId", o3_task}}), refused);
  EXPECT_EQ(error("obligation_to_task", {{"id", "o6"}}), refused);
  EXPECT_EQ(column("SELECT quote(promoted_task_id) FROM obligations WHERE id = 'o6'"),
            (std::vector<std::string>{"NULL"}));
  auto patch = call("patch_task", {{"id", o3_task}, {"patch", {{"title", "Mine"}}},
                                   {"ifMatch", "2026-03-02T09:00:00.000Z"}});
  EXPECT_EQ(patch["error"].dump(), json({{"kind", "NoOrganization"}, {"message", refused}}).dump());

  // No task route at all: reading a task fails the same way, and the filings still stand.
  organization_->store(standins::Organization::kNone);
  EXPECT_EQ(error("undo_kelm_filing", {{"taskId", o2_task}}), refused);
  EXPECT_EQ(triage(), "could not reach your task list to add what Kelm is sure of");
  EXPECT_NE(last_err_.find("could not read a task Kelm added: " + refused), std::string::npos)
      << last_err_;
  EXPECT_EQ(column("SELECT COUNT(*) FROM task_filings WHERE undone_at IS NULL"),
            (std::vector<std::string>{"4"}));

  // Back in an organisation, the conditional ask's task is taken back as before.
  organization_->store(standins::Organization::kMember);
  EXPECT_EQ(triage(), "added 2 to your tasks, took back 1 task Kelm should not have added");
  EXPECT_EQ(value("task", {{"id", o2_task}})["task"]["status"], "dismissed");
}

TEST_F(FilingPassBinary, ATaskWhoseFilingFailedIsRecordedNextRunNotCreatedAgain) {
  seed({});
  // The first filing row cannot be written, as if the disk were full.
  exec("CREATE TRIGGER no_filings BEFORE INSERT ON task_filings "
       "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  EXPECT_EQ(triage(),
            "could not reach your task list to add what Kelm "
            "is sure of");
  EXPECT_NE(last_err_.find("could not add to your tasks: "), std::string::npos) << last_err_;
  ASSERT_EQ(count(posts(), "POST"), 1u);
  std::string created;
  for (const auto& r : posts()) {
    if (r.method == "POST") created = json::parse(r.body)["id"];
  }
  EXPECT_EQ(column("SELECT COUNT(*) FROM task_filings"), (std::vector<std::string>{"0"}));

  exec("DROP TRIGGER no_filings");
  EXPECT_EQ(triage(), "added 3 to your tasks");
  EXPECT_EQ(count(posts(), "POST"), 3u);  // the recovered one is not created again
  EXPECT_EQ(column("SELECT task_id || '|' || filed_by FROM task_filings WHERE obligation_id = 'o1'"),
            (std::vector<std::string>{created + "|kelm"}));
  EXPECT_EQ(column("SELECT COUNT(*) FROM sync_state WHERE key LIKE 'filing.%.intended_task'"),
            (std::vector<std::string>{"0"}));
}

}  // namespace
}  // namespace kelm::filing
