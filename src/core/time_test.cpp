/*
 * Checks the clock, the RFC 3339 reader and writers and the local-zone functions against exact
 * instants, texts and error reasons. Expected instants come from at(), which goes through the
 * calendar library and not the parser, so a parsing mistake cannot hide in both sides of a
 * comparison. Most tests loop over a table, with SCOPED_TRACE naming the row that failed. TZ and
 * the test clock belong to the whole process: ScopedTz restores the first when its scope ends,
 * while set_test_now has to be paired with clear_test_now by hand, or later tests would inherit
 * the fixed instant.
 */
#include "core/time.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <date/date.h>
#include <date/tz.h>
#include <gtest/gtest.h>

namespace kelm {
namespace {

using namespace std::chrono_literals;

TimePoint at(int y, unsigned m, unsigned d, std::chrono::nanoseconds since_midnight) {
  const auto day = date::sys_days(date::year(y) / date::month(m) / date::day(d));
  // The cast is explicit because the system clock's tick may be coarser than a nanosecond on some
  // platforms, and chrono does not convert implicitly where digits could be lost.
  return TimePoint(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      day.time_since_epoch() + since_midnight));
}

// Sets TZ for one test and puts the previous value back.
class ScopedTz {
 public:
  // A null value unsets TZ, which is not the same as "": unset lets local_zone() go on to the
  // system's zone, while an empty TZ reads as UTC. No tzset() is needed, since local_zone() reads
  // the variable on each call.
  explicit ScopedTz(const char* value) {
    // Copied into a string before TZ changes, because the pointer getenv returns may no longer be
    // valid after setenv or unsetenv.
    if (const char* old = std::getenv("TZ")) previous_ = old;
    if (value == nullptr) {
      unsetenv("TZ");
    } else {
      setenv("TZ", value, 1);
    }
  }
  ~ScopedTz() {
    if (previous_) {
      setenv("TZ", previous_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
  }

 private:
  // None means TZ was not set at all, so the destructor unsets it rather than leaving an empty
  // value, which would mean UTC.
  std::optional<std::string> previous_;
};

// The wall texts end in "Z" only because WallTime holds a local reading as if it were UTC.
// Berlin's 09:00 in March less one hour is 08:00Z. The repeated 02:30 uses the first offset, two
// hours, giving 00:30Z; the second reading would have been 01:30Z.
TEST(LocalToInstant, TakesTheEarlierOfARepeatedHourAndTheWallValueOfASkippedOne) {
  ScopedTz tz("Europe/Berlin");
  struct Case {
    std::string wall;
    std::string instant;
  };
  const Case cases[] = {
      {"2026-03-03T09:00:00Z", "2026-03-03T08:00:00.000Z"},
      // Clocks go back at 03:00 on 25 October 2026: 02:30 happens twice.
      {"2026-10-25T02:30:00Z", "2026-10-25T00:30:00.000Z"},
      // Clocks go forward at 02:00 on 29 March 2026: 02:30 never happens.
      {"2026-03-29T02:30:00Z", "2026-03-29T02:30:00.000Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wall);
    EXPECT_EQ(format_rfc3339(local_to_instant({*parse_rfc3339(c.wall)})), c.instant);
  }
}

// The quarter second must survive, so the conversion has to run on the clock's own ticks and not
// on whole seconds as local_day does. The July row adds two hours to 22:30 and so moves into the
// next day.
TEST(LocalWallTime, ReadsTheLocalClockOfAnInstant) {
  ScopedTz tz("Europe/Berlin");
  EXPECT_EQ(format_rfc3339(local_wall_time(*parse_rfc3339("2026-03-03T08:00:00.250Z")).as_utc),
            "2026-03-03T09:00:00.250Z");
  EXPECT_EQ(format_rfc3339(local_wall_time(*parse_rfc3339("2026-07-01T22:30:00Z")).as_utc),
            "2026-07-02T00:30:00.000Z");
}

// The 1969 row needs flooring at both steps: half a second before the epoch floors to day -1 with
// 86399.5 seconds left. Truncating towards zero would pick 1 January 1970 and leave a negative
// time of day.
TEST(FormatRfc3339, WritesUtcWithExactlyThreeDigits) {
  struct Case {
    TimePoint t;
    std::string_view want;
  };
  const Case cases[] = {
      {at(2026, 3, 2, 9h + 15min), "2026-03-02T09:15:00.000Z"},
      {at(2026, 3, 14, 9h + 26min + 53s + 589ms), "2026-03-14T09:26:53.589Z"},
      // Truncated, never rounded up into the next millisecond.
      {at(2026, 12, 31, 23h + 59min + 59s + 999999999ns), "2026-12-31T23:59:59.999Z"},
      {at(1969, 12, 31, 23h + 59min + 59s + 500ms), "1969-12-31T23:59:59.500Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(format_rfc3339(c.t), c.want);
  }
}

// Digits come in whole groups, so zeros inside a group stay. 120us is 120000ns, which 1000000 does
// not divide but 1000 does, so 120 is written six wide as "000120".
TEST(FormatRfc3339Fewest, UsesTheFewestGroupsOfThreeDigits) {
  struct Case {
    TimePoint t;
    std::string_view want;
  };
  const Case cases[] = {
      {at(2026, 3, 2, 9h + 15min), "2026-03-02T09:15:00+00:00"},
      {at(2026, 3, 2, 9h + 15min + 250ms), "2026-03-02T09:15:00.250+00:00"},
      {at(2026, 3, 2, 9h + 15min + 1us), "2026-03-02T09:15:00.000001+00:00"},
      {at(2026, 3, 2, 9h + 15min + 120us), "2026-03-02T09:15:00.000120+00:00"},
      {at(2026, 3, 2, 9h + 15min + 1ns), "2026-03-02T09:15:00.000000001+00:00"},
      {at(2026, 3, 2, 9h + 15min + 123456789ns), "2026-03-02T09:15:00.123456789+00:00"},
      {at(1969, 12, 31, 23h + 59min + 59s + 500ms), "1969-12-31T23:59:59.500+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(format_rfc3339_fewest(c.t), c.want);
  }
}

// The offset is subtracted from the written time: 04:45 at -04:30 is 04:45 plus 270 minutes, or
// 09:15Z. The +15:00 and -10:00 rows make that step cross midnight in each direction.
TEST(ParseRfc3339, ReadsOffsetsFractionsAndSeparators) {
  struct Case {
    std::string_view text;
    TimePoint want;
  };
  const TimePoint base = at(2026, 3, 2, 9h + 15min);
  const Case cases[] = {
      {"2026-03-02T09:15:00Z", base},
      {"2026-03-02t09:15:00z", base},
      {"2026-03-02 09:15:00Z", base},
      {"2026-03-02T10:15:00+01:00", base},
      {"2026-03-02T04:45:00-04:30", base},
      {"2026-03-02T09:15:00-00:00", base},
      {"2026-03-02T09:15:00.5Z", base + 500ms},
      {"2026-03-02T09:15:00.000Z", base},
      {"2026-03-02T09:15:00.123456789Z", base + 123456789ns},
      // Digits past the ninth cannot be held; they are dropped, not rounded.
      {"2026-03-02T09:15:00.1234567899999Z", base + 123456789ns},
      {"2026-03-03T00:15:00+15:00", base},
      {"2026-03-01T23:15:00-10:00", base},
      {"2024-02-29T00:00:00Z", at(2024, 2, 29, 0ns)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_rfc3339(c.text);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, c.want);
  }
}

// The parser settles the shape, fraction, offset and trailing text before any calendar or clock
// range, so a text with two mistakes reports the earlier check. Month is tested before the whole
// date, which is why month 00 and day 00 get different reasons.
TEST(ParseRfc3339, RefusesTextsThatAreNotInstantsWithAReason) {
  struct Case {
    std::string_view text;
    std::string_view reason;
  };
  // Spelled out again because the parser's constant sits in an unnamed namespace; a change of
  // wording has to be made in both places.
  const std::string_view shape =
      "expected a date and time such as 2026-03-02T09:15:00Z or 2026-03-02T10:15:00.5+01:00";
  const Case cases[] = {
      {"", shape},
      {"yesterday", shape},
      {"2026-03-02", shape},
      {"2026-3-02T09:15:00Z", shape},
      {"2026-03-02X09:15:00Z", shape},
      {"2026-03-02T09:15Z", shape},
      {"Mon, 2 Mar 2026 09:15:00 +0000", shape},
      {"2026-03-02T09:15:00", "the time has no offset (Z or +hh:mm)"},
      {"2026-03-02T09:15:00 UTC", "the time has no offset (Z or +hh:mm)"},
      {"2026-03-02T09:15:00.Z", "the fraction of a second has no digits"},
      {"2026-03-02T09:15:00+0100", "the offset is not +hh:mm or -hh:mm"},
      {"2026-03-02T09:15:00+01", "the offset is not +hh:mm or -hh:mm"},
      {"2026-03-02T09:15:00+24:00", "the offset is out of range"},
      {"2026-03-02T09:15:00+01:60", "the offset is out of range"},
      {"2026-03-02T09:15:00Z ", "unexpected text after the offset"},
      {"2026-03-02T09:15:00ZZ", "unexpected text after the offset"},
      {"2026-13-02T09:15:00Z", "month 13 does not exist"},
      {"2026-00-02T09:15:00Z", "month 00 does not exist"},
      {"2026-02-29T09:15:00Z", "2026-02-29 is not a day of the calendar"},
      {"2026-04-31T09:15:00Z", "2026-04-31 is not a day of the calendar"},
      {"2026-03-00T09:15:00Z", "2026-03-00 is not a day of the calendar"},
      {"2026-03-02T24:00:00Z", "hour 24 is out of range"},
      {"2026-03-02T09:60:00Z", "minute 60 is out of range"},
      {"2016-12-31T23:59:60Z", "second 60 is out of range"},
      {"0001-01-01T00:00:00Z",
       "the instant lies outside the years the clock can hold (1678 to 2262)"},
      {"9999-12-31T23:59:59Z",
       "the instant lies outside the years the clock can hold (1678 to 2262)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_rfc3339(c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.reason);
  }
}

// The fewest-digits form loses nothing and must return the same instant. The stored form drops all
// below a millisecond, so 7us comes back as zero and the comparison is with the floored instant.
TEST(ParseRfc3339, RoundTripsBothWrittenForms) {
  const TimePoint instants[] = {
      at(2026, 3, 2, 9h + 15min),
      at(2026, 3, 2, 9h + 15min + 7ms),
      at(2026, 3, 2, 9h + 15min + 7us),
      at(2026, 3, 2, 9h + 15min + 7ns),
      at(1999, 12, 31, 23h + 59min + 59s + 999999999ns),
      at(1960, 1, 1, 12h + 1ms),
  };
  for (TimePoint t : instants) {
    const std::string fewest = format_rfc3339_fewest(t);
    SCOPED_TRACE(fewest);
    auto back = parse_rfc3339(fewest);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, t);

    auto millis = parse_rfc3339(format_rfc3339(t));
    ASSERT_TRUE(millis.has_value()) << millis.error();
    EXPECT_EQ(*millis, date::floor<std::chrono::milliseconds>(t));
  }
}

TEST(Now, FollowsTheTestClockUntilCleared) {
  const TimePoint fixed = at(2026, 3, 2, 9h + 15min + 42ms);
  set_test_now(fixed);
  EXPECT_EQ(now(), fixed);
  EXPECT_EQ(now_rfc3339(), "2026-03-02T09:15:00.042Z");

  // Other threads see the same fixed instant.
  std::vector<std::thread> threads;
  // Sized before any thread starts, so the elements never move and each thread writes its own one
  // without a lock.
  std::vector<TimePoint> seen(4);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = now(); });
  }
  // Joining first makes the threads' writes visible to the reads below.
  for (auto& thread : threads) thread.join();
  for (TimePoint t : seen) EXPECT_EQ(t, fixed);

  clear_test_now();
  // With the test clock released this is the machine's real time, so the machine's date must be
  // later than 1 January 2025.
  EXPECT_GT(now(), at(2025, 1, 1, 0ns));
  EXPECT_NE(now(), fixed);
}

TEST(Clock, TheProcessClockFollowsTheTestClockAndAFixedClockKeepsItsOwnTime) {
  const TimePoint fixed = at(2026, 3, 2, 9h + 15min + 42ms);
  const TimePoint own = at(2027, 1, 5, 23h);
  FixedClock clock(own);
  set_test_now(fixed);
  EXPECT_EQ(process_clock().now(), fixed);
  // The text function lives in the base class and calls the virtual now(), so each clock formats
  // its own time.
  EXPECT_EQ(process_clock().now_rfc3339(), "2026-03-02T09:15:00.042Z");
  EXPECT_EQ(clock.now(), own);

  // 23:00 on 5 January plus 90 minutes and 5ms passes midnight, so the date in the text changes
  // too.
  clock.advance(90min + 5ms);
  EXPECT_EQ(clock.now_rfc3339(), "2027-01-06T00:30:00.005Z");
  EXPECT_EQ(now(), fixed);

  clear_test_now();
  EXPECT_NE(process_clock().now(), fixed);
  EXPECT_EQ(clock.now_rfc3339(), "2027-01-06T00:30:00.005Z");
  clock.set(fixed);
  EXPECT_EQ(clock.now(), fixed);
}

TEST(UnixMillis, CountsFromTheEpochRoundingTowardsThePast) {
  EXPECT_EQ(unix_millis(at(1970, 1, 1, 0ns)), 0);
  EXPECT_EQ(unix_millis(at(2026, 3, 2, 9h + 15min + 589ms + 999us)), 1772442900589);
  // Half a millisecond before the epoch floors to -1; truncation would give 0.
  EXPECT_EQ(unix_millis(at(1969, 12, 31, 23h + 59min + 59s + 999500us)), -1);
}

// Only the exact name UTC, after a leading ':' or zoneinfo folder is removed, skips the library.
// Etc/UTC is looked up and keeps its own name. New York at 03:00Z is 22:00 the evening before, and
// Tokyo at 15:00Z is exactly midnight of the next day.
TEST(LocalDay, UsesTheZoneOfTheTzVariable) {
  struct Case {
    const char* tz;
    TimePoint t;
    std::string_view day;
    std::string_view zone;
  };
  const Case cases[] = {
      {"UTC", at(2026, 3, 2, 23h + 30min), "2026-03-02", "UTC"},
      {":UTC", at(2026, 3, 2, 23h + 59min), "2026-03-02", "UTC"},
      {"/usr/share/zoneinfo/UTC", at(2026, 3, 3, 0h), "2026-03-03", "UTC"},
      {"Etc/UTC", at(2026, 3, 2, 23h + 30min), "2026-03-02", "Etc/UTC"},
      {"Europe/Berlin", at(2026, 3, 2, 23h + 30min), "2026-03-03", "Europe/Berlin"},
      {":Europe/Berlin", at(2026, 3, 2, 22h + 59min), "2026-03-02", "Europe/Berlin"},
      {"America/New_York", at(2026, 3, 2, 3h), "2026-03-01", "America/New_York"},
      {"/usr/share/zoneinfo/Asia/Tokyo", at(2026, 3, 2, 15h), "2026-03-03", "Asia/Tokyo"},
      // Summer time: Berlin is two hours ahead in July.
      {"Europe/Berlin", at(2026, 7, 1, 22h + 30min), "2026-07-02", "Europe/Berlin"},
      // Like the C library, an unknown or empty TZ reads as UTC.
      {"Nowhere/Atlantis", at(2026, 3, 2, 23h + 30min), "2026-03-02", "UTC"},
      {"", at(2026, 3, 2, 23h + 30min), "2026-03-02", "UTC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    ScopedTz tz(c.tz);
    EXPECT_EQ(local_day(c.t), c.day);
    EXPECT_EQ(local_zone_name(), c.zone);
  }
}

// The system's zone is remembered between calls; asking again, and going back and forth between
// it and a zone TZ names, gives what the time zone library itself answers each time.
TEST(LocalDay, TheSystemZoneAgreesWithTheLibraryOnEveryAsk) {
  const TimePoint instants[] = {at(2026, 3, 2, 23h + 30min), at(2026, 3, 3, 0h + 30min),
                                at(2026, 7, 1, 12h), at(2026, 12, 31, 23h + 59min + 59s)};
  // The library throws when it cannot find the system's zone, so the test needs a machine that has
  // one.
  const date::time_zone* library_zone = date::current_zone();
  // Later rounds can be answered from the zone remembered in this thread, which must give the same
  // days as a fresh lookup.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    {
      ScopedTz tz(nullptr);
      for (const TimePoint t : instants) {
        const auto local = library_zone->to_local(date::floor<std::chrono::seconds>(t));
        EXPECT_EQ(local_day(t), date::format("%F", date::floor<date::days>(local)));
      }
      EXPECT_EQ(local_zone_name(), library_zone->name());
    }
    // The block above has closed, so its ScopedTz has already restored TZ and this one saves the
    // original value.
    ScopedTz tz("Asia/Tokyo");
    EXPECT_EQ(local_day(at(2026, 3, 2, 15h)), "2026-03-03");
    EXPECT_EQ(local_zone_name(), "Asia/Tokyo");
  }
}

// UTC is answered without the library; every local reading agrees with the library's own UTC
// zone, as it did when the library answered it.
TEST(LocalDay, TheUtcZoneAgreesWithTheLibrarysUtc) {
  const date::time_zone* library_utc = date::locate_zone("UTC");
  // The March and October instants lie close to the 01:00Z clock changes of European zones, where
  // UTC must show no shift. The last is near the end of the clock's range.
  const TimePoint instants[] = {at(1970, 1, 1, 0ns), at(2026, 3, 29, 1h + 30min),
                                at(2026, 10, 25, 0h + 59min + 59s + 999ms), at(2261, 12, 31, 23h)};
  for (const char* name : {"UTC", ":UTC"}) {
    SCOPED_TRACE(name);
    ScopedTz tz(name);
    // A null zone sends the local functions below down their UTC branch.
    EXPECT_EQ(local_zone(), nullptr);
    EXPECT_EQ(local_zone_name(), library_utc->name());
    for (const TimePoint t : instants) {
      const auto seconds = date::floor<std::chrono::seconds>(t);
      const auto local = library_utc->to_local(seconds);
      EXPECT_EQ(local_day(t), date::format("%F", date::floor<date::days>(local)));
      EXPECT_EQ(local_seconds_of_day(t), (local - date::floor<date::days>(local)).count());
      const WallTime wall = local_wall_time(t);
      EXPECT_EQ(wall.as_utc, TimePoint(library_utc->to_local(t).time_since_epoch()));
      // Without a zone both conversions leave the value alone, so even the 999ms must come back.
      EXPECT_EQ(local_to_instant(wall), t);
    }
  }
}

// Across the clock's whole range of years, the day is written as the library writes it.
TEST(LocalDay, WritesEveryYearAsTheLibraryDoes) {
  ScopedTz tz("UTC");
  // These years all have four digits, so day_text takes its own formatting path, with the
  // library's "%F" as the reference. Months of one and two digits and day 9 check the zero
  // padding.
  for (const int year : {1700, 1970, 2000, 2026, 2261}) {
    for (const unsigned month : {1u, 2u, 10u, 12u}) {
      SCOPED_TRACE(testing::Message() << year << "-" << month);
      const auto day = date::sys_days(date::year{year} / date::month{month} / date::day{9});
      EXPECT_EQ(local_day(at(year, month, 9, 12h)), date::format("%F", day));
    }
  }
}

}  // namespace
}  // namespace kelm
