#pragma once
// What one quest run ended with, and the rule that decides the quest's state after it: going on
// after a short wait, done, or stuck with a reason the founder can read. Pure.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "agents/run_args.h"
#include "quests/quest_records.h"

namespace kelm::quests {

// How a run ended: continue, done and stuck carry the run's hand-over, failed its error text and
// stopped the sentence that says why.
struct QuestOutcome {
  using Kind = RunOutcome;
  Kind kind = Kind::kContinue;
  agents::Baton baton;  // unused for a failed or stopped run
  std::string error;    // only for a failed or stopped run
};

// A span as the quest texts write it: "30m", "1h 30m", "50h 0m" (no day unit).
std::string short_duration(std::uint64_t ms);

struct QuestNextState {
  QuestStatus status = QuestStatus::kRunning;  // running, stuck or done
  std::optional<std::string> reason;           // only for stuck
  std::chrono::milliseconds wait{0};           // only for running
};

// n: this run's number; spent: spent_ms with this run; failures: failed runs in a row with it. A
// stopped run is no failure of the quest's: the quest goes on at once, within its budget and runs.
QuestNextState quest_next_state(const Quest& quest, const QuestOutcome& outcome, std::uint32_t n,
                                std::uint64_t spent, std::uint32_t failures);

}  // namespace kelm::quests
