#pragma once
// Which candidates of one answer are the same ask, and which repeat an ask the chain already has:
// one candidate per quote, closings kept apart from open asks, and actions that overlap a known
// obligation or an earlier kept candidate dropped. Pure.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "triage/parties.h"

namespace kelm::triage {

bool actions_overlap(std::string_view x, std::string_view y);

struct Split {
  std::vector<Candidate> kept;
  std::vector<Candidate> other;  // collapsed or dropped
};

// One candidate per normalised quote: the one with the longest action, at the first one's place.
Split collapse_same_quotes(std::vector<Candidate> candidates);

// First list: the open candidates, then the closings whose action repeats their quote. Second
// list: the other closings. A closing with an open candidate's fingerprint is in neither.
std::pair<std::vector<Candidate>, std::vector<Candidate>> separate_closings(
    std::string_view chain_id, std::vector<Candidate> candidates);

// Keeps the candidates whose action overlaps no existing action and no earlier kept candidate.
Split drop_known_actions(std::vector<Candidate> candidates,
                         const std::vector<std::string>& existing);

}  // namespace kelm::triage
