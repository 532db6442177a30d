/*
 * Turns store rows into quest and run records, and describes how these and notices are written as
 * JSON. quest_row and quest_run_row read columns by position and stop at the first one that fails,
 * so a caller gets a whole record or an error. Status and outcome words go through parsers that
 * cannot fail and fall back to a fixed value instead. Each json_out builds its shape on first use
 * and returns that same object from then on.
 */
#include "quests/quest_records.h"

#include "quests/run_report.h"
#include "quests/running_quests.h"

namespace kelm::quests {

namespace {

// Counts are stored as SQLite's 64-bit integers; a negative one (only a hand-edited row) fails
// the read instead of wrapping round.
Result<std::uint64_t> count64(const store::Row& row, int column) {
  KELM_TRY(auto value, row.integer(column));
  if (value < 0) return fail("column " + std::to_string(column) + " holds a negative count");
  // Only 0 and above reach the cast; -1 would have become 18446744073709551615.
  return static_cast<std::uint64_t>(value);
}

Result<std::optional<std::uint64_t>> optional_count64(const store::Row& row, int column) {
  KELM_TRY(auto value, row.optional_integer(column));
  // NULL stays none and is not turned into 0: for budget_ms, none means no budget, while 0 would
  // be a budget of no time.
  if (!value) return std::optional<std::uint64_t>();
  if (*value < 0) return fail("column " + std::to_string(column) + " holds a negative count");
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(*value));
}

}  // namespace

std::string_view to_string(QuestStatus status) {
  switch (status) {
    case QuestStatus::kRunning:
      return "running";
    case QuestStatus::kPaused:
      return "paused";
    case QuestStatus::kStuck:
      return "stuck";
    case QuestStatus::kDone:
      return "done";
    case QuestStatus::kStopped:
      return "stopped";
  }
  // Reached only by a value outside the enumerators; the word agrees with the fallback of
  // parse_quest_status.
  return "running";
}

// "running" needs no test of its own because it is the fallback. A new status needs its word both
// here and in to_string; left out here, its text would read back as running.
QuestStatus parse_quest_status(std::string_view text) {
  if (text == "paused") return QuestStatus::kPaused;
  if (text == "stuck") return QuestStatus::kStuck;
  if (text == "done") return QuestStatus::kDone;
  if (text == "stopped") return QuestStatus::kStopped;
  return QuestStatus::kRunning;
}

std::string_view to_string(RunOutcome outcome) {
  switch (outcome) {
    case RunOutcome::kContinue:
      return "continue";
    case RunOutcome::kDone:
      return "done";
    case RunOutcome::kStuck:
      return "stuck";
    case RunOutcome::kFailed:
      return "failed";
    case RunOutcome::kStopped:
      return "stopped";
  }
  // As with the status, a value outside the enumerators gets the word that parse_run_outcome falls
  // back to.
  return "failed";
}

// The match is exact, so "Done" or "done " gives kFailed, just as "failed" does.
RunOutcome parse_run_outcome(std::string_view text) {
  if (text == "continue") return RunOutcome::kContinue;
  if (text == "done") return RunOutcome::kDone;
  if (text == "stuck") return RunOutcome::kStuck;
  if (text == "stopped") return RunOutcome::kStopped;
  return RunOutcome::kFailed;
}

// The pointer is unnamed and never read: its type alone picks the overload, so a null one will do.
// Concurrent first calls wait until the static shape is built.
const JsonOut<Quest>& json_out(const Quest*) {
  static const auto shape = JsonOut<Quest>("Quest")
                                .field("id", &Quest::id)
                                .field("account", &Quest::account)
                                .field("title", &Quest::title)
                                .field("goal", &Quest::goal)
                                .field("doneWhen", &Quest::done_when)
                                .field("folder", &Quest::folder)
                                .field("status", &Quest::status)
                                .field("reason", &Quest::reason)
                                .field("baton", &Quest::baton)
                                .field("runs", &Quest::runs)
                                .field("failures", &Quest::failures)
                                .field("spentMs", &Quest::spent_ms)
                                .field("budgetMs", &Quest::budget_ms)
                                .field("maxRuns", &Quest::max_runs)
                                .field("nextAt", &Quest::next_at)
                                .field("leasedUntil", &Quest::leased_until)
                                .field("createdAt", &Quest::created_at)
                                .field("updatedAt", &Quest::updated_at)
                                .field("finishedAt", &Quest::finished_at)
                                .field("live", &Quest::live);
  return shape;
}

