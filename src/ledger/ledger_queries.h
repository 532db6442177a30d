#pragma once
// The single-row reads of the ledger and filings: obligations, task filings, extractions, rulings
// and an obligation's evidence message. Each runs inside the calling operation's hold of the store
// lock (the guard it passes) and answers its read error text unchanged unless its comment names a
// sentence of its own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "ledger/obligations.h"
#include "store/queries.h"
#include "store/store.h"

namespace kelm::ledger {

// The obligation read; the ledger's obligation_from_row reads these 19 columns (and is given the
// current instant besides the row). The row is chosen by the WHERE that follows.
#define KELM_OBLIGATION_RECORD                                                                 \
  "SELECT o.id, o.chain_id, c.title, o.action_text, o.evidence_quote, o.evidence_message_id, " \
  "o.owed_by, o.ball_in_court, o.due_raw, o.confidence, o.first_seen_at, o.last_seen_at, "     \
  "o.promoted_task_id, o.promoted_at, o.due_at, COALESCE(o.addressed, 'unknown'), m.subject, " \
  "COALESCE(o.due_at_source, 'none'), "                                                        \
  "CASE WHEN o.promoted_task_id IS NULL THEN NULL ELSE COALESCE(f.filed_by, 'person') END "    \
  "FROM obligations o "                                                                        \
  "LEFT JOIN chains c ON c.id = o.chain_id "                                                   \
  "LEFT JOIN messages m ON m.id = o.evidence_message_id "                                      \
  "LEFT JOIN task_filings f ON f.task_id = o.promoted_task_id "
inline constexpr std::string_view kObligationByIdSql = KELM_OBLIGATION_RECORD "WHERE o.id = ?1";
// The same for the row an earlier read found.
inline constexpr std::string_view kObligationByRowidSql =
    KELM_OBLIGATION_RECORD "WHERE o.rowid = ?1";
// None when the obligation does not exist.
template <class Reader>
auto obligation_by_id(store::StoreLock& lock, std::string_view id, Reader&& reader) {
  return store::read_optional_row(lock, kObligationByIdSql, {id}, std::forward<Reader>(reader));
}

// Who filed a task: "kelm", "kelm_link", else (any other text, "person" included) a person.
enum class TaskFiler : std::uint8_t { kPerson, kKelm, kKelmLink };
std::string_view to_string(TaskFiler filer);
TaskFiler task_filer_from_text(std::string_view text);

// A task_filings row (the ledger's record).
struct TaskFiling {
  std::string task_id;
  std::string obligation_id;
  TaskFiler filed_by = TaskFiler::kPerson;
  std::optional<std::string> filed_version;
  std::string at;
  std::optional<std::string> undone_at;
  std::optional<std::string> undone_reason;
};
// None when the task was never filed.
Result<std::optional<TaskFiling>> task_filing(store::StoreLock& lock, std::string_view task_id);

struct ObligationForTask {
  std::string obligation_id;
  TaskFiler filer = TaskFiler::kPerson;  // a person when the task has no filing row
};
// The most recently promoted obligation of the task; none when none was promoted to it.
Result<std::optional<ObligationForTask>> obligation_for_task(store::StoreLock& lock,
                                                             std::string_view task_id);

// The trimmed, lower-cased sender of the obligation's evidence message; none when it is missing.
Result<std::optional<std::string>> duplicate_ask_sender(store::StoreLock& lock,
                                                        std::string_view obligation_id);
// Filings made by the assistant itself at or after since (the daily cap's count).
Result<std::int64_t> count_automatic_filings_since(store::StoreLock& lock, std::string_view since);
// Refuses a ruling on an obligation that is gone: "that obligation is no longer in the ledger —
// refresh and rule again".
Result<void> require_obligation_for_ruling(store::StoreLock& lock, std::string_view obligation_id);

struct EvidenceSender {
  std::string from_email;
  std::optional<std::string> from_name;
  std::optional<Direction> direction;  // none when absent or a text no reader knows
  std::optional<std::string> to_emails;
};
// None when the obligation or its evidence message is missing.
Result<std::optional<EvidenceSender>> evidence_sender(store::StoreLock& lock,
                                                      std::string_view obligation_id);

}  // namespace kelm::ledger
