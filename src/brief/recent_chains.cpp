/*
 * Narrows a list of chains to the recent ones worth working from, and for the brief also sorts and
 * cuts it. The filter and the sort read a chain's time through the same function, which is why the
 * sort may rely on a time the filter has accepted. The reference instant and the test mail counts
 * come from the caller, so no clock or store is consulted.
 */
#include "brief/recent_chains.h"

#include <algorithm>

#include "core/text.h"

namespace kelm::brief {

namespace {

constexpr std::size_t kMostRecentChains = 30;

// U+2212 MINUS SIGN, which some writers put in a zone offset.
constexpr std::string_view kMinusSign = "\u2212";

}  // namespace

bool not_all_simulated(const ChainSimulationCounts& counts, const index::Chain& chain) {
  const auto found = counts.find(chain.id);
  if (found == counts.end()) return true;
  const auto [simulated, total] = found->second;
  // The zero test is needed because 0 of 0 would otherwise compare equal and drop the chain: {0,
  // 0} and {2, 3} are kept, {3, 3} is not.
  return total == 0 || simulated != total;
}

std::optional<TimePoint> last_message_instant(const index::Chain& chain) {
  if (!chain.last_message_at) return std::nullopt;
  std::string text = trim(*chain.last_message_at);
  // Only the zone may carry the sign: the date's hyphens come first.
  if (const auto at = text.rfind(kMinusSign); at != std::string::npos && at >= 19) {
    // The sign is three bytes in UTF-8 and "-" is one. "2025-03-10T09:00:00" fills bytes 0 to 18,
    // so a zone sign can stand at 19 at the earliest.
    text.replace(at, kMinusSign.size(), "-");
  }
  auto instant = parse_rfc3339(text);
  if (!instant) return std::nullopt;
  return *instant;
}

std::vector<index::Chain> recent_chain_filter(const std::vector<index::Chain>& chains,
                                              TimePoint reference, std::chrono::nanoseconds window,
                                              const ChainSimulationCounts& counts) {
  std::vector<index::Chain> kept;
  for (const index::Chain& chain : chains) {
    if (!chain.summary || trim(*chain.summary).empty()) continue;
    const auto last = last_message_instant(chain);
    if (!last) continue;
    // A time after the reference would give a negative age; it is raised to zero.
    const auto age = std::max(reference - *last, TimePoint::duration::zero());
    // An age of exactly the window stays in.
    if (age > window) continue;
    if (!not_all_simulated(counts, chain)) continue;
    kept.push_back(chain);
  }
  return kept;
}

std::vector<index::Chain> select_recent_chains(const std::vector<index::Chain>& chains,
                                               TimePoint reference,
                                               const ChainSimulationCounts& counts) {
  std::vector<index::Chain> kept = recent_chain_filter(chains, reference, kRecentWindow, counts);
  // Every kept chain has a readable time.
  std::stable_sort(kept.begin(), kept.end(), [](const index::Chain& a, const index::Chain& b) {
    // Strictly greater, as a sort comparison must be: equal times compare false both ways and keep
    // their order.
    return *last_message_instant(a) > *last_message_instant(b);
  });
  // Without the size test, resize would pad a shorter list with empty chains.
  if (kept.size() > kMostRecentChains) kept.resize(kMostRecentChains);
  return kept;
}

}  // namespace kelm::brief