const JsonOut<QuestRun>& json_out(const QuestRun*) {
  static const auto shape = JsonOut<QuestRun>("QuestRun")
                                .field("n", &QuestRun::n)
                                .field("startedAt", &QuestRun::started_at)
                                .field("finishedAt", &QuestRun::finished_at)
                                .field("ms", &QuestRun::ms)
                                .field("outcome", &QuestRun::outcome)
                                .field("excerpt", &QuestRun::excerpt);
  return shape;
}

const JsonOut<QuestNotice>& json_out(const QuestNotice*) {
  static const auto shape = JsonOut<QuestNotice>("QuestNotice")
                                .field("kind", &QuestNotice::kind)
                                .field("title", &QuestNotice::title)
                                .field("body", &QuestNotice::body)
                                .field("urgent", &QuestNotice::urgent)
                                .field("target", &QuestNotice::target)
                                .field("why", &QuestNotice::why);
  return shape;
}

// The numbers are positions in kQuestColumns, so a column added in the middle of that list shifts
// every later number here. For example, one put before status would make index 6 read the new
// column as the status.
Result<Quest> quest_row(const store::Row& row) {
  Quest q;
  KELM_TRY(q.id, row.text(0));
  KELM_TRY(q.account, row.text(1));
  KELM_TRY(q.title, row.text(2));
  KELM_TRY(q.goal, row.text(3));
  KELM_TRY(q.done_when, row.optional_text(4));
  KELM_TRY(q.folder, row.text(5));
  KELM_TRY(auto status, row.text(6));
  q.status = parse_quest_status(status);
  KELM_TRY(q.reason, row.optional_text(7));
  KELM_TRY(auto baton, row.optional_text(8));
  // A NULL column skips the parse, and a text that does not read also leaves baton empty, so a
  // broken hand-over does not cost the caller the whole quest.
  if (baton) q.baton = parse_baton_json(*baton);
  KELM_TRY(q.runs, row.uint32(9));
  KELM_TRY(q.failures, row.uint32(10));
  KELM_TRY(q.spent_ms, count64(row, 11));
  KELM_TRY(q.budget_ms, optional_count64(row, 12));
  KELM_TRY(q.max_runs, row.uint32(13));
  KELM_TRY(q.next_at, row.optional_text(14));
  KELM_TRY(q.leased_until, row.optional_text(15));
  KELM_TRY(q.created_at, row.text(16));
  KELM_TRY(q.updated_at, row.text(17));
  KELM_TRY(q.finished_at, row.optional_text(18));
  // Not a column: it is asked of this process at the time of the read, and needs q.id filled in
  // first. A stored status of running can therefore come with live false.
  q.live = quest_task_live(q.id);
  return q;
}

// Positions here follow the run's own select, not kQuestColumns: 5 is the excerpt, while in
// quest_row it is the folder.
Result<QuestRun> quest_run_row(const store::Row& row) {
  QuestRun run;
  KELM_TRY(run.n, row.uint32(0));
  KELM_TRY(run.started_at, row.text(1));
  KELM_TRY(run.finished_at, row.text(2));
  KELM_TRY(run.ms, count64(row, 3));
  KELM_TRY(auto outcome, row.text(4));
  run.outcome = parse_run_outcome(outcome);
  KELM_TRY(run.excerpt, row.optional_text(5));
  return run;
}

}  // namespace kelm::quests
