#pragma once
// The records of quests as the store reads them and the page receives them: a quest, its status,
// one recorded run and the notice a quest raises. Built only from rows or by the code that raises
// a notice; never read back from JSON.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agents/run_args.h"
#include "core/json_writer.h"
#include "core/result.h"
#include "store/queries.h"

namespace kelm::quests {

// done and stopped are final.
enum class QuestStatus : std::uint8_t { kRunning, kPaused, kStuck, kDone, kStopped };
std::string_view to_string(QuestStatus status);
// The stored text, compared exactly; any text that is not paused, stuck, done or stopped (an old
// or hand-edited row) reads as running, never as an error.
QuestStatus parse_quest_status(std::string_view text);

// How one run ended. Stopped: the program ended during the run and stopped its agent.
enum class RunOutcome : std::uint8_t { kContinue, kDone, kStuck, kFailed, kStopped };
// "continue", "done", "stuck", "failed", "stopped"
std::string_view to_string(RunOutcome outcome);
// The stored text, compared exactly; any other text (no run writes one) reads as failed, since
// that run said neither that it went on nor that it finished.
RunOutcome parse_run_outcome(std::string_view text);

struct Quest {
  std::string id;
  std::string account;
  std::string title;
  std::string goal;
  std::optional<std::string> done_when;
  std::string folder;  // absolute, never recomputed
  QuestStatus status = QuestStatus::kRunning;
  std::optional<std::string> reason;
  std::optional<agents::Baton> baton;  // none also for a stored text that does not read
  std::uint32_t runs = 0;
  std::uint32_t failures = 0;  // failed runs in a row
  std::uint64_t spent_ms = 0;
  std::optional<std::uint64_t> budget_ms;  // none: no time budget
  std::uint32_t max_runs = 0;
  std::optional<std::string> next_at;  // instants as stored, never reformatted
  std::optional<std::string> leased_until;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> finished_at;
  bool live = false;  // a run task of this quest is registered in this process
};
const JsonOut<Quest>& json_out(const Quest*);

struct QuestRun {
  std::uint32_t n = 0;  // 1 for the first run
  std::string started_at;
  std::string finished_at;
  std::uint64_t ms = 0;
  RunOutcome outcome = RunOutcome::kFailed;
  std::optional<std::string> excerpt;
};
const JsonOut<QuestRun>& json_out(const QuestRun*);

struct QuestNotice {
  std::string kind;
  std::string title;
  std::string body;
  bool urgent = false;
  std::string target;
  std::string why;
};
const JsonOut<QuestNotice>& json_out(const QuestNotice*);

// A row selected with kQuestColumns, in that order.
Result<Quest> quest_row(const store::Row& row);
// A row of n, started_at, finished_at, ms, outcome, excerpt.
Result<QuestRun> quest_run_row(const store::Row& row);

}  // namespace kelm::quests
