#pragma once
// Which recent conversations the brief and the founder narrative work from: conversations with a
// summary that says something, a readable last message time inside a window before a reference
// instant, and at least one message that is not test or sandbox mail. Pure functions.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/time.h"
#include "index/records.h"

namespace kelm::brief {

// Per chain id (compared byte for byte): (messages whose subject marks test or sandbox mail, all
// messages of the chain), as chain_simulation_check answers.
using ChainSimulationCounts = std::map<std::string, std::pair<std::int64_t, std::int64_t>>;

// The window the brief pass looks back over: 14 days.
inline constexpr std::chrono::seconds kRecentWindow{1209600};

// False only when the chain has messages and every one of them is marked test or sandbox mail;
// an empty map or a chain missing from it keeps the chain.
bool not_all_simulated(const ChainSimulationCounts& counts, const index::Chain& chain);

// The last message time of a chain, trimmed, read as RFC 3339 (a "−" sign, U+2212, counts as "-");
// none when it is absent or does not read.
std::optional<TimePoint> last_message_instant(const index::Chain& chain);

// Copies of the chains, in input order, that have a non-blank summary, a readable last message
// time at most `window` before `reference` (a later one counts as no age) and not only test mail.
std::vector<index::Chain> recent_chain_filter(const std::vector<index::Chain>& chains,
                                              TimePoint reference, std::chrono::nanoseconds window,
                                              const ChainSimulationCounts& counts);

// recent_chain_filter over the 14-day window, then sorted by last message time, newest first (equal
// times keep their order), and cut to the first 30.
std::vector<index::Chain> select_recent_chains(const std::vector<index::Chain>& chains,
                                               TimePoint reference,
                                               const ChainSimulationCounts& counts);

}  // namespace kelm::brief
