// The agent, chain and task-run commands end to end: the built kelm program driven with
// `kelm --call`, the account service a stand-in on 127.0.0.1.

#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "cloud/tokens.h"
#include "platform/keychain.h"
#include "standins/account_agents.h"
#include "standins/account_service.h"
#include "store/settings.h"
#include "store/store.h"
#include "support/kelm_process.h"
#include "support/secret_service.h"
#include "support/temp_dir.h"

namespace kelm::agents {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

class AgentsBinary : public ::testing::Test {
 protected:
  AgentsBinary() : env_(support::kelm_environment(dir_.path())) {
    env_["KELM_TEST_ENDPOINTS"] = dir_.write_file("endpoints.json", service_.endpoints_json()).string();
  }

  // Has to be the path the program itself works out from its home folder, because exec opens this
  // file directly.
  std::filesystem::path database() const {
    return dir_ / "home/.local/share" / std::string(platform::keychain_service()) / "index.sqlite3";
  }

  // The answer line of one call; the exit status agrees with it.
  ordered_json call(const std::string& name, const json& args = json::object()) {
    return support::call_kelm(env_, name, args, last_err_);
  }
  // For calls that must succeed. It uses EXPECT because gtest's ASSERT macros cannot return from a
  // function with a result. Commands with nothing to report answer null, so the check of "ok" is
  // what tells them from a failed call.
  ordered_json value(const std::string& name, const json& args = json::object()) {
    auto answer = call(name, args);
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    return answer["value"];
  }

  // Sets up rows the test does not make through a command. The store and its lock are locals,
  // released on return, so the next program run does not meet them. It may come before the first
  // call, as in the session test.
  void exec(std::string_view sql) {
    auto store = store::open_store(database());
    ASSERT_TRUE(store) << store.error();
    auto lock = store::lock_store(**store);
    ASSERT_TRUE(lock);
    ASSERT_TRUE((*lock)->exec(sql));
  }

  void sign_in() {
    auto secrets = support::ensure_secret_service();
    ASSERT_TRUE(secrets) << secrets.error();
    // The program reaches the keyring on the session bus the service was started on.
    if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS")) env_["DBUS_SESSION_BUS_ADDRESS"] = bus;
    const auto issued = service_.issue_session();
    ASSERT_TRUE(platform::keychain_set(
        platform::keychain_service(), cloud::kTokensAccount,
        cloud::tokens_json({issued.access_token, issued.refresh_token, cloud::unix_now_secs() + 3600, {}})));
  }

