#pragma once
// Starting a quest: its title, its own folder under the attached workspace (or the program's data
// folder) with a QUEST.md the founder and the agent read, the stored row, and the first run asked
// for at once. The folder's absolute path is stored and never worked out again.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "quests/quest_records.h"
#include "scheduler/handle.h"

namespace kelm::quests {

// The first line of the trimmed goal, trimmed; past 80 characters its first 79 without the white
// space they end in, and "…".
std::string quest_title(std::string_view goal);
// base/quests/<slug>-<first 8 characters of the id>; the slug is the goal's ASCII words in lower
// case joined by "-", at most 40 characters, "quest" for a goal without one.
std::filesystem::path quest_folder(const std::filesystem::path& base, std::string_view goal,
                                   std::string_view id);

struct QuestFileValues {
  std::string title;
  std::string goal;  // trimmed
  std::optional<std::string> done_when;
  std::optional<std::uint64_t> budget_ms;
  std::uint32_t max_runs = 0;
  std::string now;
};
// The text of QUEST.md. Nothing reads it back: the store holds the quest.
std::string quest_file(const QuestFileValues& values);

// The folder quests go in when no workspace is attached: the program's own data folder, given
// once at start by the program.
void set_program_folder(std::filesystem::path folder);

struct QuestStartRequest {
  std::string account;
  std::string goal;
  std::optional<std::string> done_when;
  std::optional<std::uint32_t> budget_minutes;  // 0 or none: no time budget
  std::optional<std::uint32_t> max_runs;        // 0 or none: 20
  std::optional<std::string> workspace;         // blank or none: the program's data folder
};

// Makes the folder and QUEST.md, stores the quest as running and due, announces it, asks the
// runner for a run and answers the stored quest. What was made before a failure stays on disk.
Result<Quest> start_quest(scheduler::PassHandle& handle, const QuestStartRequest& request);

}  // namespace kelm::quests
