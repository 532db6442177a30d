/*
 * Checks how a model's written answer becomes candidates and, when something cannot be read, one
 * failure sentence. Most cases go through parse_extraction_answer from raw text, so stripping,
 * cutting, parsing and shape checks are exercised together. The cases separate three outcomes: a
 * candidate, an element of the wrong shape that is counted in the failure, and an element of good
 * shape that is dropped without a word.
 */
#include "triage/answer.h"

#include <gtest/gtest.h>

namespace kelm::triage {
namespace {

// A well-formed element with the four text names and no status, due or confidence. It serves as
// the first candidate in the mixed array below.
constexpr std::string_view kOne =
    R"({"action":"Send the deck","owedBy":"me@founder.co","quote":"Please send the deck","messageId":"m1"})";

// Order matters for the two tag spellings: a thinking block after a think block is removed, while
// one standing before a think block stays. A think block that is never closed swallows the rest of
// the text, brackets included, so an array inside it does not count as an answer.
TEST(Answer, ThinkTagsAndEmptyArrays) {
  EXPECT_EQ(strip_think_tags("a<think>x</think>b<thinking>y</thinking>c"), "abc");
  EXPECT_EQ(strip_think_tags("keep<thinking>y</thinking><think>z</think>"), "keep<thinking>y</thinking>");
  EXPECT_EQ(strip_think_tags("a<think>never closed [1]"), "a");
  const std::string_view empty = "Sure. <think>hmm [x]</think>[]";
  EXPECT_TRUE(is_empty_array_answer(empty));
  auto parsed = parse_extraction_answer(empty);
  EXPECT_TRUE(parsed.candidates.empty());
  EXPECT_EQ(parsed.failure, std::nullopt);
  EXPECT_TRUE(is_empty_array_answer("[ [ ]\n\t]"));
  EXPECT_FALSE(is_empty_array_answer("<think>[{\"a\":1}]"));
  EXPECT_FALSE(is_empty_array_answer("] ["));
}

// In the cut-off answer the sole closing bracket sits inside a quote, so the reported error is an
// early end of input. The nesting limit is tested from both sides: 128 levels are refused for
// depth, while 127 pass that check and fail on shape instead.
TEST(Answer, FailureSentences) {
  struct Case {
    std::string answer;
    std::string_view failure;
  };
  const Case cases[] = {
      {"<think>[" "]", "no array in the answer"},
      {"Nothing is owed here.", "no array in the answer"},
      {"] then [", "the array closes before it opens"},
      {R"([{"action":"a","quote":"see [1]","messageId":"m1"},{"action":"b","quo)", "Eof at line 1 column"},
      {R"(I noted [one thing]. [{"action":"a"}])", "Syntax at line 1 column"},
      // Copying the elements of an answer this deep used to overflow the stack.
      {std::string(10000, '[') + std::string(10000, ']'),
       "the answer nests more than 127 levels deep"},
      {std::string(128, '[') + std::string(128, ']'), "the answer nests more than 127 levels deep"},
      {std::string(127, '[') + std::string(127, ']'), "1 of 1 elements had the wrong shape"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    auto parsed = parse_extraction_answer(c.answer);
    EXPECT_TRUE(parsed.candidates.empty());
    ASSERT_TRUE(parsed.failure);
    // Compared by prefix, because parse errors go on with a column number that the table leaves
    // out.
    EXPECT_TRUE(parsed.failure->starts_with(c.failure)) << *parsed.failure;
  }
}

TEST(Answer, ElementsAreReadUnderTheirNames) {
  auto parsed = parse_extraction_answer(
      "Here you go:\n[" + std::string(kOne) + ",\n" +
      R"({"owner":"ann@acme.com","action":"Sign","quote":"line one
line two","id":"m2"},)" +
      R"({"owedBy":"x","owner":"y","action":"a","quote":"q","messageId":"m"},)" +
      R"({"action":"Pay","quote":"Pay it","messageId":"m3","confidence":"0.9"},)" +
      R"(["Book","ann@acme.com","Book the room","m4","not owed",null,1.7],)" +
      R"({"action":"Call","quote":"Call me","messageId":"m5","status":"Done","due":"null","confidence":-0.2},)" +
      R"({"action":"Drop","messageId":"m6"}])");
  // Seven elements go in. The one naming both owedBy and owner and the one with a text confidence
  // have the wrong shape, and the last lacks a quote and is dropped uncounted, which leaves 7 - 2
  // - 1 = 4.
  ASSERT_EQ(parsed.candidates.size(), 4u);
  EXPECT_EQ(parsed.failure, "2 of 7 elements had the wrong shape");
  const auto& owner = parsed.candidates[1];
  EXPECT_EQ(owner.owed_by, "ann@acme.com");
  EXPECT_EQ(owner.evidence_quote, "line one\nline two");
  EXPECT_EQ(owner.evidence_message_id, "m2");
  // A missing confidence reads as 0.5; out-of-range numbers are pulled to the nearest bound, 1.7
  // to 1.0 and -0.2 to 0.0.
  EXPECT_EQ(owner.confidence, 0.5);
  EXPECT_EQ(owner.verdict, ledger::ObligationVerdict::kOpen);
  EXPECT_EQ(owner.due_raw, std::nullopt);
  EXPECT_EQ(parsed.candidates[2].verdict, ledger::ObligationVerdict::kNotOwed);
  EXPECT_EQ(parsed.candidates[2].confidence, 1.0);
  // The status here is "Done" with a capital, and it still reads as open.
  EXPECT_EQ(parsed.candidates[3].verdict, ledger::ObligationVerdict::kOpen);
  EXPECT_EQ(parsed.candidates[3].confidence, 0.0);
  EXPECT_EQ(parsed.candidates[3].due_raw, std::nullopt);
}

// An array element needs exactly seven positions; six or eight fail. Two names for one field clash
// just as a repeated name does, while an unknown name is ignored. Readable means that no failure
// was reported, not that a candidate came out.
TEST(Answer, ShapesOfOneElement) {
  struct Case {
    std::string_view element;
    bool readable;
  };
  const Case cases[] = {
      {R"(["a","b","q","m","done",null,0.4])", true},
      {R"(["a","b","q","m","done",null])", false},
      {R"(["a","b","q","m","done",null,0.4,1])", false},
      {R"({"action":"a","action":"b"})", false},
      {R"({"messageId":"m","id":"n"})", false},
      {R"({"action":5})", false},
      {R"({"extra":{"x":[1]}})", true},
      {R"("text")", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.element);
    auto parsed = parse_extraction_answer("[" + std::string(c.element) + "]");
    EXPECT_EQ(!parsed.failure.has_value(), c.readable);
  }
  auto statuses = parse_extraction_answer(
      R"([{"action":"a","quote":"q","messageId":"m","status":"completed","due":"  "},)"
      R"({"action":"a","quote":"q","messageId":"m","status":"resolved","due":"by Friday"}])");
  ASSERT_EQ(statuses.candidates.size(), 2u);
  EXPECT_EQ(statuses.candidates[0].verdict, ledger::ObligationVerdict::kDone);
  EXPECT_EQ(statuses.candidates[0].due_raw, std::nullopt);
  EXPECT_EQ(statuses.candidates[1].due_raw, "by Friday");
}

// A missing quote or a blank action is not a shape error, so the result looks like that of an
// empty array; is_empty_array_answer is what tells the two apart.
TEST(Answer, ElementsWithoutQuoteAreDroppedQuietly) {
  auto parsed = parse_extraction_answer(R"([{"action":"a","messageId":"m"},{"action":" ","quote":"q","messageId":"m"}])");
  EXPECT_TRUE(parsed.candidates.empty());
  EXPECT_EQ(parsed.failure, std::nullopt);
  EXPECT_FALSE(is_empty_array_answer(R"([{"action":"a"}])"));
}

}  // namespace
}  // namespace kelm::triage
