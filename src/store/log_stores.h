#pragma once
// The two process-wide logging stores: the debug-call log and the usage accounting, each an
// ordinary Store on the database file in a slot filled at most once. The slot takes its path at
// start and opens the store on first use, so a process that logs nothing never pays for the open.
// A failed open is dropped silently and the feature stays without a store. Stores in the slots
// live until the process ends. Safe from any thread.

#include <filesystem>

namespace kelm::store {

class Store;

// Names the slot's database file, unless it holds a store or a path waiting for its first use; after
// a failed open the slot takes a new name.
void open_debug_log(const std::filesystem::path& path);
void open_usage_log(const std::filesystem::path& path);

// The store of the slot (opened now if this is the first use), or nullptr when it has no path or
// its open failed.
Store* debug_log_store();
Store* usage_log_store();

}  // namespace kelm::store
