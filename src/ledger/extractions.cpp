/*
 * Writes the log of candidates, one row each, with the word of the guard that dropped a rejected
 * one. record_extractions walks a batch and passes each rejection to insert_extraction, which
 * scrubs the texts, takes the store lock and writes a single row. The caller's tally is raised
 * only after the row is written, so a failure leaves the failed candidate uncounted.
 */
#include "ledger/extractions.h"

#include <algorithm>

#include "core/secret_scrub.h"
#include "core/time.h"
#include "store/store.h"

namespace kelm::ledger {

// These words are stored in the guard column, so changing one separates new rows from those
// already written. The return after the switch serves a value outside the enum.
std::string_view to_string(Guard guard) {
  switch (guard) {
    case Guard::kAnchor:
      return "anchor";
    case Guard::kVerbatim:
      return "verbatim";
    case Guard::kSupports:
      return "supports";
    case Guard::kAttendance:
      return "attendance";
    case Guard::kStandalone:
      return "standalone";
    case Guard::kDate:
      return "date";
    case Guard::kConfidence:
      return "confidence";
    case Guard::kShape:
      return "shape";
    case Guard::kStep:
      return "step";
    case Guard::kSliver:
      return "sliver";
    case Guard::kSimulation:
      return "simulation";
    case Guard::kSecret:
      return "secret";
    case Guard::kStake:
      return "stake";
    case Guard::kMachine:
      return "machine";
    case Guard::kBoilerplate:
      return "boilerplate";
    case Guard::kDebtor:
      return "debtor";
    case Guard::kOffer:
      return "offer";
    case Guard::kStranger:
      return "stranger";
    case Guard::kReport:
      return "report";
  }
  return "shape";
}

namespace {

constexpr std::string_view kInsertExtraction = R"sql(
  INSERT INTO extractions
    (account, chain_id, action_text, evidence_quote, accepted, guard, model, at)
  VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)
)sql";

// An empty result from the scrubber means the text is kept as it is. A missing text stays missing
// and is stored as NULL.
std::optional<std::string> without_secrets(const std::optional<std::string>& text) {
  if (!text) return text;
  if (auto scrubbed = scrub_codes_and_passwords(*text)) return scrubbed;
  return text;
}

}  // namespace

Result<void> insert_extraction(store::Store& store, std::string_view account,
                               std::string_view chain_id,
                               const std::optional<std::string>& action_text,
                               const std::optional<std::string>& evidence_quote, bool accepted,
                               std::optional<Guard> guard, std::string_view model) {
  // Without a guard the column is NULL, which is how an accepted row is told from a rejected one
  // besides its flag.
  std::optional<std::string> guard_text;
  if (guard) guard_text = std::string(to_string(*guard));
  // Scrubbing comes before the lock, so the store is held for the write alone.
  const auto action = without_secrets(action_text);
  const auto quote = without_secrets(evidence_quote);
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY(auto statement, lock->prepare_cached(kInsertExtraction));
  // The process's clock: the ledger's writers run under triage, verify and the answers, which hand
  // no clock down this far.
  KELM_TRY_VOID(statement.bind_all(account, chain_id, action, quote, accepted, guard_text, model,
                                   now_rfc3339()));
  return statement.run();
}

Result<void> record_extractions(store::Store& store, const ExtractionChain& chain,
                                const std::vector<RejectedCandidate>& rejected,
                                std::string_view model, GuardTally& tally) {
  for (const auto& item : rejected) {
    std::optional<std::string> action;
    std::optional<std::string> quote;
    // For a secret both texts stay unset, so the row tells that a candidate was dropped but not
    // what it said.
    if (item.guard != Guard::kSecret) {
      action = item.candidate.action_text;
      quote = item.candidate.evidence_quote;
    }
    KELM_TRY_VOID(insert_extraction(store, chain.account, chain.chain_id, action, quote, false,
                                    item.guard, model));
    // A linear search keeps the order in which guards were first met. A tally of stake 4 given
    // secret, stake, anchor, stake ends as stake 6, secret 1, anchor 1.
    auto counted = std::find_if(tally.begin(), tally.end(),
                                [&](const auto& entry) { return entry.first == item.guard; });
    if (counted == tally.end()) {
      tally.emplace_back(item.guard, 1);
    } else {
      ++counted->second;
    }
  }
  return ok();
}

}  // namespace kelm::ledger
