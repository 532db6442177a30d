#pragma once
// Whose move an obligation is (`ball_in_court`: me, them or shared), derived from who owes it and
// the founder's own addresses; recomputed whenever those addresses change.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace kelm::store {
class Store;
}

namespace kelm::ledger {

// Which side an owed-by text names: the founder, someone else, or nobody by address.
enum class OwedBySide : std::uint8_t { kMe, kThem, kUndetermined };

// `owners` are the founder's normalised addresses (trimmed, lower-cased, first-seen order).
OwedBySide owed_by_side(std::string_view owed_by, const std::vector<std::string>& owners);

// The new whose-move text from a side and the stored value: an undetermined side never overturns
// a stored "me" or "them".
std::string whose_move(OwedBySide side, std::string_view current);

// Recomputes `ball_in_court` of every obligation and answers how many rows changed.
Result<std::uint64_t> rederive_ball_in_court(store::Store& store, const std::vector<std::string>& owners);

}  // namespace kelm::ledger
