// The scheduler's and the notifications' commands through the built program: the passes' status
// in walking order and shape, a run of every pass on request with its announcement, and the
// notification preferences, history and test banner with their refusals.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/time.h"
#include "support/kelm_process.h"
#include "support/temp_dir.h"

namespace kelm::scheduler {
namespace {

using json = nlohmann::ordered_json;

// Spelled out here instead of taken from the store's own list, so a change of the program's order
// shows up as a failure.
const std::vector<std::string> kWalkingOrder = {"mail",    "notify", "summarise", "triage",
                                                "age",     "verify", "eras",      "prepare",
                                                "chain",   "gensync", "quest",    "brief"};

class SchedulerProgram : public ::testing::Test {
 protected:
  // Each test gets a fresh fixture and with it an empty data folder. The environment is set before
  // the first call, because every run of the program receives it as it stands then.
  void SetUp() override {
    environment_ = support::kelm_environment(dir_.path());
    // The mail pass then reads only the (absent) connected mailboxes, never the account service.
    environment_["KELM_LOCAL_ONLY"] = "1";
    // A local model server elsewhere that never answers: the reading passes say so.
    environment_["OLLAMA_HOST"] = "http://127.0.0.2:9";
    // No desktop: a banner is refused (the toast tests bring a notification service of their own).
    environment_.erase("DBUS_SESSION_BUS_ADDRESS");
  }

  // A result is found by the position of its call, while events are kept in the order in which
  // they were printed.
  struct Output {
    std::vector<json> results;  // by call id
    std::vector<json> events;
  };

  // Sends all calls to one run of the program, one JSON object per line, such as
  // {"id":0,"cmd":"pass_status","args":{}}. The id is the position in the list, which lets answers
  // that arrive out of order be matched to their calls.
  Output calls(const std::vector<std::pair<std::string, json>>& list) {
    std::string input;
    for (std::size_t i = 0; i < list.size(); ++i) {
      input += json{{"id", i}, {"cmd", list[i].first}, {"args", list[i].second}}.dump() + "\n";
    }
    Output out;
    // Sized before the run, so a call without an answer leaves a null entry. When the program
    // cannot be run, the callers can still index the results and fail on their own expectations.
    out.results.resize(list.size());
    auto run = support::run_kelm({"--calls"}, environment_, input);
    if (!run) {
      ADD_FAILURE() << run.error();
      return out;
    }
    for (const auto& line : run->lines) {
      // Parsed again into this file's ordered type, which keeps the keys in the order of the text;
      // the tests on key order rely on that.
      const json parsed = json::parse(line.dump());
      if (parsed["t"] == "result") out.results.at(parsed["id"].get<std::size_t>()) = parsed;
      if (parsed["t"] == "event") out.events.push_back(parsed);
    }
    return out;
  }

  // Starts a program of its own for each call. Successive calls in a test therefore share only
  // what was written to the data folder, not memory.
  json call(const std::string& cmd, const json& args = json::object()) {
    return calls({{cmd, args}}).results.at(0);
  }

  // Holds the home of every run in the test, so it has to outlive them all.
  support::TempDir dir_;
  support::Environment environment_;
};

TEST_F(SchedulerProgram, PassStatusListsTheTwelvePassesInWalkingOrder) {
  auto status = call("pass_status");
  ASSERT_EQ(status["ok"], true) << status.dump();
  const json& rows = status["value"];
  ASSERT_EQ(rows.size(), 12u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(kWalkingOrder[i]);
    EXPECT_EQ(rows[i]["key"], kWalkingOrder[i]);
    std::vector<std::string> keys;
    // Collects the keys as they come, so the comparison covers their order as well as their names.
    for (const auto& [key, value] : rows[i].items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"key", "says", "everySeconds", "lastRunAt",
                                              "lastOutcome", "lastOk", "lastKind",
                                              "unfinishedSince", "needsAuth", "needsWindow"}));
    // Before the first run these are null, which keeps "never ran" apart from a run that failed or
    // said nothing.
    EXPECT_TRUE(rows[i]["lastRunAt"].is_null());
    EXPECT_TRUE(rows[i]["lastOutcome"].is_null());
    EXPECT_TRUE(rows[i]["lastOk"].is_null());
    EXPECT_TRUE(rows[i]["lastKind"].is_null());
    EXPECT_TRUE(rows[i]["unfinishedSince"].is_null());
  }
  EXPECT_EQ(rows[0], json::parse(R"({"key":"mail","says":"Check for new mail","everySeconds":600,
    "lastRunAt":null,"lastOutcome":null,"lastOk":null,"lastKind":null,"unfinishedSince":null,
    "needsAuth":true,"needsWindow":false})"));
  // Row 8 is "chain", whose tasks are run by the page. Row 11 below is "brief", with 86400
  // seconds, one day.
  EXPECT_EQ(rows[8]["needsWindow"], true);
  EXPECT_EQ(rows[11]["everySeconds"], 86400);
}

