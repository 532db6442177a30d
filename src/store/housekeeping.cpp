#include "store/housekeeping.h"

#include "store/store.h"

namespace kelm::store {

// Placeholders until the housekeeping module lands.
std::string debug_retention_cutoff() { return "1970-01-01T00:00:00+00:00"; }
std::string facts_retention_cutoff() { return "1970-01-01T00:00:00.000Z"; }
Result<void> prune_debug_calls_before(Store&, const std::string&) { return ok(); }
Result<void> prune_facts(Store&, const std::string&) { return ok(); }
Result<void> free_local_routes(Store&) { return ok(); }

}  // namespace kelm::store
