#pragma once
// Writing what the triage pass read: accepted asks become obligations keyed by their fingerprint,
// so reading a conversation again refreshes rows instead of adding new ones, and the assistant's
// decision is appended only when the verdict changed and no person has ruled.

#include <cstdint>
#include <string>
#include <vector>

#include "core/result.h"
#include "ledger/candidate.h"
#include "ledger/extractions.h"

namespace kelm::store {
class Store;
}
namespace kelm::index {
struct TriageMessage;
}

namespace kelm::ledger {

struct UpsertCounts {
  std::uint64_t written = 0;               // the assistant's decisions appended
  std::uint64_t unchanged = 0;             // the standing already had the candidate's verdict
  std::uint64_t kept_by_person = 0;        // a person has ruled; no decision written
  std::uint64_t retired_as_duplicate = 0;  // the same ask stays open on another obligation
  std::uint64_t duplicates_retired = 0;    // other obligations retired in favour of a candidate
  std::uint64_t too_old = 0;               // stored already retired by the age rule
};

// `found` are read as open; each of `judged` carries its own verdict. `messages` are the
// conversation's messages the pass read, `owners` the founder's normalised addresses. Each write
// holds the store lock on its own; the first failure ends the call and earlier writes stay.
// Quotes and actions holding codes or passwords are stored scrubbed. An ask the age sweep would
// retire today (a deadline passed unmentioned, an old ask, a conversation quiet for longer than
// kSilentDays) is stored with that retirement in the same hold of the lock, so that it is never
// listed as open in between; no person's ruling is overruled.
Result<UpsertCounts> upsert_obligations(store::Store& store, const ExtractionChain& chain,
                                        const std::vector<ObligationCandidate>& found,
                                        const std::vector<ObligationCandidate>& judged,
                                        const std::vector<index::TriageMessage>& messages,
                                        const std::vector<std::string>& owners);

}  // namespace kelm::ledger
