/*
 * Pins the pattern sizes and then checks the readers on short sentences, first the choice of
 * sentence and clause and then the four classifiers built on it. Each example is worded so that a
 * particular rule decides it, so a changed pattern shows up as a specific sentence that flips.
 */
#include "triage/clauses.h"

#include <gtest/gtest.h>

namespace kelm::triage {
namespace {

// Any edit to a pattern, even one character, has to be matched by a new number here.
// kDoneVerbPrefix is counted in bytes, so a curly apostrophe weighs three in UTF-8.
TEST(Clauses, PatternsHaveTheirExactSizes) {
  EXPECT_EQ(kOfferPattern.text().size(), 2818u);
  EXPECT_EQ(kSoftConditionPattern.text().size(), 834u);
  EXPECT_EQ(kAskOrHedgePattern.text().size(), 455u);
  EXPECT_EQ(kPoliteRequestPattern.text().size(), 602u);
  EXPECT_EQ(kWriterOfferPattern.text().size(), 357u);
  EXPECT_EQ(kPromisePattern.text().size(), 381u);
  EXPECT_EQ(kNeedFromReaderPattern.text().size(), 439u);
  EXPECT_EQ(kDoneVerbPrefix.size(), 190u);
}

TEST(Clauses, SentenceAndClauseOfTheFocus) {
  EXPECT_EQ(quote_sentence("no marks here at all", "marks"), "no marks here at all");
  EXPECT_EQ(quote_sentence("   ", "x"), "   ");
  EXPECT_EQ(quote_sentence("Hello there. Please send the deck! Thanks", "send the deck"),
            "Please send the deck!");
  // No word is shared, so the first sentence wins.
  EXPECT_EQ(quote_sentence("First one. Second one.", "unrelated"), "First one.");
  EXPECT_EQ(split_clauses(",;", "x"), std::vector<std::string>{",;"});
  EXPECT_EQ(split_clauses("If you'd like, we can send the deck", "send the deck"),
            (std::vector<std::string>{"If you'd like", "we can send the deck"}));
  // The clause after the break is dropped because it follows the focus and does not lead up to it.
  EXPECT_EQ(split_clauses("Please send the deck, then I'll review it", "send the deck"),
            std::vector<std::string>{"Please send the deck"});
}

TEST(Clauses, OffersAsksPromisesAndReports) {
  EXPECT_EQ(offer_kind("If you'd like, we can send the deck", "send the deck"),
            OfferKind::kConditional);
  // "Feel free to" alone would be conditional; followed by "book" it is an offer, which is tested
  // first.
  EXPECT_EQ(offer_kind("Feel free to book a time on my calendar", "book a time"), OfferKind::kOffer);
  EXPECT_EQ(offer_kind("Send the signed contract.", "Send the signed contract"), OfferKind::kPlain);
  EXPECT_FALSE(ask_or_offer("Please send the deck, then I'll review it", "send the deck"));
  EXPECT_TRUE(ask_or_offer("Could you send the deck by Friday?", "send the deck"));
  EXPECT_FALSE(ask_or_offer("Would you like me to send the deck?", "send the deck"));

  struct Case {
    std::string_view text, focus;
    bool promise;
  };
  // In the third case the question mark belongs to another sentence, so it does not veto the
  // promise.
  const Case promises[] = {
      {"I'll send the contract today", "send the contract", true},
      {"I'll need you to sign the contract", "sign the contract", false},
      {"Are you around? I'll send the contract today.", "send the contract", true},
      {"We discussed the contract", "send the contract", false},
  };
  for (const auto& c : promises) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(promise_kind(c.text, c.focus), c.promise);
  }

  // Here the last field holds the expected answer of is_report. The cases reach true by different
  // routes: the verb table for "sent", guessed endings for "reviewed" and "applied", a pending
  // approval, and "is now live", where the focus verb "update" plays no part.
  const Case reports[] = {
      {"I have already sent the invoice", "Send the invoice", true},
      {"Have you sent the invoice?", "Send the invoice", false},
      {"The site is now live", "Update the site", true},
      {"Pending host approval", "Approve the listing", true},
      {"They were finally signed", "Sign the papers", true},
      {"The report was reviewed by legal", "to review the report", true},
      {"Please send the invoice", "Send the invoice", false},
      {"We need the invoice", "Send the invoice", false},
      {"The forms were applied", "apply the forms", true},
  };
  for (const auto& c : reports) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_report(c.text, c.focus), c.promise);
  }
}

}  // namespace
}  // namespace kelm::triage
