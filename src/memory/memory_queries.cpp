/*
 * Reads and writes memory entries, their append-only decision logs, and the gaps, which are
 * questions waiting for the founder. Functions given a Store take the lock themselves, while those
 * given a StoreLock run inside the caller's hold, so several steps can share one hold or
 * transaction. Whether an entry is visible is not a column: the SQL only removes forgotten rows,
 * then the log is read and folded by Standing::of, and anything but a stated standing is left out.
 * A gap is open while both its answered and dismissed times are NULL.
 */
#include "memory/memory_queries.h"

#include "core/crypto.h"
#include "core/time.h"
#include "index/rows_query.h"
#include "store/queries.h"

namespace kelm::memory {

using store::integer_column;
using store::presence;
using store::read_optional_row;
using store::Row;
using store::StoreLock;
using store::text_column;

namespace {

// Runs one statement that returns no rows through the connection's kept statements.
template <class... Args>
Result<void> run_kept(StoreLock& lock, std::string_view sql, const Args&... args) {
  KELM_TRY(auto statement, lock->prepare_cached(sql));
  KELM_TRY_VOID(statement.bind_all(args...));
  return statement.run();
}

// The single-row reads through the connection's kept statements.
template <class Reader>
Result<std::optional<store::ReadValue<Reader>>> kept_optional_row(StoreLock& lock,
                                                                  std::string_view sql,
                                                                  store::Params params,
                                                                  Reader&& reader) {
  KELM_TRY(auto statement, lock->prepare_cached(sql));
  return read_optional_row(statement, params, std::forward<Reader>(reader));
}

// For queries that must find a row: a missing one becomes a failure here, where kept_optional_row
// reports it as an empty optional.
template <class Reader>
Result<store::ReadValue<Reader>> kept_row(StoreLock& lock, std::string_view sql,
                                          store::Params params, Reader&& reader) {
  KELM_TRY(auto found, kept_optional_row(lock, sql, params, std::forward<Reader>(reader)));
  if (!found) return fail("Query returned no rows");
  return std::move(*found);
}

// Standing::of and summary_quote need this order; rowid settles equal instants in favour of the
// row appended later.
constexpr std::string_view kDecisionLog = R"sql(
  SELECT state, source, at, detail, quote FROM memory_decisions
  WHERE entry_id = ?1 ORDER BY at, rowid
)sql";

// Holds the state and source as raw text, so that reading a row does not fail on a name the enums
// lack; memory_decision_log decides what to do with it.
struct LoggedRow {
  std::string state;
  std::string source;
  MemoryDecision decision;
};

// Columns are read by position and must stay in the order kDecisionLog selects them.
Result<LoggedRow> logged_row(const Row& row) {
  LoggedRow logged;
  KELM_TRY(logged.state, row.text(0));
  KELM_TRY(logged.source, row.text(1));
  KELM_TRY(logged.decision.at, row.text(2));
  KELM_TRY(logged.decision.detail, row.optional_text(3));
  KELM_TRY(logged.decision.quote, row.optional_text(4));
  return logged;
}

constexpr std::string_view kEntryAtPath = R"sql(
  SELECT id, namespace, summary, updated_at FROM memory_entries
  WHERE account = ?1 AND path = ?2 AND forgotten_at IS NULL
)sql";

// A NULL namespace parameter turns the filter off and lists all namespaces.
constexpr std::string_view kLiveEntries = R"sql(
  SELECT id, namespace, path, summary, updated_at FROM memory_entries
  WHERE account = ?1 AND forgotten_at IS NULL AND (?2 IS NULL OR namespace = ?2)
  ORDER BY updated_at DESC
)sql";

Result<MemoryEntry> listed_entry(const Row& row) {
  MemoryEntry entry;
  KELM_TRY(entry.id, row.text(0));
  KELM_TRY(entry.memory_namespace, row.text(1));
  KELM_TRY(entry.path, row.text(2));
  KELM_TRY(entry.summary, row.text(3));
  KELM_TRY(entry.updated_at, row.text(4));
  return entry;
}

