/*
 * Answers small questions about usage, facts, memory entries, gaps and quests by pairing fixed SQL
 * texts with the single-row read helpers. Reads that must find a row, the aggregates among them,
 * go through read_row; lookups that may miss go through read_optional_row and handle the empty
 * answer themselves. All but one of the reads run under a StoreLock the caller already holds, so
 * several can share one hold. Two functions run nothing and only build SQL text.
 */
#include "store/ledger_queries.h"

namespace kelm::store {

namespace {

// SUM over no rows is NULL, which integer_column() would refuse as a type error; COALESCE turns a
// day without usage into 0.
constexpr std::string_view kModelTokensOnDay = R"sql(
  SELECT COALESCE(SUM(input_tokens + output_tokens), 0) FROM model_usage WHERE day = ?1 AND provider = ?2
)sql";

constexpr std::string_view kUnexportedFactCount =
    "SELECT COUNT(*) FROM facts WHERE exported_at IS NULL";

// The comparison is strict and on text, so a call at exactly ?1 does not count, and the order is
// that of time only while both sides use the same timestamp format.
constexpr std::string_view kOllamaCalledSince =
    "SELECT 1 FROM facts WHERE event = 'called' AND name = 'post:ollama' AND at > ?1 LIMIT 1";

}  // namespace

Result<std::int64_t> model_tokens_on_day(StoreLock& lock, std::string_view day,
                                         std::string_view provider) {
  return read_row(lock, kModelTokensOnDay, {day, provider}, integer_column());
}

Result<std::int64_t> unexported_fact_count(StoreLock& lock) {
  return read_row(lock, kUnexportedFactCount, {}, integer_column());
}

bool ollama_called_since(Store& store, std::string_view instant) {
  auto lock = lock_store(store);
  if (!lock) return false;
  auto called = read_optional_row(*lock, kOllamaCalledSince, {instant}, presence());
  // Two layers are tested: the read must have succeeded and it must have found a row.
  return called && called->has_value();
}

namespace {

constexpr std::string_view kMemoryEntryAt = R"sql(
  SELECT id, namespace, summary, updated_at FROM memory_entries
  WHERE account = ?1 AND path = ?2 AND forgotten_at IS NULL
)sql";

// Unlike kMemoryEntryAt this does not filter on forgotten_at, so it also finds an entry that has
// been forgotten.
constexpr std::string_view kStateMemoryId =
    "SELECT id FROM memory_entries WHERE account = ?1 AND path = ?2";

// The oldest first, so a file that already holds duplicates still answers the same gap each time.
constexpr std::string_view kGapWithIdentity = R"sql(
  SELECT id FROM gaps WHERE account = ?1 AND subject IS ?2 AND question = ?3
  ORDER BY created_at ASC, rowid ASC LIMIT 1
)sql";

constexpr std::string_view kGapIsOpen =
    "SELECT 1 FROM gaps WHERE id = ?1 AND answered_at IS NULL AND dismissed_at IS NULL";

constexpr std::string_view kCountOpenGaps =
    "SELECT COUNT(*) FROM gaps WHERE account = ?1 AND answered_at IS NULL AND dismissed_at IS NULL";

}  // namespace

Result<std::optional<MemoryEntryHead>> memory_entry_at(StoreLock& lock, std::string_view account,
                                                       std::string_view path) {
  return read_optional_row(lock, kMemoryEntryAt, {account, path},
                           [](const Row& row) -> Result<MemoryEntryHead> {
                             MemoryEntryHead entry;
                             // The positions follow the SELECT list of kMemoryEntryAt, so
                             // reordering its columns means changing these too. A NULL or non-text
                             // value in one of the four fails the whole read.
                             KELM_TRY(entry.id, row.text(0));
                             KELM_TRY(entry.memory_namespace, row.text(1));
                             KELM_TRY(entry.summary, row.text(2));
                             KELM_TRY(entry.updated_at, row.text(3));
                             return entry;
                           });
}

Result<std::string> state_memory_id(StoreLock& lock, std::string_view account,
                                    std::string_view path) {
  return read_row(lock, kStateMemoryId, {account, path}, text_column());
}

// An empty subject is bound as NULL. The query compares it with IS, which matches NULL to NULL,
// where = would match nothing.
Result<std::optional<std::string>> find_gap(StoreLock& lock, std::string_view account,
                                            const std::optional<std::string>& subject,
                                            std::string_view question) {
  return read_optional_row(lock, kGapWithIdentity, {account, subject, question}, text_column());
}

// Runs the same query as find_gap, but here a missing gap is an error. The query does not look at
// answered_at or dismissed_at; gap_is_open tests those by id.
Result<std::string> open_gap_id(StoreLock& lock, std::string_view account,
                                const std::optional<std::string>& subject,
                                std::string_view question) {
  return read_row(lock, kGapWithIdentity, {account, subject, question}, text_column());
}

Result<bool> gap_is_open(StoreLock& lock, std::string_view id) {
  // An unknown id, an answered gap and a dismissed gap all come out as false; only a failed read
  // is an error.
  KELM_TRY(auto open, read_optional_row(lock, kGapIsOpen, {id}, presence()));
  return open.has_value();
}

Result<std::int64_t> count_open_gaps(StoreLock& lock, std::string_view account) {
  return read_row(lock, kCountOpenGaps, {account}, integer_column());
}

namespace {

constexpr std::string_view kQuestStatus = "SELECT status FROM quests WHERE id = ?1";

}  // namespace

// The caller binds the id to ?1, and a reader's column positions must follow the order in
// kQuestColumns.
std::string quest_by_id_sql() {
  return "SELECT " + std::string(kQuestColumns) + " FROM quests WHERE id = ?1";
}

Result<std::string> current_quest_status(StoreLock& lock, std::string_view id) {
  KELM_TRY(auto status, read_optional_row(lock, kQuestStatus, {id}, text_column()));
  // The optional read is used so that a missing quest gives a message naming the id, not the
  // general "Query returned no rows".
  if (!status) return fail("no quest `" + std::string(id) + "`");
  return std::move(*status);
}

std::string prepared_draft_sql() {
  return "SELECT " + std::string(kDraftColumns) + " FROM prepared_drafts WHERE obligation_id = ?1";
}

}  // namespace kelm::store
