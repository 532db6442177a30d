/*
 * Checks how answers word dates, windows, counts, names and cut-off text. The Compose fixture
 * opens a store file for each test and builds contexts with a fixed instant and a named zone, so
 * the expected strings do not depend on the machine's clock or zone. The remaining tests call
 * functions that need no context and use no store.
 */
#include "answers/compose.h"

#include <gtest/gtest.h>

#include <date/tz.h>

#include "store/store.h"
#include "support/temp_dir.h"

namespace kelm::answers {
namespace {

// Dereferences the parse result unchecked, so it is meant for well-formed literals.
TimePoint at(std::string_view text) { return *parse_rfc3339(text); }

// A context over a real store file with the clock fixed at `instant` in `zone`.
class Compose : public ::testing::Test {
 protected:
  Compose() {
    auto opened = store::open_store(dir_.path() / "index.sqlite3");
    EXPECT_TRUE(opened) << opened.error();
    store_ = std::move(*opened);
  }
  AnswerContext context(std::string_view instant, std::string_view zone) {
    // The context refers to the fixture's store, so it must not outlive the test. An unknown zone
    // name makes locate_zone throw.
    return AnswerContext(*store_, LocalNow{at(instant), date::locate_zone(std::string(zone))});
  }
  // Declared before store_ because members are destroyed in reverse order: the store goes first,
  // while its directory object still exists.
  support::TempDir dir_;
  std::unique_ptr<store::Store> store_;
};

TEST_F(Compose, FormatWhenShowsTodayYesterdayAndDatesInTheLocalZone) {
  // 23:30 UTC on 5 March is 00:30 on 6 March one hour ahead of UTC.
  const std::string_view instant = "2026-03-05T23:30:00.000Z";
  EXPECT_EQ(format_when(context("2026-03-06T12:00:00Z", "Europe/Paris"), instant), "today 00:30");
  EXPECT_EQ(format_when(context("2026-03-07T12:00:00Z", "Europe/Paris"), instant), "yesterday 00:30");
  // Two months on but in the same year, the date stands without its year; the next line crosses
  // into 2027 and gains it.
  EXPECT_EQ(format_when(context("2026-05-07T12:00:00Z", "Europe/Paris"), instant), "6 Mar");
  EXPECT_EQ(format_when(context("2027-01-07T12:00:00Z", "Europe/Paris"), instant), "6 Mar 2026");
  // Later than today (a clock set wrong) reads as a date.
  EXPECT_EQ(format_when(context("2026-03-01T12:00:00Z", "UTC"), instant), "5 Mar");
  // There is no 30 February, so parsing fails and the first ten characters are shown as they are,
  // not corrected to a real date.
  EXPECT_EQ(format_when(context("2026-03-01T12:00:00Z", "UTC"), "2026-02-30 junk"), "2026-02-30");
  EXPECT_EQ(format_when(context("2026-03-01T12:00:00Z", "UTC"), "soon"), "soon");
}

TEST_F(Compose, DayStartFollowsTheOffsetInForceAtMidnight) {
  const auto day = [](int y, unsigned m, unsigned d) {
    return Day(date::year(y) / date::month(m) / date::day(d));
  };
  auto paris = context("2026-03-29T12:00:00Z", "Europe/Paris");
  // Paris changes its clocks later that night, so midnight is still one hour ahead of UTC; by the
  // next midnight the difference is two hours.
  EXPECT_EQ(day_start(paris, day(2026, 3, 29)), "2026-03-28T23:00:00.000Z");  // still winter time
  EXPECT_EQ(day_start(paris, day(2026, 3, 30)), "2026-03-29T22:00:00.000Z");  // summer time
  // Santiago's clocks skip midnight on the day summer time starts: the day begins "now".
  auto santiago = context("2026-09-06T15:00:00Z", "America/Santiago");
  EXPECT_EQ(day_start(santiago, day(2026, 9, 6)), "2026-09-06T15:00:00.000Z");
  // Havana's midnight comes twice when summer time ends: the earlier one.
  auto havana = context("2026-11-01T12:00:00Z", "America/Havana");
  // The first midnight is four hours behind UTC, giving 04:00; the second, five hours behind,
  // would give 05:00.
  EXPECT_EQ(day_start(havana, day(2026, 11, 1)), "2026-11-01T04:00:00.000Z");

  // A Monday-to-Sunday range ends at the start of the following Monday.
  auto window = when_window(paris, when_range(day(2026, 12, 7), day(2026, 12, 13)));
  ASSERT_TRUE(window);
  EXPECT_EQ(window->first, "2026-12-06T23:00:00.000Z");
  // The range names 13 December as its last day, so it ends at midnight on the 14th, which is
  // 23:00 UTC on the 13th.
  EXPECT_EQ(window->second, "2026-12-13T23:00:00.000Z");
  EXPECT_EQ(when_window(paris, when_overdue()), std::nullopt);
}

TEST_F(Compose, AWindowHoldsAMessageStoredAtItsFirstInstant) {
  auto utc = context("2026-03-06T12:00:00Z", "UTC");
  const auto day = Day(date::year(2026) / date::March / date::day(6));
  const auto window = when_window(utc, when_day(day));
  const std::string received = format_rfc3339(at("2026-03-06T00:00:00Z"));
  // The lower bound is inclusive. Both sides come from format_rfc3339, so equal instants give
  // equal text; a different number of fraction digits would break the comparison.
  EXPECT_GE(received, window->first);
  EXPECT_LT(received, window->second);
}

// The page tells an answer's sources apart by these words.
TEST(AnswerSources, EachKindIsWrittenAsItsWord) {
  const std::pair<SourceKind, std::string_view> cases[] = {{SourceKind::kMessage, "message"},
                                                           {SourceKind::kChain, "chain"},
                                                           {SourceKind::kMemory, "memory"},
                                                           {SourceKind::kWeb, "web"}};
  for (const auto& [kind, word] : cases) {
    SCOPED_TRACE(word);
    const auto written = write_json(AnswerSource{kind, "id-1", "Budget", std::nullopt});
    // Comparing the whole text pins the field names, their order and the explicit null for a
    // missing time, not just the word for the kind.
    EXPECT_EQ(written.dump(),
              R"({"kind":")" + std::string(word) + R"(","id":"id-1","label":"Budget","when":null})");
  }
  index::IndexedMessage message;
  message.id = "m1";
  message.received_at = "2026-03-01T09:00:00.000Z";
  EXPECT_EQ(write_json(answer_item_from_message(message))["kind"], "message");
}

TEST(ComposeWords, CountsNamesAndMarkdown) {
  EXPECT_EQ(count_phrase(1, "message", "messages"), "1 message");
  EXPECT_EQ(count_phrase(0, "message", "messages"), "0 messages");
  EXPECT_EQ(count_phrase(2, "message", "messages"), "2 messages");
  // The singular is for exactly 1; zero and negative numbers take the plural.
  EXPECT_EQ(count_phrase(-1, "day", "days"), "-1 days");
  EXPECT_EQ(display_name_or_address(std::string("  "), "ann@x.io"), "ann@x.io");
  // Lower-cased, this name equals the address, so it counts as no name and the stored address is
  // shown.
  EXPECT_EQ(display_name_or_address(std::string("Ann@X.io"), "ann@x.io"), "ann@x.io");
  EXPECT_EQ(display_name_or_address(std::string(" Ann Berg "), "ann@x.io"), "Ann Berg");
  EXPECT_EQ(display_name_or_address(std::nullopt, "ann@x.io"), "ann@x.io");
  // Parentheses stay unescaped: with the square brackets escaped, the text no longer forms a
  // Markdown link. The line break becomes a space.
  EXPECT_EQ(md("**Win** a [prize](http://x) <b>_now_</b>\nsoon"),
            "\\*\\*Win\\*\\* a \\[prize\\](http://x) \\<b\\>\\_now\\_\\</b\\> soon");
  EXPECT_EQ(class_line("marketing", 1, 3), "- newsletters and marketing — 1 message (33%)");
  EXPECT_EQ(class_line("human", 0, 0), "- from people — 0 messages (\u2013)");
  EXPECT_EQ(list_cut(25, 10), "\n\n\u2026and 15 more.");
  EXPECT_EQ(list_cut(10, 10), "");
}

TEST(ComposeWords, ALongTroubleIsCutAtAWordAndSaysSo) {
  struct Case {
    std::string_view text;
    std::string_view want;
    // The default matches the limit sync_notes passes.
    std::size_t limit = 80;
  };
  // The cases cover text that fits, a cut between words, a cut that leaves separators behind, and
  // text with no space. In the second, the first 79 characters end exactly after "fill", yet that
  // word goes too, because the cut drops whatever follows its last space. The last counts
  // characters, not bytes: each accented letter takes two bytes, and four remain beside the mark.
  const Case cases[] = {
      {"imap.example.com did not answer", "imap.example.com did not answer"},
      {"local-only mode: Kelm's mailbox is not read. Connect a mailbox directly to fill the index.",
       "local-only mode: Kelm's mailbox is not read. Connect a mailbox directly to\u2026"},
      {"the server refused the password for founder@acme.example \u00b7 imap.example.com did not "
       "answer",
       "the server refused the password for founder@acme.example \u00b7 imap.example.com\u2026"},
      {"the server refused the password for founder@acme.example, one two \u00b7 imap.example.com",
       "the server refused the password for founder@acme.example, one two\u2026"},
      {std::string_view("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"), "\u00e9\u00e9\u00e9\u00e9\u2026", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cut_at_word(c.text, c.limit), c.want);
  }
}

}  // namespace
}  // namespace kelm::answers
