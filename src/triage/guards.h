#pragma once
// The fixed sequence of rule-based tests every candidate the model names must pass before it may
// enter the ledger. The first test that fails rejects the candidate with its guard; the others
// are enriched on the way (evidence re-pointed, owed-by corrected, due date resolved, the
// founder's addressing recorded). No model call, no store access.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/extractions.h"
#include "triage/parties.h"

namespace kelm::triage {

using ledger::Guard;
using ledger::RejectedCandidate;

struct GuardedCandidates {
  std::vector<Candidate> accepted;          // in input order
  std::vector<RejectedCandidate> rejected;  // in input order, each with its guard
  std::uint64_t repointed = 0;              // owed-by re-attributions made
};

// `messages` are the conversation's messages as the pass read them, `conversation` is
// conversation_text of them, `owners` the founder's addresses (the first is the one an ask gets
// when it is handed to the founder).
GuardedCandidates guard_candidates(std::vector<Candidate> candidates,
                                   const std::vector<index::TriageMessage>& messages,
                                   std::string_view conversation,
                                   const std::vector<std::string>& owners);

bool is_sliver(std::string_view action);
bool is_list_step(std::string_view quote);
bool due_is_supported(std::string_view due, std::string_view conversation);

}  // namespace kelm::triage
