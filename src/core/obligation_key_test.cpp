/*
 * Pins normalised texts and hashed ids to literal values, then checks which differences in wording
 * keep an id and which change it.
 */
#include "core/obligation_key.h"

#include <gtest/gtest.h>

namespace kelm {
namespace {

TEST(NormalizeActionText, CollapsesSpacesLowerCasesAndDropsEndPunctuation) {
  struct Case {
    std::string_view action;
    std::string_view want;
  };
  // Only the end is trimmed, so "dr. okafor, today" keeps its inner marks. The ellipsis stays too,
  // as it is one non-ASCII character and not three full stops.
  const Case cases[] = {
      {"Send the deck.", "send the deck"},
      {" send  the DECK ", "send the deck"},
      {"Send the deck!?! ", "send the deck"},
      {"Send the deck . ; :", "send the deck"},
      {"Send\u00A0the\u3000deck\n", "send the deck"},
      {"Reply to Dr. Okafor, today", "reply to dr. okafor, today"},
      {"Confirm the date…", "confirm the date\u2026"},
      {"RÉPONDRE À JOSÉ", "répondre à josé"},
      {" !,.:;? ", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    // Adds the input to a failure message, since every row shares one expectation and the loop
    // runs on after a mismatch.
    SCOPED_TRACE(c.action);
    EXPECT_EQ(normalize_action_text(c.action), c.want);
  }
}

TEST(ObligationFingerprint, IsTheDigestOfChainColonAndNormalisedAction) {
  // Stored ids depend on this exact layout; the digests were computed outside the program.
  EXPECT_EQ(obligation_fingerprint("c1", "send the deck"),
            "b153e828a68f3556725bbc2af242b62432124930e9e97b129c1aa215b231d3ac");
  EXPECT_EQ(obligation_fingerprint("c2", "send the deck"),
            "35c916eacfdeb8f10fbbfae3248299e1fd2840b61a9079ff3d5c57fb2e0a0070");
  // The chain id is used as it is, case included.
  EXPECT_EQ(obligation_fingerprint("C1", "send the deck"),
            "d232893058c8f41d47cacc98fb9fd6a0f5ae9d0a6aec55b37196b9612aca5b13");
}

TEST(ObligationFingerprint, OneAskInOneChainHasOneId) {
  const std::string id = obligation_fingerprint("c1", "send the deck");
  EXPECT_EQ(obligation_fingerprint("c1", "Send the deck!"), id);
  EXPECT_EQ(obligation_fingerprint("c1", "Send the deck."), id);
  EXPECT_EQ(obligation_fingerprint("c1", " send  the DECK "), id);
  // The chain separates equal actions, and an added word counts as a different action.
  EXPECT_NE(obligation_fingerprint("c2", "Send the deck!"), id);
  EXPECT_NE(obligation_fingerprint("c1", "Send the deck today"), id);
}

TEST(ObligationFingerprint, PunctuationOnlyActionHashesTheChainAndColon) {
  // Trimming leaves nothing of the action, so the hashed input is just "c1:".
  EXPECT_EQ(obligation_fingerprint("c1", " !, .:; ?"),
            "8b2d6921667e67bd5d20d1f48102d58ba3e99dff5bc01494b8500ca30388faa1");
  // Within one chain, an empty action and a punctuation-only one therefore share an id.
  EXPECT_EQ(obligation_fingerprint("c1", ""), obligation_fingerprint("c1", " !, .:; ?"));
}

}  // namespace
}  // namespace kelm
