#include "store/log_stores.h"

#include <atomic>
#include <memory>

#include "store/store.h"

namespace kelm::store {
namespace {

// Released into the slot on purpose: the stores live until the process ends, and nothing may
// close them under a writer on another thread during exit.
void fill_slot(std::atomic<Store*>& slot, const std::filesystem::path& path) {
  if (slot.load() != nullptr) return;
  auto opened = open_store(path);
  if (!opened) return;
  Store* expected = nullptr;
  if (slot.compare_exchange_strong(expected, opened->get())) (void)opened->release();
}

std::atomic<Store*> debug_slot{nullptr};
std::atomic<Store*> usage_slot{nullptr};

}  // namespace

void open_debug_log(const std::filesystem::path& path) { fill_slot(debug_slot, path); }
void open_usage_log(const std::filesystem::path& path) { fill_slot(usage_slot, path); }

Store* debug_log_store() { return debug_slot.load(); }
Store* usage_log_store() { return usage_slot.load(); }

}  // namespace kelm::store
