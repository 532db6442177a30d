#pragma once
// The single-row reads of quests. Each runs inside the calling operation's hold of the store lock
// (the guard it passes) and answers its read error text unchanged unless its comment names a
// sentence of its own.

#include <string>
#include <string_view>

#include "core/result.h"
#include "store/queries.h"
#include "store/store.h"

namespace kelm::quests {

// The column list the quest reads share; quest_row reads it in this order.
inline constexpr std::string_view kQuestColumns =
    "id, account, title, goal, done_when, folder, status, reason, baton, runs, failures, spent_ms, "
    "budget_ms, max_runs, next_at, leased_until, created_at, updated_at, finished_at";
// Built once, so the kept statement of the connection serves every read.
const std::string& quest_by_id_sql();
// None when the quest does not exist (also the two reads of record_quest_run).
template <class Reader>
auto quest_by_id(store::StoreLock& lock, std::string_view id, Reader&& reader) {
  return store::read_optional_row(lock, quest_by_id_sql(), {id}, std::forward<Reader>(reader));
}
// The quest's status; a missing quest is "no quest `id`".
Result<std::string> current_quest_status(store::StoreLock& lock, std::string_view id);

}  // namespace kelm::quests
