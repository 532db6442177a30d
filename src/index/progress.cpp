/*
 * Builds one snapshot of how far a mailbox's processing has got: account_progress picks the
 * account, then runs its count queries under one read lock and turns them into done and total
 * pairs with the last hour's pace. The start of that hour is worked out once and handed to both
 * windowed queries, so their figures cover the same span. The first step that fails ends the call
 * with its error, and no partial progress comes back.
 */
#include "index/progress.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "core/json_writer.h"

#include "core/text.h"
#include "core/time.h"
#include "core/trouble.h"
#include "index/accounts.h"
#include "index/mail_queries.h"
#include "index/messages.h"
#include "store/settings.h"

namespace kelm::index {
namespace {

// Whether one of the last mail attempt's troubles is the keyring's: the only keyring failure a
// mailbox's read reports is that the keyring did not hand over its secret in time (a refusal counts
// as no secret saved). Decided by the kinds the pass stored beside its sentences, never by their
// words.
bool keyring_held_a_secret(const std::optional<std::string>& kinds) {
  if (!kinds) return false;
  for (const std::string& name : split_commas(*kinds)) {
    // One keyring kind settles it, whatever other kinds stand in the list.
    if (error_kind_from_string(name) == ErrorKind::kKeyring) return true;
  }
  return false;
}

}  // namespace

Result<AccountProgress> account_progress(store::Store& store, std::string_view measured_at,
                                         const std::optional<std::string>& asked) {
  KELM_TRY(auto account, chosen_mail_account(store, asked));
  auto measured = parse_rfc3339(measured_at);
  if (!measured) {
    return fail("not an instant: " + std::string(measured_at) + ": " + measured.error());
  }
  // Counted back from the caller's instant, not from the clock: measured at 10:15, the window
  // opens at 09:15.
  const std::string since = format_rfc3339(*measured - std::chrono::seconds(3600));
  AccountProgress progress;
  progress.measured_at = measured_at;
  // No account is a success, not an error: the counts stay zero and only measured_at is set. A bad
  // instant has already failed above, even then.
  if (!account) return progress;
  progress.account = account;

  KELM_TRY(auto lock, store::read_store(store));
  KELM_TRY(progress.address, mail_account_address(lock, *account));
  KELM_TRY(auto detail, account_detail_counts(lock, *account, since));
  progress.downloaded =
      MailProgress{detail.with_detail, detail.downloaded, detail.fetched_in_window,
                   detail.newest_fetch, detail.oldest_fetch_in_window};
  KELM_TRY(const auto server_total, server_message_total(lock, *account));
  if (server_total) {
    // The larger count wins: 1200 listed against a server count of 1150 stays 1200, against 5000
    // it becomes 5000. The flag is set in both cases.
    progress.downloaded.total = std::max(progress.downloaded.total, *server_total);
    progress.total_from_server = true;
  }
  KELM_TRY(auto coverage, text_coverage(lock, *account, detail.downloaded));
  progress.with_text = coverage.with_text;
  const ChainCoverage& read = coverage.extraction;
  const ChainCoverage& summarised = coverage.summary;
  KELM_TRY(auto totals, account_chain_totals(lock, *account, since));
  // Done is what has text less what still waits: 40 chains with 6 waiting give 34 of 40.
  progress.read = MailProgress{read.chains_with_text - read.waiting, read.chains_with_text,
                               totals.extracted_in_window, totals.newest_extraction,
                               totals.oldest_extraction_in_window};
  progress.summarised =
      MailProgress{summarised.chains_with_text - summarised.waiting, summarised.chains_with_text,
                   totals.summarised_in_window, totals.newest_summary,
                   totals.oldest_summary_in_window};
  progress.with_summary = totals.with_summary;
  // Without an address the setting is not read and the flag stays false.
  if (progress.address) {
    KELM_TRY(auto kinds, store::query_setting(lock, store::kMailboxesLastTroubleKinds));
    progress.waiting_for_unlock = keyring_held_a_secret(kinds);
  }
  return progress;
}

}  // namespace kelm::index
