/*
 * Checks reading time phrases into days and turning days back into words, against a today fixed in
 * the code, so no result depends on when the tests run. Two tests walk a table of input and wanted
 * value; the last compares single weekday words. Comparing a When covers its form and both ends,
 * so a range of one day does not pass for a day.
 */
#include "answers/when.h"

#include <gtest/gtest.h>

namespace kelm::answers {
namespace {

using date::days;

// Converts the calendar fields to a day count, which lets a row subtract days from it. Nothing
// here checks the fields, so pass a real date.
Day ymd(int y, unsigned m, unsigned d) { return Day(date::year(y) / date::month(m) / date::day(d)); }

// Monday 14 December 2026.
const Day kMonday = ymd(2026, 12, 14);

TEST(ResolveWhen, ReadsThePhrasesOfTheTableAsLocalDays) {
  // Each row has its own today because some answers turn on it: "the weekend" asked on Sunday 13
  // December is the 12th and 13th, but asked on Saturday the 12th it is still the 5th and 6th. An
  // empty `want` means the phrase must be refused.
  struct Case {
    std::string_view phrase;
    Day today;
    std::optional<When> want;
  };
  // Counts include today: three days back from the 14th start on the 12th, and 366 days start on
  // 14 December 2025. Months count as 30 days, so two months are 60 days, starting 59 before
  // today. A bare weekday may be today itself, while "last monday" on a Monday steps back a full
  // week.
  const Case cases[] = {
      {"today", kMonday, when_day(kMonday)},
      {" tonight ", kMonday, when_day(kMonday)},
      {"yesterday", kMonday, when_day(ymd(2026, 12, 13))},
      {"tomorrow", kMonday, when_day(ymd(2026, 12, 15))},
      {"overnight", kMonday, when_range(ymd(2026, 12, 13), kMonday)},
      {"recently", kMonday, when_range(ymd(2026, 12, 8), kMonday)},
      {"this week", kMonday, when_range(ymd(2026, 12, 14), ymd(2026, 12, 20))},
      {"last week", kMonday, when_range(ymd(2026, 12, 7), ymd(2026, 12, 13))},
      {"next week", kMonday, when_range(ymd(2026, 12, 21), ymd(2026, 12, 27))},
      {"the weekend", kMonday, when_range(ymd(2026, 12, 12), ymd(2026, 12, 13))},
      {"the weekend", ymd(2026, 12, 13), when_range(ymd(2026, 12, 12), ymd(2026, 12, 13))},
      {"the weekend", ymd(2026, 12, 12), when_range(ymd(2026, 12, 5), ymd(2026, 12, 6))},
      {"monday", kMonday, when_day(kMonday)},
      {"last monday", kMonday, when_day(ymd(2026, 12, 7))},
      {"next monday", kMonday, when_day(ymd(2026, 12, 21))},
      {"sunday", kMonday, when_day(ymd(2026, 12, 13))},
      {"since monday", kMonday, when_range(kMonday, kMonday)},
      {"since sunday", kMonday, when_range(ymd(2026, 12, 13), kMonday)},
      {"since 2027-01-05", kMonday, std::nullopt},
      {"since 2026-12-01", kMonday, when_range(ymd(2026, 12, 1), kMonday)},
      {"since the start of the month", kMonday, when_range(ymd(2026, 12, 1), kMonday)},
      {"since last week", kMonday, when_range(ymd(2026, 12, 7), kMonday)},
      {"this month", kMonday, when_range(ymd(2026, 12, 1), ymd(2026, 12, 31))},
      {"last month", ymd(2027, 1, 1), when_range(ymd(2026, 12, 1), ymd(2026, 12, 31))},
      {"in the last 366 days", kMonday, when_range(ymd(2025, 12, 14), kMonday)},
      {"in the last 367 days", kMonday, std::nullopt},
      {"in the last 0 days", kMonday, std::nullopt},
      {"in the last 03 days", kMonday, when_range(ymd(2026, 12, 12), kMonday)},
      {"in the last +3 days", kMonday, when_range(ymd(2026, 12, 12), kMonday)},
      {"in the last day", kMonday, std::nullopt},
      {"the last 1 day", kMonday, when_range(kMonday, kMonday)},
      {"in the last couple days", kMonday, when_range(ymd(2026, 12, 13), kMonday)},
      {"in the last couple of days", kMonday, std::nullopt},
      {"the past 2 months", kMonday, when_range(kMonday - days(59), kMonday)},
      {"next month", kMonday, std::nullopt},
      {"last year", kMonday, std::nullopt},
      {"since last month", kMonday, std::nullopt},
      {"2026-2-30", kMonday, std::nullopt},
      {"2026-02-30", kMonday, std::nullopt},
      {"2024-03-05", kMonday, when_day(ymd(2024, 3, 5))},
      {"on 2024-03-05", kMonday, when_day(ymd(2024, 3, 5))},
      {"on today", kMonday, when_day(kMonday)},
      {"overdue", kMonday, when_overdue()},
      {"9999-12-31", kMonday, std::nullopt},
      {"on 0001-01-01", kMonday, std::nullopt},
      {"since 1699-12-31", kMonday, std::nullopt},
      {"past due", kMonday, when_overdue()},
  };
  for (const auto& c : cases) {
    // Puts the phrase in the failure message, since every row fails at the same line.
    SCOPED_TRACE(c.phrase);
    EXPECT_EQ(resolve_when(c.phrase, c.today), c.want);
  }
}

TEST(DescribeWhen, NamesDaysRangesAndOverdue) {
  struct Case {
    When when;
    std::string_view want;
  };
  // Only the days next to today get a word of their own; the 9th, five days back, is written out.
  // A range gives its two ends even where it is exactly last week.
  const Case cases[] = {
      {when_day(kMonday), "today"},
      {when_day(ymd(2026, 12, 13)), "yesterday"},
      {when_day(ymd(2026, 12, 15)), "tomorrow"},
      {when_day(ymd(2026, 12, 9)), "on Wednesday 9 December"},
      {when_range(ymd(2026, 12, 7), ymd(2026, 12, 13)), "from 7 Dec to 13 Dec"},
      {when_overdue(), "overdue"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(describe_when(c.when, kMonday), c.want);
  }
}

TEST(WeekdayFromWord, AcceptsTheShortFormsOnly) {
  EXPECT_EQ(weekday_from_word("thurs"), date::Thursday);
  EXPECT_EQ(weekday_from_word("tues"), date::Tuesday);
  EXPECT_EQ(weekday_from_word("sun"), date::Sunday);
  // Two letters are too few, and a capitalised "Monday" is refused here although resolve_when
  // reads "monday".
  EXPECT_EQ(weekday_from_word("th"), std::nullopt);
  EXPECT_EQ(weekday_from_word("Monday"), std::nullopt);
}

}  // namespace
}  // namespace kelm::answers
