#pragma once
// Re-keying of obligations after conversations regrouped: every obligation gets the id that its
// evidence message's current chain gives it, and obligations that now share an id merge into one.
// Runs inside the caller's open transaction on the caller's connection, and takes no lock.

#include <cstdint>

#include "core/result.h"
#include "store/sqlite.h"

namespace kelm::store {

struct RekeyCounts {
  std::uint64_t rechained =
      0;  // rows of re-keyed groups whose stored chain differed from their evidence chain
  std::uint64_t rekeyed = 0;  // groups whose surviving row changed id
  std::uint64_t merged = 0;   // rows deleted because another row of their group survived
};

// Fails with SQLite's error text at the first failing statement; the caller then rolls its
// transaction back, so the ledger is either fully re-keyed or exactly as before.
Result<RekeyCounts> rekey_obligations(Connection& connection);

}  // namespace kelm::store
