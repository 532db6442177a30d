/*
 * Pins down resolve_due with a table of phrases read against one fixed moment, then with
 * references chosen for month lengths, a UTC offset and a failed parse. Rows without a date matter
 * as much as the others, because they hold the line between a reading and an ambiguity.
 * month_number gets a short check of its own at the end.
 */
#include "triage/due.h"

#include <gtest/gtest.h>

namespace kelm::triage {
namespace {

// The weekday rows depend on this date: Friday is two days on. It also puts 3 Feb 30 days back and
// 2 Feb 31 days back, one on each side of the roll into next year.
constexpr std::string_view kWednesday = "2025-03-05T10:00:00Z";

TEST(Due, ReadsTheCorrespondentsWords) {
  struct Case {
    std::string_view due;
    std::optional<std::string_view> date;
    DueSource source;
  };
  // Neighbouring rows often differ in one respect: 3/14 has one possible month and 3/4 has two.
  // "29 Feb" fails because 2025 is no leap year, and "10 March 1900" loses its year but keeps its
  // day.
  const Case cases[] = {
      {"2025-03-10", "2025-03-10", DueSource::kExplicit},
      {"2020-01-01", "2020-01-01", DueSource::kExplicit},
      {"10 March", "2025-03-10", DueSource::kExplicit},
      {"March 10th", "2025-03-10", DueSource::kExplicit},
      {"10th of Mar.", "2025-03-10", DueSource::kExplicit},
      {"Mar 10, 2025", "2025-03-10", DueSource::kExplicit},
      {"10 March and March 10", "2025-03-10", DueSource::kExplicit},
      {"3 Feb", "2025-02-03", DueSource::kExplicit},
      {"2 Feb", "2026-02-02", DueSource::kExplicit},
      {"29 Feb", std::nullopt, DueSource::kNone},
      {"30 Feb 2024", std::nullopt, DueSource::kNone},
      {"3/14", "2025-03-14", DueSource::kExplicit},
      {"14/3", "2025-03-14", DueSource::kExplicit},
      {"3/4", std::nullopt, DueSource::kNone},
      {"3/14/2025", "2025-03-14", DueSource::kExplicit},
      {"3/14/25", std::nullopt, DueSource::kNone},
      {"10 March or 12 March", std::nullopt, DueSource::kNone},
      {"2025-03-10 2026-03-10", std::nullopt, DueSource::kNone},
      {"Friday", "2025-03-07", DueSource::kWeekday},
      {"Wednesday", "2025-03-05", DueSource::kWeekday},
      {"Monday or Tuesday", std::nullopt, DueSource::kNone},
      {"tomorrow", "2025-03-06", DueSource::kRelative},
      {"tomorrow EOD", "2025-03-06", DueSource::kRelative},
      {"today or tomorrow", std::nullopt, DueSource::kNone},
      {"Thursday, i.e. tomorrow", "2025-03-06", DueSource::kWeekday},
      {"end of month", "2025-03-31", DueSource::kMonthEnd},
      {"this month", "2025-03-31", DueSource::kMonthEnd},
      {"EOD", "2025-03-05", DueSource::kRelative},
      {"by close of business", "2025-03-05", DueSource::kRelative},
      {"5pm", "2025-03-05", DueSource::kRelative},
      {"2025-03-05 14:30", std::nullopt, DueSource::kNone},
      {"14:30:00", std::nullopt, DueSource::kNone},
      {"ASAP", std::nullopt, DueSource::kNone},
      {"next week", std::nullopt, DueSource::kNone},
      {"soon", std::nullopt, DueSource::kNone},
      {"", std::nullopt, DueSource::kNone},
      {"10 March 1900", "2025-03-10", DueSource::kExplicit},
  };
  for (const auto& c : cases) {
    // The rows share the same assertions, so the trace is what names the phrase that failed.
    SCOPED_TRACE(c.due);
    const DueReading got = resolve_due(c.due, kWednesday);
    EXPECT_EQ(got.due_source, c.source);
    if (c.date) {
      EXPECT_EQ(got.due_at, std::string(*c.date) + "T23:59:59.000Z");
    } else {
      EXPECT_EQ(got.due_at, std::nullopt);
    }
  }
}

TEST(Due, MonthEndsAndReferences) {
  EXPECT_EQ(resolve_due("end of month", "2025-12-15T09:00:00Z").due_at,
            "2025-12-31T23:59:59.000Z");
  EXPECT_EQ(resolve_due("end of month", "2024-02-10T09:00:00Z").due_at,
            "2024-02-29T23:59:59.000Z");
  // The offset is dropped: 23:30 at UTC-8 is the next UTC day.
  EXPECT_EQ(resolve_due("today", "2025-03-05T23:30:00-08:00").due_at, "2025-03-06T23:59:59.000Z");
  // An unreadable reference gives the default reading, although "Friday" alone would be clear.
  EXPECT_EQ(resolve_due("Friday", "yesterday"), DueReading{});
  EXPECT_EQ(month_number("Mar"), 3u);
  // Full month names are refused here; the patterns in resolve_due pass on three letters.
  EXPECT_EQ(month_number("march"), std::nullopt);
}

}  // namespace
}  // namespace kelm::triage
