#pragma once
// Where the `claude` and `codex` command-line agents are: the path the founder chose (the
// override) or, without one, the path found by searching the computer (the discovery cache).
// Four process-wide values, each behind its own reader-writer lock, never freed; no lock is ever
// held while another is taken. The settings claude_bin and codex_bin are their persistent copy.

#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace kelm::store {
class Store;
}

namespace kelm::model {

enum class CliAgent : std::uint8_t { kClaude, kCodex };
std::string_view to_string(CliAgent agent);  // "claude", "codex"

// Searches the computer for an agent: its path, or none when it is not installed.
using CliSearch = std::function<std::optional<std::string>()>;

// What a search of the computer for one agent found, kept until an override changes.
class CliPathCache {
 public:
  enum class State : std::uint8_t { kNotLookedUp, kNotFound, kFound };
  struct Outcome {
    State state = State::kNotLookedUp;
    std::optional<std::string> path;  // only when found
  };

  Outcome read() const;

 private:
  friend void clear_cli_path_cache(CliPathCache& cache);
  friend std::optional<std::string> searched_cli_path(CliAgent agent, const CliSearch& search);
  mutable std::shared_mutex mutex_;
  Outcome outcome_;
  // Counts the clearings, so a search that began before one does not store its stale outcome.
  std::uint64_t generation_ = 0;
};

// The discovery caches of the two agents (CLAUDE_BIN_FOUND, CODEX_BIN_FOUND).
CliPathCache& claude_bin_found();
CliPathCache& codex_bin_found();
CliPathCache& cli_path_cache(CliAgent agent);

// Replaces the agent's override (a path, or none), then clears its discovery cache. A path is
// taken as given: whether it exists is for the agent's checker to report at use.
void set_claude_bin_override(std::optional<std::string> path);
void set_codex_bin_override(std::optional<std::string> path);
// Back to "not looked up yet", dropping a found path.
void clear_cli_path_cache(CliPathCache& cache);

// The agent's override; none when the founder chose no path.
std::optional<std::string> cli_bin_override(CliAgent agent);

// The cached outcome of the search; else search() is run (without any lock held) and its outcome,
// found or not, is cached. None: not found.
std::optional<std::string> searched_cli_path(CliAgent agent, const CliSearch& search);

// At start: the saved claude_bin and codex_bin, exactly as stored, become the overrides. A
// setting that is absent or cannot be read leaves that override none.
void apply_saved_cli_overrides(store::Store& store);

}  // namespace kelm::model
