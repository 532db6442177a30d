#pragma once
// Whether a chained task may run again now, and the short phrase for a wait. Unattended runs that
// produce nothing durable are spaced out on a cooldown ladder and capped per stretch; the founder's
// own runs pass both limits. Reads only its arguments.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "agents/run_args.h"
#include "core/json_writer.h"

namespace kelm::quests {

// Automatic continuations allowed in one stretch.
inline constexpr std::uint32_t kMaxAutoContinue = 2;

struct WakeDecision {
  bool run = false;
  std::optional<std::string> because;      // none when run is true
  std::optional<std::uint64_t> retry_in_ms;  // only for a wait on the ladder
};
const JsonOut<WakeDecision>& json_out(const WakeDecision*);

// The cooldown ladder's wait after `runs` (at least 2) runs in a row that came to nothing:
// 2, 4, 8, 16, then 30 minutes.
std::chrono::milliseconds cooldown_wait(std::uint32_t runs);

WakeDecision check_wake(const agents::WakeCheckInput& input);
// "now", "under a minute", "5m", "1h 30m", "1d 1h".
std::string format_duration(std::int64_t ms);

}  // namespace kelm::quests
