#include "quests/running_quests.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

namespace kelm::quests {

namespace {

struct Registry {
  std::mutex mutex;
  std::condition_variable gone;  // a task left the registry
  std::map<std::string, std::function<void()>, std::less<>> tasks;
  std::atomic<bool> closing{false};
};

// Process-wide because a quest's pause or stop names it by id from any call, while its run belongs
// to whichever pass started it.
Registry& registry() {
  static auto* shared = new Registry();
  return *shared;
}

}  // namespace

std::string quest_instant(TimePoint t) { return format_rfc3339(t); }

std::string next_run_at(std::string_view base, std::chrono::milliseconds wait) {
  auto start = parse_rfc3339(base);
  // The process's clock only for a base that does not read as an instant: the callers hand in one
  // of their own clock's.
  return quest_instant((start ? *start : now()) + wait);
}

void register_quest_task(const std::string& id, std::function<void()> abort) {
  std::lock_guard hold(registry().mutex);
  registry().tasks.insert_or_assign(id, std::move(abort));
}

bool cancel_quest_run(const std::string& id) {
  std::function<void()> abort;
  {
    std::lock_guard hold(registry().mutex);
    auto it = registry().tasks.find(id);
    if (it == registry().tasks.end()) return false;
    abort = std::move(it->second);
    registry().tasks.erase(it);
  }
  registry().gone.notify_all();
  // Outside the lock: the abort may finish a task that looks itself up on the way out.
  if (abort) abort();
  return true;
}

void forget_quest_task(const std::string& id) {
  {
    std::lock_guard hold(registry().mutex);
    registry().tasks.erase(id);
  }
  registry().gone.notify_all();
}

bool quest_task_live(const std::string& id) {
  std::lock_guard hold(registry().mutex);
  return registry().tasks.contains(id);
}

bool any_quest_task() {
  std::lock_guard hold(registry().mutex);
  return !registry().tasks.empty();
}

bool stop_quest_runs(std::chrono::milliseconds wait) {
  registry().closing.store(true);
  std::unique_lock hold(registry().mutex);
  return registry().gone.wait_for(hold, wait, [] { return registry().tasks.empty(); });
}

bool quests_closing() { return registry().closing.load(); }

}  // namespace kelm::quests
