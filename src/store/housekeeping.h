#pragma once
// Upkeep of the store: the one-day retention of debug calls and the 30-day retention of telemetry
// facts (run at every open and by the hourly maintenance), the checkpoint that truncates the
// write-ahead log, and the one-time move of local agent routes run at every open.

#include <cstdint>
#include <string>

#include "core/result.h"
#include "core/time.h"

namespace kelm::store {

class Store;

// now − 1 day as RFC 3339 UTC with "+00:00" and the fewest fraction digits (none, 3, 6 or 9): the
// form of debug_calls.at, which is compared as text.
std::string debug_retention_cutoff(const Clock& clock = process_clock());
// now − 30 days as RFC 3339 UTC with milliseconds and "Z".
std::string facts_retention_cutoff(const Clock& clock = process_clock());

// Deletes the debug-call rows of both kinds whose `at` sorts below cutoff; answers how many.
Result<std::uint64_t> prune_debug_calls_before(Store& store, const std::string& cutoff);
// Deletes the telemetry facts whose `at` sorts below cutoff; answers how many.
Result<std::uint64_t> prune_facts(Store& store, const std::string& cutoff);
// Once per file (the setting `routes_freed` marks it done): the agents made by the seed or by the
// assistant whose route is 'local' move to route 'default'. Agents the founder made keep theirs.
Result<void> free_local_routes(Store& store);

struct PruneReport {
  std::uint64_t facts_deleted = 0;
  std::uint64_t debug_calls_deleted = 0;
  bool checkpointed = false;  // the checkpoint ran to completion (no other connection held it up)
};

// The hourly maintenance: prunes facts, then debug calls, then runs PRAGMA
// wal_checkpoint(TRUNCATE); three separate lock holds, so deletions made before a failure stay. A
// checkpoint kept from completing by another connection is no failure: checkpointed is false.
// The cut-offs are reckoned from the clock.
Result<PruneReport> prune_store(Store& store, const Clock& clock = process_clock());

}  // namespace kelm::store
