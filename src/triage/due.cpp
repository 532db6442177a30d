/*
 * Turns a due phrase into the last second of one UTC day, or into nothing when no single day comes
 * out. resolve_due first gathers written dates as DateEntry values, with add_date folding repeats
 * together, and a lone entry decides the answer without a look at the relative words. With no
 * entry it gathers the days that words such as "tomorrow" or "Friday" point to, and these must
 * agree. Both routes count from the UTC day of the reference and end in reading, which formats the
 * result.
 */
#include "triage/due.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <vector>

#include "core/regex.h"
#include "core/text.h"
#include "core/time.h"

namespace kelm::triage {

namespace {

constinit const Pattern kTimestamp(R"re((?i)\d{4}-\d{2}-\d{2}[t ]\d{1,2}:\d{2})re");
constinit const Pattern kClockSeconds(R"re(\b\d{1,2}:\d{2}:\d{2}\b)re");
constinit const Pattern kIsoDate(R"re(\b(\d{4})-(\d{2})-(\d{2}))re");
// The [a-z]* takes in "March" and "Sept", while group 1 keeps just the three letters month_number
// knows. The word boundary after the day stops "March 2025" from being read as 20 March.
constinit const Pattern kMonthDay(
    R"re((?i)\b(jan|feb|mar|apr|may|jun|jul|aug|sep|oct|nov|dec)[a-z]*\.?\s+(\d{1,2})(?:st|nd|rd|th)?\b(?:\s*,?\s*(\d{4}))?)re");
constinit const Pattern kDayMonth(
    R"re((?i)\b(\d{1,2})(?:st|nd|rd|th)?\s+(?:of\s+)?(jan|feb|mar|apr|may|jun|jul|aug|sep|oct|nov|dec)[a-z]*\.?(?:\s*,?\s*(\d{4}))?\b)re");
constinit const Pattern kSlashDate(R"re(\b(\d{1,2})/(\d{1,2})(?:/(\d{1,4}))?\b)re");
constinit const Pattern kToday(R"re((?i)\b(today|tonight)\b)re");
constinit const Pattern kTomorrow(R"re((?i)\btomorrow\b)re");
constinit const Pattern kWeekday(
    R"re((?i)\b(monday|mon|tuesday|tues|tue|wednesday|weds|wed|thursday|thurs|thur|thu|friday|fri|saturday|sat|sunday|sun)\b)re");
constinit const Pattern kMonthEnd(
    R"re((?i)(\bend\s+of\s+(the\s+|this\s+|current\s+)?month\b|\bthis\s+month\b|\bmonth[-\s]end\b))re");
// Clock times such as "5pm" and "14:30" belong here too: they say when in a day but not which day,
// so they can stand for today at most.
constinit const Pattern kEndOfDay(
    R"re((?i)(\b(eod|cob|eob)\b|\bend\s+of\s+(the\s+)?(business\s+)?day\b|\bclose\s+of\s+business\b|\b\d{1,2}(:\d{2})?\s*(am|pm)\b|\b\d{1,2}:\d{2}\b))re");

// One distinct month and day found in the text; year stays 0 while has_year is false.
struct DateEntry {
  bool has_year = false;
  int year = 0;
  unsigned month = 0;
  unsigned day = 0;
};

// The number must fill the whole text and fit an int, otherwise there is none.
std::optional<int> number(std::string_view text) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Keeps one entry per distinct date, since the caller takes two entries as ambiguity. "10 March"
// and "10 March 2025" merge, in either order, and the entry ends up with the year; 2025-03-10 and
// 2026-03-10 stay apart.
void add_date(std::vector<DateEntry>& entries, unsigned month, unsigned day,
              std::optional<int> year) {
  // A year outside 1970 to 2100 is treated as not written, so the month and day still count.
  const bool counts = year && *year >= 1970 && *year <= 2100;
  for (auto& entry : entries) {
    if (entry.month != month || entry.day != day) continue;
    if (!entry.has_year) {
      if (counts) {
        entry.has_year = true;
        entry.year = *year;
      }
      return;
    }
    if (counts && *year != entry.year) break;
    return;
  }
  entries.push_back({counts, counts ? *year : 0, month, day});
}

void add_if_valid(std::vector<DateEntry>& entries, std::optional<int> month, std::optional<int> day,
                  std::optional<int> year) {
  // This is a range check only: 30 Feb passes and is turned down later by ok(). Until then it
  // holds its place as a written date.
  if (!month || !day || *month < 1 || *month > 12 || *day < 1 || *day > 31) return;
  add_date(entries, static_cast<unsigned>(*month), static_cast<unsigned>(*day), year);
}

std::optional<int> optional_year(const Match& m, std::size_t i, std::string_view subject) {
  if (!m.group(i)) return std::nullopt;
  return number(m.group_text(i, subject));
}

// A failed search counts as no matches, which keeps resolve_due free of errors.
std::vector<Match> all(const Pattern& pattern, std::string_view text) {
  auto found = pattern.regex().find_all(text);
  return found ? std::move(*found) : std::vector<Match>{};
}

std::optional<unsigned> weekday_of(std::string_view word) {
  const std::string w = ascii_lower(word);
  if (w.starts_with("mon")) return 0;
  if (w.starts_with("tue")) return 1;
  if (w.starts_with("wed")) return 2;
  if (w.starts_with("thu")) return 3;
  if (w.starts_with("fri")) return 4;
  if (w.starts_with("sat")) return 5;
  if (w.starts_with("sun")) return 6;
  return std::nullopt;
}

DueReading reading(date::sys_days day, DueSource source) {
  const date::year_month_day ymd(day);
  return {fmt::format("{:04}-{:02}-{:02}T23:59:59.000Z", static_cast<int>(ymd.year()),
                      static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day())),
          source};
}

}  // namespace

