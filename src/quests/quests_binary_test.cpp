// The quest commands end to end: the built kelm program answering the run-judging commands
// (assess_run, wake_gate, relative_time) and the commands of a quest's folder as the page calls
// them, each group in one `kelm --calls` run.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/time.h"
#include "platform/keychain.h"
#include "support/kelm_process.h"
#include "support/store_file.h"
#include "support/temp_dir.h"

namespace kelm::quests {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// One call and its expected answer. Whole texts are compared, so the order of the keys and the
// spacing inside want count as well as the values.
struct Case {
  std::string command;
  json args;
  std::string want;  // the value written compactly, or the refusal
  bool refused = false;
};

// Each test gets a temporary directory of its own, and the program's environment is built from
// that directory's path, so files and rows made by one test do not reach another.
class QuestsBinary : public ::testing::Test {
 protected:
  QuestsBinary() : env_(support::kelm_environment(dir_.path())) {}

  // Sends all the cases to one process, one JSON object per line, and checks every answer against
  // its case. A failed start ends only this helper, because the assertion returns from the
  // function it stands in.
  void expect_answers(const std::vector<Case>& cases) {
    std::string input;
    // The index of a case is also the id of its call, which is how an answer finds its case again.
    for (std::size_t i = 0; i < cases.size(); ++i)
      input += json{{"id", i}, {"cmd", cases[i].command}, {"args", cases[i].args}}.dump() + "\n";
    auto ran = support::run_kelm({"--calls"}, env_, std::move(input));
    ASSERT_TRUE(ran) << ran.error();
    // ordered_json keeps the keys in the order the program wrote them; plain json would sort them
    // and the compact texts would no longer match. A slot that gets no answer stays null, so its
    // check of ok fails.
    std::vector<ordered_json> answers(cases.size());
    // Answers are filed by id, not by arrival, and lines of another type are passed over. An id
    // beyond the last case makes at() throw.
    for (const auto& line : ran->lines)
      if (line["t"] == "result") answers.at(line["id"].get<std::size_t>()) = line;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].command + " " + cases[i].args.dump());
      if (cases[i].refused) {
        EXPECT_EQ(answers[i]["ok"], false) << answers[i].dump();
        EXPECT_EQ(answers[i]["error"], cases[i].want);
      } else {
        EXPECT_EQ(answers[i]["ok"], true) << answers[i].dump();
        EXPECT_EQ(answers[i]["value"].dump(), cases[i].want);
      }
    }
  }

  // Declared before env_ because members are built in this order and env_ is made from
  // dir_.path().
  support::TempDir dir_;
  support::Environment env_;
};

TEST_F(QuestsBinary, AssessRunAnswersTheWholeAssessment) {
  // A full report with work above it. The status asks for the founder and Blocked on has text, so
  // blocker is null and askedFounder is true, while the baton keeps the question. textChars is 108
  // because headings, line breaks and the status line all count.
  const std::string report =
      "Letter\n## What I did\nread\n## What I found\nfound\n## Blocked on\nWhich bank?\n"
      "## Next Action\nAsk\nTASK: NEEDS_YOU";
  // The first call has an empty reply, yet one successful write is enough for advanced. The third
  // passes its structs as arrays in field order, leaving out trailing fields: the blank reply
  // counts 0 characters, the one grep becomes "read 1 time", and the next action comes from
  // previous. The last shows that a wrongly typed error is refused with the field named.
  expect_answers({
      {"assess_run",
       {{"outcome", {{"tools", json::array({{{"name", "mcp__kelm__write_doc"}, {"ok", true}}})},
                     {"text", ""}}}},
       R"({"verdict":"advanced","work":"","sentence":"made progress","autoContinues":false,)"
       R"("progressed":true,"evidence":{"documents":1,"reads":0,"textChars":0,"blocker":null,)"
       R"("failed":null,"askedFounder":false,"status":null,"deliverable":false},"baton":null})"},
      {"assess_run", {{"outcome", {{"tools", json::array()}, {"text", report}, {"error", nullptr}}}},
       R"({"verdict":"needs_followup","work":"Letter","sentence":"needs an answer from you",)"
       R"("autoContinues":false,"progressed":false,"evidence":{"documents":0,"reads":0,)"
       R"("textChars":108,"blocker":null,"failed":null,"askedFounder":true,"status":"needs_you",)"
       R"("deliverable":true},"baton":{"did":"read","found":"found","blocked":"Which bank?",)"
       R"("nextAction":"Ask","composed":false}})"},
      {"assess_run",
       {{"outcome", json::array({json::array({json::array({"grep", true})}), " "})},
        {"previous", json::array({"d", "f", nullptr, "Call Anna"})}},
       R"({"verdict":"empty_response","work":"","sentence":"returned nothing",)"
       R"("autoContinues":true,"progressed":false,"evidence":{"documents":0,"reads":1,)"
       R"("textChars":0,"blocker":null,"failed":null,"askedFounder":false,"status":null,)"
       R"("deliverable":false},"baton":{"did":"read 1 time","found":"","blocked":null,)"
       R"("nextAction":"Call Anna","composed":true}})"},
      {"assess_run", {{"outcome", {{"tools", json::array()}, {"text", "x"}, {"error", 3}}}},
       "invalid args `outcome` for command `assess_run`: invalid type: integer `3` for field "
       "`error` of struct Outcome, expected a string",
       true},
  });
}

