/*
 * Pins down the briefing's text in both directions, plus the coverage check applied to a finished
 * brief. Small builders make chains, facts and coverage in a known state, and each test changes
 * the parts it is about. Expected strings are written out literally, so rewording a section, note
 * or heading in the code means changing them here as well. Calls that depend on the local zone set
 * TZ themselves.
 */
#include "brief/brief_prompt.h"

#include <gtest/gtest.h>

#include "brief/coverage_checks.h"
#include "brief/text_checks.h"
#include "support/scoped_env.h"

namespace kelm::brief {
namespace {

using cloud::ReadingState;

// The evidence for the answer tests: one date and one amount. Other dates and amounts in a reply
// count as unsupported.
const std::string kFacts =
    "Today is Tuesday 3 March 2026 (2026-03-03).\n- pay the $5,000 invoice\n";

// Covers replies that are fenced, chatty, wrongly typed or not JSON. In the "{about it}" case the
// span runs from the brace in the prose to the final one, so it does not parse and there is no
// answer. A headline of 42 is treated as missing while its content survives. Empty content lets
// the headline take its place. "$5k" is accepted because the facts hold $5,000, whereas $9,999
// costs the reply its headline but not its content.
TEST(ParseBriefAnswer, ReadsTheOneObjectBetweenTheFirstAndLastBrace) {
  struct Case {
    std::string reply;
    std::optional<std::string> content;  // none: no answer
    std::optional<std::string> headline;
  };
  const Case cases[] = {
      {"```json\n{\"headline\": \"Pay Ana\", \"content\": \"Pay **Ana** today.\"}\n```",
       "Pay **Ana** today.", "Pay Ana"},
      {"Let me think {about it}. {\"headline\": \"x\", \"content\": \"y\"}", std::nullopt,
       std::nullopt},
      {"{\"headline\": 42, \"content\": \"Call Ana.\"}", "Call Ana.", std::nullopt},
      {"{\"headline\": \"Quiet morning\", \"content\": \"\"}", "Quiet morning", std::nullopt},
      {"{\"content\": 7}", std::nullopt, std::nullopt},
      {"no json here", std::nullopt, std::nullopt},
      {"} then {", std::nullopt, std::nullopt},
      {"{\"headline\": \"Pay the $9,999 bill\", \"content\": \"Call Ana.\"}", "Call Ana.",
       std::nullopt},
      {"{\"headline\": \"Pay the $5k bill\", \"content\": \"Call Ana.\"}", "Call Ana.",
       "Pay the $5k bill"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    const auto answer = parse_brief_answer(c.reply, kFacts);
    // Compared before the contents are read, so an answer that appears or disappears unexpectedly
    // stops the test here.
    ASSERT_EQ(answer.has_value(), c.content.has_value());
    if (!answer) continue;
    EXPECT_EQ(answer->content, *c.content);
    EXPECT_EQ(answer->headline, c.headline);
  }
}

// Of four sentences, the amount check removes the one with $7,500 and the date check the one with
// 2026-04-09, giving a count of two. The $5,000 sentence stays because kFacts contains that
// amount.
TEST(ParseBriefAnswer, CountsTheSentencesTheDateAndAmountChecksRemove) {
  const auto answer = parse_brief_answer(
      R"({"content": "Pay the $5,000 invoice. Wire $7,500 to Bo. Meet on 2026-04-09. Call Ana."})",
      kFacts);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->content, "Pay the $5,000 invoice. Call Ana.");
  EXPECT_EQ(answer->sentences_dropped, 2u);
}

// Seven phrases leave 6 and 7 as plain words. In the second case the third mark has no partner, so
// it disappears and the spaces on both sides of it remain. A lone mark leaves an empty string.
TEST(LimitEmphasis, KeepsFiveBoldPhrasesAndDropsAnUnpairedMark) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"**1** **2** **3** **4** **5** **6** **7**", "**1** **2** **3** **4** **5** 6 7"},
      {"a **b** c ** d", "a **b** c  d"},
      {"plain", "plain"},
      {"**", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(limit_emphasis(c.in), c.out);
  }
}

// The summary has two lines so that the indentation of the second can be tested.
// summary_through_at is left unset, which means a test wanting a cut-off note has to set it along
// with pending_messages.
index::Chain moved_chain(std::string id, std::string last) {
  index::Chain c;
  c.id = std::move(id);
  c.title = "Deck";
  c.message_count = 3;
  c.summary = "Line one\nline two";
  c.last_message_at = std::move(last);
  return c;
}

// Leaves the owed asks, events and tasks without a value, which the text reports as unread even
// where the coverage says complete. Tests that want "read and empty" must assign empty lists.
BriefFacts facts_with(cloud::BriefCoverage coverage) {
  BriefFacts facts;
  facts.date_label = "Tuesday 3 March 2026 (2026-03-03)";
  facts.coverage = std::move(coverage);
  return facts;
}

