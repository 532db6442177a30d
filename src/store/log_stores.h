#pragma once
// The two process-wide logging stores: the debug-call log and the usage accounting, each an
// ordinary Store on the database file in a slot filled at most once. A failed open is dropped
// silently and the feature stays without a store; a store opened after its slot was filled is
// closed again. Stores in the slots live until the process ends. Safe from any thread.

#include <filesystem>

namespace kelm::store {

class Store;

void open_debug_log(const std::filesystem::path& path);
void open_usage_log(const std::filesystem::path& path);

// The store of the slot, or nullptr while it is empty.
Store* debug_log_store();
Store* usage_log_store();

}  // namespace kelm::store
