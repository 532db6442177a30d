#include "index/sent_to.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/text.h"
#include "core/time.h"
#include "index/records.h"
#include "index/rows_query.h"
#include "store/queries.h"

namespace kelm::index {
namespace {

// The LIKE only narrows the rows; the exact comparison of each recipient line decides. LIKE
// already folds ASCII letters, so the lists are matched as stored: lower-casing every list of
// every sent message first cost more than the match.
constexpr std::string_view kSentRecipients = R"sql(
  SELECT to_emails, cc_emails, received_at FROM messages
  WHERE direction IN ('out', 'outbound', 'draft')
    AND (to_emails LIKE ?1 ESCAPE '\' OR cc_emails LIKE ?1 ESCAPE '\')
)sql";

struct SentRecipients {
  std::optional<std::string> to;
  std::optional<std::string> cc;
  std::optional<std::string> received_at;
};

Result<SentRecipients> sent_recipients_row(const store::Row& row) {
  KELM_TRY(auto to, row.optional_text(0));
  KELM_TRY(auto cc, row.optional_text(1));
  KELM_TRY(auto received_at, row.optional_text(2));
  return SentRecipients{std::move(to), std::move(cc), std::move(received_at)};
}

bool names_address(const std::optional<std::string>& list, std::string_view target) {
  for (const auto& line : split_newline_list(list)) {
    if (bare_address(line) == target) return true;
  }
  return false;
}

}  // namespace

Result<WroteTo> sent_to_pattern(store::StoreLock& lock, std::string_view address) {
  const std::string target = ascii_lower(trim(address));
  if (target.empty()) return WroteTo{};
  // The process's clock: the index's row writers run inside the ingest pipeline, the importer and
  // the reading passes' inner steps, which hand no clock down this far.
  const std::string cutoff = format_rfc3339(now() - std::chrono::seconds(31'536'000));
  const std::string pattern = "%" + store::like_escape(target) + "%";
  // Asked once per sender of every chain a triage pass reads: the statement stays prepared.
  KELM_TRY(auto rows, read_kept_rows(lock, kSentRecipients, {pattern}, sent_recipients_row));
  WroteTo wrote;
  for (const auto& row : rows) {
    if (!names_address(row.to, target) && !names_address(row.cc, target)) continue;
    wrote.ever = true;
    if (row.received_at && *row.received_at >= cutoff) wrote.in_last_year = true;
  }
  return wrote;
}

}  // namespace kelm::index
