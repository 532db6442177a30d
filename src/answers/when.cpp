/*
 * Turns an English time phrase into a window of whole days, or into the overdue form, and turns
 * such a window back into words. A phrase is trimmed, then tried against fixed wordings, then
 * prefixes such as "since" and "last", then a bare weekday, then a numeric date, and the first
 * rule that matches decides. An empty result means the phrase was not understood. Both ends of a
 * window are included. The caller passes today in, so the same phrase and day give the same
 * window, and the words compared against are lower case.
 */
#include "answers/when.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/text.h"

namespace kelm::answers {

namespace {

using date::days;

// Both bounds are accepted years. Only parse_day checks them; days reckoned from today are not
// tested.
constexpr unsigned kEarliestYear = 1700;
constexpr unsigned kLatestYear = 2200;

// Monday of the week that holds the day.
Day monday_of(Day day) {
  const date::weekday weekday(day);
  // The ISO number runs from Monday 1 to Sunday 7, so a Sunday goes back six days. With Sunday as
  // 0 it would move forward to the next day instead.
  return day - days((weekday.iso_encoding() - 1));
}

Day first_of_month(Day day) {
  const date::year_month_day ymd(day);
  return Day(ymd.year() / ymd.month() / 1);
}

Day last_of_month(Day day) {
  const date::year_month_day ymd(day);
  return Day(date::year_month_day_last(ymd.year(), date::month_day_last(ymd.month())));
}

// A decimal count with an optional leading "+"; none for anything else.
std::optional<std::uint32_t> decimal(std::string_view text) {
  if (text.starts_with("+")) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number too large for 32 bits makes from_chars report an error, so it yields none rather than
  // a wrapped value.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<When> fixed_phrase(std::string_view phrase, Day today) {
  if (phrase == "today" || phrase == "tonight" || phrase == "this morning" ||
      phrase == "so far today") {
    return when_day(today);
  }
  if (phrase == "yesterday") return when_day(today - days(1));
  if (phrase == "tomorrow") return when_day(today + days(1));
  if (phrase == "overnight" || phrase == "last night" || phrase == "while i slept" ||
      phrase == "while i was asleep") {
    // Windows hold whole days only, so a night is covered by yesterday and today in full.
    return when_range(today - days(1), today);
  }
  if (phrase == "recently" || phrase == "lately" || phrase == "the last week" ||
      phrase == "the past week" || phrase == "this past week" || phrase == "in the last week" ||
      phrase == "in the past week") {
    // Seven days counting today: on 10 June this is 4 to 10 June.
    return when_range(today - days(6), today);
  }
  const Day monday = monday_of(today);
  if (phrase == "this week") return when_range(monday, monday + days(6));
  if (phrase == "last week") return when_range(monday - days(7), monday - days(1));
  if (phrase == "next week") return when_range(monday + days(7), monday + days(13));
  if (phrase == "this month") return when_range(first_of_month(today), last_of_month(today));
  if (phrase == "last month") {
    // The day before the first of this month is the last of the previous one, whatever its length,
    // and in January it falls in December of the year before.
    const Day end = first_of_month(today) - days(1);
    return when_range(first_of_month(end), end);
  }
  if (phrase == "the weekend" || phrase == "this weekend" || phrase == "last weekend" ||
      phrase == "over the weekend") {
    const Day sunday = most_recent_weekday(today, date::Sunday);
    return when_range(sunday - days(1), sunday);
  }
  if (phrase == "overdue" || phrase == "late" || phrase == "past due") return when_overdue();
  return std::nullopt;
}

std::optional<When> since_phrase(std::string_view rest, Day today) {
  const Day monday = monday_of(today);
  std::optional<Day> start;
  if (rest == "today" || rest == "this morning") {
    start = today;
  } else if (rest == "yesterday") {
    start = today - days(1);
  } else if (rest == "monday") {
    start = monday;
  } else if (rest == "last week") {
    // Runs from last week's Monday up to today, so 8 days on a Monday and 14 on a Sunday, unlike
    // plain "last week", which stops at its Sunday.
    start = monday - days(7);
  } else if (rest == "the start of the week" || rest == "the beginning of the week") {
    start = monday;
  } else if (rest == "the start of the month" || rest == "the beginning of the month") {
    start = first_of_month(today);
  } else if (auto weekday = weekday_from_word(rest)) {
    start = most_recent_weekday(today, *weekday);
  } else if (auto day = parse_day(rest)) {
    // A later date leaves start empty, so the window cannot run backwards.
    if (*day <= today) start = *day;
  }
  if (!start) return std::nullopt;
  return when_range(*start, today);
}

std::optional<When> resolve_trimmed(std::string_view phrase, Day today) {
  // Fixed wordings must come first: "last week" would otherwise reach count_back as the single
  // word "week" and be refused.
  if (auto fixed = fixed_phrase(phrase, today)) return fixed;
  if (phrase.starts_with("since ")) return since_phrase(phrase.substr(6), today);
  if (phrase.starts_with("on ")) return resolve_trimmed(phrase.substr(3), today);
  for (std::string_view prefix : {"in the last ", "in the past ", "the last ", "the past "}) {
    // The first matching prefix is final. If count_back refuses the rest, no later rule is tried.
    if (phrase.starts_with(prefix)) return count_back(phrase.substr(prefix.size()), today);
  }
  if (phrase.starts_with("last ")) {
    const std::string_view rest = phrase.substr(5);
    if (auto weekday = weekday_from_word(rest)) {
      // Counting from yesterday keeps today out: on a Friday, "last friday" is a week ago, while
      // plain "friday" is today.
      return when_day(most_recent_weekday(today - days(1), *weekday));
    }
    return count_back(rest, today);
  }
  if (phrase.starts_with("next ")) {
    if (auto weekday = weekday_from_word(phrase.substr(5))) {
      const Day from = today + days(1);
      // Weekday subtraction gives 0 to 6 days, so starting from tomorrow the result is 1 to 7 days
      // ahead. On Wednesday 10 June, "next thursday" is the 11th and "next wednesday" the 17th.
      return when_day(from + (*weekday - date::weekday(from)));
    }
    return std::nullopt;
  }
  if (auto weekday = weekday_from_word(phrase)) return when_day(most_recent_weekday(today, *weekday));
  if (auto day = parse_day(phrase)) return when_day(*day);
  return std::nullopt;
}

const std::array<std::string_view, 12> kMonthNames = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};
// Sunday comes first because describe_when indexes this by c_encoding, which numbers Sunday 0.
const std::array<std::string_view, 7> kWeekdayNames = {
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

}  // namespace

When when_day(Day day) { return When{WhenForm::kDay, day, day}; }
When when_range(Day from, Day to) { return When{WhenForm::kRange, from, to}; }
// The two days carry no meaning in this form, so check form before reading them.
When when_overdue() { return When{WhenForm::kOverdue, {}, {}}; }

std::optional<date::weekday> weekday_from_word(std::string_view word) {
  static const std::pair<std::string_view, unsigned> kWords[] = {
      {"mon", 1}, {"monday", 1},   {"tue", 2},      {"tues", 2},     {"tuesday", 2},
      {"wed", 3}, {"wednesday", 3}, {"thu", 4},     {"thur", 4},     {"thurs", 4},
      {"thursday", 4}, {"fri", 5},  {"friday", 5},  {"sat", 6},      {"saturday", 6},
      {"sun", 0}, {"sunday", 0}};
  for (const auto& [text, number] : kWords) {
    if (word == text) return date::weekday(number);
  }
  return std::nullopt;
}

Day most_recent_weekday(Day day, date::weekday weekday) {
  // The difference wraps modulo 7 and is never negative, so the day itself counts. From Wednesday
  // 10 June back to a Friday, 3 - 5 becomes 5 days, giving 5 June.
  return day - (date::weekday(day) - weekday);
}

std::optional<When> count_back(std::string_view text, Day today) {
  // Exactly two words: a number and a unit.
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    std::size_t end = at;
    while (end < text.size() && text[end] != ' ' && text[end] != '\t') ++end;
    // Trailing blanks leave an empty stretch here, which must not count as a word.
    if (end > at) words.push_back(text.substr(at, end - at));
    at = end;
  }
  if (words.size() != 2) return std::nullopt;
  static const std::pair<std::string_view, std::uint32_t> kNumbers[] = {
      {"a", 1},     {"one", 1},  {"two", 2},  {"couple", 2}, {"three", 3}, {"few", 3},
      {"four", 4},  {"five", 5}, {"six", 6},  {"seven", 7},  {"ten", 10}};
  std::optional<std::uint32_t> number;
  for (const auto& [word, value] : kNumbers) {
    if (words[0] == word) number = value;
  }
  if (!number) {
    number = decimal(words[0]);
    // Zero would put the start after today. The upper limit keeps the product small, at most 366 *
    // 30 = 10980 days.
    if (!number || *number < 1 || *number > 366) return std::nullopt;
  }
  std::uint32_t unit = 0;
  if (words[1] == "day" || words[1] == "days") unit = 1;
  if (words[1] == "week" || words[1] == "weeks") unit = 7;
  // A month is a flat 30 days here, not a calendar month.
  if (words[1] == "month" || words[1] == "months") unit = 30;
  if (unit == 0) return std::nullopt;
  // Today is one of the days counted, hence the minus one: "2 weeks" on 10 June gives a span of
  // 13, so 28 May to 10 June.
  const auto span = static_cast<int>(*number * unit) - 1;
  return when_range(today - days(span), today);
}

