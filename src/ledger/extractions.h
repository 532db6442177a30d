#pragma once
// The extraction ledger: every candidate the model produced, accepted or rejected with the guard
// that dropped it, so that the effect of a prompt change is measured against every candidate and
// not only the survivors.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "ledger/candidate.h"

namespace kelm::store {
class Store;
}

namespace kelm::ledger {

enum class Guard : std::uint8_t {
  kAnchor,
  kVerbatim,
  kSupports,
  kAttendance,
  kStandalone,
  kDate,
  kConfidence,
  kShape,
  kStep,
  kSliver,
  kSimulation,
  kSecret,
  kStake,
  kMachine,
  kBoilerplate,
  kDebtor,
  kOffer,
  kStranger,
  kReport,
};
std::string_view to_string(Guard guard);

struct RejectedCandidate {
  ObligationCandidate candidate;
  Guard guard = Guard::kShape;
};

// Rejections per guard, in the order each guard was first met; owned by the caller.
using GuardTally = std::vector<std::pair<Guard, std::uint64_t>>;

struct ExtractionChain {
  std::string account;
  std::string chain_id;
};

// Appends one row stamped now. A quote or action holding a code or password is stored scrubbed.
Result<void> insert_extraction(store::Store& store, std::string_view account,
                               std::string_view chain_id,
                               const std::optional<std::string>& action_text,
                               const std::optional<std::string>& evidence_quote, bool accepted,
                               std::optional<Guard> guard, std::string_view model);

// One rejected row per candidate, in order, adding each to the tally. A candidate rejected as a
// secret is stored without its action and quote. Stops at the first failure; earlier rows stay.
Result<void> record_extractions(store::Store& store, const ExtractionChain& chain,
                                const std::vector<RejectedCandidate>& rejected,
                                std::string_view model, GuardTally& tally);

}  // namespace kelm::ledger
