/*
 * Tests the quest statements against a real test store, with fixed instants passed in place of a
 * clock. The fixture's helpers insert quests, record runs and list the due ids. Where a state
 * would be slow or impossible to reach through the functions, the rows are changed with plain SQL.
 * Expected values such as next_at follow from the instants and the waits, so a changed wait or
 * limit shows up here.
 */
#include "quests/quest_store.h"

#include <gtest/gtest.h>

#include <regex>

#include "index/rows_query.h"
#include "quests/quest_runner.h"
#include "quests/running_quests.h"
#include "support/test_store.h"

namespace kelm::quests {
namespace {

using std::chrono::milliseconds;
using store::fixture::TestStore;

// Three instants of one morning, in order: quests are made at 09:00, runs start at 09:30 and end
// at 09:40 unless a test says otherwise.
constexpr std::string_view kDay1 = "2026-03-01T09:00:00.000Z";
constexpr std::string_view kLater = "2026-03-01T09:30:00.000Z";
constexpr std::string_view kEnd = "2026-03-01T09:40:00.000Z";

// Turns true, false and the error text into one string, so a failed expectation prints the store's
// message.
std::string shown(const Result<bool>& changed) {
  return changed ? (*changed ? "true" : "false") : changed.error();
}

// The defaults of `add` and `record` describe an ordinary quest and run, so a test names only the
// values it is about.
class QuestStore : public TestStore {
 protected:
  void add(std::string id, std::string_view now = kDay1, std::optional<std::uint64_t> budget = {},
           std::uint32_t max_runs = 10, std::string account = "acc") {
    NewQuest q{.id = std::move(id), .account = std::move(account), .title = "Taxes",
               .goal = "File the taxes", .done_when = {}, .folder = "/home/f/quests/taxes",
               .budget_ms = budget, .max_runs = max_runs, .now = std::string(now)};
    ASSERT_TRUE(insert_quest(store(), q));
  }
  // Answers an empty quest after a failed read, so the test goes on to report its other
  // expectations instead of reading through nothing.
  Quest get(std::string_view id) {
    auto q = quest_by_id(store(), id);
    EXPECT_TRUE(q && *q) << (q ? "none" : q.error());
    return q && *q ? **q : Quest{};
  }
  // Fills both the hand-over and the error text for every kind of outcome, which lets the tests
  // see that the store ignores the one that does not belong. The result is none when no quest has
  // the id.
  std::optional<Quest> record(std::string_view id, QuestOutcome::Kind kind, std::uint64_t ms = 1000,
                              std::string_view finished = kEnd, std::string next = "next step") {
    FinishedRun run{.started_at = std::string(kLater), .finished_at = std::string(finished),
                    .ms = ms,
                    .outcome = {.kind = kind,
                                .baton = {.did = "did", .found = "found", .blocked = {},
                                          .next_action = std::move(next), .composed = false},
                                .error = "exit 3"},
                    .excerpt = "closing"};
    auto q = record_run(store(), id, run);
    EXPECT_TRUE(q) << q.error();
    return q ? *q : std::nullopt;
  }
  // Where a lease taken at `now` would end.
  static std::string lease_end(std::string_view now) { return next_run_at(now, kQuestLease); }
  std::vector<std::string> due_ids(std::string_view now) {
    auto due = due_quests(store(), now, 100, lease_end(now));
    EXPECT_TRUE(due) << due.error();
    std::vector<std::string> ids;
    for (const auto& q : due ? *due : std::vector<Quest>{}) ids.push_back(q.id);
    return ids;
  }
};

// The second attempt fails because the first lease, up to 09:30, is neither over at 09:00 nor
// longer than the one now asked for.
TEST_F(QuestStore, ANewQuestIsDueAtOnceAndLeasedOnlyOnce) {
  add("q1");
  EXPECT_EQ(due_ids(kDay1), std::vector<std::string>{"q1"});
  EXPECT_EQ(shown(lease_quest(store(), "q1", kDay1, kLater)), "true");
  EXPECT_EQ(shown(lease_quest(store(), "q1", kDay1, kLater)), "false");
  // Rests on `kQuestLease` being at least 30 minutes: with a shorter one, a lease ending at 09:30
  // would look too long at 09:00 and count as free.
  EXPECT_TRUE(due_ids(kDay1).empty());
  // A lease that ends exactly now is free.
  EXPECT_EQ(due_ids(kLater), std::vector<std::string>{"q1"});
  ASSERT_EQ(shown(set_quest_status(store(), "q1", QuestStatus::kPaused, "Paused by you.", kLater)), "true");
  // By 09:40 the lease has run out, so it is the paused status alone that refuses the new one.
  EXPECT_EQ(shown(lease_quest(store(), "q1", kEnd, kEnd)), "false");
  EXPECT_TRUE(due_ids(kEnd).empty());
}

// The clock was set back after a run took its lease: the lease now seems to last far longer than
// its own length, and the quest is free again rather than held until the clock catches up.
TEST_F(QuestStore, ALeaseTakenBeforeTheClockWasSetBackIsFree) {
  add("q1");
  // Stands for the clock before it was set back, two hours ahead. The lease taken then ends two
  // hours later than one taken at 09:00 would.
  const std::string ahead = next_run_at(kDay1, std::chrono::hours(2));
  ASSERT_EQ(shown(lease_quest(store(), "q1", ahead, next_run_at(ahead, kQuestLease))), "true");
  EXPECT_EQ(due_ids(kDay1), std::vector<std::string>{"q1"});
  EXPECT_EQ(shown(lease_quest(store(), "q1", kDay1, lease_end(kDay1))), "true");
  // The lease just taken holds as it should.
  EXPECT_TRUE(due_ids(kDay1).empty());
  EXPECT_EQ(shown(lease_quest(store(), "q1", kDay1, lease_end(kDay1))), "false");
}

TEST_F(QuestStore, DueSkipsQuestsNotRunningOrNotYetDue) {
  for (auto id : {"running", "paused", "stuck", "done", "stopped", "later"}) add(id);
  // The ids are status words, so one update gives each of these quests the status it is named
  // after.
  exec("UPDATE quests SET status = id WHERE id IN ('paused', 'stuck', 'done', 'stopped')");
  exec("UPDATE quests SET next_at = '2026-03-02T00:00:00.000Z' WHERE id = 'later'");
  EXPECT_EQ(due_ids(kLater), std::vector<std::string>{"running"});
}

// Each id names its case at 09:30. "free" sits on both bounds, due at 09:30 with a lease that ends
// at 09:30, and both count as passed; "future" is due one minute too late.
TEST_F(QuestStore, DueComesSoonestFirstWithAnEmptyNextRunFirstAndLeasesSkipped) {
  for (auto id : {"late", "early", "empty", "leased", "future", "free"}) add(id);
  exec("UPDATE quests SET next_at = '2026-03-01T09:10:00.000Z' WHERE id = 'late'");
  exec("UPDATE quests SET next_at = '2026-03-01T09:05:00.000Z' WHERE id = 'early'");
  exec("UPDATE quests SET next_at = NULL WHERE id = 'empty'");
  exec(
      "UPDATE quests SET next_at = '2026-03-01T09:01:00.000Z',"
      " leased_until = '2026-03-01T10:00:00.000Z' WHERE id = 'leased'");
  exec("UPDATE quests SET next_at = '2026-03-01T09:31:00.000Z' WHERE id = 'future'");
  exec(
      "UPDATE quests SET next_at = '2026-03-01T09:30:00.000Z',"
      " leased_until = '2026-03-01T09:30:00.000Z' WHERE id = 'free'");
  EXPECT_EQ(due_ids(kLater), (std::vector<std::string>{"empty", "early", "late", "free"}));
  // The limit has to apply after the two ranges are merged: the first two are one row from each
  // range.
  auto two = due_quests(store(), kLater, 2, lease_end(kLater));
  ASSERT_TRUE(two) << two.error();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].id, "empty");
  EXPECT_EQ((*two)[1].id, "early");
  // With a time of its own, "empty" moves from the NULL range to the timed one, and it stays first
  // because 09:00 is the earliest.
  exec("UPDATE quests SET next_at = '2026-03-01T09:00:00.000Z' WHERE id = 'empty'");
  EXPECT_EQ(due_ids(kLater), (std::vector<std::string>{"empty", "early", "late", "free"}));
  // Leaving the running status is enough to drop out, even though both next_at values are still in
  // the past.
  exec("UPDATE quests SET status = 'paused' WHERE id IN ('empty', 'early')");
  EXPECT_EQ(due_ids(kLater), (std::vector<std::string>{"late", "free"}));
}