// On a conflict the existing row keeps its id, namespace and created_at, and the fresh id passed
// in is discarded. Clearing forgotten_at brings a forgotten entry back, with its old decisions
// still attached through the id.
constexpr std::string_view kUpsertEntry = R"sql(
  INSERT INTO memory_entries (id, account, namespace, path, summary, created_at, updated_at,
                              forgotten_at)
  VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6, NULL)
  ON CONFLICT(account, path) DO UPDATE
  SET summary = excluded.summary, updated_at = excluded.updated_at, forgotten_at = NULL
)sql";

// Has no forgotten_at filter and needs none, since it runs right after the upsert has cleared that
// column.
constexpr std::string_view kEntryIdAtPath =
    "SELECT id FROM memory_entries WHERE account = ?1 AND path = ?2";

// State and source are fixed in the text, so what goes through this statement is always a person's
// statement, which outranks the assistant's decisions in Standing::of.
constexpr std::string_view kAppendDecision = R"sql(
  INSERT INTO memory_decisions (entry_id, state, source, detail, quote, at)
  VALUES (?1, 'stated', 'person', ?2, ?3, ?4)
)sql";

// The NULL check keeps the first forgetting time: a second call matches no row and leaves
// updated_at alone too. The decision log is not touched.
constexpr std::string_view kForgetEntry = R"sql(
  UPDATE memory_entries SET forgotten_at = ?3, updated_at = ?3
  WHERE account = ?1 AND id = ?2 AND forgotten_at IS NULL
)sql";

// The oldest first, so a file that already holds duplicates answers the same gap each time.
constexpr std::string_view kGapWithIdentity = R"sql(
  SELECT id FROM gaps WHERE account = ?1 AND subject IS ?2 AND question = ?3
  ORDER BY created_at ASC, rowid ASC LIMIT 1
)sql";

// With a NULL subject the conflict clause never fires, because a unique index treats NULLs as
// distinct; open_gap's lookup beforehand covers that case.
constexpr std::string_view kInsertGap = R"sql(
  INSERT INTO gaps (id, account, subject, question, attempts, created_at, updated_at)
  VALUES (?1, ?2, ?3, ?4, NULL, ?5, ?5)
  ON CONFLICT(account, subject, question) DO NOTHING
)sql";

constexpr std::string_view kGapIsOpen = R"sql(
  SELECT 1 FROM gaps
  WHERE id = ?1 AND account = ?2 AND answered_at IS NULL AND dismissed_at IS NULL
)sql";

// Keeps the time of the first answer. Only answered_at is checked, so a gap already dismissed can
// still be marked answered, and kMarkDismissed works the same way in reverse.
constexpr std::string_view kMarkAnswered = R"sql(
  UPDATE gaps SET answered_at = ?2, updated_at = ?2 WHERE id = ?1 AND answered_at IS NULL
)sql";

constexpr std::string_view kMarkDismissed = R"sql(
  UPDATE gaps SET dismissed_at = ?2, updated_at = ?2 WHERE id = ?1 AND dismissed_at IS NULL
)sql";

// The condition must stay the same as in kOpenGaps and kGapIsOpen, or the count would disagree
// with the list.
constexpr std::string_view kCountOpenGaps = R"sql(
  SELECT COUNT(*) FROM gaps
  WHERE account = ?1 AND answered_at IS NULL AND dismissed_at IS NULL
)sql";

constexpr std::string_view kOpenGaps = R"sql(
  SELECT id, subject, question, attempts, created_at, updated_at FROM gaps
  WHERE account = ?1 AND answered_at IS NULL AND dismissed_at IS NULL
  ORDER BY created_at DESC
)sql";

Result<Gap> gap_from_row(const Row& row) {
  Gap gap;
  KELM_TRY(gap.id, row.text(0));
  KELM_TRY(gap.subject, row.optional_text(1));
  KELM_TRY(gap.question, row.text(2));
  KELM_TRY(gap.attempts, row.optional_text(3));
  KELM_TRY(gap.created_at, row.text(4));
  KELM_TRY(gap.updated_at, row.text(5));
  return gap;
}

}  // namespace

