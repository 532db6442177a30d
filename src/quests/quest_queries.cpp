/*
 * Supplies the SQL for looking up one quest and the read of its status; both bind the id as a
 * parameter.
 */
#include "quests/quest_queries.h"

#include "core/bounds.h"

namespace kelm::quests {

using store::read_optional_row;
using store::StoreLock;
using store::text_column;

namespace {

constexpr std::string_view kQuestStatus = "SELECT status FROM quests WHERE id = ?1";

}  // namespace

const std::string& quest_by_id_sql() {
  static const std::string sql = "SELECT " + std::string(kQuestColumns) + " FROM quests WHERE id = ?1";
  return sql;
}

Result<std::string> current_quest_status(StoreLock& lock, std::string_view id) {
  // A failed read returns here as it came; only an empty optional counts as a missing quest.
  KELM_TRY(auto status, read_optional_row(lock, kQuestStatus, {id}, text_column()));
  if (!status) return fail("no quest `" + quoted_value(id) + "`");
  return std::move(*status);
}

}  // namespace kelm::quests
