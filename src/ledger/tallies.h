#pragma once
// Read-only statistics over the extraction ledger and the founder's rulings, for judging and
// calibrating extraction. Each takes the store lock once for all its statements, so its parts
// describe one moment of the ledger; windows start at an instant text compared with the stored
// ones as text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "mailtext/noise.h"

namespace kelm {
template <class T>
class JsonOut;
}

namespace kelm::store {
class Store;
}

namespace kelm::ledger {

// Rejections by guard text, most first.
using GuardCounts = std::vector<std::pair<std::string, std::int64_t>>;

struct LedgerTally {
  std::int64_t accepted = 0;
  GuardCounts dropped;
};

struct JudgeTally {
  std::string model;
  std::int64_t accepted = 0;
  std::int64_t judged = 0;  // every row except the anchor guard's rejections
  GuardCounts dropped;      // anchor rejections included
};

// For the page: camelCase keys; each guard's count as [guard, count].
const JsonOut<LedgerTally>& json_out(const LedgerTally*);
const JsonOut<JudgeTally>& json_out(const JudgeTally*);

struct ClassRuling {
  // None for a message without one, or with a word no writer stores; written as "unknown".
  std::optional<mailtext::NoiseClass> noise_class;
  std::int64_t ruled_not_owed = 0;
  std::int64_t total = 0;
};
// The row's class as the founder's lessons name it: its word, "unknown" for none.
std::string_view class_word(const ClassRuling& row);

// Every row of the accounts read under the account (index/accounts.h), accepted and by guard.
Result<LedgerTally> extraction_tally(store::Store& store, std::string_view account);

// Per model within the window over the same accounts, the busiest model first; a model without
// rows in it is missing.
Result<std::vector<JudgeTally>> extraction_stats_by_model(store::Store& store,
                                                          std::string_view account,
                                                          std::string_view since);

// Per noise class of the evidence, obligations first seen in the window that a person ever ruled
// not owed (outside housekeeping) against all of them; only classes with a ruling, most first.
Result<std::vector<ClassRuling>> not_owed_by_class(store::Store& store, std::string_view account,
                                                   std::string_view since);

}  // namespace kelm::ledger