TEST_F(SchedulerProgram, PassNowRunsEveryPassRecordsItAndAnnouncesIt) {
  struct Case {
    std::string key;
    std::string says;
    bool ok;
  };
  // What each pass says on an empty install. The flag is the outcome recorded for the pass, not
  // the success of the command: "age" is recorded as failed while pass_now itself answers ok.
  const std::vector<Case> cases = {
      {"mail", "0 new from your mailboxes", true},
      {"notify", "started watching; nothing already here is news", true},
      {"summarise", "Ollama at http://127.0.0.2:9 is not answering.", false},
      {"triage", "no mailbox connected, so Kelm does not know your own address yet", false},
      {"age", "no obligations indexed yet", false},
      {"verify", "no mail indexed yet", false},
      {"eras", "no mail indexed yet", false},
      {"prepare", "no mail indexed yet", false},
      {"chain", "0 woken", true},
      {"gensync", "This install does not sign in to Kelm", true},
      {"quest", "no quest is due", true},
      // The narrative step is the first model call; a model server that cannot be reached ends
      // the run.
      {"brief",
       "could not write the brief: Ollama is not answering at http://127.0.0.2:9. Start it, or "
       "choose another model. (could not connect to 127.0.0.2: Connection refused)",
       false},
  };
  // The passes run one after another in separate processes over the same data folder, so a later
  // pass sees whatever an earlier one stored.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto out = calls({{"pass_now", {{"key", c.key}}}});
    ASSERT_EQ(out.results[0]["ok"], true) << out.results[0].dump();
    EXPECT_EQ(out.results[0]["value"], c.says);
    // Exactly one announcement is expected per run, also for a pass that fails, and its payload
    // repeats the sentence given in the reply.
    ASSERT_EQ(out.events.size(), 1u);
    EXPECT_EQ(out.events[0]["name"], "kelm://pass-ran");
    EXPECT_EQ(out.events[0]["payload"], json::array({c.key, c.says}));
  }
  // This is a new process, so the outcomes it lists must have been read from the store.
  auto status = call("pass_status");
  ASSERT_EQ(status["ok"], true) << status.dump();
  for (std::size_t i = 0; i < 12; ++i) {
    const json& row = status["value"][i];
    SCOPED_TRACE(row["key"].dump());
    // Matched by key, so the cases need not follow the walking order, but every key in the status
    // needs a case here.
    const auto& c = *std::find_if(cases.begin(), cases.end(),
                                  [&row](const Case& k) { return row["key"] == k.key; });
    EXPECT_EQ(row["lastOutcome"], c.says);
    EXPECT_EQ(row["lastOk"], c.ok);
    EXPECT_TRUE(parse_rfc3339(row["lastRunAt"].get<std::string>()));
    EXPECT_TRUE(row["unfinishedSince"].is_null());
  }
}

TEST_F(SchedulerProgram, PassNowRefusesAKeyThatNamesNoPassQuotingItAsSent) {
  // Keys are compared exactly: neither case nor surrounding spaces are forgiven. The empty key is
  // quoted as an empty pair of backticks, and no refused key leads to an announcement.
  for (std::string key : {"Mail", " mail", "mail ", "everything", ""}) {
    SCOPED_TRACE(key);
    auto out = calls({{"pass_now", {{"key", key}}}});
    EXPECT_EQ(out.results[0]["ok"], false);
    EXPECT_EQ(out.results[0]["error"], "no pass called `" + key + "`");
    EXPECT_TRUE(out.events.empty());
  }
}

