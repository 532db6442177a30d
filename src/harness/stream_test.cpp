#include "harness/stream.h"

#include <gtest/gtest.h>

namespace kelm::harness {
namespace {

struct Recorded {
  std::vector<std::string> tokens;
  EventSink sink() {
    return [this](nlohmann::ordered_json event) { tokens.push_back(event["data"]["text"].get<std::string>()); };
  }
};

TEST(LocalStreamReader, SendsEachPieceAndReadsTheCountsOfTheDoneLine) {
  Recorded recorded;
  LocalStreamReader reader(recorded.sink());
  const std::string body =
      "{\"message\":{\"content\":\"Hel\"}}\n{\"message\":{\"content\":\"lo\"}}\n\n"
      "{\"message\":{\"content\":\"\"}}\nnot json\n"
      "{\"done\":true,\"eval_count\":300,\"eval_duration\":6000000000}\n";
  // One byte at a time: a line split anywhere is read once, when its line feed arrives.
  for (char c : body) ASSERT_TRUE(reader.feed(std::string_view(&c, 1)));
  EXPECT_EQ(recorded.tokens, (std::vector<std::string>{"Hel", "lo"}));
  EXPECT_EQ(reader.reply().text, "Hello");
  EXPECT_EQ(reader.reply().eval_count, 300u);
  EXPECT_EQ(reader.reply().tokens_per_second, 50.0);
}

TEST(LocalStreamReader, CompletesACharacterSplitBetweenPiecesAndSkipsAnUnendedLastLine) {
  Recorded recorded;
  LocalStreamReader reader(recorded.sink());
  const std::string line = "{\"message\":{\"content\":\"caf\u00e9\"}}\n";
  const auto split = line.find("\u00e9") + 1;
  ASSERT_TRUE(reader.feed(line.substr(0, split)));
  ASSERT_TRUE(reader.feed(line.substr(split)));
  ASSERT_TRUE(reader.feed("{\"done\":true,\"eval_count\":3,\"eval_duration\":0}\n{\"message\":{\"content\":\"x\"}}"));
  EXPECT_EQ(recorded.tokens, (std::vector<std::string>{"caf\u00e9"}));
  EXPECT_EQ(reader.reply().eval_count, 3u);
  EXPECT_EQ(reader.reply().tokens_per_second, std::nullopt);
}

TEST(LocalStreamReader, ReadsToolCallsWithNormalisedArguments) {
  LocalStreamReader reader({});
  ASSERT_TRUE(reader.feed(
      R"({"message":{"tool_calls":[{"function":{"name":"a","arguments":"{\"x\":1}"}},)"
      R"({"function":{"name":"b","arguments":null}},{"function":{"name":"c","arguments":"nope"}}]}})"
      "\n"
      R"({"message":{"tool_calls":[{"nofunction":{}}]}})"
      "\n"));
  const auto& calls = reader.reply().tool_calls;
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].arguments, nlohmann::json({{"x", 1}}));
  EXPECT_EQ(calls[1].arguments, nlohmann::json::object());
  EXPECT_EQ(calls[2].arguments, nlohmann::json::object());
  EXPECT_EQ(calls[0].id, std::nullopt);
}

TEST(LocalStreamReader, StopsAtAnErrorLine) {
  Recorded recorded;
  LocalStreamReader reader(recorded.sink());
  EXPECT_FALSE(reader.feed("{\"message\":{\"content\":\"a\"}}\n{\"error\":\"model crashed\"}\n"));
  EXPECT_EQ(reader.error(), "model crashed");
  EXPECT_EQ(recorded.tokens.size(), 1u);
}

TEST(LocalStreamBody, CarriesToolsOnlyWhenGiven) {
  const auto conversation = nlohmann::json::parse(R"([{"role":"user","content":"hi"}])");
  const auto without = nlohmann::json::parse(local_stream_body("m", conversation, std::nullopt));
  EXPECT_FALSE(without.contains("tools"));
  EXPECT_EQ(without["options"], nlohmann::json::parse(R"({"num_ctx":8192,"num_predict":1024,"repeat_penalty":1.15})"));
  EXPECT_EQ(without["stream"], true);
  EXPECT_EQ(without["think"], false);
  const auto with = nlohmann::json::parse(local_stream_body("m", conversation, std::vector<nlohmann::json>{{{"type", "function"}}}));
  EXPECT_EQ(with["tools"].size(), 1u);
}

}  // namespace
}  // namespace kelm::harness