Result<std::vector<MemoryDecision>> memory_decision_log(StoreLock& lock,
                                                        std::string_view entry_id) {
  KELM_TRY(auto rows, index::read_kept_rows(lock, kDecisionLog, {entry_id}, logged_row));
  std::vector<MemoryDecision> log;
  log.reserve(rows.size());
  for (auto& row : rows) {
    auto state = memory_state_from_name(row.state);
    auto source = memory_source_from_name(row.source);
    // A row with an unknown state or source name is passed over, so the standing comes from the
    // remaining rows instead of the whole read failing.
    if (!state || !source) continue;
    row.decision.state = *state;
    row.decision.source = *source;
    log.push_back(std::move(row.decision));
  }
  return log;
}

// The row and its log are read under the caller's single hold of the lock, so both describe the
// same moment. The path must already be in normalise_path's form, because it is compared as given.
Result<std::optional<MemoryEntry>> memory_entry_at(StoreLock& lock, std::string_view account,
                                                   std::string_view path) {
  KELM_TRY(auto head, kept_optional_row(lock, kEntryAtPath, {account, path},
                                        [](const Row& row) -> Result<MemoryEntry> {
                                          MemoryEntry entry;
                                          KELM_TRY(entry.id, row.text(0));
                                          KELM_TRY(entry.memory_namespace, row.text(1));
                                          KELM_TRY(entry.summary, row.text(2));
                                          KELM_TRY(entry.updated_at, row.text(3));
                                          return entry;
                                        }));
  if (!head) return std::optional<MemoryEntry>();
  KELM_TRY(auto log, memory_decision_log(lock, head->id));
  const auto standing = Standing::of(log);
  // An empty log, or one that settles on observed or rejected, gives the same empty result as a
  // path with no live row; callers cannot tell these cases apart.
  if (!standing || standing->state != MemoryState::kStated) return std::optional<MemoryEntry>();
  // The query does not select the path, since the caller's value is the one that matched.
  head->path = std::string(path);
  head->settled_by_person = standing->settled_by_person;
  head->quote = summary_quote(log);
  head->details = stated_details(log);
  return head;
}

Result<std::optional<MemoryEntry>> memory_entry_at(store::Store& store, std::string_view account,
                                                   std::string_view path) {
  KELM_TRY(auto lock, store::lock_store(store));
  return memory_entry_at(lock, account, path);
}

Result<std::vector<MemoryEntry>> list_memory_entries(
    store::Store& store, std::string_view account,
    const std::optional<std::string>& memory_namespace) {
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY(auto rows, index::read_kept_rows(lock, kLiveEntries, {account, memory_namespace}, listed_entry));
  std::vector<MemoryEntry> entries;
  for (auto& entry : rows) {
    // One log query per entry, all within the same hold of the lock, so the time it is held grows
    // with the number of live entries.
    KELM_TRY(auto log, memory_decision_log(lock, entry.id));
    const auto standing = Standing::of(log);
    if (!standing || standing->state != MemoryState::kStated) continue;
    entry.settled_by_person = standing->settled_by_person;
    // Details stay empty in a listing; memory_entry_at is the call that fills them.
    entry.quote = summary_quote(log);
    entries.push_back(std::move(entry));
  }
  return entries;
}

Result<std::string> state_memory(store::Store& store, std::string_view account,
                                 MemoryNamespace memory_namespace, std::string_view raw_path,
                                 std::string_view summary, const std::optional<std::string>& detail,
                                 const std::optional<std::string>& quote, const Clock& clock) {
  // Done before the lock is taken, so a path that cannot be normalised fails without touching the
  // store.
  KELM_TRY(const std::string path, normalise_path(memory_namespace, raw_path));
  // One instant serves both the entry and its decision, so updated_at equals the time of the
  // statement that set the summary.
  const std::string at = clock.now_rfc3339();
  KELM_TRY(auto lock, store::lock_store(store));
  // One transaction: an entry is never left without the decision that makes it visible.
  KELM_TRY(auto transaction, store::Transaction::begin(lock.connection()));
  KELM_TRY_VOID(run_kept(lock, kUpsertEntry, new_uuid(), account, to_string(memory_namespace),
                         path, summary, at));
  // Read back rather than taken from new_uuid(), because on a conflict the row keeps its earlier
  // id. Stating "gus" again after forgetting it returns the old id, and the new decision joins the
  // old log.
  KELM_TRY(std::string id, kept_row(lock, kEntryIdAtPath, {account, path}, text_column()));
  KELM_TRY_VOID(run_kept(lock, kAppendDecision, id, detail, quote, at));
  KELM_TRY_VOID(transaction.commit());
  return id;
}

