/*
 * Reads and writes quests and their runs through SQL statements whose conditions carry the rules.
 * Each operation takes the store lock and then runs its statements, so a lease is won by one
 * conditional update and not by a read followed by a write. `record_run` and `set_quest_status`
 * decide from the row's current state, so they read and write inside one transaction. Numbered
 * parameters are reused within a statement, so the order of the values at each call must match the
 * numbers in its text.
 */
#include "quests/quest_store.h"

#include "core/bounds.h"
#include "index/rows_query.h"
#include "quests/quest_queries.h"
#include "quests/run_report.h"
#include "quests/running_quests.h"
#include "store/sqlite.h"
#include "store/write_transaction.h"

namespace kelm::quests {

using index::read_kept_rows;
using index::run_statement;
using store::lock_store;
using store::Store;

namespace {

// The whole-row reads, built once from the shared column list so the kept statements serve them.
const std::string kListQuests = "SELECT " + std::string(kQuestColumns) +
                                " FROM quests WHERE account = ?1"
                                " ORDER BY (status IN ('done','stopped')) ASC, created_at DESC";
// Two ranges of the due index merged in order, an empty next_at (sorting first) and one at or
// before now: one condition joining them with OR would walk every running quest on every tick.
const std::string kDueQuests = "SELECT " + std::string(kQuestColumns) +
                               " FROM quests WHERE status = 'running' AND next_at IS NULL"
                               " AND (leased_until IS NULL OR leased_until <= ?1 OR leased_until > ?3)"
                               " UNION ALL SELECT " +
                               std::string(kQuestColumns) +
                               " FROM quests WHERE status = 'running' AND next_at <= ?1"
                               " AND (leased_until IS NULL OR leased_until <= ?1 OR leased_until > ?3)"
                               " ORDER BY next_at ASC LIMIT ?2";

// The one instant ?9 fills next_at, created_at and updated_at, which is what makes a new quest due
// at once. The counters are not listed and take the table's defaults.
constexpr std::string_view kInsertQuest = R"sql(
  INSERT INTO quests (id, account, title, goal, done_when, folder, status, budget_ms, max_runs,
                      next_at, created_at, updated_at)
  VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'running', ?7, ?8, ?9, ?9, ?9)
)sql";

// A lease that would outlast the one taken now was taken before the clock was set back: free.
constexpr std::string_view kLeaseQuest = R"sql(
  UPDATE quests SET leased_until = ?3, updated_at = ?2
  WHERE id = ?1 AND status = 'running'
    AND (leased_until IS NULL OR leased_until <= ?2 OR leased_until > ?3)
)sql";

// Asks with the same condition that `kReleaseLeases` updates by; change the two together, or the
// question and the update disagree.
constexpr std::string_view kAnyLease =
    "SELECT EXISTS (SELECT 1 FROM quests WHERE leased_until IS NOT NULL AND leased_until > ?1)";

constexpr std::string_view kReleaseLeases = R"sql(
  UPDATE quests SET leased_until = NULL, updated_at = ?1
  WHERE leased_until IS NOT NULL AND leased_until > ?1
)sql";

constexpr std::string_view kInsertRun = R"sql(
  INSERT INTO quest_runs (quest_id, n, started_at, finished_at, ms, outcome, excerpt)
  VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)
)sql";

// Writes the whole state after a run in one statement. Clearing leased_until here ends the run's
// hold on the quest, whatever status it now has.
constexpr std::string_view kUpdateAfterRun = R"sql(
  UPDATE quests SET runs = ?2, failures = ?3, spent_ms = ?4, baton = ?5, status = ?6, reason = ?7,
                    next_at = ?8, finished_at = ?9, leased_until = NULL, updated_at = ?10
  WHERE id = ?1
)sql";

// Each CASE falls back to the column itself, so a status change touches only what belongs to it.
// Resuming clears the failures and sets next_at to now but keeps the reason; pausing replaces the
// reason and leaves next_at alone. A reason passed with another status is ignored.
constexpr std::string_view kSetStatus = R"sql(
  UPDATE quests SET status = ?2,
                    reason = CASE WHEN ?2 IN ('paused', 'stopped') THEN ?3 ELSE reason END,
                    updated_at = ?4,
                    finished_at = CASE WHEN ?2 IN ('done', 'stopped') THEN ?4 ELSE finished_at END,
                    failures = CASE WHEN ?2 = 'running' THEN 0 ELSE failures END,
                    next_at = CASE WHEN ?2 = 'running' THEN ?4 ELSE next_at END
  WHERE id = ?1
)sql";

