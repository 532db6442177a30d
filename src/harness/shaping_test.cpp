/*
 * Checks, with exact expected values, the free functions that shorten text, word a note on failed
 * calls, match phrases, write tool calls as JSON and move steering texts into a conversation. The
 * cases sit where a result changes, such as 6000 and 6001 characters, or 120 and 121. The tests
 * share no state; the last one builds a RunControl because draining takes texts out of it.
 */
#include "harness/shaping.h"

#include <gtest/gtest.h>

#include "core/text.h"
#include "harness/run_registry.h"

namespace kelm::harness {
namespace {

TEST(ClipForModel, KeepsHeadAndTailAroundACountedMarker) {
  struct Case {
    std::size_t length;
    std::size_t budget;
    bool clipped;
    std::size_t trimmed;
  };
  // At a budget of 6000 the excerpt keeps 5999 characters, 4199 from the head and 1800 from the
  // tail, so 6001 loses 2 and 10000 loses 4001. A budget of 0 keeps nothing and leaves just the
  // marker.
  const Case cases[] = {{6000, 6000, false, 0}, {6001, 6000, true, 2}, {10000, 6000, true, 4001}, {5, 0, true, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    std::string text;
    for (std::size_t i = 0; i < c.length; ++i) text += static_cast<char>('a' + i % 26);
    const std::string clipped = clip_for_model(text, c.budget);
    if (!c.clipped) {
      EXPECT_EQ(clipped, text);
      continue;
    }
    const std::string marker =
        "\n\n[\u2026 " + std::to_string(c.trimmed) + " characters trimmed to fit; this is an excerpt \u2026]\n\n";
    // The subtraction is unsigned, so a budget of 0 has to be caught before it wraps to a huge
    // value.
    const std::size_t keep = c.budget == 0 ? 0 : c.budget - 1;
    const std::size_t head = keep * 7 / 10;
    EXPECT_EQ(clipped, text.substr(0, head) + marker + text.substr(text.size() - (keep - head)));
  }
}

TEST(ClipForModel, CountsCharactersNotBytes) {
  std::string accented;
  for (int i = 0; i < 6000; ++i) accented += "\u00e9";
  EXPECT_EQ(clip_for_model(accented, 6000), accented);
  const std::string clipped = clip_for_model(accented + "\u00e9", 6000);
  EXPECT_TRUE(valid_utf8(clipped));
  EXPECT_NE(clipped.find(" 2 characters trimmed"), std::string::npos);
}

TEST(FirstLineSummary, TrimsAndCutsTheFirstLine) {
  EXPECT_EQ(first_line_summary("  done here \r\nsecond"), "done here");
  EXPECT_EQ(first_line_summary(std::string(120, 'x')), std::string(120, 'x'));
  // 120 characters still pass whole; one more cuts the line to 117 and the ellipsis.
  EXPECT_EQ(first_line_summary(std::string(121, 'x')), std::string(117, 'x') + "\u2026");
}

TEST(RejectedCallNote, ListsEveryFailureOncePerTurn) {
  const std::vector<FailedCall> failed = {{"read_mail", "no such message"}, {"list_mail", "bad limit"}};
  auto note = rejected_call_note(failed, 0, 1);
  ASSERT_TRUE(note);
  EXPECT_TRUE(note->ends_with(":\n- read_mail: no such message\n- list_mail: bad limit"));
  // No note comes back once the second argument has reached the third, or when nothing failed.
  EXPECT_FALSE(rejected_call_note(failed, 1, 1));
  EXPECT_FALSE(rejected_call_note({}, 0, 1));
}

TEST(IsRefusal, MatchesThePhrasesAfterLowerCasing) {
  EXPECT_TRUE(is_refusal("I CAN'T See your inbox"));
  EXPECT_TRUE(is_refusal("Please attach a folder first."));
  EXPECT_FALSE(is_refusal("You have three messages."));
}

TEST(AsksToCheck, IsASubstringTestOnLowerCase) {
  EXPECT_TRUE(asks_to_check("What is on my Schedule?"));
  EXPECT_TRUE(asks_to_check("anything overdue"));
  EXPECT_FALSE(asks_to_check("tell me a joke"));
}

TEST(ToolCallsJson, AddsTheIdOnlyWhenTheCallHasOne) {
  const auto json = tool_calls_json({{"now", std::nullopt, nlohmann::json::object()},
                                     {"read_mail", "call_1", {{"id", "m1"}}}});
  EXPECT_EQ(json, nlohmann::json::parse(R"([{"function":{"name":"now","arguments":{}}},
      {"function":{"name":"read_mail","arguments":{"id":"m1"}},"id":"call_1"}])"));
}

TEST(DrainSteering, MovesTextsOldestFirstOnlyWhenEnabled) {
  RunControl control("r");
  control.push_steering("first");
  control.push_steering("second");
  std::vector<std::string> received;
  nlohmann::json conversation = nlohmann::json::array();
  // A disabled drain must leave the queue as it is, which the count of 2 from the next call
  // proves.
  EXPECT_EQ(drain_steering(false, &control, received, conversation), 0u);
  EXPECT_EQ(drain_steering(true, &control, received, conversation), 2u);
  EXPECT_EQ(received, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(conversation[1]["content"], "second");
  EXPECT_FALSE(control.has_steering());
}

}  // namespace
}  // namespace kelm::harness
