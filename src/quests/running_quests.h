#pragma once
// Which quests have a run task in this process right now (never stored: a crash leaves nothing
// set), and the one formatter of the instants the quest tables hold. Those instants are compared
// as text, which orders them in time only because every writer forms them the same way.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "core/time.h"

namespace kelm::quests {

// The fixed-width UTC form with milliseconds and "Z" (2026-03-02T09:15:00.000Z).
std::string quest_instant(TimePoint t);
// base + wait in that form; a base that does not read as RFC 3339 counts as the current instant.
std::string next_run_at(std::string_view base, std::chrono::milliseconds wait);

// Registers the run task of a quest with the call that aborts it; a second registration of the
// same quest replaces the first.
void register_quest_task(const std::string& id, std::function<void()> abort);
// Removes the entry and aborts its task; false when no task was registered.
bool cancel_quest_run(const std::string& id);
// Removes the entry without aborting.
void forget_quest_task(const std::string& id);
// Whether a run task of the quest is registered. Takes the registry's lock only for the look-up,
// so it may be called while the store lock is held (the order is always store, then registry).
bool quest_task_live(const std::string& id);
// Whether any quest has a run task registered.
bool any_quest_task();

// The program's end: from here on no run starts (quests_closing answers true), and every run's
// stop check ends its agent; each run then records itself as stopped and frees its lease. Waits
// until every run task has gone or `wait` has passed; answers whether they all went.
bool stop_quest_runs(std::chrono::milliseconds wait);
bool quests_closing();

}  // namespace kelm::quests