std::optional<Day> parse_day(std::string_view text) {
  // The length is tested first, so the fixed positions read here and below stay inside the text.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  auto number = [&](std::size_t from, std::size_t length) -> std::optional<unsigned> {
    unsigned value = 0;
    for (std::size_t i = from; i < from + length; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return value;
  };
  auto year = number(0, 4);
  auto month = number(5, 2);
  auto day = number(8, 2);
  if (!year || !month || !day) return std::nullopt;
  // The clock holds instants from 1678 to 2262 only; a day outside that cannot bound a window.
  if (*year < kEarliestYear || *year > kLatestYear) return std::nullopt;
  const date::year_month_day ymd(date::year(static_cast<int>(*year)), date::month(*month),
                                 date::day(*day));
  // Refuses days the calendar lacks, such as 2026-02-30, before the conversion to a day count.
  if (!ymd.ok()) return std::nullopt;
  return Day(ymd);
}

std::optional<When> resolve_when(std::string_view phrase, Day today) {
  return resolve_trimmed(trim_ascii(phrase), today);
}

std::string describe_when(const When& when, Day today) {
  // Gives forms such as "5 Jun". The year is left out, so windows a year apart read the same.
  const auto short_day = [](Day day) {
    const date::year_month_day ymd(day);
    return fmt::format("{} {}", static_cast<unsigned>(ymd.day()),
                       kMonthNames[static_cast<unsigned>(ymd.month()) - 1].substr(0, 3));
  };
  switch (when.form) {
    case WhenForm::kDay: {
      if (when.from == today) return "today";
      if (when.from == today - days(1)) return "yesterday";
      if (when.from == today + days(1)) return "tomorrow";
      const date::year_month_day ymd(when.from);
      return fmt::format("on {} {} {}", kWeekdayNames[date::weekday(when.from).c_encoding()],
                         static_cast<unsigned>(ymd.day()),
                         kMonthNames[static_cast<unsigned>(ymd.month()) - 1]);
    }
    case WhenForm::kRange:
      return fmt::format("from {} to {}", short_day(when.from), short_day(when.to));
    case WhenForm::kOverdue:
      return "overdue";
  }
  return "overdue";
}

}  // namespace kelm::answers