TEST_F(SchedulerProgram, PreferencesAreSavedNormalisedAndRefusedWithASentence) {
  // Calls of one --calls run answer concurrently; each step here is a run of its own.
  EXPECT_EQ(call("notify_prefs")["value"], json::parse(R"({"enabled":true,"focus":null})"));
  // The outer spaces are trimmed and the short numbers are filled up: 7:30 is minute 450 and 22:0
  // is minute 1320, written back as 07:30 and 22:00.
  EXPECT_EQ(call("notify_set_prefs", {{"enabled", false}, {"focus", " 7:30-22:0 "}})["value"],
            json::parse(R"({"enabled":false,"focus":"07:30-22:00"})"));

  // The first has equal ends and so spans no time; the second has an hour above 23.
  for (std::string bad : {"09:00-09:00", "25:00-06:00"}) {
    SCOPED_TRACE(bad);
    auto refused = call("notify_set_prefs", {{"enabled", true}, {"focus", bad}});
    EXPECT_EQ(refused["ok"], false);
    EXPECT_EQ(refused["error"], "focus hours must read HH:MM-HH:MM, not `" + bad + "`");
    // The refused call also asked for enabled to be true. Reading false here shows that a bad
    // focus text stops both settings from being written.
    EXPECT_EQ(call("notify_prefs")["value"],
              json::parse(R"({"enabled":false,"focus":"07:30-22:00"})"));
  }
  // Unlike focus, enabled has no fallback when it is left out; the error must name it.
  auto missing = call("notify_set_prefs", {{"focus", "09:00-17:00"}});
  EXPECT_EQ(missing["ok"], false);
  EXPECT_NE(missing["error"].get<std::string>().find("enabled"), std::string::npos)
      << missing.dump();

  // Leaving focus out removes the stored hours instead of keeping them.
  auto cleared = call("notify_set_prefs", {{"enabled", true}});
  EXPECT_EQ(cleared["value"], json::parse(R"({"enabled":true,"focus":null})"));
}

TEST_F(SchedulerProgram, TheTestNoticeIsRecordedWithHowItWasDelivered) {
  // Without a session bus the desktop cannot take the banner, so it is refused.
  EXPECT_EQ(call("notify_test")["value"], "failed");
  // Turning notifications off holds back even this urgent notice, so urgency overrides focus hours
  // but not the main switch.
  ASSERT_EQ(call("notify_set_prefs", {{"enabled", false}})["ok"], true);
  EXPECT_EQ(call("notify_test")["value"], "off");
  const json history = call("notify_history")["value"];
  // Both attempts are in the history although no banner was shown. The newest comes first, so
  // "off" precedes "failed", and the ids fall from the first row to the second.
  ASSERT_EQ(history.size(), 2u) << history.dump();
  EXPECT_EQ(history[0]["delivery"], "off");
  EXPECT_EQ(history[1]["delivery"], "failed");
  std::vector<std::string> keys;
  for (const auto& [key, value] : history[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "at", "kind", "title", "body", "why", "urgent",
                                            "delivery", "target", "opened_at"}));
  EXPECT_EQ(history[0]["kind"], "test");
  EXPECT_EQ(history[0]["title"], "Kelm can reach you");
  EXPECT_EQ(history[0]["body"], "This is what a notification looks like. Click it to open Settings.");
  EXPECT_EQ(history[0]["why"], "You asked for a test from Settings.");
  EXPECT_EQ(history[0]["target"], "settings:notifications");
  EXPECT_EQ(history[0]["urgent"], true);
  EXPECT_TRUE(history[0]["opened_at"].is_null());
  EXPECT_GT(history[0]["id"].get<std::int64_t>(), history[1]["id"].get<std::int64_t>());
}

TEST_F(SchedulerProgram, CommandsThatNeedTheStoreAnswerItsOpenError) {
  // A data folder that is a file: the store cannot be opened.
  const auto data = dir_.path() / "home/.local/share";
  // Only the parent folder is made; a plain file then takes the place of the data folder itself.
  std::filesystem::create_directories(data);
  dir_.write_file("home/.local/share/app.kelm.desktop", "not a folder");
  for (std::string cmd : {"pass_status", "notify_prefs", "notify_history"}) {
    SCOPED_TRACE(cmd);
    auto answer = call(cmd);
    EXPECT_EQ(answer["ok"], false);
    EXPECT_TRUE(answer["error"].get<std::string>().starts_with("cannot open index")) << answer.dump();
  }
  // These two commands do not stop at the open error. The notice is still tried and fails for want
  // of a desktop, and the pass runs, says "no index" and is announced as usual.
  EXPECT_EQ(call("notify_test")["value"], "failed");
  auto ran = calls({{"pass_now", {{"key", "age"}}}});
  EXPECT_EQ(ran.results[0]["value"], "no index");
  ASSERT_EQ(ran.events.size(), 1u);
  EXPECT_EQ(ran.events[0]["payload"], json::array({"age", "no index"}));
}

}  // namespace
}  // namespace kelm::scheduler
