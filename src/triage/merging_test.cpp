/*
 * Checks how asks are recognised as repeats, from wording within one answer up to the same
 * obligation in two chains. Small candidates go through the collapsing, separating and dropping
 * steps, and actions() reduces a result to its action texts, so that both membership and order are
 * compared.
 */
#include "triage/merging.h"

#include <gtest/gtest.h>

#include "core/obligation_key.h"
#include "ledger/ask_identity.h"
#include "triage/words.h"

namespace kelm::triage {
namespace {

Candidate c(std::string action, std::string quote,
            ledger::ObligationVerdict verdict = ledger::ObligationVerdict::kOpen) {
  Candidate out;
  out.action_text = std::move(action);
  out.evidence_quote = std::move(quote);
  out.verdict = verdict;
  return out;
}

std::vector<std::string> actions(const std::vector<Candidate>& list) {
  std::vector<std::string> out;
  for (const auto& x : list) out.push_back(x.action_text);
  return out;
}

// Case, extra spaces and trailing punctuation do not change a fingerprint, but the chain does.
// Text of nothing but punctuation and blanks equals the empty action.
TEST(Merging, Fingerprints) {
  EXPECT_EQ(obligation_fingerprint("c1", "Send the deck!"), obligation_fingerprint("c1", "send the deck"));
  EXPECT_EQ(obligation_fingerprint("c1", "Send the deck."), obligation_fingerprint("c1", " send  the DECK "));
  EXPECT_NE(obligation_fingerprint("c1", "send the deck"), obligation_fingerprint("c2", "send the deck"));
  EXPECT_EQ(obligation_fingerprint("c1", " !,.:;? "), obligation_fingerprint("c1", ""));
}

TEST(Merging, ActionOverlap) {
  EXPECT_EQ(action_words("Sending the revised deck"), (std::set<std::string>{"send", "revis", "deck"}));
  EXPECT_TRUE(actions_overlap("Sending the revised deck", "Send revised deck"));
  // Contained, but with two words, below the three that containment needs; adding Berlin makes it
  // enough.
  EXPECT_FALSE(actions_overlap("Book flights", "Book flights to Berlin for the offsite"));
  EXPECT_TRUE(actions_overlap("Book flights to Berlin", "Book flights to Berlin for the offsite"));
  EXPECT_FALSE(actions_overlap("", "Send the deck"));
}

TEST(Merging, OneCandidatePerQuote) {
  // The first and third quotes normalise to the same text. The longer third action takes the first
  // one's place ahead of Other, and Reply moves to other.
  auto out = collapse_same_quotes({c("Reply", "Q one"), c("Other", "Q two"),
                                   c("Reply to the contract questions", " q  ONE")});
  EXPECT_EQ(actions(out.kept), (std::vector<std::string>{"Reply to the contract questions", "Other"}));
  EXPECT_EQ(actions(out.other), std::vector<std::string>{"Reply"});
  auto equal = collapse_same_quotes({c("Reply", "Q"), c("Rpley", "Q")});
  EXPECT_EQ(actions(equal.kept), std::vector<std::string>{"Reply"});
}

TEST(Merging, ClosingsAreKeptApart) {
  // The done invoice shares its fingerprint with the open one and lands in neither list. The deck
  // closing repeats its own quote, so it follows the open ask; the room closing does not and goes
  // to the second list.
  auto [first, second] = separate_closings(
      "c1", {c("Send the invoice", "Could you send the invoice?"),
             c("send the invoice.", "The invoice went out", ledger::ObligationVerdict::kDone),
             c("The deck is sent", "the deck is sent!", ledger::ObligationVerdict::kDone),
             c("Book the room", "Room is booked", ledger::ObligationVerdict::kNotOwed)});
  EXPECT_EQ(actions(first), (std::vector<std::string>{"Send the invoice", "The deck is sent"}));
  EXPECT_EQ(actions(second), std::vector<std::string>{"Book the room"});
}

TEST(Merging, KnownActionsAreDropped) {
  // The second falls to the first, kept just before it, and the third to the existing action.
  auto out = drop_known_actions({c("Send the revised deck", "q1"), c("Sending revised deck", "q2"),
                                 c("Pay the invoice", "q3")},
                                {"Pay the invoice now"});
  EXPECT_EQ(actions(out.kept), std::vector<std::string>{"Send the revised deck"});
  EXPECT_EQ(out.other.size(), 2u);
}

TEST(Merging, SameObligationAcrossChains) {
  // Across chains the five-word quote does not match even at the same moment, while the six-word
  // one does.
  const std::string five = "please send the signed contract";
  const std::string six = "please send the signed contract today";
  auto key = [](std::string chain, std::string quote, std::string at) {
    return ledger::ask_key("Ann@Acme.com ", chain, quote, "Send the signed contract", at);
  };
  EXPECT_FALSE(ledger::is_same_obligation(key("c1", five, "2025-03-01T00:00:00Z"),
                                          key("c2", five, "2025-03-01T00:00:00Z")));
  // 1 to 29 March is exactly 28 days, which still matches; one second more separates the asks.
  EXPECT_TRUE(ledger::is_same_obligation(key("c1", six, "2025-03-01T00:00:00Z"),
                                         key("c2", six, "2025-03-29T00:00:00Z")));
  EXPECT_FALSE(ledger::is_same_obligation(key("c1", six, "2025-03-01T00:00:00Z"),
                                          key("c2", six, "2025-03-29T00:00:01Z")));
  // A time that cannot be read gives no match, even between identical keys.
  EXPECT_FALSE(ledger::is_same_obligation(key("c1", six, "soon"), key("c1", six, "soon")));
  EXPECT_EQ(ledger::salient_tokens("Send Acme the Q3 invoice for $4,200 as invoice.pdf"),
            (std::set<std::string>{"acme", "q3", "$4,200", "invoice.pdf"}));
}

}  // namespace
}  // namespace kelm::triage