// Follows one quest through a continuing run, three failures in a row, a resume and the final run.
// Each step builds on the counters the step before left behind.
TEST_F(QuestStore, RecordedRunsCountKeepBatonsAndFollowTheNextState) {
  // An unknown id is an empty answer and not an error.
  EXPECT_EQ(record("nobody", QuestOutcome::Kind::kContinue), std::nullopt);
  add("q1");
  ASSERT_TRUE(lease_quest(store(), "q1", kDay1, kLater));
  auto first = record("q1", QuestOutcome::Kind::kContinue);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->runs, 1u);
  EXPECT_EQ(first->leased_until, std::nullopt);
  EXPECT_EQ(first->next_at, "2026-03-01T09:41:00.000Z");  // the run's end plus 60 s
  EXPECT_EQ(first->reason, std::nullopt);
  EXPECT_EQ(first->finished_at, std::nullopt);

  // The failed run carries a hand-over too, but the one from the first run is what remains.
  auto failed = record("q1", QuestOutcome::Kind::kFailed);
  ASSERT_TRUE(failed && failed->baton);
  EXPECT_EQ(failed->failures, 1u);
  EXPECT_EQ(failed->baton->next_action, "next step");
  auto second = record("q1", QuestOutcome::Kind::kFailed);
  EXPECT_EQ(second->next_at, "2026-03-01T09:42:00.000Z");  // two failures in a row: 2 minutes
  // The third failure in a row ends the quest's running state, so no next run is planned. The time
  // spent is four runs of 1000 ms, since failed runs count as well.
  auto third = record("q1", QuestOutcome::Kind::kFailed);
  EXPECT_EQ(third->status, QuestStatus::kStuck);
  EXPECT_EQ(third->reason, "3 runs in a row failed. Last: exit 3");
  EXPECT_EQ(third->next_at, std::nullopt);
  EXPECT_EQ(third->spent_ms, 4000u);

  // Resuming a stuck quest keeps the reason it stopped with, clears the failures, is due at once.
  ASSERT_EQ(shown(set_quest_status(store(), "q1", QuestStatus::kRunning, std::nullopt, kEnd)), "true");
  auto resumed = get("q1");
  EXPECT_EQ(resumed.failures, 0u);
  EXPECT_EQ(resumed.next_at, kEnd);
  EXPECT_EQ(resumed.reason, "3 runs in a row failed. Last: exit 3");
  EXPECT_EQ(resumed.finished_at, std::nullopt);

  // The resume left the old reason in place; this run finishes the quest, sets finished_at to the
  // run's own end and clears next_at.
  auto done = record("q1", QuestOutcome::Kind::kDone, 5, "2026-03-01T10:00:00.000Z", "ship");
  EXPECT_EQ(done->status, QuestStatus::kDone);
  EXPECT_EQ(done->finished_at, "2026-03-01T10:00:00.000Z");
  EXPECT_EQ(done->next_at, std::nullopt);
  EXPECT_EQ(done->baton->next_action, "ship");
}

