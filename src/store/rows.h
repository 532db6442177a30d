#pragma once
// The row readers that several queries share (message, agent, mail account) and the small helpers
// that sit with them. The records here are the least each reader fills; the subsystems that own
// them (the mail index, agents, memory, filing, the ledger) use these records rather than defining
// their own. Readers read by column position in the order of their SELECT lists; an enumeration
// text outside its known values fails the row with a conversion error naming the column.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "store/queries.h"

namespace kelm::store {

// An obligation as the re-keying reads it (the ledger's record for that step).
struct RekeyRow {
  std::string id;
  std::string chain_id;
  std::string action_text;
  std::string first_seen_at;
  std::string last_seen_at;
  std::optional<std::string> promoted_task_id;
  std::optional<std::string> promoted_at;
};

// Within a group of the same new fingerprint: last_seen_at descending, then first_seen_at
// ascending, then id ascending, byte by byte. The first row survives.
bool rekey_order(const RekeyRow& a, const RekeyRow& b);

}  // namespace kelm::store
