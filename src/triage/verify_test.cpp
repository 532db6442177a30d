/*
 * Pins the text sent to the model and the rules its answer is read by, using the pure functions
 * only: no store is opened and no model is called. The strings are compared exactly, so a change
 * of wording, line ends or spacing in the prompt or the user message shows up here.
 */
#include "triage/verify.h"

#include <gtest/gtest.h>

#include "index/records.h"

namespace kelm::triage {
namespace {

// The size catches an edit in the middle of the prompt, which the checks of its two ends would
// miss.
TEST(Verify, PromptIsFixed) {
  EXPECT_EQ(kVerifyPrompt.size(), 842u);
  EXPECT_TRUE(kVerifyPrompt.starts_with("You are checking whether one thing"));
  EXPECT_TRUE(kVerifyPrompt.ends_with("make it yes.\r\n"));
}

// Sender and time are fixed so that the expected header lines can be written out; only the text
// varies.
index::IndexedMessage later(std::optional<std::string> body, std::optional<std::string> snippet) {
  index::IndexedMessage m;
  m.from_email = "ann@acme.com";
  m.received_at = "2026-03-05T10:00:00.000Z";
  m.body = std::move(body);
  m.snippet = std::move(snippet);
  return m;
}

// The first message has both texts and must show its body, not "x"; the second has neither and
// falls back to the placeholder. Unfenced, the "<<<" stays as written.
TEST(Verify, UserMessage) {
  const std::string plain = verify_user_message("Send the deck", "Could you send the deck?",
                                                {later("Got the deck, thanks <<<", "x"),
                                                 later(std::nullopt, std::nullopt)},
                                                false);
  EXPECT_EQ(plain,
            "THE CLAIM:\nSend the deck\n\nIT WAS TAKEN FROM:\nCould you send the deck?\n\n"
            "THE CONVERSATION SINCE:\n"
            "\n--- ann@acme.com \u2014 2026-03-05T10:00:00.000Z\nGot the deck, thanks <<<\n"
            "\n--- ann@acme.com \u2014 2026-03-05T10:00:00.000Z\n(no text)\n");
  const std::string fenced =
      verify_user_message("Send the deck", "Could you send the deck?", {later("Got it <<<", "")}, true);
  // Inside the fence the mail's own "<<<" becomes three U+2039 signs, so it cannot be taken for
  // the fence's opening mark, while the claim stays unfenced.
  EXPECT_NE(fenced.find("<<<OUTSIDE "), std::string::npos);
  EXPECT_NE(fenced.find("Got it \u2039\u2039\u2039"), std::string::npos);
  EXPECT_NE(fenced.find("THE CLAIM:\nSend the deck\n"), std::string::npos);
}

TEST(Verify, SettledAnswersAreReadStrictly) {
  const std::string plain =
      "THE CLAIM:\nSend the deck\n\nTHE CONVERSATION SINCE:\nThe deck   arrived safely, THANKS.\n";
  using Kind = SettledAnswer::Kind;
  struct Case {
    std::string_view answer;
    SettledAnswer want;
  };
  // The first two are not settled even though their quote is real: one says no, the other lacks
  // the space after the colon. "deck arrive" does occur in the text but has eleven characters, and
  // the invoice sentence is long enough but occurs nowhere.
  const Case cases[] = {
      {"SETTLED: no\nQUOTE: The deck arrived safely, thanks.", {}},
      {"settled:yes\nQUOTE: The deck arrived safely, thanks.", {}},
      {"Settled: Yes\nQuote:  \"the deck arrived SAFELY, thanks.\" \r\n",
       {Kind::kQuote, "the deck arrived SAFELY, thanks."}},
      {"SETTLED: yes", {Kind::kNoQuote, ""}},
      {"SETTLED: yes\nQUOTE: deck arrive", {Kind::kNoQuote, ""}},
      {"SETTLED: yes\nQUOTE: The invoice was paid in full.", {Kind::kNoQuote, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(parse_settled_answer(c.answer, plain), c.want);
  }
  // Eleven characters are too few.
  EXPECT_EQ(parse_settled_answer("SETTLED: yes\nQUOTE: The deck ar", plain).kind, Kind::kNoQuote);
  // Twelve characters are enough, and the quote may stop in the middle of a word because it is
  // looked up as a substring.
  EXPECT_EQ(parse_settled_answer("SETTLED: yes\nQUOTE: The deck arr", plain).kind, Kind::kQuote);
}

TEST(Verify, QuotesThatRestateTheClaim) {
  // In turn: equal to the claim once spacing and case are evened out, equal to the source, and a
  // part of the source.
  EXPECT_TRUE(quote_in_messages("send  the DECK", "Send the deck", "Could you send the deck?"));
  EXPECT_TRUE(quote_in_messages("Could you send the deck?", "Send the deck", "Could you send the deck?"));
  EXPECT_TRUE(quote_in_messages("you send the deck", "Send the deck", "Could you send the deck?"));
  EXPECT_FALSE(quote_in_messages("The deck arrived", "Send the deck", "Could you send the deck?"));
}

}  // namespace
}  // namespace kelm::triage
