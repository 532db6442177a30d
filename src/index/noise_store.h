#pragma once
// The store's writers of noise classes and directions: the first class of new mail, the one-time
// promotion of alerts, and the re-judging of human mail before triage and in the age pass. No
// writer ever moves a message into the human class, and every update names the class it expects,
// so a class another writer set meanwhile is never overwritten. The founder's addresses (trimmed
// and lower-cased) are passed in by the caller; the noise rules and the sent-mail lookup of
// sent_to.h are called directly.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "index/noise_judge.h"
#include "store/store.h"

namespace kelm::index {

// Gives a class and a direction to at most `limit` messages lacking them (newest first), never
// replacing either; answers the rows visited.
Result<std::int64_t> classify_unclassified(store::Store& store,
                                           const std::vector<std::string>& owner_addresses,
                                           std::int64_t limit);

// Moves notification and marketing mail that is really an alert to transactional, once for good
// (noise.alerts_swept); answers the messages moved.
Result<std::int64_t> promote_alerts(store::Store& store);

// Re-judges the chain's human messages received after `after` (all without it).
Result<std::int64_t> reclassify_chain_humans(store::Store& store, std::string_view chain_id,
                                             const std::optional<std::string>& after,
                                             const std::vector<std::string>& owner_addresses);

// The age pass's resumable sweep of human mail: all of it once, mail whose body arrived since the
// last sweep, and bulk-marked mail in a cycle; at most `page` rows each. Answers the moves.
Result<std::int64_t> sweep_human_noise(store::Store& store, std::int64_t page,
                                       const std::vector<std::string>& owner_addresses);

// Whether the sweep of human mail still has to run for this version of the rules.
Result<bool> human_sweep_due(store::Store& store);

}  // namespace kelm::index
