#pragma once
// Time phrases of a question ("today", "last week", "since monday", "in the last 3 days") read as
// local calendar days relative to a today handed in; no clock is read here. Weeks run Monday to
// Sunday.

#include <optional>
#include <string>
#include <string_view>

#include <date/date.h>

namespace kelm::answers {

using Day = date::sys_days;  // a local calendar date, counted like a UTC day

enum class WhenForm : std::uint8_t { kDay, kRange, kOverdue };

// A day (from == to), a range of days with both ends included, or overdue (no days).
struct When {
  WhenForm form = WhenForm::kDay;
  Day from{};
  Day to{};
  bool operator==(const When&) const = default;
};
When when_day(Day day);
When when_range(Day from, Day to);
When when_overdue();

// None when the phrase names no period this reading knows ("next month", "since last month").
std::optional<When> resolve_when(std::string_view phrase, Day today);
// "today", "yesterday", "tomorrow", "on Wednesday 9 December", "from 7 Dec to 13 Dec", "overdue".
std::string describe_when(const When& when, Day today);

std::optional<date::weekday> weekday_from_word(std::string_view word);
// The latest date on or before `day` that falls on the weekday.
Day most_recent_weekday(Day day, date::weekday weekday);
// "3 days", "a week", "couple months" as the range ending today; none for anything else.
std::optional<When> count_back(std::string_view text, Day today);

// "%Y-%m-%d" of a valid calendar date from 1700 to 2200 (days the clock's instants can bound);
// none otherwise.
std::optional<Day> parse_day(std::string_view text);

}  // namespace kelm::answers
