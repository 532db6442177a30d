#pragma once
// The notify pass: looks at the messages that reached the index since its last look, raises a
// banner for the few that are alerts, holds those that can wait during focus hours and names them
// together when focus hours are over, shows at most three banners a pass and sums up the rest in
// one notice. Nothing already in the index when it first ran is news. Runs on the blocking pool:
// every statement takes the store lock for its own length, and banners are shown without it.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"
#include "core/time.h"
#include "scheduler/alert_rules.h"
#include "scheduler/focus_hours.h"
#include "scheduler/notifications.h"
#include "store/passes.h"

namespace kelm::store {
class Store;
}

namespace kelm::scheduler {

struct NotifyOutcome {
  std::uint64_t shown = 0;
  std::uint64_t held = 0;
  std::uint64_t coalesced = 0;
  std::uint64_t released = 0;
  std::uint64_t expired = 0;
  std::uint64_t resolved = 0;
  std::uint64_t failed = 0;
  std::uint64_t waiting = 0;  // fetched but not looked at: an earlier one is not sorted yet
  bool first_run = false;
  bool more = false;  // a full batch with nothing waiting: more is likely behind it
};

inline constexpr std::uint32_t kNotifyBatch = 500;
inline constexpr std::chrono::hours kFreshWindow{24};

Result<NotifyOutcome> run_notify_pass(store::Store& store, const NotifyPrefs& prefs,
                                      std::uint16_t local_minute, TimePoint now,
                                      const ShowToast& show);

// Expires or resolves the held rows when focus hours end; answers (expired, resolved).
Result<std::pair<std::uint64_t, std::uint64_t>> settle_held_notifications(store::Store& store,
                                                                          TimePoint now,
                                                                          std::string_view at);
Result<void> send_focus_digest(store::Store& store, std::string_view at, std::string_view body,
                               const ShowToast& show);

// "2 × security alert, 1 × new order": the kinds counted in order of first appearance.
std::string kind_tally_text(const std::vector<AlertKind>& kinds);

struct Within {};
struct TooOld {
  std::int64_t hours = 0;
};
struct Unreadable {};
using Freshness = std::variant<Within, TooOld, Unreadable>;
// A time in the future is age 0.
Freshness received_within(std::string_view received_at, TimePoint now,
                          std::chrono::nanoseconds window);

// The sentence the scheduler records for a notify run.
store::PassOutcome notify_outcome_text(const NotifyOutcome& outcome);

}  // namespace kelm::scheduler
