/*
 * Links obligations to tasks and takes those links back, keeping two records in step: the
 * obligation's promoted_task_id and the task's row in task_filings. Each writer reads the clock
 * once, before it takes the store lock, and uses that one text for every stamp it writes. The
 * conditional filing and the undo wrap their two writes in a transaction, while a person's filing
 * runs them without one. The listing reads its joined rows under the lock, lets go of it, and only
 * then consults each obligation's decision log.
 */
#include "ledger/filings.h"

#include <algorithm>

#include "core/time.h"
#include "ledger/obligations.h"
#include "store/store.h"

namespace kelm::ledger {

namespace {

constexpr std::string_view kPromote =
    "UPDATE obligations SET promoted_task_id = ?2, promoted_at = ?3 WHERE id = ?1";

// The IS NULL test makes the check and the claim one statement, so the change count alone tells
// the outcome: 1 when the obligation was free and is now linked, 0 when it was taken or absent.
constexpr std::string_view kPromoteIfFree = R"sql(
  UPDATE obligations SET promoted_task_id = ?2, promoted_at = ?3
  WHERE id = ?1 AND promoted_task_id IS NULL
)sql";

// The undo columns are not listed, so a row that replaces an undone one comes back with both of
// them null.
constexpr std::string_view kWriteFiling = R"sql(
  INSERT OR REPLACE INTO task_filings (task_id, obligation_id, filed_by, filed_version, at)
  VALUES (?1, ?2, ?3, ?4, ?5)
)sql";

constexpr std::string_view kClearPromotion = R"sql(
  UPDATE obligations SET promoted_task_id = NULL, promoted_at = NULL WHERE promoted_task_id = ?1
)sql";

constexpr std::string_view kMarkUndone = R"sql(
  UPDATE task_filings SET undone_at = ?2, undone_reason = ?3
  WHERE task_id = ?1 AND undone_at IS NULL
)sql";

// The join asks for the promoted task as well as the id, so a filing drops out once its obligation
// points at another task, though its own row was not touched.
constexpr std::string_view kAutomaticFilings = R"sql(
  SELECT f.task_id, f.obligation_id, f.filed_by, f.filed_version, o.action_text, o.evidence_quote
  FROM task_filings f
  JOIN obligations o ON o.id = f.obligation_id AND o.promoted_task_id = f.task_id
  WHERE f.filed_by IN ('kelm', 'kelm_link') AND f.undone_at IS NULL
  ORDER BY f.at ASC
)sql";

template <class... Args>
Result<void> run(store::Connection& connection, std::string_view sql, const Args&... args) {
  KELM_TRY(auto statement, connection.prepare(sql));
  KELM_TRY_VOID(statement.bind_all(args...));
  return statement.run();
}

}  // namespace

Result<void> promote_obligation(store::Store& store, std::string_view obligation_id,
                                std::string_view task_id, const Clock& clock) {
  const std::string now = clock.now_rfc3339();
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY_VOID(run(lock.connection(), kPromote, obligation_id, task_id, now));
  return run(lock.connection(), kWriteFiling, task_id, obligation_id, "person", std::nullopt, now);
}

Result<bool> file_obligation(store::Store& store, std::string_view obligation_id,
                             std::string_view task_id, TaskFiler filed_by,
                             const std::optional<std::string>& filed_version, const Clock& clock) {
  const std::string now = clock.now_rfc3339();
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY(auto transaction, store::Transaction::begin(lock.connection()));
  KELM_TRY_VOID(run(lock.connection(), kPromoteIfFree, obligation_id, task_id, now));
  // The count belongs to the update just run, so it has to be read before the filing row is
  // written. Returning here leaves the transaction uncommitted, which loses nothing because no row
  // matched.
  if (lock->changes() == 0) return false;
  KELM_TRY_VOID(run(lock.connection(), kWriteFiling, task_id, obligation_id, to_string(filed_by),
                    filed_version, now));
  KELM_TRY_VOID(transaction.commit());
  return true;
}

Result<void> undo_filing(store::Store& store, std::string_view task_id, std::string_view reason,
                         const Clock& clock) {
  const std::string now = clock.now_rfc3339();
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY(auto transaction, store::Transaction::begin(lock.connection()));
  KELM_TRY_VOID(run(lock.connection(), kClearPromotion, task_id));
  KELM_TRY_VOID(run(lock.connection(), kMarkUndone, task_id, now, reason));
  return transaction.commit();
}

Result<std::vector<AutomaticFiling>> automatic_filings(store::Store& store) {
  // Filled inside the block and used after it: decision_log is handed the store rather than the
  // guard, so the hold of the lock ends first.
  std::vector<AutomaticFiling> filings;
  {
    KELM_TRY(auto lock, store::lock_store(store));
    KELM_TRY(auto statement, lock->prepare(kAutomaticFilings));
    while (true) {
      KELM_TRY(bool row, statement.step());
      if (!row) break;
      filings.push_back(AutomaticFiling{
          .task_id = statement.text(0),
          .obligation_id = statement.text(1),
          .filed_by = statement.text(2),
          .filed_version = statement.optional_text(3),
          .action_text = statement.text(4),
          .evidence_quote = statement.text(5),
          .person_ruled = false,
      });
    }
  }
  for (auto& filing : filings) {
    KELM_TRY(auto log, decision_log(store, filing.obligation_id));
    // One decision by a person anywhere in the log is enough, even if later ones came from
    // elsewhere; an empty log gives false.
    filing.person_ruled = std::any_of(log.begin(), log.end(), [](const Decision& d) {
      return d.source == DecisionSource::kPerson;
    });
  }
  return filings;
}

}  // namespace kelm::ledger
