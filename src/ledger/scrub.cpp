#include "ledger/scrub.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "core/secret_scrub.h"
#include "store/batches.h"
#include "store/store.h"

namespace kelm::ledger {

namespace {

// Only texts that could hold a code or a password are read: four digits in a row, or the letters
// of "pwd" or "passw" in any case. Each read covers one range of rowids ("+" keeps the account's
// index out of it, so the range drives the scan).
constexpr std::string_view kObligationsLast = "SELECT COALESCE(MAX(rowid), 0) FROM obligations";
constexpr std::string_view kObligationQuotes = R"sql(
  SELECT rowid, evidence_quote FROM obligations
  WHERE rowid > ?1 AND rowid <= ?2 AND +account = ?3
    AND (evidence_quote GLOB '*[0-9][0-9][0-9][0-9]*' OR evidence_quote LIKE '%pwd%'
         OR evidence_quote LIKE '%passw%')
)sql";
constexpr std::string_view kWriteObligationQuote =
    "UPDATE obligations SET evidence_quote = ?2 WHERE rowid = ?1 AND evidence_quote = ?3";

constexpr std::string_view kObligationActions = R"sql(
  SELECT rowid, action_text FROM obligations
  WHERE rowid > ?1 AND rowid <= ?2 AND +account = ?3
    AND (action_text GLOB '*[0-9][0-9][0-9][0-9]*' OR action_text LIKE '%pwd%'
         OR action_text LIKE '%passw%')
)sql";
constexpr std::string_view kWriteObligationAction =
    "UPDATE obligations SET action_text = ?2 WHERE rowid = ?1 AND action_text = ?3";

constexpr std::string_view kDecisionsLast =
    "SELECT COALESCE(MAX(rowid), 0) FROM obligation_decisions";
constexpr std::string_view kDecisionNotes = R"sql(
  SELECT d.rowid, d.note FROM obligation_decisions d JOIN obligations o ON o.id = d.obligation_id
  WHERE d.rowid > ?1 AND d.rowid <= ?2 AND +o.account = ?3
    AND (d.note GLOB '*[0-9][0-9][0-9][0-9]*' OR d.note LIKE '%pwd%' OR d.note LIKE '%passw%')
)sql";
constexpr std::string_view kWriteDecisionNote =
    "UPDATE obligation_decisions SET note = ?2 WHERE rowid = ?1 AND note = ?3";

constexpr std::string_view kExtractionsLast = "SELECT COALESCE(MAX(rowid), 0) FROM extractions";
constexpr std::string_view kExtractionQuotes = R"sql(
  SELECT rowid, evidence_quote FROM extractions
  WHERE rowid > ?1 AND rowid <= ?2 AND +account = ?3
    AND (evidence_quote GLOB '*[0-9][0-9][0-9][0-9]*' OR evidence_quote LIKE '%pwd%'
         OR evidence_quote LIKE '%passw%')
)sql";
constexpr std::string_view kWriteExtractionQuote =
    "UPDATE extractions SET evidence_quote = ?2 WHERE rowid = ?1 AND evidence_quote = ?3";

constexpr std::string_view kExtractionActions = R"sql(
  SELECT rowid, action_text FROM extractions
  WHERE rowid > ?1 AND rowid <= ?2 AND +account = ?3
    AND (action_text GLOB '*[0-9][0-9][0-9][0-9]*' OR action_text LIKE '%pwd%'
         OR action_text LIKE '%passw%')
)sql";
constexpr std::string_view kWriteExtractionAction =
    "UPDATE extractions SET action_text = ?2 WHERE rowid = ?1 AND action_text = ?3";

struct Pass {
  std::string_view last;
  std::string_view read;
  std::string_view write;
};
constexpr std::array<Pass, 5> kPasses = {{
    {kObligationsLast, kObligationQuotes, kWriteObligationQuote},
    {kObligationsLast, kObligationActions, kWriteObligationAction},
    {kDecisionsLast, kDecisionNotes, kWriteDecisionNote},
    {kExtractionsLast, kExtractionQuotes, kWriteExtractionQuote},
    {kExtractionsLast, kExtractionActions, kWriteExtractionAction},
}};

struct Rewrite {
  std::int64_t rowid = 0;
  std::string before;
  std::string after;
};

}  // namespace

Result<std::uint64_t> scrub_secrets(store::Store& store, std::string_view account) {
  std::uint64_t scrubbed = 0;
  for (const auto& pass : kPasses) {
    std::vector<Rewrite> changed;
    KELM_TRY_VOID(store::read_in_ranges(
        store, pass.last, pass.read,
        [&changed](const store::CopiedRow& row) {
          std::string before = row.text(1);
          auto after = scrub_codes_and_passwords(before);
          if (!after) return;
          changed.push_back(
              Rewrite{.rowid = row.int64(0), .before = std::move(before), .after = std::move(*after)});
        },
        account));
    KELM_TRY(auto written,
             store::write_in_batches(store, std::span<const Rewrite>(changed),
                              [&pass](store::StoreLock& lock,
                                      const Rewrite& row) -> Result<std::uint64_t> {
                                KELM_TRY(auto statement, lock->prepare_cached(pass.write));
                                KELM_TRY_VOID(statement.bind_all(row.rowid, row.after, row.before));
                                KELM_TRY_VOID(statement.run());
                                return static_cast<std::uint64_t>(lock->changes());
                              }));
    scrubbed += written;
  }
  return scrubbed;
}

}  // namespace kelm::ledger
