#pragma once
// The two logging stores: the debug-call log and the usage accounting, each an ordinary Store on
// the database file in a slot filled at most once. The slot takes its path at start and opens the
// store on first use, so a process that logs nothing never pays for the open. A failed open is
// dropped silently and the feature stays without a store. Commands and passes reach the stores
// through their context or handle; the process's own pair lives until the process ends, and a
// test may make a pair of its own. Safe from any thread.

#include <filesystem>
#include <memory>

namespace kelm::store {

class Store;

class LogStores {
 public:
  LogStores();
  // Closes the stores this pair opened; no writer may still use them.
  ~LogStores();
  LogStores(const LogStores&) = delete;
  LogStores& operator=(const LogStores&) = delete;

  // Names the slot's database file, unless it holds a store or a path waiting for its first use;
  // after a failed open the slot takes a new name.
  void open_debug_log(const std::filesystem::path& path);
  void open_usage_log(const std::filesystem::path& path);

  // The store of the slot (opened now if this is the first use), or nullptr when it has no path
  // or its open failed.
  Store* debug_log();
  Store* usage_log();

  struct Slot;  // one store and the path it waits to open, defined in the .cpp

 private:
  std::unique_ptr<Slot> debug_;
  std::unique_ptr<Slot> usage_;
};

// The process's own pair, which the start-up names and every context and handle carries unless a
// test gives another. Never destroyed.
LogStores& process_log_stores();

// The same slots of the process's own pair, for the writers below every command and pass.
void open_debug_log(const std::filesystem::path& path);
void open_usage_log(const std::filesystem::path& path);
Store* debug_log_store();
Store* usage_log_store();

}  // namespace kelm::store
