#pragma once
// The connection's page cache, beyond what SQLite keeps by itself.

#include "core/result.h"
#include "store/store.h"

namespace kelm::store {

// Gives the pages a long read left in the connection's cache back to the system: to SQLite's
// allocator and from there, with the allocator's free lists trimmed, out of the process. The cache
// fills again as later reads need it. Fails with "index lock poisoned".
Result<void> release_cache(Store& store);

}  // namespace kelm::store
