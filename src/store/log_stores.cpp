#include "store/log_stores.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "store/sqlite.h"
#include "store/store.h"

namespace kelm::store {
namespace {

struct Slot {
  std::atomic<Store*> store{nullptr};
  std::mutex mutex;                          // guards path and the open
  std::optional<std::filesystem::path> path;  // waiting for the first use; reset once tried
};

// Never destroyed on purpose: the stores live until the process ends, and nothing may close them
// under a writer on another thread during exit.
Slot& debug_slot() {
  static Slot* slot = new Slot;
  return *slot;
}
Slot& usage_slot() {
  static Slot* slot = new Slot;
  return *slot;
}

// Every record of these stores is written in a savepoint of its own. With temporary files on disk,
// SQLite keeps a savepoint's journal in 64 KiB pieces: one is allocated and freed on every write,
// and each free shrinks the thread's heap, a call that stops every processor this program runs on.
// Kept in memory the journal grows in pieces of about 1 KiB that the allocator reuses. These
// connections never sort or build temporary tables large enough to miss the disk.
void keep_savepoint_journal_in_memory(Store& store) {
  auto lock = lock_store(store);
  if (lock) (void)lock->connection().exec("PRAGMA temp_store = MEMORY");
}

void name_slot(Slot& slot, const std::filesystem::path& path) {
  std::lock_guard lock(slot.mutex);
  if (slot.store.load(std::memory_order_relaxed) != nullptr || slot.path) return;
  slot.path = path;
}

Store* slot_store(Slot& slot) {
  if (Store* store = slot.store.load(std::memory_order_acquire)) return store;
  std::lock_guard lock(slot.mutex);
  if (Store* store = slot.store.load(std::memory_order_relaxed)) return store;
  if (!slot.path) return nullptr;
  auto opened = open_store(*slot.path);
  slot.path.reset();
  if (!opened) return nullptr;
  keep_savepoint_journal_in_memory(**opened);
  Store* store = opened->release();
  slot.store.store(store, std::memory_order_release);
  return store;
}

}  // namespace

void open_debug_log(const std::filesystem::path& path) { name_slot(debug_slot(), path); }
void open_usage_log(const std::filesystem::path& path) { name_slot(usage_slot(), path); }

Store* debug_log_store() { return slot_store(debug_slot()); }
Store* usage_log_store() { return slot_store(usage_slot()); }

}  // namespace kelm::store