// Hides the entry without deleting anything; an id that is unknown, already forgotten or of
// another account changes no row.
Result<void> forget_memory_entry(store::Store& store, std::string_view account, std::string_view id,
                                 const Clock& clock) {
  const std::string at = clock.now_rfc3339();
  KELM_TRY(auto lock, store::lock_store(store));
  return run_kept(lock, kForgetEntry, account, id, at);
}

const JsonOut<Gap>& json_out(const Gap*) {
  static const auto shape = JsonOut<Gap>("Gap")
                                .field("id", &Gap::id)
                                .field("subject", &Gap::subject)
                                .field("question", &Gap::question)
                                .field("attempts", &Gap::attempts)
                                .field("createdAt", &Gap::created_at)
                                .field("updatedAt", &Gap::updated_at);
  return shape;
}

// Returns the id of the gap with this account, subject and question, and inserts one only when
// none exists. It starts no transaction, so the caller groups the lookup and the insert, as the
// Store overload below does.
Result<std::string> open_gap(StoreLock& lock, std::string_view account,
                             const std::optional<std::string>& subject,
                             std::string_view question) {
  // The unique index treats NULL subjects as distinct, so the identity is looked up first.
  KELM_TRY(auto known,
           kept_optional_row(lock, kGapWithIdentity, {account, subject, question}, text_column()));
  // The match may be answered or dismissed already: a closed question is neither reopened nor
  // duplicated. A caller that cares checks with gap_is_open, as generate_gaps does.
  if (known) return std::move(*known);
  // The process's clock: gaps are opened by the tools of an agent's turn, whose context carries no
  // clock.
  KELM_TRY_VOID(run_kept(lock, kInsertGap, new_uuid(), account, subject, question, now_rfc3339()));
  // Looked up again so that the id is that of the row actually in the table, even when the insert
  // met a conflict and did nothing.
  return kept_row(lock, kGapWithIdentity, {account, subject, question}, text_column());
}

Result<std::string> open_gap(store::Store& store, std::string_view account,
                             const std::optional<std::string>& subject,
                             std::string_view question) {
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY(auto transaction, store::Transaction::begin(lock.connection()));
  KELM_TRY(auto id, open_gap(lock, account, subject, question));
  KELM_TRY_VOID(transaction.commit());
  return id;
}

Result<bool> gap_is_open(store::Store& store, std::string_view account, std::string_view id) {
  KELM_TRY(auto lock, store::lock_store(store));
  return gap_is_open(lock, account, id);
}

// False covers a closed gap as well as an id that does not exist or belongs to another account.
Result<bool> gap_is_open(StoreLock& lock, std::string_view account, std::string_view id) {
  KELM_TRY(auto open, kept_optional_row(lock, kGapIsOpen, {id, account}, presence()));
  return open.has_value();
}

// Finds the gap by id alone, without an account, as mark_gap_dismissed does too.
Result<void> mark_gap_answered(store::Store& store, std::string_view id, const Clock& clock) {
  const std::string at = clock.now_rfc3339();
  KELM_TRY(auto lock, store::lock_store(store));
  return run_kept(lock, kMarkAnswered, id, at);
}

Result<void> mark_gap_dismissed(store::Store& store, std::string_view id, const Clock& clock) {
  const std::string at = clock.now_rfc3339();
  KELM_TRY(auto lock, store::lock_store(store));
  return run_kept(lock, kMarkDismissed, id, at);
}

Result<std::int64_t> count_open_gaps(store::Store& store, std::string_view account) {
  KELM_TRY(auto lock, store::lock_store(store));
  // COUNT(*) yields a row even when nothing matches, so no open gaps gives 0 and not the failure
  // kept_row has for an empty result.
  return kept_row(lock, kCountOpenGaps, {account}, integer_column());
}

Result<std::vector<Gap>> list_open_gaps(store::Store& store, std::string_view account) {
  KELM_TRY(auto lock, store::lock_store(store));
  return index::read_kept_rows(lock, kOpenGaps, {account}, gap_from_row);
}

}  // namespace kelm::memory
