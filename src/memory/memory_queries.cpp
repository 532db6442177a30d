#include "memory/memory_queries.h"

#include "store/queries.h"

namespace kelm::memory {

using store::integer_column;
using store::presence;
using store::read_optional_row;
using store::read_row;
using store::Row;
using store::StoreLock;
using store::text_column;

std::string_view to_string(MemoryState state) {
  switch (state) {
    case MemoryState::kObserved:
      return "observed";
    case MemoryState::kStated:
      return "stated";
    case MemoryState::kRejected:
      return "rejected";
  }
  return "observed";
}

std::string_view to_string(DecisionSource source) {
  switch (source) {
    case DecisionSource::kPerson:
      return "person";
    case DecisionSource::kKelm:
      return "kelm";
  }
  return "kelm";
}

std::vector<StatedDetail> stated_details(const std::vector<MemoryDecision>& decisions) {
  std::vector<StatedDetail> details;
  for (const auto& decision : decisions) {
    if (decision.state != MemoryState::kStated || !decision.detail) continue;
    details.push_back(
        {*decision.detail, std::string(to_string(decision.source)), decision.at, decision.quote});
  }
  return details;
}

namespace {

constexpr std::string_view kMemoryEntryAt = R"sql(
  SELECT id, namespace, summary, updated_at FROM memory_entries
  WHERE account = ?1 AND path = ?2 AND forgotten_at IS NULL
)sql";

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

Result<std::optional<std::string>> find_gap(StoreLock& lock, std::string_view account,
                                            const std::optional<std::string>& subject,
                                            std::string_view question) {
  return read_optional_row(lock, kGapWithIdentity, {account, subject, question}, text_column());
}

Result<std::string> open_gap_id(StoreLock& lock, std::string_view account,
                                const std::optional<std::string>& subject,
                                std::string_view question) {
  return read_row(lock, kGapWithIdentity, {account, subject, question}, text_column());
}

Result<bool> gap_is_open(StoreLock& lock, std::string_view id) {
  KELM_TRY(auto open, read_optional_row(lock, kGapIsOpen, {id}, presence()));
  return open.has_value();
}

Result<std::int64_t> count_open_gaps(StoreLock& lock, std::string_view account) {
  return read_row(lock, kCountOpenGaps, {account}, integer_column());
}

}  // namespace kelm::memory
