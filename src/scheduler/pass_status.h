#pragma once
// Each pass as the settings page shows it: what it does, how often it runs, how its last run
// ended and whether one is running now. Every value is read key by key, all in one hold of the
// store lock; a read that fails leaves only its own field empty.

#include <cstdint>
#include <optional>
#include <string>
#include <span>
#include <vector>

#include "core/json_writer.h"
#include "store/passes.h"

namespace kelm::store {
class Store;
}

namespace kelm::scheduler {

struct PassStatus {
  std::string key;
  std::string says;
  std::uint32_t every_seconds = 0;
  std::optional<std::string> last_run_at;
  std::optional<std::string> last_outcome;
  std::optional<bool> last_ok;  // none while the pass has no outcome
  // The name of what failed (core/trouble.h) while the last outcome is a failure; none otherwise.
  std::optional<std::string> last_kind;
  std::optional<std::string> unfinished_since;
  bool needs_auth = false;
  bool needs_window = false;
};
const JsonOut<PassStatus>& json_out(const PassStatus*);

std::vector<PassStatus> pass_status_list(store::Store& store, std::span<const store::Pass> passes);
std::vector<PassStatus> collect_pass_statuses(store::Store& store,
                                              std::span<const store::Pass> passes);

}  // namespace kelm::scheduler
