#include "model/agent_paths.h"

#include <mutex>

#include "store/settings.h"

namespace kelm::model {
namespace {

struct OverrideSlot {
  std::shared_mutex mutex;
  std::optional<std::string> path;
};

// Process-wide because the founder's choice of program is a setting of this computer that every
// launch reads, deep in the runs where no caller's context reaches; the setting command writes it.
// Never destroyed: launches may run on threads that outlive static destruction.
OverrideSlot& claude_bin_override() {
  static auto* slot = new OverrideSlot();
  return *slot;
}
OverrideSlot& codex_bin_override() {
  static auto* slot = new OverrideSlot();
  return *slot;
}

OverrideSlot& override_slot(CliAgent agent) {
  switch (agent) {
    case CliAgent::kClaude:
      return claude_bin_override();
    case CliAgent::kCodex:
      return codex_bin_override();
  }
  return claude_bin_override();
}

void set_override(CliAgent agent, std::optional<std::string> path) {
  {
    OverrideSlot& slot = override_slot(agent);
    std::unique_lock lock(slot.mutex);
    slot.path = std::move(path);
  }
  // After the override is visible: a launch in between already sees the override, which wins.
  clear_cli_path_cache(cli_path_cache(agent));
}

}  // namespace

std::string_view to_string(CliAgent agent) {
  switch (agent) {
    case CliAgent::kClaude:
      return "claude";
    case CliAgent::kCodex:
      return "codex";
  }
  return "claude";
}

CliPathCache::Outcome CliPathCache::read() const {
  std::shared_lock lock(mutex_);
  return outcome_;
}

// A cache of a search of the process's own PATH, which is the same for every caller.
CliPathCache& claude_bin_found() {
  static auto* cache = new CliPathCache();
  return *cache;
}

CliPathCache& codex_bin_found() {
  static auto* cache = new CliPathCache();
  return *cache;
}

CliPathCache& cli_path_cache(CliAgent agent) {
  switch (agent) {
    case CliAgent::kClaude:
      return claude_bin_found();
    case CliAgent::kCodex:
      return codex_bin_found();
  }
  return claude_bin_found();
}

void set_claude_bin_override(std::optional<std::string> path) {
  set_override(CliAgent::kClaude, std::move(path));
}

void set_codex_bin_override(std::optional<std::string> path) {
  set_override(CliAgent::kCodex, std::move(path));
}

void clear_cli_path_cache(CliPathCache& cache) {
  std::unique_lock lock(cache.mutex_);
  cache.outcome_ = {};
  ++cache.generation_;
}

std::optional<std::string> cli_bin_override(CliAgent agent) {
  OverrideSlot& slot = override_slot(agent);
  std::shared_lock lock(slot.mutex);
  return slot.path;
}

std::optional<std::string> searched_cli_path(CliAgent agent, const CliSearch& search) {
  CliPathCache& cache = cli_path_cache(agent);
  std::uint64_t generation = 0;
  {
    std::shared_lock lock(cache.mutex_);
    if (cache.outcome_.state != CliPathCache::State::kNotLookedUp) return cache.outcome_.path;
    generation = cache.generation_;
  }
  // The search walks the file system: no lock is held meanwhile, so other launches and the
  // setters are not held up by it.
  std::optional<std::string> found = search();
  std::unique_lock lock(cache.mutex_);
  if (cache.generation_ == generation &&
      cache.outcome_.state == CliPathCache::State::kNotLookedUp) {
    cache.outcome_ = {found ? CliPathCache::State::kFound : CliPathCache::State::kNotFound, found};
  }
  return found;
}

void apply_saved_cli_overrides(store::Store& store) {
  if (auto claude = store::load_setting(store, store::kClaudeBin); claude && *claude) {
    set_claude_bin_override(**claude);
  }
  if (auto codex = store::load_setting(store, store::kCodexBin); codex && *codex) {
    set_codex_bin_override(**codex);
  }
}

}  // namespace kelm::model