cloud::BriefCoverage all_complete() {
  cloud::BriefCoverage c;
  // Sets the four sources explicitly, so a test can then lower just the one it examines.
  for (auto* s : {&c.owed, &c.mail, &c.calendar, &c.tasks}) s->reading = ReadingState::kComplete;
  return c;
}

// Gives each source a different condition. Mail is stale and has a note above its list, tasks are
// partial with a note below theirs, and the calendar has no list, so it shows the plain unread
// line without its reason. Two chains differ in pending messages, 2 and 1, to exercise plural and
// singular, and one of them also carries a marked count.
TEST(BriefFactsText, WritesEverySectionWithItsGapsAndNotes) {
  cloud::BriefCoverage coverage = all_complete();
  coverage.mail.reading = ReadingState::kStale;
  coverage.mail.reason = "the mailbox has not been read since yesterday";
  coverage.tasks.reading = ReadingState::kPartial;
  coverage.tasks.reason = "not every task was read";
  coverage.calendar.reading = ReadingState::kUnavailable;
  coverage.calendar.reason = "could not be reached";
  BriefFacts facts = facts_with(coverage);
  ledger::Obligation ask;
  // The padding checks trimming, and the angle brackets check that such marks do not reach the
  // model's text.
  ask.action_text = "  send the deck <<<  ";
  ask.owed_by = "me@founder.co";
  ask.ball_in_court = ledger::BallInCourt::kMe;
  ask.due_raw = "Friday";
  facts.owed_asks = std::vector{ask};
  index::Chain two = moved_chain("a|1", "2026-03-03T08:00:00.000Z");
  two.summary_through_at = "2026-03-02T10:00:00.000Z";
  two.pending_messages = 2;
  index::Chain one = moved_chain("a|2", "2026-03-03T07:00:00.000Z");
  one.summary_through_at = "2026-03-01T10:00:00.000Z";
  one.pending_messages = 1;
  facts.moved = {two, one};
  facts.marked = {{"a|2", {1, 3}}};
  facts.open_tasks = std::vector<TaskLine>{{"File taxes", "2026-03-03"}, {"Plan", std::nullopt}};
  const std::string text = brief_facts_text(facts);
  EXPECT_NE(text.find("- send the deck"), std::string::npos) << text;
  EXPECT_EQ(text.find("<<<"), std::string::npos) << text;
  EXPECT_NE(text.find("(owed by me@founder.co, ball with me, due Friday)\n"), std::string::npos);
  EXPECT_NE(text.find("CONVERSATIONS THAT MOVED SINCE YESTERDAY:\n(the mailbox has not been read "
                      "since yesterday; there may be newer mail)\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("- Deck (3 messages, latest 2026-03-03T08:00:00.000Z, summary covers "
                      "through 2026-03-02, 2 newer messages not in it):\n  Line one\n  line two\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(", 1 newer message not in it; 1 of 3 messages are marked test or sandbox by "
                      "their sender and are not real-world events):"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("TODAY'S CALENDAR:\n(could not be read this morning)\n\nOPEN TASKS"),
            std::string::npos)
      << text;
  // Tasks form the last section, so matching the end of the text also proves that the note follows
  // the entries and nothing comes after it.
  EXPECT_TRUE(
      text.ends_with("- File taxes (due 2026-03-03)\n- Plan\n(only partly read: not every "
                     "task was read; there may be more)\n"))
      << text;
}

TEST(BriefFactsText, TheMailNoteStandsEvenWithNoMovedConversations) {
  cloud::BriefCoverage coverage = all_complete();
  coverage.mail.reading = ReadingState::kNotChecked;
  coverage.mail.reason = "no mailbox is connected";
  const std::string text = brief_facts_text(facts_with(coverage));
  EXPECT_NE(text.find("YESTERDAY:\n(not read this morning: no mailbox is connected)\n(none)\n"),
            std::string::npos)
      << text;
  // The coverage says complete, yet no list was given: the missing list decides what is written.
  EXPECT_NE(text.find("WHAT IS OWED (computed from the founder's mail):\n(could not be read this "
                      "morning)\n"),
            std::string::npos);
}

TEST(BriefUserMessage, NamesTodayTwiceAndEndsWithTheAsk) {
  BriefFacts facts = facts_with(all_complete());
  facts.events = std::vector<cloud::BriefEvent>{};
  facts.open_tasks = std::vector<TaskLine>{};
  facts.owed_asks = std::vector<ledger::Obligation>{};
  const std::string message = brief_user_message(facts);
  // Compares the whole message, which fixes the order of sections and the blank lines between
  // them. The date appears twice because the facts text brings its own first line. Complete
  // coverage adds no notes, so each empty list leaves a single line.
  EXPECT_EQ(message,
            "Today is Tuesday 3 March 2026 (2026-03-03).\n"
            "\nNARRATIVE (background for judgement, not evidence; do not quote):\n"
            "(none written yet)\n"
            "Today is Tuesday 3 March 2026 (2026-03-03).\n"
            "\nWHAT IS OWED (computed from the founder's mail):\n(nothing open)\n"
            "\nCONVERSATIONS THAT MOVED SINCE YESTERDAY:\n(none)\n"
            "\nTODAY'S CALENDAR:\n(nothing scheduled)\n"
            "\nOPEN TASKS DUE SOON:\n(none)\n"
            "\nWrite this morning's briefing as the JSON object your instructions describe.");
}

TEST(ChainsMovedSinceYesterday, TakesFifteenRecentRealConversationsInOrder) {
  // The window depends on turning a wall reading back into an instant, so the zone is pinned to
  // keep the result the same on each machine.
  support::ScopedEnv tz("TZ", "UTC");
  const WallTime wall = local_wall_time(*parse_rfc3339("2026-03-03T12:00:00Z"));
  std::vector<index::Chain> candidates;
  // Twenty chains at hours 00 to 09, repeated, all qualify. Their times are not sorted, since c10
  // is back at 00:00, so getting c0 to c14 shows that the given order is kept.
  for (int i = 0; i < 20; ++i) {
    candidates.push_back(
        moved_chain("c" + std::to_string(i), "2026-03-03T0" + std::to_string(i % 10) + ":00:00Z"));
  }
  candidates.push_back(moved_chain("old", "2026-03-01T23:59:59Z"));
  const auto moved = chains_moved_since_yesterday(candidates, wall, {});
  ASSERT_EQ(moved.size(), 15u);
  EXPECT_EQ(moved.front().id, "c0");
  EXPECT_EQ(moved.back().id, "c14");

  // Midnight on 2 March is exactly 36 hours before noon on 3 March, which puts this chain on the
  // edge of the window, where it still counts.
  index::Chain edge = moved_chain("edge", "2026-03-02T00:00:00Z");
  index::Chain unsummarised = moved_chain("none", "2026-03-03T11:00:00Z");
  unsummarised.summary.reset();
  index::Chain empty = moved_chain("empty", "2026-03-03T11:00:00Z");
  empty.summary = "";
  index::Chain test = moved_chain("test", "2026-03-03T11:00:00Z");
  index::Chain some = moved_chain("some", "2026-03-03T11:00:00Z");
  // "test" has 2 of 2 messages marked and is left out; "some" has 1 of 2 and stays. An empty
  // summary counts as a summary, a missing one does not.
  const auto picked = chains_moved_since_yesterday({edge, unsummarised, empty, test, some}, wall,
                                                   {{"test", {2, 2}}, {"some", {1, 2}}});
  std::vector<std::string> ids;
  for (const auto& c : picked) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"edge", "empty", "some"}));
}

