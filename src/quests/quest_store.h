#pragma once
// The quests the founder started and their recorded runs, in the tables quests and quest_runs.
// Every operation holds the store lock for its whole length and answers the database's error
// text unchanged. Instants are the fixed-width texts of quest_instant, compared as text; a run in
// flight is known only from its unexpired lease, never from a flag a crash could leave set.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "quests/quest_records.h"
#include "quests/quest_state.h"
#include "store/store.h"

namespace kelm::quests {

struct NewQuest {
  std::string id;
  std::string account;
  std::string title;
  std::string goal;
  std::optional<std::string> done_when;
  std::string folder;
  std::optional<std::uint64_t> budget_ms;
  std::uint32_t max_runs = 0;
  std::string now;
};

struct FinishedRun {
  std::string started_at;
  std::string finished_at;
  std::uint64_t ms = 0;
  QuestOutcome outcome;
  std::string excerpt;
};

// A new quest is running and due at once.
Result<void> insert_quest(store::Store& store, const NewQuest& quest);
Result<std::optional<Quest>> quest_by_id(store::Store& store, std::string_view id);
// Quests not done or stopped first, then those; newest created first within each.
Result<std::vector<Quest>> list_quests(store::Store& store, std::string_view account);
// Running quests whose time has come and whose lease is free (a lease ending at now is free, and
// so is one ending after `lease_end`, the end of a lease taken now: it was taken before the clock
// was set back).
Result<std::vector<Quest>> due_quests(store::Store& store, std::string_view now, std::int64_t limit,
                                      std::string_view lease_end);
// True when this call took the lease (free as for due_quests, with `until` as the lease's end);
// of two callers only the first does.
Result<bool> lease_quest(store::Store& store, std::string_view id, std::string_view now,
                         std::string_view until);
// Frees every lease that has not run out yet, for a start that knows no run of an earlier process
// can still be going; answers how many it freed. The quests keep their status and next_at, so a
// due one is taken again by the next pass.
Result<std::int64_t> release_leases(store::Store& store, std::string_view now);
// Counts the run and clears the lease in one transaction; none (nothing written) when no quest
// has the id. A quest the founder paused or stopped meanwhile keeps the founder's status.
Result<std::optional<Quest>> record_run(store::Store& store, std::string_view id,
                                        const FinishedRun& run);
// False without a write when the quest is done or stopped or already has that status; a missing
// quest is "no quest `id`". A change to running keeps the reason, so the next run is told why
// the quest had stopped, and makes the quest due at once.
Result<bool> set_quest_status(store::Store& store, std::string_view id, QuestStatus status,
                              const std::optional<std::string>& reason, std::string_view now);
// A running quest that no run can start (its agent is missing) waits for the founder: stuck, with
// the reason saying what is missing. False without a write when the quest is not running or a run
// holds its lease.
Result<bool> hold_unstartable_quest(store::Store& store, std::string_view id,
                                    std::string_view reason, std::string_view now);
// A quest without a time budget stays without one; an id that names no quest is refused with
// "no quest `ID`", as a status change is, and nothing is written.
Result<void> extend_quest(store::Store& store, std::string_view id, std::int64_t added_ms,
                          std::uint32_t added_runs, std::string_view now);
// Newest run first.
Result<std::vector<QuestRun>> quest_runs_of(store::Store& store, std::string_view id,
                                            std::int64_t limit);

}  // namespace kelm::quests