TEST_F(QuestsBinary, WakeGateAndRelativeTimeAnswerAsThePageReadsThem) {
  // Fixes the task as open, idle and without blockers, so the four arguments are what decides the
  // answer.
  const auto check = [](json reason, json runs, json since, json attempts) {
    return json{{"check",
                 {{"reason", reason}, {"taskIsTerminal", false}, {"alreadyRunning", false},
                  {"openBlockers", 0}, {"noProgressRuns", runs}, {"sinceLastRunMs", since},
                  {"autoAttempts", attempts}}}};
  };
  // The human call is let through despite 9 runs without progress and 5 attempts, and gives its
  // check as an array in field order. Reasons are matched by case, so `Timer` is refused. For the
  // times, 5400000 ms is 90 minutes and 90000000 ms is 25 hours, hence "1h 30m" and "1d 1h"; a
  // negative span reads "now". 9223372036854775808 is one more than the largest i64, so it is
  // refused and not wrapped.
  expect_answers({
      {"wake_gate", check("timer", 2, 60000, 0),
       R"({"run":false,"because":"no progress in 2 runs — trying again in 1m","retryInMs":60000})"},
      {"wake_gate", {{"check", json::array({"human", false, false, 0, 9, nullptr, 5})}},
       R"({"run":true,"because":null,"retryInMs":null})"},
      {"wake_gate", check("timer", 0, nullptr, 2),
       R"({"run":false,"because":"stopped after 2 attempts that produced nothing","retryInMs":null})"},
      {"wake_gate", check("Timer", 0, nullptr, 0),
       "invalid args `check` for command `wake_gate`: unknown variant `Timer`, expected one of "
       "`human`, `agent`, `timer`, `manual`",
       true},
      {"wake_gate", check("timer", -1, nullptr, 0),
       "invalid args `check` for command `wake_gate`: invalid value: integer `-1` for field "
       "`noProgressRuns` of struct WakeCheckInput, expected an integer from 0 to 4294967295",
       true},
      {"relative_time", {{"ms", 5400000}}, R"("1h 30m")"},
      {"relative_time", {{"ms", -1}}, R"("now")"},
      {"relative_time", {{"ms", 90000000}}, R"("1d 1h")"},
      {"relative_time", {{"ms", 1.5}},
       "invalid args `ms` for command `relative_time`: invalid type: floating point `1.5`, "
       "expected i64",
       true},
      {"relative_time", {{"ms", 9223372036854775808ULL}},
       "invalid args `ms` for command `relative_time`: invalid value: integer "
       "`9223372036854775808`, expected i64",
       true},
  });
}

