/*
 * Answers narrow questions about obligations, tasks and filings with one SQL statement each, run
 * under the lock guard the caller passes in. Where a row may be absent the answer is an empty
 * optional, kept apart from a failed read; the counts need no such case, since they yield a row
 * even when nothing matches. Filer texts go through one pair of conversions, in which an
 * unfamiliar text reads as a person instead of failing.
 */
#include "ledger/ledger_queries.h"

namespace kelm::ledger {

using store::integer_column;
using store::read_optional_row;
using store::read_row;
using store::Row;
using store::step_prepared;
using store::StoreLock;
using store::text_column;

// These spellings are the stored form: filings write them to task_filings, and queries compare
// with 'kelm' and 'kelm_link' as literals. Changing one here means changing those queries too, and
// rows already stored would then read as a person's.
std::string_view to_string(TaskFiler filer) {
  switch (filer) {
    case TaskFiler::kPerson:
      return "person";
    case TaskFiler::kKelm:
      return "kelm";
    case TaskFiler::kKelmLink:
      return "kelm_link";
  }
  // Reached only by a value outside the enumerators, which lands on the same side as an unknown
  // text.
  return "person";
}

// The match is exact and case-sensitive, so "Kelm" reads as a person.
TaskFiler task_filer_from_text(std::string_view text) {
  if (text == "kelm") return TaskFiler::kKelm;
  if (text == "kelm_link") return TaskFiler::kKelmLink;
  return TaskFiler::kPerson;
}

namespace {

constexpr std::string_view kTaskFiling = R"sql(
  SELECT task_id, obligation_id, filed_by, filed_version, at, undone_at, undone_reason
  FROM task_filings WHERE task_id = ?1
)sql";

// Several obligations may point at one task: of two promoted at 09:00 and 10:00, the second is
// answered. SQLite sorts nulls last in descending order, so an obligation without a promoted_at is
// taken only when no other has one.
constexpr std::string_view kObligationForTask = R"sql(
  SELECT o.id, COALESCE(f.filed_by, 'person') FROM obligations o
  LEFT JOIN task_filings f ON f.task_id = o.promoted_task_id
  WHERE o.promoted_task_id = ?1 ORDER BY o.promoted_at DESC LIMIT 1
)sql";

// The message must belong to the obligation's own account as well as carry the right id; one under
// another account counts as missing. The evidence_sender read further down joins by id alone.
constexpr std::string_view kDuplicateAskSender = R"sql(
  SELECT lower(trim(m.from_email)) FROM obligations o
  JOIN messages m ON m.id = o.evidence_message_id AND m.account = o.account
  WHERE o.id = ?1
)sql";

// Links are left out, and undone_at is not looked at, so taking a filing back does not lower the
// count. The instants compare as text, so since must have the same form as the stored ones.
constexpr std::string_view kCountAutomaticFilingsSince =
    "SELECT COUNT(*) FROM task_filings WHERE filed_by = 'kelm' AND at >= ?1";

constexpr std::string_view kCountObligationsWithId =
    "SELECT count(*) FROM obligations WHERE id = ?1";

}  // namespace

Result<std::optional<TaskFiling>> task_filing(StoreLock& lock, std::string_view task_id) {
  return read_optional_row(lock, kTaskFiling, {task_id}, [](const Row& row) -> Result<TaskFiling> {
    TaskFiling filing;
    // The filer is read first; an unexpected text counts as a person, never as an error.
    KELM_TRY(auto filed_by, row.text(2));
    filing.filed_by = task_filer_from_text(filed_by);
    // The numbers follow the order of the SELECT list, so a column put in its middle shifts those
    // after it.
    KELM_TRY(filing.task_id, row.text(0));
    KELM_TRY(filing.obligation_id, row.text(1));
    KELM_TRY(filing.filed_version, row.optional_text(3));
    KELM_TRY(filing.at, row.text(4));
    KELM_TRY(filing.undone_at, row.optional_text(5));
    KELM_TRY(filing.undone_reason, row.optional_text(6));
    return filing;
  });
}

Result<std::optional<ObligationForTask>> obligation_for_task(StoreLock& lock,
                                                             std::string_view task_id) {
  return read_optional_row(lock, kObligationForTask, {task_id},
                           [](const Row& row) -> Result<ObligationForTask> {
                             KELM_TRY(auto id, row.text(0));
                             KELM_TRY(auto filer, row.text(1));
                             return ObligationForTask{std::move(id), task_filer_from_text(filer)};
                           });
}

Result<std::optional<std::string>> duplicate_ask_sender(StoreLock& lock,
                                                        std::string_view obligation_id) {
  // Asked for every candidate of a triage batch: kept prepared.
  KELM_TRY(auto statement, lock->prepare_cached(kDuplicateAskSender));
  KELM_TRY(const bool found, step_prepared(statement, {obligation_id}));
  if (!found) return std::optional<std::string>();
  KELM_TRY(auto sender, Row(statement).text(0));
  return std::optional<std::string>(std::move(sender));
}

Result<std::int64_t> count_automatic_filings_since(StoreLock& lock, std::string_view since) {
  return read_row(lock, kCountAutomaticFilingsSince, {since}, integer_column());
}

Result<void> require_obligation_for_ruling(StoreLock& lock, std::string_view obligation_id) {
  // The answer holds only while the lock is held, so the ruling has to be written under the same
  // guard; otherwise the obligation could go in between.
  KELM_TRY(auto count, read_row(lock, kCountObligationsWithId, {obligation_id}, integer_column()));
  if (count == 0)
    return fail("that obligation is no longer in the ledger — refresh and rule again");
  return ok();
}

namespace {

constexpr std::string_view kEvidenceSender = R"sql(
  SELECT m.from_email, m.from_name, m.direction, m.to_emails FROM obligations o
  JOIN messages m ON m.id = o.evidence_message_id WHERE o.id = ?1
)sql";

}  // namespace

Result<std::optional<EvidenceSender>> evidence_sender(StoreLock& lock,
                                                      std::string_view obligation_id) {
  return read_optional_row(lock, kEvidenceSender, {obligation_id},
                           [](const Row& row) -> Result<EvidenceSender> {
                             EvidenceSender sender;
                             // The sender's address is read as required text and the other three
                             // as optional, so a message without a name or recipients still gives
                             // a sender.
                             KELM_TRY(sender.from_email, row.text(0));
                             KELM_TRY(sender.from_name, row.optional_text(1));
                             KELM_TRY(auto direction, row.optional_text(2));
                             sender.direction = stored_direction(direction);
                             KELM_TRY(sender.to_emails, row.optional_text(3));
                             return sender;
                           });
}

}  // namespace kelm::ledger
