/*
 * Checks the text rules behind filed tasks: building a title, cutting it to length, shortening a
 * sender's name and picking the listed task an ask matches. The cases hand literal values straight
 * to pure functions, so no store or account service is needed and the tests share no state. The
 * last test covers the triage library's clause and action tests, called by their triage:: names.
 */
#include "filing/titles.h"

#include <gtest/gtest.h>

#include <glib.h>

#include "triage/clauses.h"
#include "triage/merging.h"

namespace kelm::filing {
namespace {

TEST(FilingTitle, NamesTheOtherPartyAndTagsWhatTheTitleDoesNotSay) {
  struct Case {
    std::string_view action;
    std::optional<std::string> name;
    std::optional<std::string> subject;
    std::string_view want;
  };
  // A name put into the sentence is not repeated as a tag, while "Reply to somebody" has no phrase
  // to replace and so gets "(Dana)". Subjects that add nothing are left out: "Contract renewal"
  // shares "contract" with its action.
  const Case cases[] = {
      {"Reply to this email.", "Dana", std::nullopt, "Reply to Dana"},
      {"please get back to them about the offer", "Dana", std::nullopt,
       "Please get back to Dana about the offer"},
      {"Read the attached message", "Dana", std::nullopt, "Read Dana's email"},
      {"Reply with the signed contract", "Dana", std::nullopt,
       "Reply to Dana with the signed contract"},
      {"Reply to somebody", "Dana", std::nullopt, "Reply to somebody (Dana)"},
      {"Reply to this email", std::nullopt, std::nullopt, "Reply to this email"},
      {"Send the deck", std::nullopt, "Re: Quick question!", "Send the deck"},
      {"Send the deck", std::nullopt, "(no subject)", "Send the deck"},
      {"Sign the contract", "Dana", "Contract renewal", "Sign the contract (Dana)"},
      {"Send the numbers", "Dana", "Re: Fwd: [ext] Q3 budget", "Send the numbers (Dana: Q3 budget)"},
      {"Send Dana the numbers", "Dana", "Dana - Q3 budget", "Send Dana the numbers (Q3 budget)"},
  };
  for (const auto& c : cases) {
    // Names the failing action, since each case fails at the same source line.
    SCOPED_TRACE(c.action);
    EXPECT_EQ(filing_title_from_message(c.action, c.name, c.subject), c.want);
  }
}

TEST(FilingTitle, ALongTitleKeepsTheNameOrDropsTheTag) {
  // 78 characters without a space. The tag " (Dana)" takes 7 of the 80, leaving 73 for the title:
  // 72 letters and the ellipsis.
  const std::string long_title = "A" + std::string(77, 'a');
  const auto with_name = filing_title_from_message(long_title, "Dana", std::nullopt);
  EXPECT_EQ(with_name, truncate_chars(long_title, 73) + " (Dana)");
  // Counts characters, because the ellipsis is three bytes in UTF-8 and the byte length is 82.
  EXPECT_LE(g_utf8_strlen(with_name.c_str(), -1), 80);
  // With this subject as a tag the title would reach 98 characters, so the tag goes and the action
  // stays whole.
  const auto subject_only = filing_title_from_message(long_title, std::nullopt, "Quarterly numbers");
  EXPECT_EQ(subject_only, long_title);
}

TEST(TruncateChars, CutsAtASpaceInTheSecondHalfAndEndsWithAnEllipsis) {
  EXPECT_EQ(truncate_chars("abc", 3), "abc");
  EXPECT_EQ(truncate_chars("hello world foo", 10), "hello…");
  EXPECT_EQ(truncate_chars("abcdefghijk", 10), "abcdefghi…");
  // 11 characters but 13 bytes, so a limit counted in bytes would wrongly cut it.
  EXPECT_EQ(truncate_chars("héllo wörld", 11), "héllo wörld");
}

TEST(SenderShortName, TakesTheGivenNameOrTheOrganisation) {
  EXPECT_EQ(sender_short_name("Ann Lee via Docs", "x@docs.example"), "Ann");
  EXPECT_EQ(sender_short_name("Lee, Ann", "x@y.example"), "Ann");
  EXPECT_EQ(sender_short_name("The Team", "ann.lee+x@lee-family.example"), "Ann");
  EXPECT_EQ(sender_short_name(std::nullopt, "billing@shop.acme.co.uk"), "Acme");
  EXPECT_EQ(sender_short_name(std::nullopt, "no address"), std::nullopt);
}

TEST(FindListedTask, PrefersOpenTasksThenTheNewestAndNeverMatchesManualTasksByWords) {
  FilingCandidate c;
  c.action_text = "sign the contract renewal";
  c.received_at = "2026-03-02T10:00:00.000Z";
  c.subject = "Renewal contract";
  // "manual" is the newest open task, so a match by words alone would pick it over "new".
  const std::vector<ListedTask> tasks = {
      {"done", "Sign the contract renewal", "done", "2026-03-02T11:00:00.000Z", "u", "kelm"},
      {"old", "Sign the contract renewal", "todo", "2026-03-01T11:00:00.000Z", "u", "kelm"},
      {"new", "Sign contract renewal now", "todo", "2026-03-02T12:00:00.000Z", "u", "kelm"},
      {"manual", "Renewal of the contract paperwork", "todo", "2026-03-03T12:00:00.000Z", "u", "manual"},
  };
  auto found = find_listed_task(c, tasks);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, "new");
  auto only_done = find_listed_task(c, {tasks[0]});
  ASSERT_TRUE(only_done);
  EXPECT_EQ(only_done->id, "done");
  EXPECT_FALSE(find_listed_task(c, {tasks[3]}));
}

TEST(OfferKind, AConditionBeforeTheAskMakesItConditional) {
  EXPECT_EQ(triage::offer_kind("If you'd like, we can send the deck", "send the deck"), triage::OfferKind::kConditional);
  EXPECT_EQ(triage::offer_kind("Happy to help with the deck.", "help with the deck"), triage::OfferKind::kOffer);
  EXPECT_EQ(triage::offer_kind("Could you send the deck? Thanks", "send the deck"), triage::OfferKind::kPlain);
  // The texts differ only in case, "the" and a plural, none of which may separate two asks.
  EXPECT_TRUE(triage::actions_overlap("Send the board deck", "send board decks"));
  EXPECT_FALSE(triage::actions_overlap("Send the board deck", "book the venue"));
}

}  // namespace
}  // namespace kelm::filing
