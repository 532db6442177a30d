#pragma once
// The quest runner: turns the earliest due quest into one run of the `claude` or `codex` agent in
// the quest's folder, and the end of that run into the quest's next state, a notice when the
// founder is needed or the goal is met, and the page's "kelm://quest". One run at a time in the
// program: nothing starts while a run task is registered, and the lease written into the row keeps
// two callers that both found the registry empty from running one quest twice.

#include <chrono>
#include <optional>
#include <string_view>

#include "quests/quest_records.h"
#include "scheduler/handle.h"
#include "store/passes.h"

namespace kelm::quests {

// Payload: the quest's id as a JSON string; sent on every change of a quest.
inline constexpr std::string_view kQuestEvent = "kelm://quest";
// Payload: a QuestNotice; sent when a run leaves a quest stuck or done.
inline constexpr std::string_view kQuestNoticeEvent = "kelm://quest-notice";

// How long a run holds its quest, and how long the agent may work before the run is abandoned
// (the handle's limits.quest_run in its place when set).
inline constexpr std::chrono::seconds kQuestLease{2700};
inline constexpr std::chrono::seconds kQuestRunLimit{2400};

// Leases the earliest due quest and spawns its run task, or says why nothing started. Never waits
// for the run; the sentence and the ok flag are the quest pass's status.
store::PassOutcome start_due_quest(scheduler::PassHandle& handle);

// The notice of a quest a run left stuck or done; none for any other status.
std::optional<QuestNotice> quest_notice_of(const Quest& quest);
// Tells the page and delivers the notice of a quest a run left stuck or done; nothing otherwise.
// Every failure on the way is ignored: the run is recorded already.
void quest_notice(scheduler::PassHandle& handle, const Quest& quest);

}  // namespace kelm::quests