// The status and the lease are tested in the update itself, so a run that took the lease just
// before is not marked stuck from under its feet.
constexpr std::string_view kHoldQuest = R"sql(
  UPDATE quests SET status = 'stuck', reason = ?2, updated_at = ?3
  WHERE id = ?1 AND status = 'running' AND (leased_until IS NULL OR leased_until <= ?3)
)sql";

// In SQL, NULL plus a number is NULL, so a quest without a budget keeps none while its run limit
// still grows.
constexpr std::string_view kExtendQuest = R"sql(
  UPDATE quests SET budget_ms = budget_ms + ?2, max_runs = max_runs + ?3, updated_at = ?4
  WHERE id = ?1
)sql";

constexpr std::string_view kQuestRuns = R"sql(
  SELECT n, started_at, finished_at, ms, outcome, excerpt FROM quest_runs
  WHERE quest_id = ?1 ORDER BY n DESC LIMIT ?2
)sql";

// SQLite holds 64-bit signed integers; counts past that are held at its largest value.
std::int64_t stored(std::uint64_t count) {
  // Compared as unsigned, so a count of 2^63 or more is caught before the cast could turn it
  // negative.
  return count > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(count);
}

std::optional<std::int64_t> stored(const std::optional<std::uint64_t>& count) {
  if (!count) return std::nullopt;
  return stored(*count);
}

// None is bound as NULL, which is how a missing budget is stored.
store::Param param(const std::optional<std::int64_t>& value) {
  return value ? store::Param(*value) : store::Param(std::nullopt);
}

}  // namespace

Result<void> insert_quest(Store& store, const NewQuest& quest) {
  KELM_TRY(auto lock, lock_store(store));
  const auto budget = stored(quest.budget_ms);
  KELM_TRY_VOID(run_statement(lock, kInsertQuest,
                              {quest.id, quest.account, quest.title, quest.goal, quest.done_when,
                               quest.folder, param(budget), quest.max_runs, quest.now}));
  return ok();
}

Result<std::optional<Quest>> quest_by_id(Store& store, std::string_view id) {
  KELM_TRY(auto lock, lock_store(store));
  return quests::quest_by_id(lock, id, &quest_row);
}

Result<std::vector<Quest>> list_quests(Store& store, std::string_view account) {
  KELM_TRY(auto lock, lock_store(store));
  return read_kept_rows(lock, kListQuests, {account}, &quest_row);
}

// The statement takes the limit as ?2 and the lease end as ?3, so the values are bound in another
// order than the status and lease conditions name them.
Result<std::vector<Quest>> due_quests(Store& store, std::string_view now, std::int64_t limit,
                                      std::string_view lease_end) {
  KELM_TRY(auto lock, lock_store(store));
  return read_kept_rows(lock, kDueQuests, {now, limit, lease_end}, &quest_row);
}

Result<bool> lease_quest(Store& store, std::string_view id, std::string_view now,
                         std::string_view until) {
  KELM_TRY(auto lock, lock_store(store));
  // The update finds the row only while its lease is free, so the count of changed rows tells
  // whether this caller got it.
  KELM_TRY(auto changed, run_statement(lock, kLeaseQuest, {id, now, until}));
  return changed > 0;
}

Result<std::int64_t> release_leases(Store& store, std::string_view now) {
  KELM_TRY(auto lock, lock_store(store));
  // Asked at every start: an update that finds nothing would still take the file's write lock.
  KELM_TRY(const bool leased, store::read_row(lock, kAnyLease, {now}, store::flag_column()));
  if (!leased) return 0;
  return run_statement(lock, kReleaseLeases, {now});
}

