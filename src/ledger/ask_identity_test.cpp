/*
 * Pins down the normal form of ask keys, the choice of salient tokens and the conditions for two
 * asks to be the same. Tables of cases cover the named rules, while a pseudo-random comparison
 * holds the ASCII and code-point roads of ask_key to the same result. The matching tests build
 * their keys through ask_key, so they exercise normalisation as well as comparison.
 */
#include "ledger/ask_identity.h"

#include <gtest/gtest.h>

namespace kelm::ledger {
namespace {

TEST(AskKey, NormalisesQuoteAndSender) {
  struct Case {
    std::string_view quote;
    std::string_view want;
  };
  // The dash, bullet and hyphen standing alone must vanish without leaving double spaces, while
  // the apostrophe inside "don’t" is straightened and kept.
  const Case cases[] = {
      {"\u2018Can You Send The Deck?\u2019", "can you send the deck"},
      {"can you send the deck", "can you send the deck"},
      {"can   you\nsend\tthe deck", "can you send the deck"},
      {"send it \u2014 now \u2022 please -", "send it now please"},
      {"don\u2019t (forget) the \u201Cdeck\u201D\u2026", "don't forget the deck"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quote);
    EXPECT_EQ(ask_key("a@b.co", "c", c.quote, "act", "t").quote, c.want);
  }
  EXPECT_EQ(ask_key("  Bob@Acme.COM\t", "c", "q", "a", "t").sender, "bob@acme.com");
  EXPECT_EQ(ask_key("bob@acme.com", "c", "q", "a", "t").sender, "bob@acme.com");
}

// Quotes of ASCII alone take a shorter road than the rest; a trailing piece of non-ASCII
// punctuation, which trims to nothing, sends the same quote down the long one.
TEST(AskKey, AsciiQuotesReadAsTheLongRoadReadsThem) {
  // The NUL is appended as a counted string because a literal converted to std::string would end
  // at it.
  const std::string alphabet = std::string("aZ09 \t\n\v\f\r,.:;!?}<>*-_\"[]{/\\|'()@$#%&+=~`^") +
                               std::string(1, '\0') + std::string(1, '\x1f');
  // The fixed seed makes each run try the same quotes, so a failure can be repeated; unsigned
  // arithmetic wraps by definition.
  std::uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
  for (int round = 0; round < 2000; ++round) {
    std::string quote;
    const std::size_t length = next() % 24;
    // The shift drops the lowest bits, which repeat in short cycles in a generator of this kind.
    for (std::size_t i = 0; i < length; ++i) quote += alphabet[(next() >> 8) % alphabet.size()];
    SCOPED_TRACE(testing::PrintToString(quote));
    EXPECT_EQ(ask_key("a@b.co", "c", quote, "act", "t").quote,
              ask_key("a@b.co", "c", quote + " \u2026", "act", "t").quote);
  }
}

TEST(SalientTokens, KeepsNumbersAmountsAddressesDomainsAndNames) {
  struct Case {
    std::string_view text;
    std::set<std::string> want;
  };
  // "Send" and "Then" are left out as sentence starts, while "Bob" in mid-sentence is kept. The
  // two Monday cases differ only in the full stop after "them", which carries over the lone dash
  // and makes Monday a sentence start.
  const Case cases[] = {
      {"Send Acme the Q3 invoice for $4,200 as invoice.pdf",
       {"acme", "q3", "$4,200", "invoice.pdf"}},
      {"I'll ask I and Maria. Then Bob", {"maria", "bob"}},
      {"email bob@acme.com about €50", {"bob@acme.com", "€50"}},
      {"call them. - Monday works", {}},
      {"call them - Monday works", {"monday"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(salient_tokens(c.text), c.want);
  }
}

TEST(IsSameObligation, NeedsSenderQuoteNestingActionsAndFourWeeks) {
  // These sit on either side of the word minimum for differing chains: six words may match across
  // them, five may not.
  const std::string six = "please send over the signed contract";
  const std::string five = "please send the signed contract";
  auto key = [](std::string sender, std::string chain, std::string quote, std::string action,
                std::string at) { return ask_key(sender, chain, quote, action, at); };
  // This action has no salient tokens, "Send" being a sentence start and the rest lower-case, so
  // its empty set nests in that of the "$500" case below.
  const AskKey base =
      key("bob@acme.com", "c1", six, "Send the contract", "2026-03-01T00:00:00.000Z");
  struct Case {
    std::string_view name;
    AskKey other;
    bool want;
  };
  // The second case also varies the sender's case and spacing, which ask_key must level out. 1
  // March to 29 March is exactly 28 days, still a match; one second more is not.
  const Case cases[] = {
      {"same chain, same ask",
       key("bob@acme.com", "c1", six, "Send the contract", "2026-03-01T00:00:00.000Z"), true},
      {"another chain, six words",
       key("Bob@acme.com ", "c2", six, "Send the contract", "2026-03-10T00:00:00.000Z"), true},
      {"another sender",
       key("eve@acme.com", "c1", six, "Send the contract", "2026-03-01T00:00:00.000Z"), false},
      {"another quote",
       key("bob@acme.com", "c1", six + " now", "Send the contract", "2026-03-01T00:00:00.000Z"),
       false},
      {"exactly 28 days apart",
       key("bob@acme.com", "c2", six, "Send the contract", "2026-03-29T00:00:00.000Z"), true},
      {"28 days and a second",
       key("bob@acme.com", "c2", six, "Send the contract", "2026-03-29T00:00:01.000Z"), false},
      {"unreadable instant", key("bob@acme.com", "c1", six, "Send the contract", "yesterday"),
       false},
      {"an amount the other action lacks",
       key("bob@acme.com", "c1", six, "Send the contract for $500", "2026-03-01T00:00:00.000Z"),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_same_obligation(base, c.other), c.want);
  }
  // Only the chains differ between these two, so the five-word quote alone decides the refusal.
  const AskKey short_a = key("bob@acme.com", "c1", five, "Send it", "2026-03-01T00:00:00.000Z");
  const AskKey short_b = key("bob@acme.com", "c2", five, "Send it", "2026-03-01T00:00:00.000Z");
  EXPECT_FALSE(is_same_obligation(short_a, short_b));
  // The token sets are {"$500", "acme"} and {"$700", "acme"}: they share a name, yet neither
  // contains the other, so different amounts keep the asks apart even on one chain.
  const AskKey amount_a =
      key("bob@acme.com", "c1", six, "Pay $500 to Acme", "2026-03-01T00:00:00.000Z");
  const AskKey amount_b =
      key("bob@acme.com", "c1", six, "Pay $700 to Acme", "2026-03-01T00:00:00.000Z");
  EXPECT_FALSE(is_same_obligation(amount_a, amount_b));
  // The blank sender trims to nothing, and such a key must not match even itself.
  const AskKey no_sender = key(" ", "c1", six, "Send", "2026-03-01T00:00:00.000Z");
  EXPECT_FALSE(is_same_obligation(no_sender, no_sender));
}

}  // namespace
}  // namespace kelm::ledger
