#pragma once
// The one long-lived background task: after a short start delay it walks the twelve passes in
// order, runs each one that is due and that the reading budget allows (one at a time, waiting
// for each), unloads idle local reading models after background reading stopped, tidies the
// store once an hour, pauses and starts again. A pass never stops the loop.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/time.h"
#include "model/budget.h"
#include "scheduler/runner.h"

namespace kelm::store {
class Store;
}

namespace kelm::scheduler {

// Where the loop takes its time from; tests give a clock whose waits pass at once.
struct LoopClock {
  std::function<TimePoint()> wall;                                    // default: kelm::now
  std::function<std::chrono::steady_clock::time_point()> monotonic;  // default: steady_clock
  // Default: a timer on the runtime, ended early when a pass is reopened (store::reopen_pass).
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep;
};

struct LoopSettings {
  LoopClock clock;
  // The bodies and time limits every run goes through.
  RunnerSettings runner;
  // Asked before every cycle; empty runs for as long as the process does.
  std::function<bool()> keep_going;
  // Unloading idle models; empty asks the local model server itself.
  std::function<boost::asio::awaitable<void>(PassHandle&)> unload_models;
  // Whether the local model server answers with a model to read mail with; empty asks it.
  std::function<boost::asio::awaitable<bool>()> reader_ready;
  // The machine's power source, read for each pass; empty reads the machine's own.
  std::function<model::PowerSource()> power;
};

inline constexpr std::chrono::seconds kStartDelay{20};
inline constexpr std::chrono::seconds kCyclePause{30};
inline constexpr std::chrono::seconds kMoreInterval{30};
inline constexpr std::chrono::seconds kFastMailInterval{120};
inline constexpr std::chrono::seconds kMaintenanceEvery{3600};

boost::asio::awaitable<void> scheduler_loop(PassHandle handle, LoopSettings settings = {});

// Whether the pass is due at that instant by its last run, its more flag and its interval (the
// mail pass's shorter one while bodies are missing on mains power); none when its last run
// cannot be read, which skips it for the cycle. A last run later than the instant (the clock was
// set back) is due. Not for the brief, which follows the local day.
std::optional<bool> pass_due(store::Store& store, Pass pass, TimePoint now,
                             const model::PowerSource& power);
// The brief's rule of the local day: from 06:00, while no brief of today holds (none written, or
// one written before the reading it depended on moved on).
bool brief_due(store::Store& store, TimePoint now);

struct GateVerdict {
  enum class Kind : std::uint8_t { kRun, kBudgeted, kSkip };
  Kind kind = Kind::kRun;
  std::uint32_t allowance = 0;  // kBudgeted only
};
GateVerdict pass_gate(PassHandle& handle, Pass pass, const model::PowerSource& power);

// Prunes old telemetry and debug calls; a failure leaves one `command_failed` fact named by its
// trouble class.
void hourly_maintenance(PassHandle& handle);

// Asks the local model server which models it holds and unloads the program's own reading
// models; silent about every failure.
boost::asio::awaitable<void> unload_managed_models(std::string base_url);

}  // namespace kelm::scheduler
