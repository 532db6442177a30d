#pragma once
// The founder's notification preferences: whether notifications are on, and focus hours, a daily
// stretch of local time in which notices that can wait are held. Stored as notify.enabled ("0"
// is off, anything else or nothing is on) and notify.focus ("HH:MM-HH:MM", or "" for none).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/time.h"

namespace kelm::store {
class Store;
}

namespace kelm::scheduler {

// Minutes of the local day, 0 to 1439, never equal; from later than to runs past midnight.
struct FocusHours {
  std::uint16_t from = 0;
  std::uint16_t to = 0;
  bool operator==(const FocusHours&) const = default;
};

struct NotifyPrefs {
  bool enabled = true;
  std::optional<FocusHours> focus;
};

// "H:M" with an hour below 24 and a minute below 60, each digits with an optional leading "+",
// white space trimmed around the whole; none otherwise.
std::optional<std::uint16_t> parse_clock_minutes(std::string_view text);
// Two clock times joined by the first "-"; none when either side does not read or both are equal.
std::optional<FocusHours> parse_focus_hours(std::string_view text);
// "HH:MM-HH:MM", zero-padded.
std::string format_focus_hours(FocusHours focus);
// The start minute is inside, the end minute is not.
bool inside_focus_hours(std::uint16_t minute, FocusHours focus);

// The local clock's hour * 60 + minute at that instant.
std::uint16_t local_minute_of_day(TimePoint at);

// A stored focus text that no longer reads means no focus hours, without an error. The error is
// the store's text.
Result<NotifyPrefs> load_notify_prefs(store::Store& store);
// Refuses a focus text that does not read (after trimming; empty means none) with a sentence and
// saves nothing; otherwise saves notify.enabled, then notify.focus, and answers what is read back.
Result<NotifyPrefs> save_notify_prefs(store::Store& store, bool enabled,
                                      const std::optional<std::string>& focus);

}  // namespace kelm::scheduler