TEST_F(QuestsBinary, AQuestsFolderIsListedAndItsOutputsAreCheckedBeforeTheDriverIsAskedToOpenThem) {
  namespace fs = std::filesystem;
  // Lies outside the quest's folder and serves as the target of the link made below.
  dir_.write_file("secret.txt", "not the quest's");
  dir_.write_file("home/quests/plan-0123abcd/QUEST.md", "# Plan\n");
  dir_.write_file("home/quests/plan-0123abcd/.kelm/runs/1.md", "run one");
  dir_.write_file("home/quests/plan-0123abcd/node_modules/a/readme.md", "dependency");
  dir_.write_file("home/quests/plan-0123abcd/site/style.css", "body{}");
  // canonical needs an existing path, so it comes after the first files are written. It resolves
  // links in the temporary path, which keeps the folder's real location and the text in the
  // expected errors the same.
  const fs::path folder = fs::canonical(dir_ / "home/quests/plan-0123abcd");
  // Writes five bytes and then sets the times. The order matters, since the write itself stamps
  // the file with the present. The seconds come back as modified_ms, so 1700000000 is expected as
  // 1700000000000.
  const auto at = [&](std::string_view rel, std::int64_t seconds) {
    const fs::path path = dir_.write_file("home/quests/plan-0123abcd/" + std::string(rel), "12345");
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  at("plan.md", 1700000000);
  at("site/index.html", 1600000000);
  at("model.xlsx", 1700000000);
  // The link's name is inside the folder but its target is not, so a check of the name alone would
  // let it through.
  fs::create_symlink(dir_ / "secret.txt", folder / "out.txt");
  const std::string f = folder.string();
  // The list leaves out QUEST.md, the stylesheet, the link and everything under .kelm and
  // node_modules. The site comes first although it is older, and the two files of equal time
  // follow as model.xlsx, plan.md. For plan.md the headless driver's own refusal is the expected
  // result: it shows that the call passed the checks and reached the driver, while out.txt and
  // site are turned away earlier with other messages.
  expect_answers({
      {"quest_outputs",
       {{"folder", f}},
       R"([{"rel":"site/index.html","kind":"site","action":"open","bytes":5,"modified_ms":1600000000000},)"
       R"({"rel":"model.xlsx","kind":"spreadsheet","action":"open","bytes":5,"modified_ms":1700000000000},)"
       R"({"rel":"plan.md","kind":"document","action":"open","bytes":5,"modified_ms":1700000000000}])"},
      {"open_output",
       {{"folder", f}, {"rel", "plan.md"}},
       "could not open `plan.md`: the headless driver opens no files",
       true},
      {"open_output",
       {{"folder", f}, {"rel", "out.txt"}},
       "`out.txt` resolves outside the folder",
       true},
      {"open_output", {{"folder", f}, {"rel", "site"}}, "`site` is not a file", true},
      {"open_output",
       {{"folder", f}},
       "invalid args `rel` for command `open_output`: missing field `rel`",
       true},
      {"open_quest_folder",
       {{"folder", f}},
       "could not open the folder: the headless driver opens no files",
       true},
      {"quest_outputs", {{"folder", f + "/plan.md"}}, f + "/plan.md is not a folder", true},
  });
}

// A quest whose run was cut off with its process (killed, crashed, a driver that quit) still holds
// the lease that run took. A start that finds no other process on the data folder knows that run
// is gone and frees the quest at once; beside a running process it cannot tell the lease is not
// that process's, and keeps it.
TEST_F(QuestsBinary, AStartAloneOnTheDataFolderFreesTheLeasesOfEndedRuns) {
  const auto database =
      dir_ / "home/.local/share" / std::string(platform::keychain_service()) / "index.sqlite3";
  // The run began five minutes ago and its lease has 40 minutes left, so a freed lease cannot be
  // explained by its having run out.
  const std::string started = format_rfc3339(now() - std::chrono::minutes(5));
  const std::string leased = format_rfc3339(now() + std::chrono::minutes(40));
  // Reads the file directly, so the stored row is checked and not just the program's answer. An
  // SQL null comes back as the text NULL.
  auto lease_of = [&](const std::string& id) {
    return test::column_of_file(database, "SELECT leased_until FROM quests WHERE id = '" + id + "'")
        .at(0);
  };

  {
    // Another process on the folder, started before the lease was taken: the lease may be its
    // run's.
    support::KelmSession running(env_, dir_.make_dir("session"));
    // Waiting for this answer makes sure the session is up before the rows go in, and that the
    // quests table the insert needs is there.
    ASSERT_EQ(running.call("quest_list", {{"account", "acct"}})["ok"], true);
    // q-1 is a running quest with a live lease and a next_at already past. q-2 is finished and
    // holds no lease, to show that the clean-up leaves such a row as it was.
    test::exec_on_file(
        database,
        "INSERT INTO quests (id, account, title, goal, folder, status, runs, max_runs, next_at, "
        "leased_until, created_at, updated_at) VALUES ('q-1', 'acct', 'Find a venue', 'g', "
        "'/tmp/q', 'running', 1, 10, '" +
            started + "', '" + leased + "', '" + started + "', '" + started +
            "'), ('q-2', 'acct', 'Old', 'g', '/tmp/q', 'done', 3, 3, NULL, NULL, '" + started +
            "', '" + started + "')");
    // This second process starts while the session is still open, so the lease must survive both
    // in its answer and in the file.
    auto beside = support::run_kelm({"--call", "quest_get", R"({"id":"q-1"})"}, env_);
    ASSERT_TRUE(beside) << beside.error();
    EXPECT_EQ(beside->lines.back()["value"]["leasedUntil"], leased) << beside->lines.back().dump();
    EXPECT_EQ(lease_of("q-1"), leased);
  }

  // Alone: the lease of the run that ended with its process is gone, and the quest is due.
  auto alone = support::run_kelm({"--call", "quest_get", R"({"id":"q-1"})"}, env_);
  // The session went out of scope with the block above, so this start had the data folder to
  // itself.
  ASSERT_TRUE(alone) << alone.error();
  const auto& quest = alone->lines.back()["value"];
  EXPECT_EQ(quest["leasedUntil"], nullptr) << quest.dump();
  // Freeing the quest clears the lease and nothing else seen here: it is still running, and its
  // run count stays at 1.
  EXPECT_EQ(quest["status"], "running");
  EXPECT_EQ(quest["runs"], 1);
  EXPECT_EQ(quest["live"], false);
  EXPECT_EQ(lease_of("q-1"), "NULL");
  EXPECT_EQ(lease_of("q-2"), "NULL");
}

}  // namespace
}  // namespace kelm::quests
