/*
 * Checks the text functions with small inputs and exact expected results, without a fixture or a
 * service. The amount cases set similar phrases against different sources to fix which numbers
 * count as support, and the date case runs through the triage line filter too.
 */
#include "brief/text_checks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelm::brief {
namespace {

TEST(TextChecks, SentencesEndAtAMarkFollowedByASpace) {
  struct Case {
    std::string_view text;
    std::vector<std::string> want;
  };
  // "units.Really" stays together because no space follows the dot, and "e.g." ends a sentence
  // like any other mark before a space. White space alone gives no sentence, not an empty one.
  const Case cases[] = {
      {"It costs 3.5 units.Really", {"It costs 3.5 units.Really"}},
      {"Wow!  Is it?\n and then", {"Wow!", "Is it?", "and then"}},
      {"e.g. this is two", {"e.g.", "this is two"}},
      {"  \n ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(split_sentences(c.text), c.want);
  }
}

TEST(TextChecks, PlainProseDropsMarkdownButKeepsBoldAndWordUnderscores) {
  struct Case {
    std::string_view text;
    std::string_view prose;
    std::string_view headline;
  };
  // In the fourth case the CRLF and the run of blank lines leave a single paragraph break, and
  // "1." stays because numbered items are not treated as bullets.
  const Case cases[] = {
      {"### **Today**", "**Today**", "Today"},
      {"- see [the deck](https://x.example/deck)", "see the deck", "see the deck"},
      {"snake_case and _emphasis_ and `code` and *it*", "snake_case and emphasis and code and it",
       "snake_case and emphasis and code and it"},
      {"one\r\ntwo\n\n\n* three\n1. four", "one two\n\nthree 1. four", "one two\n\nthree 1. four"},
      {"\u2022 dot", "dot", "dot"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(plain_prose(c.text), c.prose);
    EXPECT_EQ(plain_headline(c.text), c.headline);
  }
  // The limit of 3 falls inside the two-byte last character, so all of it goes. A text exactly at
  // the limit comes back whole.
  EXPECT_EQ(cut_to_bytes("ab\xC3\xA9", 3), "ab");
  EXPECT_EQ(cut_to_bytes("abc", 3), "abc");
}

TEST(TextChecks, AmountsAreHundredthsWhateverTheCurrency) {
  EXPECT_EQ(parse_amount("5,000", std::nullopt), 500000);
  EXPECT_EQ(parse_amount("5", "k"), 500000);
  EXPECT_EQ(parse_amount("2", "BN"), 200000000000);
  EXPECT_EQ(parse_amount("2.5", "m"), 250000000);
  EXPECT_EQ(parse_amount("0.005", std::nullopt), 1);  // halves away from zero
  // This number is already out of range for from_chars, so there is no amount. The next one reads
  // as 1e20 and passes the int64_t range only once multiplied, so it is clamped.
  EXPECT_EQ(parse_amount("1e999", std::nullopt), std::nullopt);
  EXPECT_EQ(parse_amount("99999999999999999999", "bn"), std::numeric_limits<std::int64_t>::max());
}

TEST(TextChecks, SentencesWithAnAmountTheSourceLacksAreRemoved) {
  struct Case {
    std::string_view text;
    std::string_view source;
    std::string_view kept;
    std::uint64_t removed;
  };
  // "$5,001" is 500100 and the source holds only 500000, so that sentence goes. "2bn" supports
  // "$2b" but "2b" does not, as the source pattern skips it. "1.5 million dollars" matches neither
  // amount pattern, because "million" stands between number and currency, so it is kept whatever
  // the source says.
  const Case cases[] = {
      {"We pay $5k. Thanks.", "The fee is 5,000 in total", "We pay $5k. Thanks.", 0},
      {"We pay $5,001. Thanks.", "The fee is 5,000 in total", "Thanks.", 1},
      {"It is $2b.", "valued at 2bn", "It is $2b.", 0},
      {"It is $2b.", "valued at 2b", "", 1},
      {"About 1.5 million dollars.", "nothing", "About 1.5 million dollars.", 0},
      {"About 1.5m dollars.", "we raised 1,500,000", "About 1.5m dollars.", 0},
      {"About 1.5m dollars.", "no digits here", "", 1},
      {"Pay 20 EUR.\n\nSee you. Pay 30 euros.", "20", "Pay 20 EUR.\n\nSee you.", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const CheckedText checked = drop_unsupported_amounts(c.text, c.source);
    EXPECT_EQ(checked.text, c.kept);
    EXPECT_EQ(checked.removed, c.removed);
  }
}

TEST(TextChecks, SentencesWithADateTheSourceLacksAreRemoved) {
  // Only the second sentence goes: its paragraph keeps the first, and the paragraph without a date
  // is untouched.
  const CheckedText checked = drop_unsupported_dates(
      "We meet on March 12. Then on March 14.\n\nAll good.", "Shall we say March 12?");
  EXPECT_EQ(checked.text, "We meet on March 12.\n\nAll good.");
  EXPECT_EQ(checked.removed, 1u);
  EXPECT_EQ(word_count(" one\ttwo\n three "), 3u);
  EXPECT_EQ(collapse_spaces(" a \u00a0\n b "), "a b");
}

}  // namespace
}  // namespace kelm::brief