// A run the program's end stopped is no failure of the quest's: the failures before it stay as
// they were, so do the hand-over and the status, and the quest is due again at once.
TEST_F(QuestStore, AStoppedRunKeepsTheFailuresAndTheHandOverAndIsDueAtOnce) {
  add("q1");
  record("q1", QuestOutcome::Kind::kContinue, 1000, kEnd, "first step");
  record("q1", QuestOutcome::Kind::kFailed);
  record("q1", QuestOutcome::Kind::kFailed);
  // Two stopped runs in a row, so a count that crept up or fell back to 0 would show. Each next_at
  // equals the run's end, without the 2 minutes that two failures would bring.
  for (const char* finished : {"2026-03-01T09:50:00.000Z", "2026-03-01T09:55:00.000Z"}) {
    SCOPED_TRACE(finished);
    auto stopped = record("q1", QuestOutcome::Kind::kStopped, 500, finished, "not kept");
    ASSERT_TRUE(stopped && stopped->baton);
    EXPECT_EQ(stopped->status, QuestStatus::kRunning);
    EXPECT_EQ(stopped->failures, 2u);
    EXPECT_EQ(stopped->baton->next_action, "first step");
    EXPECT_EQ(stopped->next_at, finished);
    EXPECT_EQ(stopped->leased_until, std::nullopt);
  }
  // Its time and its number still count toward the budget and the run cap.
  auto after = get("q1");
  // One continuing, two failed and two stopped runs make 5, and 3 x 1000 ms plus 2 x 500 ms make
  // 4000.
  EXPECT_EQ(after.runs, 5u);
  EXPECT_EQ(after.spent_ms, 4000u);
}

