/*
 * Checks the removal of unsupported claims, the fate of the headline and the wording that names
 * unread sources. A small splitter and a builder of coverage values feed empty_claim_kinds, mostly
 * from a table that pairs content with the expected text and removal count. The remaining cases
 * call unread_sources_line and day_part directly.
 */
#include "brief/coverage_checks.h"

#include <gtest/gtest.h>

#include "core/text.h"

namespace kelm::brief {
namespace {

using cloud::ReadingState;

// Sentences end after ".", "!" or "?"; enough for the checks, which take the brief's splitter.
std::vector<std::string> sentences(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  for (char c : text) {
    current.push_back(c);
    if (c == '.' || c == '!' || c == '?') {
      // Skips pieces of white space alone, and trimming removes the space left after the previous
      // sentence, as the splitter's contract asks.
      if (!trim(current).empty()) out.push_back(trim(current));
      current.clear();
    }
  }
  // Text after the last end mark still counts as a sentence.
  if (!trim(current).empty()) out.push_back(trim(current));
  return out;
}

// The four arguments share one type, so a swapped pair would compile; the order is owed, mail,
// calendar, tasks.
cloud::BriefCoverage coverage(ReadingState owed, ReadingState mail, ReadingState calendar,
                              ReadingState tasks) {
  cloud::BriefCoverage c;
  c.owed.reading = owed;
  c.mail.reading = mail;
  c.calendar.reading = calendar;
  c.tasks.reading = tasks;
  return c;
}

constexpr auto kDone = ReadingState::kComplete;

TEST(BriefChecks, UncoveredClaimsAreRemoved) {
  struct Case {
    std::string_view name;
    cloud::BriefCoverage coverage;
    std::string_view content;
    std::string_view want;
    std::uint64_t removed;
  };
  // The double space in the first row comes back single because kept sentences are rejoined with
  // one space. In the stale mail row, "Nothing is waiting" falls to the waiting pattern and "No
  // new mail" to the mail pattern, which makes 2. In the tasks row "The inbox is quiet" stays,
  // since mail was complete.
  const Case cases[] = {
      {"all complete", coverage(kDone, kDone, kDone, kDone),
       "You have no meetings today.  Mail is quiet.\n\nAll caught up.",
       "You have no meetings today. Mail is quiet.\n\nAll caught up.", 0},
      {"calendar partial", coverage(kDone, kDone, ReadingState::kPartial, kDone),
       "You have no meetings today. The calendar is clear after lunch. Ann wrote about the deck.",
       "Ann wrote about the deck.", 2},
      {"mail stale", coverage(kDone, ReadingState::kStale, kDone, kDone),
       "Nothing is waiting on you. No new mail arrived overnight. Lunch with Bo.", "Lunch with Bo.",
       2},
      {"tasks unavailable", coverage(kDone, kDone, kDone, ReadingState::kUnavailable),
       "There are no open tasks. The inbox is quiet.", "The inbox is quiet.", 1},
      {"mail and calendar", coverage(kDone, ReadingState::kPartial, ReadingState::kPartial, kDone),
       "No meetings today.\n\nNothing is waiting.",
       "Kelm could not fully read your mail or your calendar this morning, so it is not saying "
       "the day is clear.",
       2},
      {"empty content", coverage(kDone, kDone, kDone, kDone), "", "Nothing to report this morning.", 0},
      {"three unread",
       coverage(ReadingState::kPartial, ReadingState::kPartial, kDone, ReadingState::kPartial), "",
       "Kelm could not fully read what is owed, your mail or your tasks this morning, so it is not "
       "saying the day is clear.",
       0},
      {"paragraph emptied", coverage(kDone, kDone, ReadingState::kNotChecked, kDone),
       "Ann wrote.\n\nNo meetings today.\n\nBo called.", "Ann wrote.\n\nBo called.", 1},
  };
  for (const auto& c : cases) {
    // Names the table row in a failure message, as all rows share the same two expectations.
    SCOPED_TRACE(c.name);
    // No headline is passed, so the count comes from the content alone.
    auto out = empty_claim_kinds(std::nullopt, c.content, c.coverage, sentences);
    EXPECT_EQ(out.content, c.want);
    EXPECT_EQ(out.removed, c.removed);
  }
}

TEST(BriefChecks, AHeadlineClaimingAFreeDayGoes) {
  auto c = coverage(kDone, kDone, ReadingState::kNotChecked, kDone);
  // "free day" matches the calendar pattern and the calendar was not checked; the content makes no
  // claim, so the count of 1 is the headline's.
  auto out = empty_claim_kinds(std::string("A free day ahead"), "Ann wrote.", c, sentences);
  EXPECT_EQ(out.headline, std::nullopt);
  EXPECT_EQ(out.removed, 1u);
  auto kept = empty_claim_kinds(std::string("Board day"), "Ann wrote.", c, sentences);
  EXPECT_EQ(kept.headline, "Board day");
  EXPECT_EQ(unread_sources_line(coverage(kDone, kDone, ReadingState::kStale, kDone)),
            "Kelm could not fully read your calendar this morning, so it is not saying the day is "
            "clear.");
}

// A brief written again later in the day names the part of the day it was written in.
TEST(BriefChecks, TheSentenceAboutUnreadSourcesNamesThePartOfTheDay) {
  // Holds both sides of each boundary, 11 and 12, 17 and 18, with the first and last hour of the
  // day.
  const std::pair<int, std::string_view> hours[] = {
      {0, "this morning"},    {6, "this morning"},    {11, "this morning"}, {12, "this afternoon"},
      {17, "this afternoon"}, {18, "this evening"},   {23, "this evening"}};
  for (const auto& [hour, want] : hours) {
    SCOPED_TRACE(hour);
    EXPECT_EQ(day_part(hour), want);
  }
  // Only what is owed is unread here, which shows that complete mail does not save a claim that
  // nothing is waiting.
  const auto c = coverage(ReadingState::kPartial, kDone, kDone, kDone);
  EXPECT_EQ(empty_claim_kinds(std::nullopt, "Nothing is waiting on you.", c, sentences,
                              day_part(18))
                .content,
            "Kelm could not fully read what is owed this evening, so it is not saying the day is "
            "clear.");
  EXPECT_EQ(unread_sources_line(coverage(kDone, kDone, kDone, kDone), day_part(15)),
            "Nothing to report this afternoon.");
}

}  // namespace
}  // namespace kelm::brief
