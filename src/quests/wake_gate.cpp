/*
 * Decides whether a task may run by taking its input through ordered checks, where the first that
 * applies gives the answer. The task's own state comes first and binds every caller; human and
 * manual starts then leave early, so only the other reasons meet the attempt cap and the cooldown.
 * A refusal carries a phrase for display, and a cooldown refusal also the milliseconds left.
 */
#include "quests/wake_gate.h"

#include <algorithm>
#include <array>

namespace kelm::quests {

namespace {

// Minutes to wait after 2, 3, 4, 5 and (from then on) 6 or more runs without progress.
constexpr std::array<int, 5> kLadderMinutes = {2, 4, 8, 16, 30};
constexpr std::uint64_t kMinuteMs = 60000;

// Zero takes the plural, as in "0 runs"; only words that form it with a plain "s" fit.
std::string plural(std::uint64_t count, std::string_view word) {
  return std::to_string(count) + " " + std::string(word) + (count == 1 ? "" : "s");
}

WakeDecision refused(std::string because) {
  WakeDecision decision;
  decision.because = std::move(because);
  return decision;
}

WakeDecision runs() {
  WakeDecision decision;
  decision.run = true;
  return decision;
}

}  // namespace

std::chrono::milliseconds cooldown_wait(std::uint32_t runs) {
  // Counts below 2 are caught before the unsigned subtraction could wrap. Four runs give step 2, 8
  // minutes; from six on the step stays at 4, 30 minutes.
  const std::size_t step = std::min<std::size_t>(runs < 2 ? 0 : runs - 2, kLadderMinutes.size() - 1);
  return std::chrono::minutes(kLadderMinutes[step]);
}

const JsonOut<WakeDecision>& json_out(const WakeDecision*) {
  // Built on the first call and shared after that; the pointer argument only selects the overload.
  static const auto shape = JsonOut<WakeDecision>("WakeDecision")
                                .field("run", &WakeDecision::run)
                                .field("because", &WakeDecision::because)
                                .field("retryInMs", &WakeDecision::retry_in_ms);
  return shape;
}

WakeDecision check_wake(const agents::WakeCheckInput& input) {
  using agents::WakeReason;
  if (input.task_is_terminal) return refused("this task is finished");
  if (input.already_running) return refused("a run is already going");
  if (input.open_blockers > 0)
    return refused("waiting on " + plural(input.open_blockers, "unfinished task"));
  // Placed after the state checks so that a manual start cannot override an open blocker.
  if (input.reason == WakeReason::kHuman || input.reason == WakeReason::kManual) return runs();
  // Tested before the ladder, so a task at the cap gets no retry time even while a cooldown is
  // still going.
  if (input.auto_attempts >= kMaxAutoContinue)
    return refused("stopped after " + std::to_string(kMaxAutoContinue) +
                   " attempts that produced nothing");
  if (input.no_progress_runs >= 2) {
    const auto wait = static_cast<std::uint64_t>(cooldown_wait(input.no_progress_runs).count());
    // Without a known last run there is nothing to wait out. The strict comparison lets a run
    // start exactly when the wait ends and keeps the subtraction below from wrapping: 240000 -
    // 60000 leaves 180000, "3m".
    if (input.since_last_run_ms && *input.since_last_run_ms < wait) {
      const std::uint64_t retry = wait - *input.since_last_run_ms;
      WakeDecision decision = refused("no progress in " + plural(input.no_progress_runs, "run") +
                                      " — trying again in " +
                                      format_duration(static_cast<std::int64_t>(retry)));
      decision.retry_in_ms = retry;
      return decision;
    }
  }
  return runs();
}

// Units are cut, not rounded: 119999 gives "1m", and 5400000 gives 1 hour and 90 % 60 minutes, "1h
// 30m".
std::string format_duration(std::int64_t ms) {
  constexpr std::int64_t kHourMs = 3600000;
  constexpr std::int64_t kDayMs = 86400000;
  constexpr auto kMinute = static_cast<std::int64_t>(kMinuteMs);
  if (ms <= 0) return "now";
  if (ms < kMinute) return "under a minute";
  if (ms < kHourMs) return std::to_string(ms / kMinute) + "m";
  if (ms < kDayMs)
    return std::to_string(ms / kHourMs) + "h " + std::to_string((ms / kMinute) % 60) + "m";
  return std::to_string(ms / kDayMs) + "d " + std::to_string((ms / kHourMs) % 24) + "h";
}

}  // namespace kelm::quests
