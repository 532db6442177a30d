#pragma once
// Re-keying of obligations after conversations regrouped: every obligation gets the id that its
// evidence message's current chain gives it, and obligations that now share an id merge into one.
// Runs inside the caller's open transaction on the caller's connection, and takes no lock.

#include <cstdint>
#include <optional>
#include <string>

#include "core/result.h"
#include "store/sqlite.h"

namespace kelm::store {

struct RekeyCounts {
  std::uint64_t rechained =
      0;  // rows of re-keyed groups whose stored chain differed from their evidence chain
  std::uint64_t rekeyed = 0;  // groups whose surviving row changed id
  std::uint64_t merged = 0;   // rows deleted because another row of their group survived
};

// An obligation as the re-keying reads it.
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

// Fails with SQLite's error text at the first failing statement; the caller then rolls its
// transaction back, so the ledger is either fully re-keyed or exactly as before.
Result<RekeyCounts> rekey_obligations(Connection& connection);

}  // namespace kelm::store
