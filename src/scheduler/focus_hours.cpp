/*
 * Reads, writes and applies the daily span in which notices are held, and keeps it with the on/off
 * switch in the store's settings. Times are minutes of the local day, 0 to 1439. Saving checks the
 * text and stores it in the one normalised form, and loading parses that form again.
 */
#include "scheduler/focus_hours.h"

#include <charconv>

#include <fmt/format.h>

#include "core/bounds.h"
#include "core/text.h"
#include "store/settings.h"
#include "store/store.h"

namespace kelm::scheduler {

namespace {

// Digits with an optional leading "+", fitting 16 bits.
std::optional<std::uint16_t> clock_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint16_t value = 0;
  // The digits are already checked, so this catches size: "70000" does not fit 16 bits and is
  // refused.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// Spaces around the time are dropped, which also allows "7:30 - 22:0" once the span is split at
// its dash. Leading zeros are optional.
std::optional<std::uint16_t> parse_clock_minutes(std::string_view raw) {
  const std::string trimmed = trim(raw);
  const std::string_view text = trimmed;
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto hour = clock_number(text.substr(0, colon));
  auto minute = clock_number(text.substr(colon + 1));
  if (!hour || !minute || *hour >= 24 || *minute >= 60) return std::nullopt;
  return static_cast<std::uint16_t>(*hour * 60 + *minute);
}

std::optional<FocusHours> parse_focus_hours(std::string_view raw) {
  const std::string trimmed = trim(raw);
  const std::string_view text = trimmed;
  const auto dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto from = parse_clock_minutes(text.substr(0, dash));
  auto to = parse_clock_minutes(text.substr(dash + 1));
  // Equal ends are refused because they could mean either no time or the whole day.
  if (!from || !to || *from == *to) return std::nullopt;
  return FocusHours{*from, *to};
}

std::string format_focus_hours(FocusHours focus) {
  return fmt::format("{:02}:{:02}-{:02}:{:02}", focus.from / 60, focus.from % 60, focus.to / 60,
                     focus.to % 60);
}

// The start belongs to the span and the end does not. A span with from above to runs over
// midnight: for 22:00-07:00 (1320 and 420), minutes 1380 and 300 are inside and 720 is not.
bool inside_focus_hours(std::uint16_t minute, FocusHours focus) {
  if (focus.from < focus.to) return focus.from <= minute && minute < focus.to;
  return minute >= focus.from || minute < focus.to;
}

std::uint16_t local_minute_of_day(TimePoint at) {
  return static_cast<std::uint16_t>((local_seconds_of_day(at) / 60) % 1440);
}

Result<NotifyPrefs> load_notify_prefs(store::Store& store) {
  KELM_TRY(auto enabled, store::load_setting(store, store::kNotifyEnabled));
  KELM_TRY(auto focus, store::load_setting(store, store::kNotifyFocus));
  NotifyPrefs prefs;
  // Only a stored "0" turns notices off; a setting that was never saved means on.
  prefs.enabled = !enabled || *enabled != "0";
  // Text that does not parse, including the empty text saved for "none", gives no focus hours
  // rather than an error.
  if (focus) prefs.focus = parse_focus_hours(*focus);
  return prefs;
}

Result<NotifyPrefs> save_notify_prefs(store::Store& store, bool enabled,
                                      const std::optional<std::string>& focus) {
  // Stays empty when focus is absent or blank, and saving that clears earlier hours. The text is
  // parsed before either setting is written, so a refusal changes nothing.
  std::string stored;
  if (focus) {
    const std::string trimmed = trim(*focus);
    if (!trimmed.empty()) {
      auto parsed = parse_focus_hours(trimmed);
      if (!parsed) {
        return fail(fmt::format("focus hours must read HH:MM-HH:MM, not `{}`", quoted_value(trimmed)));
      }
      stored = format_focus_hours(*parsed);
    }
  }
  KELM_TRY_VOID(store::save_setting(store, store::kNotifyEnabled, enabled ? "1" : "0"));
  KELM_TRY_VOID(store::save_setting(store, store::kNotifyFocus, stored));
  return load_notify_prefs(store);
}

}  // namespace kelm::scheduler
