#include "ledger/scrub.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "core/secret_scrub.h"
#include "store/store.h"

namespace kelm::ledger {

namespace {

// Only texts that could hold a code or a password are read: four digits in a row, or the letters
// of "pwd" or "passw" in any case.
constexpr std::string_view kObligationQuotes = R"sql(
  SELECT rowid, evidence_quote FROM obligations WHERE account = ?1
    AND (evidence_quote GLOB '*[0-9][0-9][0-9][0-9]*' OR evidence_quote LIKE '%pwd%'
         OR evidence_quote LIKE '%passw%')
)sql";
constexpr std::string_view kWriteObligationQuote =
    "UPDATE obligations SET evidence_quote = ?2 WHERE rowid = ?1 AND evidence_quote = ?3";

constexpr std::string_view kObligationActions = R"sql(
  SELECT rowid, action_text FROM obligations WHERE account = ?1
    AND (action_text GLOB '*[0-9][0-9][0-9][0-9]*' OR action_text LIKE '%pwd%'
         OR action_text LIKE '%passw%')
)sql";
constexpr std::string_view kWriteObligationAction =
    "UPDATE obligations SET action_text = ?2 WHERE rowid = ?1 AND action_text = ?3";

constexpr std::string_view kDecisionNotes = R"sql(
  SELECT d.rowid, d.note FROM obligation_decisions d JOIN obligations o ON o.id = d.obligation_id
  WHERE o.account = ?1
    AND (d.note GLOB '*[0-9][0-9][0-9][0-9]*' OR d.note LIKE '%pwd%' OR d.note LIKE '%passw%')
)sql";
constexpr std::string_view kWriteDecisionNote =
    "UPDATE obligation_decisions SET note = ?2 WHERE rowid = ?1 AND note = ?3";

constexpr std::string_view kExtractionQuotes = R"sql(
  SELECT rowid, evidence_quote FROM extractions WHERE account = ?1
    AND (evidence_quote GLOB '*[0-9][0-9][0-9][0-9]*' OR evidence_quote LIKE '%pwd%'
         OR evidence_quote LIKE '%passw%')
)sql";
constexpr std::string_view kWriteExtractionQuote =
    "UPDATE extractions SET evidence_quote = ?2 WHERE rowid = ?1 AND evidence_quote = ?3";

constexpr std::string_view kExtractionActions = R"sql(
  SELECT rowid, action_text FROM extractions WHERE account = ?1
    AND (action_text GLOB '*[0-9][0-9][0-9][0-9]*' OR action_text LIKE '%pwd%'
         OR action_text LIKE '%passw%')
)sql";
constexpr std::string_view kWriteExtractionAction =
    "UPDATE extractions SET action_text = ?2 WHERE rowid = ?1 AND action_text = ?3";

struct Pass {
  std::string_view read;
  std::string_view write;
};
constexpr std::array<Pass, 5> kPasses = {{
    {kObligationQuotes, kWriteObligationQuote},
    {kObligationActions, kWriteObligationAction},
    {kDecisionNotes, kWriteDecisionNote},
    {kExtractionQuotes, kWriteExtractionQuote},
    {kExtractionActions, kWriteExtractionAction},
}};

// Rows rewritten per hold of the lock.
constexpr std::size_t kBatch = 200;

struct Rewrite {
  std::int64_t rowid = 0;
  std::string before;
  std::string after;
};

Result<std::vector<Rewrite>> read_pass(store::Store& store, std::string_view sql,
                                       std::string_view account) {
  std::vector<Rewrite> rows;
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY(auto statement, lock->prepare(sql));
  KELM_TRY_VOID(statement.bind_all(account));
  while (true) {
    KELM_TRY(bool row, statement.step());
    if (!row) break;
    rows.push_back(Rewrite{.rowid = statement.int64(0), .before = statement.text(1), .after = {}});
  }
  return rows;
}

Result<std::uint64_t> write_batch(store::Store& store, std::string_view sql, const Rewrite* begin,
                                  const Rewrite* end) {
  std::uint64_t written = 0;
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY(auto transaction, store::Transaction::begin(lock.connection()));
  KELM_TRY(auto statement, lock->prepare(sql));
  for (const Rewrite* row = begin; row != end; ++row) {
    KELM_TRY_VOID(statement.reset());
    KELM_TRY_VOID(statement.bind_all(row->rowid, row->after, row->before));
    KELM_TRY_VOID(statement.run());
    written += static_cast<std::uint64_t>(lock->changes());
  }
  KELM_TRY_VOID(transaction.commit());
  return written;
}

}  // namespace

Result<std::uint64_t> scrub_secrets(store::Store& store, std::string_view account) {
  std::uint64_t scrubbed = 0;
  for (const auto& pass : kPasses) {
    KELM_TRY(auto rows, read_pass(store, pass.read, account));
    std::vector<Rewrite> changed;
    for (auto& row : rows) {
      auto after = scrub_codes_and_passwords(row.before);
      if (!after) continue;
      row.after = std::move(*after);
      changed.push_back(std::move(row));
    }
    for (std::size_t at = 0; at < changed.size(); at += kBatch) {
      const std::size_t end = std::min(changed.size(), at + kBatch);
      KELM_TRY(auto written,
               write_batch(store, pass.write, changed.data() + at, changed.data() + end));
      scrubbed += written;
    }
  }
  return scrubbed;
}

}  // namespace kelm::ledger