// The run reports done, yet the pause wins: status, reason and finished_at stay as the pause left
// them. next_at is still the 09:00 the quest was created with, while the run, its time and its
// hand-over are recorded.
TEST_F(QuestStore, TheFoundersPauseOutlastsARunThatEndsLater) {
  add("q1");
  ASSERT_TRUE(lease_quest(store(), "q1", kDay1, kLater));
  ASSERT_EQ(shown(set_quest_status(store(), "q1", QuestStatus::kPaused, "Paused by you.", kLater)), "true");
  auto after = record("q1", QuestOutcome::Kind::kDone);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, QuestStatus::kPaused);
  EXPECT_EQ(after->reason, "Paused by you.");
  EXPECT_EQ(after->next_at, kDay1);
  EXPECT_EQ(after->finished_at, std::nullopt);
  EXPECT_EQ(after->runs, 1u);
  EXPECT_EQ(after->spent_ms, 1000u);
  EXPECT_TRUE(after->baton);
}

// Each quest meets its limit exactly: 1800000 ms spent of 1800000, and run 1 of 1. The blocked run
// names no obstacle, so its next action serves as the reason.
TEST_F(QuestStore, LimitsMakeAQuestStuckNeverDone) {
  add("budget", kDay1, 1800000);
  add("cap", kDay1, std::nullopt, 1);
  add("blocked");
  EXPECT_EQ(record("budget", QuestOutcome::Kind::kContinue, 1800000)->reason,
            "Used its time budget (30m).");
  EXPECT_EQ(record("cap", QuestOutcome::Kind::kContinue)->reason, "Reached its limit of 1 runs.");
  EXPECT_EQ(record("blocked", QuestOutcome::Kind::kStuck)->reason, "next step");
}

TEST_F(QuestStore, StatusChangesAreRefusedOutOfFinalStatesAndToTheSameOne) {
  add("q1");
  struct Case {
    std::string_view id;
    QuestStatus to;
    std::string want;
  };
  // The order matters, as the cases act on one quest in turn. It starts out running, so the first
  // change is to the status it already has, and after the stop nothing can move it again.
  const Case cases[] = {
      {"q1", QuestStatus::kRunning, "false"},  {"q1", QuestStatus::kPaused, "true"},
      {"q1", QuestStatus::kPaused, "false"},   {"q1", QuestStatus::kStopped, "true"},
      {"q1", QuestStatus::kRunning, "false"},  {"q9", QuestStatus::kPaused, "no quest `q9`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " to " + std::string(to_string(c.to)));
    auto changed = set_quest_status(store(), c.id, c.to, "Stopped by you.", kLater);
    EXPECT_EQ(shown(changed), c.want);
  }
  auto stopped = get("q1");
  EXPECT_EQ(stopped.finished_at, kLater);
  EXPECT_EQ(stopped.reason, "Stopped by you.");
}

// Both quests begin with 10 runs and get 5 more. Only "hour" has a budget to extend, from 3600000
// to 5400000 ms.
TEST_F(QuestStore, ExtendingKeepsAMissingBudgetMissing) {
  add("none");
  add("hour", kDay1, 3600000);
  ASSERT_TRUE(extend_quest(store(), "none", 1800000, 5, kLater));
  ASSERT_TRUE(extend_quest(store(), "hour", 1800000, 5, kLater));
  auto missing = extend_quest(store(), "missing", 1800000, 5, kLater);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "no quest `missing`");
  EXPECT_EQ(get("none").budget_ms, std::nullopt);
  EXPECT_EQ(get("none").max_runs, 15u);
  EXPECT_EQ(get("hour").budget_ms, 5400000u);
}