// Reads the quest, adds the run, works out the next state and writes it back, with the commit as
// the last step. The counters are built from the row read inside the transaction, not from a copy
// the caller held since the run began.
Result<std::optional<Quest>> record_run(Store& store, std::string_view id, const FinishedRun& run) {
  KELM_TRY(auto lock, lock_store(store));
  KELM_TRY(auto transaction, store::Transaction::begin(lock.connection()));
  KELM_TRY(auto read, quests::quest_by_id(lock, id, &quest_row));
  if (!read) return std::optional<Quest>();
  const Quest& quest = *read;
  // Serves both as the run's number in quest_runs and as the quest's new count of runs, so
  // numbering starts at 1.
  const std::uint32_t n = quest.runs + 1;
  const bool failed = run.outcome.kind == QuestOutcome::Kind::kFailed;
  // A run stopped by the program's end neither counts as a failure nor clears the failures before.
  const bool stopped = run.outcome.kind == QuestOutcome::Kind::kStopped;
  KELM_TRY_VOID(run_statement(lock, kInsertRun,
                              {id, n, run.started_at, run.finished_at, stored(run.ms),
                               to_string(run.outcome.kind), run.excerpt}));
  const std::uint64_t spent = quest.spent_ms + run.ms;
  // Three ways: a failure adds one, a stopped run keeps the count, and anything else sets it to 0.
  // After two failures, a stopped run leaves 2 and a continuing one leaves 0.
  const std::uint32_t failures = failed ? quest.failures + 1 : stopped ? quest.failures : 0;
  // A failed or stopped run leaves the last hand-over in place.
  std::optional<std::string> baton;
  // The update always writes the baton column, so the old hand-over has to be passed again or it
  // would be lost.
  if (!failed && !stopped) {
    baton = baton_json_text(run.outcome.baton);
  } else if (quest.baton) {
    baton = baton_json_text(*quest.baton);
  }
  // The founder's pause or stop during the run stands; the run is only counted.
  std::string status(to_string(quest.status));
  std::optional<std::string> reason = quest.reason;
  std::optional<std::string> next_at = quest.next_at;
  std::optional<std::string> finished_at = quest.finished_at;
  // For other statuses the values copied above are written back unchanged. Only the counters, the
  // hand-over, the lease and updated_at then differ.
  if (quest.status == QuestStatus::kRunning) {
    QuestNextState next = quest_next_state(quest, run.outcome, n, spent, failures);
    status = to_string(next.status);
    reason = std::move(next.reason);
    // Cleared first and set again only for the status that needs them, so a stuck quest keeps no
    // old due time. A continuing run that ended at 09:40:00 gets 09:41:00.
    next_at.reset();
    finished_at.reset();
    if (next.status == QuestStatus::kRunning) next_at = next_run_at(run.finished_at, next.wait);
    if (next.status == QuestStatus::kDone) finished_at = run.finished_at;
  }
  // The time spent is clamped to what the column can hold, as the run's own time was above.
  KELM_TRY_VOID(run_statement(lock, kUpdateAfterRun,
                              {id, n, failures, stored(spent), baton, status, reason, next_at,
                               finished_at, run.finished_at}));
  // Read before the commit, so the answer is this run's result and not a change made after it.
  KELM_TRY(auto after, quests::quest_by_id(lock, id, &quest_row));
  KELM_TRY_VOID(transaction.commit());
  return after;
}

Result<bool> set_quest_status(Store& store, std::string_view id, QuestStatus status,
                              const std::optional<std::string>& reason, std::string_view now) {
  // The status is read in the transaction that writes the new one: a stop another process wrote
  // in between is seen, and never overwritten by a pause or a resume.
  return store::in_write_transaction(store, [&](store::StoreLock& lock) -> Result<bool> {
    // An id without a quest ends here with the error, before anything is written.
    KELM_TRY(auto stored_text, current_quest_status(lock, id));
    const QuestStatus current = parse_quest_status(stored_text);
    // Done and stopped are final. Stuck is not, so a stuck quest can be set running again.
    if (current == QuestStatus::kDone || current == QuestStatus::kStopped || current == status)
      return false;
    KELM_TRY_VOID(run_statement(lock, kSetStatus, {id, to_string(status), reason, now}));
    return true;
  });
}

Result<bool> hold_unstartable_quest(Store& store, std::string_view id, std::string_view reason,
                                    std::string_view now) {
  KELM_TRY(auto lock, lock_store(store));
  KELM_TRY(auto changed, run_statement(lock, kHoldQuest, {id, reason, now}));
  return changed > 0;
}

// One update moves both limits, but it does not touch the status: a quest stuck at a limit stays
// stuck until it is set running.
Result<void> extend_quest(Store& store, std::string_view id, std::int64_t added_ms,
                          std::uint32_t added_runs, std::string_view now) {
  KELM_TRY(auto lock, lock_store(store));
  KELM_TRY(auto changed, run_statement(lock, kExtendQuest, {id, added_ms, added_runs, now}));
  // With no other condition in the update, zero changed rows can only mean that the id is unknown.
  if (changed == 0) return fail("no quest `" + quoted_value(id) + "`");
  return ok();
}

Result<std::vector<QuestRun>> quest_runs_of(Store& store, std::string_view id, std::int64_t limit) {
  KELM_TRY(auto lock, lock_store(store));
  return read_kept_rows(lock, kQuestRuns, {id, limit}, &quest_run_row);
}

}  // namespace kelm::quests