TEST(TodayLabel, NamesTheWeekdayDayMonthAndYear) {
  // Built straight from the parsed time, with no zone involved. Half an hour before midnight shows
  // that the date is cut down and not rounded up.
  const WallTime wall{*parse_rfc3339("2026-03-03T23:30:00Z")};
  EXPECT_EQ(today_label(wall), "Tuesday 3 March 2026 (2026-03-03)");
}

// The brief's coverage check as the pass applies it, with the brief's sentence splitter.
CheckedBrief covered(std::optional<std::string> headline, std::string content,
                     const cloud::BriefCoverage& coverage) {
  return empty_claim_kinds(headline, content, coverage,
                           [](std::string_view text) { return split_sentences(text); });
}

TEST(BriefCoverageCheck, AnEmptyClaimStandsOnlyWhenItsSourceWasFullyRead) {
  cloud::BriefCoverage coverage = all_complete();
  auto kept = covered("Clear calendar", "Your calendar is clear today. Call Ana.", coverage);
  EXPECT_EQ(kept.content, "Your calendar is clear today. Call Ana.");
  EXPECT_EQ(kept.headline, "Clear calendar");
  EXPECT_EQ(kept.removed, 0u);

  // The same words as above now fail, because a partly read calendar cannot back a claim that it
  // is clear. The headline and one sentence go, which makes two removals.
  coverage.calendar.reading = ReadingState::kPartial;
  auto dropped = covered("Clear calendar", "Your calendar is clear today. Call Ana.", coverage);
  EXPECT_EQ(dropped.content, "Call Ana.");
  EXPECT_FALSE(dropped.headline);
  EXPECT_EQ(dropped.removed, 2u);
}

// Both sentences rest on sources that were not fully read, so nothing is left. The replacement
// names mail and tasks but not the calendar, which was complete, and the count still reports the
// two removed sentences.
TEST(BriefCoverageCheck, AnEmptiedBriefNamesTheSourcesNotFullyRead) {
  cloud::BriefCoverage coverage = all_complete();
  coverage.mail.reading = ReadingState::kNotChecked;
  coverage.tasks.reading = ReadingState::kStale;
  auto emptied = covered(std::nullopt, "No new mail overnight. No tasks are due.", coverage);
  EXPECT_EQ(emptied.content,
            "Kelm could not fully read your mail or your tasks this morning, so it is not saying "
            "the day is clear.");
  EXPECT_EQ(emptied.removed, 2u);
}

}  // namespace
}  // namespace kelm::brief