// "stopped" is the newest of the account's three but still comes last, because open quests go
// before ended ones. "other" is newer than all of them and stays out, as it belongs to another
// account.
TEST_F(QuestStore, ListsOpenQuestsFirstNewestFirst) {
  add("running", "2026-03-01T00:00:00.000Z");
  add("stopped", "2026-03-03T00:00:00.000Z");
  add("paused", "2026-03-02T00:00:00.000Z");
  add("other", "2026-03-04T00:00:00.000Z", std::nullopt, 10, "someone else");
  ASSERT_TRUE(set_quest_status(store(), "stopped", QuestStatus::kStopped, "Stopped by you.", kLater));
  ASSERT_TRUE(set_quest_status(store(), "paused", QuestStatus::kPaused, "Paused by you.", kLater));
  auto list = list_quests(store(), "acc");
  ASSERT_TRUE(list) << list.error();
  std::vector<std::string> ids;
  for (const auto& q : *list) ids.push_back(q.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"paused", "running", "stopped"}));

  // The column is NOT NULL, so a value of the wrong kind stands for a damaged row.
  exec("UPDATE quests SET title = x'00' WHERE id = 'running'");
  // One unreadable row fails the whole list rather than being left out of it.
  EXPECT_FALSE(list_quests(store(), "acc"));
}

