#include "store/log_stores.h"

#include <atomic>
#include <mutex>
#include <optional>

#include "store/sqlite.h"
#include "store/store.h"

namespace kelm::store {

struct LogStores::Slot {
  std::atomic<Store*> store{nullptr};
  std::mutex mutex;                           // guards path, owned and the open
  std::optional<std::filesystem::path> path;  // waiting for the first use; reset once tried
  std::unique_ptr<Store> owned;
};

namespace {

void name_slot(LogStores::Slot& slot, const std::filesystem::path& path) {
  std::lock_guard lock(slot.mutex);
  if (slot.store.load(std::memory_order_relaxed) != nullptr || slot.path) return;
  slot.path = path;
}

Store* slot_store(LogStores::Slot& slot) {
  if (Store* store = slot.store.load(std::memory_order_acquire)) return store;
  std::lock_guard lock(slot.mutex);
  if (Store* store = slot.store.load(std::memory_order_relaxed)) return store;
  if (!slot.path) return nullptr;
  auto opened = open_store(*slot.path);
  slot.path.reset();
  if (!opened) return nullptr;
  slot.owned = std::move(*opened);
  slot.store.store(slot.owned.get(), std::memory_order_release);
  return slot.owned.get();
}

}  // namespace

LogStores::LogStores() : debug_(std::make_unique<Slot>()), usage_(std::make_unique<Slot>()) {}
LogStores::~LogStores() = default;

void LogStores::open_debug_log(const std::filesystem::path& path) { name_slot(*debug_, path); }
void LogStores::open_usage_log(const std::filesystem::path& path) { name_slot(*usage_, path); }
Store* LogStores::debug_log() { return slot_store(*debug_); }
Store* LogStores::usage_log() { return slot_store(*usage_); }

LogStores& process_log_stores() {
  // Process-wide because their writers sit in the HTTP client and the model router, under every
  // command and pass, where no caller's context reaches; each is the record of the whole process.
  // Never destroyed on purpose: the stores live until the process ends, and nothing may close
  // them under a writer on another thread during exit.
  static LogStores* stores = new LogStores;
  return *stores;
}

void open_debug_log(const std::filesystem::path& path) {
  process_log_stores().open_debug_log(path);
}
void open_usage_log(const std::filesystem::path& path) {
  process_log_stores().open_usage_log(path);
}
Store* debug_log_store() { return process_log_stores().debug_log(); }
Store* usage_log_store() { return process_log_stores().usage_log(); }

}  // namespace kelm::store