  // Members are built in the order they are declared, and env_ is made from dir_.path(), so dir_
  // must stay above env_.
  support::TempDir dir_;
  standins::AccountService service_;
  support::Environment env_;
  // Handed to each call in turn, so a test that wants the text of one call copies it before making
  // the next.
  std::string last_err_;
};

// Holds the definition alone. The account and canCreateAgents are separate arguments of
// agents_create, and the model is left out because it is optional.
json draft(std::string name) {
  return {{"name", std::move(name)}, {"remit", "finds things"}, {"prompt", "Look."},
          {"tier", "reach"}, {"route", "default"}};
}

TEST_F(AgentsBinary, AgentsAreCreatedListedUpdatedAndArchivedWithTheirRefusals) {
  // The spaces around the name are there to be trimmed.
  const auto created = value("agents_create", {{"account", "org-1"}, {"draft", draft(" Scout ")}});
  EXPECT_EQ(created["name"], "Scout");
  EXPECT_EQ(created["canCreateAgents"], false);
  EXPECT_EQ(created["route"], "default");
  // An agent created by a person here is approved at once, with the same timestamp as its
  // creation.
  EXPECT_EQ(created["approvedAt"], created["createdAt"]);
  const auto second = value("agents_create", {{"account", "org-1"}, {"draft", draft("Scribe")},
                                              {"canCreateAgents", true}});
  EXPECT_EQ(second["canCreateAgents"], true);

  const auto listed = value("agents_list", {{"account", "org-1"}});
  ASSERT_EQ(listed.size(), 2u);
  // The listing gives back the very record that creation answered, and the older agent comes
  // first.
  EXPECT_EQ(listed[0], created);
  // An account without agents gets an empty array, not null or an error.
  EXPECT_EQ(value("agents_list", {{"account", "org-2"}}), ordered_json::array());

  // An update takes the definition; the account and the approval stay as stored.
  json changed = created;
  changed["name"] = "Scout II";
  changed["account"] = "org-9";
  changed["approvedAt"] = nullptr;
  changed["route"] = "claude";
  const auto updated = value("agents_update", {{"agent", changed}});
  // The answer repeats the record as it was sent, org-9 and the null approval included. What was
  // stored shows in the listing below: the row is still found under org-1 with its first approval,
  // since the upsert leaves the account alone and keeps an approval that is set.
  EXPECT_EQ(updated["account"], "org-9");
  EXPECT_EQ(updated["approvedAt"], nullptr);
  EXPECT_NE(updated["updatedAt"], created["updatedAt"]);
  const auto relisted = value("agents_list", {{"account", "org-1"}});
  EXPECT_EQ(relisted[0]["name"], "Scout II");
  EXPECT_EQ(relisted[0]["route"], "claude");
  EXPECT_EQ(relisted[0]["approvedAt"], created["approvedAt"]);

  EXPECT_EQ(value("agents_archive", {{"id", created["id"]}}), nullptr);
  // Archiving an unknown id changes no row and is no error.
  EXPECT_EQ(value("agents_archive", {{"id", "nobody"}}), nullptr);
  EXPECT_EQ(value("agents_list", {{"account", "org-1"}}).size(), 1u);

  struct Case {
    std::string name;
    json args;
    std::string error;
  };
  // Route is read as a string, with "default" for no route, so null is a type error and not
  // another way to say default.
  json null_route = draft("x");
  null_route["route"] = nullptr;
  // Blank names are judged after trimming. In the second case remit and prompt are both empty and
  // the remit is named, so it is checked first. The last three fail while the arguments are read,
  // and their texts name the argument, the command and the struct.
  const Case refusals[] = {
      {"agents_create", {{"account", "org-1"}, {"draft", draft("  ")}}, "an agent needs a name"},
      {"agents_create",
       {{"account", "org-1"}, {"draft", json{{"name", "A"}, {"remit", ""}, {"prompt", ""}, {"tier", "reach"}, {"route", "local"}}}},
       "an agent needs a remit \u2014 what it is for, in one sentence"},
      {"agents_create", {{"account", "org-1"}, {"draft", null_route}},
       "invalid args `draft` for command `agents_create`: invalid type: null for field `route` of "
       "struct NewAgent, expected a string"},
      {"agents_list", json::object(),
       "invalid args `account` for command `agents_list`: missing field `account`"},
      {"agents_update", {{"agent", {{"id", "a"}}}},
       "invalid args `agent` for command `agents_update`: missing field `account` of struct "
       "Agent"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(call(c.name, c.args)["error"], c.error);
  }
}

TEST_F(AgentsBinary, ChainsKeepTheirStateAndContextAcrossCalls) {
  // A task that was never recorded has a zeroed state instead of an error. This answer is the
  // baseline that chain_clear must lead back to.
  const ordered_json fresh = value("chain_state", {{"taskId", "t1"}});
  EXPECT_EQ(fresh.dump(),
            R"({"taskId":"t1","noProgressRuns":0,"autoAttempts":0,"lastRunAt":null,)"
            R"("nextAllowedAt":null,"leasedUntil":null,"attempts":0,"lastError":null})");
  EXPECT_EQ(value("chain_context", {{"taskId", "t1"}}), nullptr);

  // The lease ends in 2999 so that it cannot run out during the test. lastError is left out on
  // purpose and must read back as null.
  json state = {{"taskId", "t1"}, {"noProgressRuns", 2}, {"autoAttempts", 1},
                {"lastRunAt", "2026-03-02T09:00:00.000Z"}, {"nextAllowedAt", "2026-03-02T09:04:00.000Z"},
                {"leasedUntil", "2999-01-01T00:00:00.000Z"}, {"attempts", 0}};
  EXPECT_EQ(value("chain_record", {{"state", state}}), nullptr);
  // State and context are stored apart: recording the one does not create the other.
  EXPECT_EQ(value("chain_context", {{"taskId", "t1"}}), nullptr);
  // The baton is a string that happens to hold JSON. It must come back unchanged, not parsed and
  // written anew.
  json context = {{"taskId", "t1"}, {"agentId", "a1"}, {"model", ""}, {"title", "Deck"},
                  {"baton", R"({"did":"x","found":"","nextAction":"send"})"}};
  EXPECT_EQ(value("chain_remember", {{"context", context}}), nullptr);
  const auto remembered = value("chain_context", {{"taskId", "t1"}});
  EXPECT_EQ(remembered["title"], "Deck");
  EXPECT_EQ(remembered["description"], nullptr);
  EXPECT_EQ(remembered["baton"], context["baton"]);
  // Remembering a context leaves the recorded state, lease included, as it was.
  const auto kept = value("chain_state", {{"taskId", "t1"}});
  EXPECT_EQ(kept["leasedUntil"], "2999-01-01T00:00:00.000Z");
  EXPECT_EQ(kept["lastError"], nullptr);

  // Release takes away the lease and keeps the context, while clear below takes the state back to
  // the baseline. Both accept a task they have never seen.
  EXPECT_EQ(value("chain_release", {{"taskId", "t1"}}), nullptr);
  EXPECT_EQ(value("chain_state", {{"taskId", "t1"}})["leasedUntil"], nullptr);
  EXPECT_EQ(value("chain_context", {{"taskId", "t1"}})["agentId"], "a1");
  EXPECT_EQ(value("chain_clear", {{"taskId", "t1"}}), nullptr);
  EXPECT_EQ(value("chain_state", {{"taskId", "t1"}}), fresh);
  EXPECT_EQ(value("chain_release", {{"taskId", "never"}}), nullptr);
  EXPECT_EQ(value("chain_clear", {{"taskId", "never"}}), nullptr);

  // The counters are unsigned 32-bit numbers, so -1 is outside 0 to 4294967295. A fraction such as
  // 2.5 is refused as the wrong type and not rounded.
  json negative = state;
  negative["noProgressRuns"] = -1;
  EXPECT_EQ(call("chain_record", {{"state", negative}})["error"],
            "invalid args `state` for command `chain_record`: invalid value: integer `-1` for field "
            "`noProgressRuns` of struct ChainState, expected an integer from 0 to 4294967295");
  negative["noProgressRuns"] = 2.5;
  EXPECT_EQ(call("chain_record", {{"state", negative}})["error"],
            "invalid args `state` for command `chain_record`: invalid type: floating point `2.5` for "
            "field `noProgressRuns` of struct ChainState, expected an integer from 0 to 4294967295");
  // The task was cleared above, so a state equal to the baseline shows that neither refused record
  // was stored.
  EXPECT_EQ(value("chain_state", {{"taskId", "t1"}}), fresh);
  EXPECT_EQ(call("chain_state", json::object())["error"],
            "invalid args `taskId` for command `chain_state`: missing field `taskId`");
}

TEST_F(AgentsBinary, TaskRunsAndHoldersAreSavedListedAndDropped) {
  EXPECT_EQ(value("task_runs"), ordered_json::array());
  EXPECT_EQ(value("task_holders"), ordered_json::array());
  // A run may be given as an array, its 13 values matched to the fields by position. The agent id
  // a1 names no stored agent at this point, and the run is saved all the same.
  json run = json::array({"t1", "a1", "Scout", "qwen3", "Draft", "done", "2026-03-02T09:00:00.000Z",
                          1200, 12, nullptr, "[]", nullptr, nullptr});
  EXPECT_EQ(value("task_run_save", {{"run", run}}), nullptr);
  // The same struct as an object. Fields may be missing, the status is free text, and the unknown
  // updatedAt is accepted but not kept.
  json newer = {{"taskId", "t2"}, {"agentId", "a1"}, {"agentName", "Scout"}, {"model", "m"},
                {"output", "o"}, {"status", "whatever"}, {"finishedAt", "2026-03-02T10:00:00.000Z"},
                {"updatedAt", "ignored"}};
  EXPECT_EQ(value("task_run_save", {{"run", newer}}), nullptr);
  const auto runs = value("task_runs");
  ASSERT_EQ(runs.size(), 2u);
  // The run that finished at 10:00 comes before the one from 09:00.
  EXPECT_EQ(runs[0]["taskId"], "t2");
  EXPECT_EQ(runs[0]["status"], "whatever");
  EXPECT_FALSE(runs[0].contains("updatedAt"));
  // The text is compared because json treats 12 and 12.0 as equal. The integer 12 went through a
  // floating point field and comes back as 12.0.
  EXPECT_EQ(runs[1]["tokensPerSecond"].dump(), "12.0");
  EXPECT_EQ(runs[1]["tools"], "[]");

  json short_run = run;
  // Drops the last of the 13 values, a null. The array form has no optional tail, so even that one
  // cannot be left out.
  short_run.erase(12);
  EXPECT_EQ(call("task_run_save", {{"run", short_run}})["error"],
            "invalid args `run` for command `task_run_save`: invalid length 12, expected struct "
            "TaskRun with 13 elements");
  EXPECT_EQ(value("task_run_discard", {{"taskId", "t2"}}), nullptr);
  EXPECT_EQ(value("task_run_discard", {{"taskId", "never"}}), nullptr);
  EXPECT_EQ(value("task_runs").size(), 1u);

  // A holder is one of this computer's agents; a delegation to an id that names none (the empty
  // one too) is answered as any other and stores nothing.
  for (const char* id : {"a1", "a2"}) {
    // Written as SQL because the test needs the fixed ids a1 and a2, and a draft has no field for
    // an id.
    exec(std::string("INSERT INTO agents (id, account, name, role, remit, prompt, tier, route, "
                     "created_by, created_at, updated_at) VALUES ('") +
         id +
         "', 'org-1', 'Scout', 'worker', 'finds', 'Look.', 'reach', 'default', 'person', "
         "'2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z')");
  }
  EXPECT_EQ(value("task_delegate", {{"taskId", "t1"}, {"agentId", "a1"}}), nullptr);
  EXPECT_EQ(value("task_delegate", {{"taskId", "t2"}, {"agentId", ""}}), nullptr);
  // Delegating again replaces the holder, so t1 goes from a1 to a2. The unknown id that follows
  // leaves a2 in place.
  EXPECT_EQ(value("task_delegate", {{"taskId", "t1"}, {"agentId", "a2"}}), nullptr);
  EXPECT_EQ(value("task_delegate", {{"taskId", "t1"}, {"agentId", "nobody"}}), nullptr);
  auto holders = value("task_holders");
  ASSERT_EQ(holders, ordered_json::parse(R"([{"taskId":"t1","agentId":"a2"}])"));
  EXPECT_EQ(call("task_delegate", {{"taskId", "t1"}, {"agentId", 5}})["error"],
            "invalid args `agentId` for command `task_delegate`: invalid type: integer `5`, "
            "expected a string");
  // A null agentId takes the holder away, and leaving the argument out is accepted as well, even
  // for t2, which had none.
  EXPECT_EQ(value("task_delegate", {{"taskId", "t1"}, {"agentId", nullptr}}), nullptr);
  EXPECT_EQ(value("task_delegate", {{"taskId", "t2"}}), nullptr);
  EXPECT_EQ(value("task_holders"), ordered_json::array());
}

TEST_F(AgentsBinary, TheRunJudgingCommandsCheckTheirArgumentsBeforeAnythingElse) {
  struct Case {
    std::string name;
    json args;
    std::string error;
  };
  // Each row fails while the arguments are read. Structs given as arrays need their exact length,
  // so six values for WakeCheckInput's seven are refused, and variant names match by exact case,
  // so "Human" is not "human".
  const Case cases[] = {
      {"assess_run", {{"outcome", {{"text", "done"}}}},
       "invalid args `outcome` for command `assess_run`: missing field `tools` of struct Outcome"},
      {"assess_run", {{"outcome", {{"tools", json::array()}, {"text", "done"}}}, {"previous", "x"}},
       "invalid args `previous` for command `assess_run`: invalid type: string \"x\", expected "
       "struct Baton"},
      {"wake_gate", {{"check", json::array({"timer", false, false, 0, 2, 0})}},
       "invalid args `check` for command `wake_gate`: invalid length 6, expected struct "
       "WakeCheckInput with 7 elements"},
      {"wake_gate", {{"check", json::array({"Human", false, false, 0, 2, nullptr, 0})}},
       "invalid args `check` for command `wake_gate`: unknown variant `Human`, expected one of "
       "`human`, `agent`, `timer`, `manual`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(call(c.name, c.args)["error"], c.error);
  }
}

TEST_F(AgentsBinary, WithoutAStoreEveryCommandAnswersTheOpenError) {
  // A file where the data folder should be keeps the store from opening.
  dir_.write_file("blocked", "");
  // No folder can be created beneath a regular file, so opening the store fails whatever the
  // command.
  env_["XDG_DATA_HOME"] = (dir_ / "blocked").string();
  for (const auto& [name, args] :
       std::vector<std::pair<std::string, json>>{{"agents_list", {{"account", "a"}}},
                                                 {"chain_state", {{"taskId", "t"}}},
                                                 {"task_runs", json::object()},
                                                 {"agents_sync", {{"account", "a"}}}}) {
    SCOPED_TRACE(name);
    const auto answer = call(name, args);
    EXPECT_EQ(answer["ok"], false);
    // Only the start of the message is compared, as the rest may depend on the machine.
    EXPECT_TRUE(answer["error"].get<std::string>().starts_with("cannot create")) << answer.dump();
  }
  // The sync is among the commands tried, so an empty log shows that it stops at the store before
  // it reaches the network.
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(AgentsBinary, SyncPushesThenPullsDesktopAgentsUnapproved) {
  sign_in();
  auto served = standins::serve_agents(service_, {});
  const auto mine = value("agents_create", {{"account", "org-1"}, {"draft", draft("Scout")}});
  const auto first = value("agents_sync", {{"account", "org-1"}});
  EXPECT_EQ(first.dump(),
            R"({"pushed":1,"updated":0,"pulled":0,"alreadyThere":0,"notOurs":0,"trouble":[]})");
  const auto pushed = service_.requests_to(standins::Face::Api, "/v1/agents");
  // The GET of the list, then one POST.
  ASSERT_EQ(pushed.size(), 2u);
  EXPECT_EQ(pushed[1].method, "POST");
  const json body = json::parse(pushed[1].body);
  EXPECT_EQ(body["id"], mine["id"]);
  EXPECT_EQ(body["system_prompt"], mine["prompt"]);
  // All 13 keys are sent, those with null values too.
  EXPECT_EQ(body.size(), 13u);
  EXPECT_EQ(body["execution_site"], nullptr);
  EXPECT_TRUE(service_.authorised(pushed[1]));

  // Another computer's agents: one for the desktop, one for the service's own side.
  auto theirs = standins::serve_agents(
      service_, {served.agents().front(),
                 {{"id", "pulled-1"}, {"name", "From the laptop"}, {"execution_site", "desktop"},
                  {"capability_tier", "reach"}},
                 {{"id", "cloud-1"}, {"name", "Runs at Kelm"}, {"execution_site", "cloud"}}});
  const auto second = value("agents_sync", {{"account", "org-1"}});
  EXPECT_EQ(second.dump(),
            R"({"pushed":0,"updated":0,"pulled":1,"alreadyThere":1,"notOurs":1,"trouble":[]})");
  const auto listed = value("agents_list", {{"account", "org-1"}});
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1]["id"], "pulled-1");
  EXPECT_EQ(listed[1]["approvedAt"], nullptr);
  // A pull fills in remoteId, while a push leaves it empty in the local row.
  EXPECT_EQ(listed[1]["remoteId"], "pulled-1");

  // The founder approves it here; the next pull keeps that approval.
  exec("UPDATE agents SET approved_at = '2026-03-02T10:00:00.000Z' WHERE id = 'pulled-1';"
       "UPDATE agents SET archived_at = '2026-03-02T11:00:00.000Z' WHERE id = 'pulled-1'");
  // The archive mark set above is what makes the sync pull this agent again instead of counting it
  // as already there. That puts the row through the upsert, the step that could lose the approval.
  const auto third = value("agents_sync", {{"account", "org-1"}});
  EXPECT_EQ(third["pulled"], 1);
  const auto again = value("agents_list", {{"account", "org-1"}});
  // Reading index 1 also relies on the pull having lifted the archive mark, since archived agents
  // are not listed.
  EXPECT_EQ(again[1]["approvedAt"], "2026-03-02T10:00:00.000Z");

  // When the list itself fails, the command answers an error and not a result with trouble lines.
  service_.script(standins::Face::Api, "GET", "/v1/agents", {support::json_reply(503, R"({"error":"down"})")});
  const auto refused = call("agents_sync", {{"account", "org-1"}});
  EXPECT_EQ(refused["ok"], false);
  EXPECT_TRUE(refused["error"].is_string()) << refused.dump();
}

TEST_F(AgentsBinary, TheSessionSeedsThisComputersChiefAndSigningInMovesItToTheAccount) {
  // Fixes the id of the local account beforehand, so the test can ask for its agents by name.
  exec("INSERT INTO sync_state (key, value, updated_at) VALUES ('account.id', 'local-acc', 'x')");
  env_["KELM_LOCAL_ONLY"] = "1";
  // Called for its effect: this first session creates the chief agent under the local account.
  value("session");
  auto local = value("agents_list", {{"account", "local-acc"}});
  ASSERT_EQ(local.size(), 1u);
  EXPECT_EQ(local[0]["name"], "Kelm");
  EXPECT_EQ(local[0]["role"], "cos");

  // Local-only mode has to end first, or the next session call would not use the account.
  env_.erase("KELM_LOCAL_ONLY");
  sign_in();
  const auto session = value("session");
  // Copied now because the agents_list calls below reuse last_err_.
  const std::string session_err = last_err_;
  EXPECT_EQ(session["signedIn"], true) << session.dump();
  const auto moved = value("agents_list", {{"account", "org-1"}});
  ASSERT_EQ(moved.size(), 1u);
  // The same id shows that the row was moved, not created a second time. The local account is left
  // empty, and the log reports that one row.
  EXPECT_EQ(moved[0]["id"], local[0]["id"]);
  EXPECT_EQ(value("agents_list", {{"account", "local-acc"}}), ordered_json::array());
  EXPECT_NE(session_err.find("re-homed 1 row(s) from this machine's mailbox onto the Kelm account"),
            std::string::npos)
      << session_err;
}

}  // namespace
}  // namespace kelm::agents
