#pragma once
// The texts of one quest run: the system text and the prompt the agent is handed, the reply read
// into the run's outcome, the excerpt kept with the run's row and the transcript written into the
// quest's folder. All but the transcript are pure functions of their arguments.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "quests/quest_records.h"
#include "quests/quest_state.h"

namespace kelm::quests {

// The rules the run works under, its limits and the report it must end with. `quest` is the copy
// taken when the run was leased: its runs and spent_ms count the runs before this one.
std::string quest_system_prompt(const Quest& quest);
// The founder's words: the goal and what finished means, and that this is the first run when no
// run has handed over yet.
std::string quest_prompt(const Quest& quest);
// The previous run's hand-over, and the reason the quest had stopped when the founder resumed it:
// a model wrote both, so they come fenced as its text, to be handed over in the previous run's
// own voice (never the founder's). None before the first hand-over.
std::optional<std::string> quest_handover(const Quest& quest);

// The hand-over of the report at the end of the reply with the last "QUEST:" status line; a reply
// without a usable hand-over is a failed run.
QuestOutcome parse_quest_reply(std::string_view reply);

// What the founder reads of the run: a failure's text, else the hand-over's did, else the work
// above the report; trimmed and at most 600 characters.
std::string quest_excerpt(std::string_view reply, const QuestOutcome& outcome);

// Writes .kelm/runs/<n>.md in the quest folder, creating every missing folder on the way (the
// quest folder too), replacing an earlier transcript of the same run; nothing on the way is
// reached through a link. The failure is the file system's reason, or the sentence of
// reach_quest_folder.
Result<void> write_run_transcript(const std::filesystem::path& folder, std::uint32_t n,
                                  std::string_view started, const QuestOutcome& outcome,
                                  std::string_view reply);

}  // namespace kelm::quests