// The same word must appear in the column, in the value read back and in the JSON, so each outcome
// goes through all three.
TEST_F(QuestStore, RunOutcomesAreStoredAndSentAsTheirWordsAndAnOddStoredWordReadsAsFailed) {
  const struct {
    RunOutcome outcome;
    std::string_view word;
  } cases[] = {{RunOutcome::kContinue, "continue"},
               {RunOutcome::kDone, "done"},
               {RunOutcome::kStuck, "stuck"},
               {RunOutcome::kFailed, "failed"},
               {RunOutcome::kStopped, "stopped"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    const std::string id = "q-" + std::string(c.word);
    add(id);
    record(id, c.outcome);
    EXPECT_EQ(scalar("SELECT outcome FROM quest_runs WHERE quest_id = '" + id + "'"), c.word);
    auto runs = quest_runs_of(store(), id, 5);
    ASSERT_TRUE(runs) << runs.error();
    ASSERT_EQ(runs->size(), 1u);
    EXPECT_EQ(runs->front().outcome, c.outcome);
    EXPECT_EQ(write_json(runs->front()).at("outcome"), c.word);
  }
  // The words are matched exactly: a capital letter or a trailing space is enough to make one
  // unknown, and the row is still read instead of failing the call.
  for (std::string_view odd : {"Done", "done ", "", "finished"}) {
    SCOPED_TRACE(odd);
    exec("UPDATE quest_runs SET outcome = '" + std::string(odd) + "' WHERE quest_id = 'q-done'");
    auto runs = quest_runs_of(store(), "q-done", 5);
    ASSERT_TRUE(runs) << runs.error();
    ASSERT_EQ(runs->size(), 1u);
    EXPECT_EQ(runs->front().outcome, RunOutcome::kFailed);
  }
}

// With 60 runs and a limit of 50, the answer holds runs 60 down to 11, so the limit drops the
// oldest. The cap of 100 keeps the quest running all the while.
TEST_F(QuestStore, RunsComeNewestFirstUpToTheLimit) {
  add("q1", kDay1, std::nullopt, 100);
  for (int i = 0; i < 60; ++i) record("q1", QuestOutcome::Kind::kContinue);
  auto runs = quest_runs_of(store(), "q1", 50);
  ASSERT_TRUE(runs) << runs.error();
  ASSERT_EQ(runs->size(), 50u);
  EXPECT_EQ(runs->front().n, 60u);
  EXPECT_EQ(runs->back().n, 11u);
  EXPECT_EQ(runs->front().outcome, RunOutcome::kContinue);
  // Compares the text and not only the values, so key names and their order are fixed too.
  EXPECT_EQ(write_json(runs->front()).dump(),
            R"({"n":60,"startedAt":"2026-03-01T09:30:00.000Z","finishedAt":"2026-03-01T09:40:00.000Z",)"
            R"("ms":1000,"outcome":"continue","excerpt":"closing"})");
}

TEST_F(QuestStore, RowsReadStatusBatonAndLiveAsStored) {
  add("q1");
  // Neither value is one the code writes: the status has a capital letter and the hand-over lacks
  // its other fields. They read as running and as no hand-over, and the row still loads.
  exec("UPDATE quests SET status = 'Paused', baton = '{\"did\":1}' WHERE id = 'q1'");
  auto q = get("q1");
  EXPECT_EQ(q.status, QuestStatus::kRunning);
  EXPECT_EQ(q.baton, std::nullopt);
  EXPECT_FALSE(q.live);
  // `live` comes from the tasks registered in this process, not from a column, so it changes here
  // without a write to the store. Cancelling also removes the entry, which is why the second
  // cancel answers false.
  register_quest_task("q1", [] {});
  EXPECT_TRUE(get("q1").live);
  EXPECT_TRUE(cancel_quest_run("q1"));
  EXPECT_FALSE(cancel_quest_run("q1"));
  EXPECT_FALSE(get("q1").live);
  const auto json = write_json(get("q1"));
  EXPECT_EQ(json.size(), 20u);
  EXPECT_EQ(json.dump(),
            R"({"id":"q1","account":"acc","title":"Taxes","goal":"File the taxes","doneWhen":null,)"
            R"("folder":"/home/f/quests/taxes","status":"running","reason":null,"baton":null,"runs":0,)"
            R"("failures":0,"spentMs":0,"budgetMs":null,"maxRuns":10,)"
            R"("nextAt":"2026-03-01T09:00:00.000Z","leasedUntil":null,)"
            R"("createdAt":"2026-03-01T09:00:00.000Z","updatedAt":"2026-03-01T09:00:00.000Z",)"
            R"("finishedAt":null,"live":false})");
}

// Instants are compared as text in the SQL, which matches the order of time only while all of them
// have the same width and zone. This test collects them from every instant column of both tables.
TEST_F(QuestStore, EveryStoredInstantHasTheOneFixedWidthForm) {
  add("q1", quest_instant(now()));
  add("q2", quest_instant(now()), 60000);
  ASSERT_TRUE(lease_quest(store(), "q1", quest_instant(now()),
                          next_run_at(quest_instant(now()), std::chrono::seconds(2700))));
  // Ends the lease taken above, which leaves q1 free for the second lease below.
  record("q1", QuestOutcome::Kind::kContinue, 1000, quest_instant(now()));
  record("q2", QuestOutcome::Kind::kDone, 1000, quest_instant(now()));
  // Even an instant that cannot be read must give a lease end in the fixed form.
  ASSERT_TRUE(lease_quest(store(), "q1", kEnd, next_run_at("not an instant", milliseconds(1))));
  ASSERT_TRUE(set_quest_status(store(), "q1", QuestStatus::kStopped, "Stopped by you.",
                               quest_instant(now())));
  // Taken only after the store calls above, since each of them takes the lock for itself.
  auto lock = store::lock_store(store());
  ASSERT_TRUE(lock);
  auto instants = index::read_rows(
      *lock,
      "SELECT next_at FROM quests UNION ALL SELECT leased_until FROM quests UNION ALL "
      "SELECT created_at FROM quests UNION ALL SELECT updated_at FROM quests UNION ALL "
      "SELECT finished_at FROM quests UNION ALL SELECT started_at FROM quest_runs UNION ALL "
      "SELECT finished_at FROM quest_runs",
      {}, store::optional_text_column());
  ASSERT_TRUE(instants) << instants.error();
  const std::regex form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  std::size_t seen = 0;
  for (const auto& instant : *instants) {
    if (!instant) continue;
    ++seen;
    EXPECT_TRUE(std::regex_match(*instant, form)) << *instant;
  }
  // Empty columns are skipped in the loop, so this makes sure that enough instants were really
  // checked.
  EXPECT_GE(seen, 10u);
  EXPECT_EQ(next_run_at("2026-03-01T10:00:00.000Z", std::chrono::seconds(60)),
            "2026-03-01T10:01:00.000Z");
  // An instant with an offset is turned into UTC first: 11:00 at +01:00 is 10:00Z, and the added
  // millisecond shows in the last digit.
  EXPECT_EQ(next_run_at("2026-03-01T11:00:00+01:00", milliseconds(1)), "2026-03-01T10:00:00.001Z");
}

}  // namespace
}  // namespace kelm::quests