std::optional<unsigned> month_number(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  const std::string lower = ascii_lower(name);
  for (unsigned i = 0; i < kMonths.size(); ++i) {
    if (lower == kMonths[i]) return i + 1;
  }
  return std::nullopt;
}

date::sys_days next_weekday(date::sys_days from, unsigned weekday) {
  // date's weekday counts Sunday as 0; ours counts Monday as 0.
  const unsigned today = (date::weekday(from).c_encoding() + 6) % 7;
  // Adding 7 keeps the unsigned subtraction from wrapping. From a Wednesday (2), Friday (4) gives
  // (4 + 7 - 2) % 7 = 2 days on, and Wednesday itself gives 0, the same day.
  return from + date::days((weekday + 7 - today) % 7);
}

DueReading resolve_due(std::string_view due, std::string_view reference) {
  auto instant = parse_rfc3339(reference);
  if (!instant) return {};
  const date::sys_days today = date::floor<date::days>(*instant);
  // A phrase with a full timestamp or a clock time with seconds gets no reading at all, even
  // though kIsoDate could pick a date out of it.
  if (kClockSeconds.matches(due) || kTimestamp.matches(due)) return {};

  std::vector<DateEntry> entries;
  for (const auto& m : all(kIsoDate, due)) {
    add_if_valid(entries, number(m.group_text(2, due)), number(m.group_text(3, due)),
                 number(m.group_text(1, due)));
  }
  for (const auto& m : all(kMonthDay, due)) {
    auto month = month_number(m.group_text(1, due));
    add_if_valid(entries, month ? std::optional<int>(*month) : std::nullopt,
                 number(m.group_text(2, due)), optional_year(m, 3, due));
  }
  for (const auto& m : all(kDayMonth, due)) {
    auto month = month_number(m.group_text(2, due));
    add_if_valid(entries, month ? std::optional<int>(*month) : std::nullopt,
                 number(m.group_text(1, due)), optional_year(m, 3, due));
  }
  for (const auto& m : all(kSlashDate, due)) {
    std::optional<int> year;
    if (m.group(3)) {
      // A short year such as the 25 in "3/14/25" drops the whole match instead of falling back to
      // a date without a year.
      if (m.group_text(3, due).size() != 4) continue;
      year = number(m.group_text(3, due));
      if (!year) continue;
    }
    auto a = number(m.group_text(1, due));
    auto b = number(m.group_text(2, due));
    if (!a || !b) continue;
    // A number above 12 must be the day, so 3/14 and 14/3 both mean 14 March. In 3/4 either could
    // be the month, so no entry is added.
    if (*a <= 12 && *b > 12) {
      add_if_valid(entries, a, b, year);
    } else if (*a >= 13 && *b <= 12) {
      add_if_valid(entries, b, a, year);
    }
  }
  if (entries.size() >= 2) return {};
  if (entries.size() == 1) {
    const DateEntry& e = entries.front();
    const date::year this_year = date::year_month_day(today).year();
    date::year_month_day chosen{e.has_year ? date::year(e.year) : this_year, date::month(e.month),
                                date::day(e.day)};
    if (!chosen.ok()) return {};
    // A date without a year may lie up to 30 days back; from 31 days on it means next year. Read
    // on 5 March 2025, "3 Feb" stays in 2025 and "2 Feb" becomes 2026-02-02.
    if (!e.has_year && today - date::sys_days(chosen) >= date::days(31)) {
      chosen = {this_year + date::years(1), date::month(e.month), date::day(e.day)};
      // The new year needs its own check: 29 Feb can exist in this year and not in the next.
      if (!chosen.ok()) return {};
    }
    return reading(date::sys_days(chosen), DueSource::kExplicit);
  }

  std::vector<std::pair<date::sys_days, DueSource>> found;
  if (kToday.matches(due)) found.emplace_back(today, DueSource::kRelative);
  if (kTomorrow.matches(due)) found.emplace_back(today + date::days(1), DueSource::kRelative);
  for (const auto& m : all(kWeekday, due)) {
    if (auto weekday = weekday_of(m.span().of(due))) {
      found.emplace_back(next_weekday(today, *weekday), DueSource::kWeekday);
    }
  }
  if (kMonthEnd.matches(due)) {
    const date::year_month_day ymd(today);
    const auto last = date::year_month_day_last(ymd.year(), date::month_day_last(ymd.month()));
    found.emplace_back(date::sys_days(last), DueSource::kMonthEnd);
  }
  // End-of-day words count only when nothing else named a day. Otherwise "tomorrow EOD" would hold
  // both today and tomorrow and come out as ambiguous.
  if (found.empty() && kEndOfDay.matches(due)) {
    found.emplace_back(today, DueSource::kRelative);
  }
  if (found.empty()) return {};
  DueSource source = DueSource::kRelative;
  bool month_end = false;
  for (const auto& [day, kind] : found) {
    // Different words may share a day: on a Wednesday, "Thursday, i.e. tomorrow" finds the same
    // date twice and is accepted.
    if (day != found.front().first) return {};
    if (kind == DueSource::kWeekday) source = DueSource::kWeekday;
    month_end = month_end || kind == DueSource::kMonthEnd;
  }
  // When several kinds agree on the day, a weekday outranks month end, and month end outranks the
  // plain relative words.
  if (source != DueSource::kWeekday && month_end) source = DueSource::kMonthEnd;
  return reading(found.front().first, source);
}

}  // namespace kelm::triage
