/*
 * Decides what follows a finished run from the quest, the run's outcome and the counters the
 * caller has already brought up to date. It reads no clock and no store, so equal input gives an
 * equal answer.
 */
#include "quests/quest_state.h"

#include "quests/wake_gate.h"

namespace kelm::quests {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kNextRunWait = std::chrono::seconds(60);

QuestNextState stuck(std::string reason) {
  QuestNextState next;
  next.status = QuestStatus::kStuck;
  next.reason = std::move(reason);
  return next;
}

}  // namespace

// Rounds down to whole minutes: 59999 ms is "0m", and 5400000 ms is 90 minutes, so "1h 30m".
std::string short_duration(std::uint64_t ms) {
  const std::uint64_t m = ms / 60000;
  if (ms < 3600000) return std::to_string(m) + "m";
  return std::to_string(ms / 3600000) + "h " + std::to_string(m % 60) + "m";
}

QuestNextState quest_next_state(const Quest& quest, const QuestOutcome& outcome, std::uint32_t n,
                                std::uint64_t spent, std::uint32_t failures) {
  using Kind = QuestOutcome::Kind;
  // Comes before the limits, so a quest that finishes on its last allowed run is done, not stuck.
  if (outcome.kind == Kind::kDone) return {.status = QuestStatus::kDone, .reason = {}, .wait = {}};
  if (outcome.kind == Kind::kStuck)
    return stuck(outcome.baton.blocked.value_or(outcome.baton.next_action));
  const bool failed = outcome.kind == Kind::kFailed;
  const bool stopped = outcome.kind == Kind::kStopped;
  if (failed && failures > 2)
    return stuck(std::to_string(failures) + " runs in a row failed. Last: " + outcome.error);
  if (quest.budget_ms && spent >= *quest.budget_ms)
    return stuck("Used its time budget (" + short_duration(*quest.budget_ms) + ").");
  if (n < quest.max_runs) {
    milliseconds wait = stopped ? milliseconds(0) : kNextRunWait;
    // A third failure has already returned above, so only a count of 2 gets here; a first failure
    // waits the usual 60 seconds.
    if (failed && failures >= 2) wait = cooldown_wait(failures);
    return {.status = QuestStatus::kRunning, .reason = {}, .wait = wait};
  }
  return stuck("Reached its limit of " + std::to_string(quest.max_runs) + " runs.");
}

}  // namespace kelm::quests
