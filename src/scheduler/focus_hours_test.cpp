/*
 * Checks how focus hours are read from text, matched against a minute of the day, and stored. The
 * first three tests work on plain values, with show turning a missing result into "none" so that
 * refused texts sit in the same tables as accepted ones. The saving tests use the fixture's store
 * and look at the raw settings as well as the answer, since the lenient reading could otherwise
 * hide a wrong write.
 */
#include "scheduler/focus_hours.h"

#include <gtest/gtest.h>

#include "core/text.h"
#include "store/settings.h"
#include "support/index_fixture.h"

namespace kelm::scheduler {
namespace {

std::string show(std::optional<std::uint16_t> minutes) {
  return minutes ? std::to_string(*minutes) : "none";
}
std::string show(std::optional<FocusHours> focus) {
  return focus ? format_focus_hours(*focus) : "none";
}

TEST(ClockMinutes, ReadsHoursAndMinutesAndRefusesTheRest) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  // "+7:+30" gives 7 * 60 + 30 = 450. An hour of 70000 is more than 16 bits hold and must be
  // refused like any other hour above 23.
  const Case cases[] = {
      {"09:05", "545"}, {"9:5", "545"},    {" 23:59 ", "1439"}, {"+7:+30", "450"},
      {"0:0", "0"},     {"24:00", "none"}, {"12:60", "none"},   {"12:30:00", "none"},
      {"-1:00", "none"}, {"12", "none"},   {":30", "none"},     {"+:30", "none"},
      {"1 2:00", "none"}, {"70000:00", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(show(parse_clock_minutes(c.text)), c.want);
  }
}

TEST(FocusHoursText, ReadsTwoDifferentTimesJoinedByADash) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  // Splitting 09:00-17:00-18:00 at its first dash leaves 17:00-18:00 as the second half, which is
  // no clock time. The no-break and ideographic spaces in the last row count as white space to
  // trim.
  const Case cases[] = {
      {"7:30-22:0", "07:30-22:00"},   {" 22:00 - 06:00 ", "22:00-06:00"},
      {"09:00-09:00", "none"},        {"25:00-06:00", "none"},
      {"09:00", "none"},              {"", "none"},
      {"09:00-17:00-18:00", "none"},  {"\u00a009:00-17:00\u3000", "09:00-17:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(show(parse_focus_hours(c.text)), c.want);
  }
}

TEST(FocusHoursInside, StartIsInsideEndIsOutsideAlsoPastMidnight) {
  struct Case {
    std::string_view focus;
    std::string_view clock;
    bool inside;
  };
  // 22:00-06:00 is 1320 to 360, so 23:30 (1410) is inside for being past the start, and 05:59
  // (359) for being before the end.
  const Case cases[] = {
      {"22:00-06:00", "23:30", true},  {"22:00-06:00", "05:59", true},
      {"22:00-06:00", "06:00", false}, {"22:00-06:00", "21:59", false},
      {"22:00-06:00", "22:00", true},  {"09:00-17:00", "09:00", true},
      {"09:00-17:00", "17:00", false}, {"09:00-17:00", "08:59", false},
      {"09:00-17:00", "12:00", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.focus) + " at " + std::string(c.clock));
    // Both texts of a row must read, since the optionals are dereferenced unchecked.
    EXPECT_EQ(inside_focus_hours(*parse_clock_minutes(c.clock), *parse_focus_hours(c.focus)),
              c.inside);
  }
}

class NotifyPrefsStore : public index::testing::IndexTest {
 protected:
  // Tells a key never written ("absent") from a stored empty text, though load_notify_prefs reads
  // both as no focus hours.
  std::string setting(std::string_view key) {
    auto value = store::load_setting(store(), key);
    if (!value) return "error: " + value.error();
    return value->value_or("absent");
  }
};

TEST_F(NotifyPrefsStore, FreshStoreIsOnWithoutFocusHours) {
  auto prefs = load_notify_prefs(store());
  ASSERT_TRUE(prefs) << prefs.error();
  EXPECT_TRUE(prefs->enabled);
  EXPECT_FALSE(prefs->focus);
}

TEST_F(NotifyPrefsStore, StoredValuesAreReadLeniently) {
  struct Case {
    std::string_view enabled;
    std::string_view focus;
    bool want_enabled;
    std::string_view want_focus;
  };
  const Case cases[] = {
      {"0", "9:00-17:30", false, "09:00-17:30"},
      {"", "", true, "none"},
      {"false", "09:00-09:00", true, "none"},
      {"1", "nonsense", true, "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.enabled) + "|" + std::string(c.focus));
    // Written directly, since save_notify_prefs would refuse rows such as 09:00-09:00 and
    // nonsense.
    ASSERT_TRUE(store::save_setting(store(), store::kNotifyEnabled, c.enabled));
    ASSERT_TRUE(store::save_setting(store(), store::kNotifyFocus, c.focus));
    auto prefs = load_notify_prefs(store());
    ASSERT_TRUE(prefs) << prefs.error();
    EXPECT_EQ(prefs->enabled, c.want_enabled);
    EXPECT_EQ(show(prefs->focus), c.want_focus);
  }
}

TEST_F(NotifyPrefsStore, SavingNormalisesTheFocusAndAnswersWhatWasStored) {
  auto saved = save_notify_prefs(store(), false, std::string(" 7:30-22:0 "));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_FALSE(saved->enabled);
  EXPECT_EQ(show(saved->focus), "07:30-22:00");
  EXPECT_EQ(setting(store::kNotifyEnabled), "0");
  EXPECT_EQ(setting(store::kNotifyFocus), "07:30-22:00");

  // No focus and a blank one must both store an empty text over the earlier hours.
  for (const auto& clear : {std::optional<std::string>(), std::optional<std::string>("   ")}) {
    auto cleared = save_notify_prefs(store(), true, clear);
    ASSERT_TRUE(cleared) << cleared.error();
    EXPECT_FALSE(cleared->focus);
    EXPECT_EQ(setting(store::kNotifyFocus), "");
    EXPECT_EQ(setting(store::kNotifyEnabled), "1");
  }
}

TEST_F(NotifyPrefsStore, AFocusThatDoesNotReadIsRefusedAndNothingIsSaved) {
  ASSERT_TRUE(save_notify_prefs(store(), true, std::string("09:00-17:00")));
  // Each attempt also asks for notifications off, so saving enabled ahead of the focus check would
  // show as "0" below.
  for (std::string_view bad : {"09:00-09:00", " 25:00-06:00 ", "soon"}) {
    SCOPED_TRACE(bad);
    auto refused = save_notify_prefs(store(), false, std::string(bad));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "focus hours must read HH:MM-HH:MM, not `" + trim(bad) + "`");
    EXPECT_EQ(setting(store::kNotifyEnabled), "1");
    EXPECT_EQ(setting(store::kNotifyFocus), "09:00-17:00");
  }
}

}  // namespace
}  // namespace kelm::scheduler
