#include "index/progress.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "core/json_writer.h"

#include "core/time.h"
#include "index/accounts.h"
#include "index/mail_queries.h"
#include "store/settings.h"

namespace kelm::index {
namespace {

// The credential store's refusal as the mail pass records it. The text names the platform whose
// keychain the sentence was first written for; it is matched as the pass stores it.
constexpr std::string_view kUnlockTrouble = "macOS did not release the credential";
constexpr std::string_view kLinuxUnlockTrouble = "the system keyring did not release the credential";


}  // namespace

Result<AccountProgress> account_progress(store::Store& store, std::string_view measured_at,
                                         const std::optional<std::string>& asked) {
  KELM_TRY(auto account, chosen_mail_account(store, asked));
  auto measured = parse_rfc3339(measured_at);
  if (!measured) {
    return fail("not an instant: " + std::string(measured_at) + ": " + measured.error());
  }
  const std::string since = format_rfc3339(*measured - std::chrono::seconds(3600));
  AccountProgress progress;
  progress.measured_at = measured_at;
  if (!account) return progress;
  progress.account = account;

  KELM_TRY(auto lock, store::read_store(store));
  KELM_TRY(progress.address, mail_account_address(lock, *account));
  KELM_TRY(auto detail, account_detail_counts(lock, *account, since));
  progress.downloaded =
      MailProgress{detail.with_detail, detail.downloaded, detail.fetched_in_window,
                   detail.newest_fetch, detail.oldest_fetch_in_window};
  KELM_TRY(auto coverage, text_coverage(lock, *account, detail.downloaded));
  progress.with_text = coverage.with_text;
  const ChainCoverage& read = coverage.extraction;
  const ChainCoverage& summarised = coverage.summary;
  KELM_TRY(auto totals, account_chain_totals(lock, *account, since));
  progress.read = MailProgress{read.chains_with_text - read.waiting, read.chains_with_text,
                               totals.extracted_in_window, totals.newest_extraction,
                               totals.oldest_extraction_in_window};
  progress.summarised =
      MailProgress{summarised.chains_with_text - summarised.waiting, summarised.chains_with_text,
                   totals.summarised_in_window, totals.newest_summary,
                   totals.oldest_summary_in_window};
  progress.with_summary = totals.with_summary;
  if (progress.address) {
    KELM_TRY(auto trouble, store::query_setting(lock, store::kMailboxesLastTrouble));
    progress.waiting_for_unlock =
        trouble && (trouble->find(kUnlockTrouble) != std::string::npos ||
                    trouble->find(kLinuxUnlockTrouble) != std::string::npos);
  }
  return progress;
}

}  // namespace kelm::index
