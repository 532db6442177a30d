#pragma once
// Start-up and hourly upkeep of the store: old debug-call rows and telemetry facts, the one-time
// move of local agent routes, and the checkpoint and vacuum of the hourly maintenance.

#include <string>

#include "core/result.h"

namespace kelm::store {

class Store;

// now − 1 day as RFC 3339 UTC with "+00:00" and the fewest fraction digits (none, 3, 6 or 9).
std::string debug_retention_cutoff();
// now − 30 days as RFC 3339 UTC with milliseconds and "Z".
std::string facts_retention_cutoff();

// Deletes debug-call rows whose `at` sorts below cutoff.
Result<void> prune_debug_calls_before(Store& store, const std::string& cutoff);
// Deletes telemetry facts whose `at` sorts below cutoff.
Result<void> prune_facts(Store& store, const std::string& cutoff);
// Once per file (setting `routes_freed`): seeded and assistant-made agents on route 'local' move to
// route 'default'.
Result<void> free_local_routes(Store& store);

}  // namespace kelm::store
