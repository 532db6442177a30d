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

// Process-wide because their writers sit in the HTTP client and the model router, under every
// command and pass, where no caller's context reaches; each is the record of the whole process.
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
