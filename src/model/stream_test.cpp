#include "model/stream.h"

#include <gtest/gtest.h>

#include "standins/model_services.h"

namespace kelm::model {
namespace {

TEST(CollectSseData, ReadsDataLinesOfEachEvent) {
  struct Case {
    std::string_view block;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"data: a\ndata: b\n\n", {"a\nb"}},
      {"data:x\n\ndata:  y\n\n", {"x", " y"}},
      {"event: ping\n\n", {}},
      {"data:\n\n", {""}},
      {"data: a\r\n\r\n", {"a"}},  // no "\n\n": one event, and its data line loses the "\r"
      {"id: 1\n: comment\ndata: {\"k\":1}\n\ndata: tail", {"{\"k\":1}", "tail"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block);
    EXPECT_EQ(collect_sse_data(c.block), c.want);
  }
}

TEST(SplitSseEvents, KeepsTheUnfinishedEventForTheNextPiece) {
  std::string buffer = "event: a\r\ndata: one\r\n\r\ndata: tw";
  EXPECT_EQ(split_sse_events(buffer), std::vector<std::string>{"one"});
  EXPECT_EQ(buffer, "data: tw");
  buffer += "o\n\n";
  EXPECT_EQ(split_sse_events(buffer), std::vector<std::string>{"two"});
  EXPECT_TRUE(buffer.empty());
}

// The Anthropic stand-in's stream fed in pieces of every size gives the same reply.
TEST(ParseStreamEvent, AnthropicStreamWithAToolCallInAnyChunking) {
  for (bool crlf : {false, true}) {
    const std::string bytes =
        standins::anthropic_stream_text({"Hel", "lo"}, "search_mail", {"{\"query\":", " \"invoice\"}"}, crlf);
    for (std::size_t size : {std::size_t{1}, std::size_t{7}, std::size_t{64}, bytes.size()}) {
      SCOPED_TRACE(testing::Message() << "crlf " << crlf << " size " << size);
      ProviderStream stream(Provider::kClaude);
      std::string buffer, shown;
      for (std::size_t i = 0; i < bytes.size(); i += size) {
        buffer += bytes.substr(i, size);
        for (const auto& data : split_sse_events(buffer)) {
          auto piece = parse_stream_event(stream, data);
          if (auto* text = std::get_if<TextPiece>(&piece)) shown += text->text;
          EXPECT_FALSE(std::holds_alternative<ErrorPiece>(piece));
        }
      }
      EXPECT_EQ(shown, "Hello");
      EXPECT_EQ(stream.text, "Hello");
      EXPECT_EQ(stream.input_tokens, 2003u);
      EXPECT_EQ(stream.output_tokens, 57u);
      EXPECT_TRUE(stream.finished);
      ASSERT_EQ(stream.tool_calls.size(), 1u);
      EXPECT_EQ(stream.tool_calls[0].name, "search_mail");
      EXPECT_EQ(stream.tool_calls[0].id, "toolu_01");
      EXPECT_EQ(stream.tool_calls[0].arguments, nlohmann::json({{"query", "invoice"}}));
    }
  }
}

TEST(ParseStreamEvent, EventsOfBothProviders) {
  struct Case {
    Provider provider;
    std::string_view data;
    std::string text;   // a text piece
    std::string error;  // an error piece
  };
  const Case cases[] = {
      {Provider::kOpenai, R"({"type":"response.output_text.delta","delta":"Hi"})", "Hi", ""},
      {Provider::kOpenai, R"({"type":"response.output_text.delta","delta":""})", "", ""},
      {Provider::kOpenai, R"({"type":"response.failed","response":{}})", "", "OpenAI could not finish the answer"},
      {Provider::kOpenai, R"({"type":"error","error":{"message":"bad"}})", "", "OpenAI: bad"},
      {Provider::kClaude, R"({"type":"error"})", "", "Anthropic: the provider reported an error"},
      {Provider::kClaude, R"({"type":"error","message":"overloaded"})", "", "Anthropic: overloaded"},
      {Provider::kClaude, "[not json]", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    ProviderStream stream(c.provider);
    auto piece = parse_stream_event(stream, c.data);
    if (!c.text.empty()) {
      ASSERT_TRUE(std::holds_alternative<TextPiece>(piece));
      EXPECT_EQ(std::get<TextPiece>(piece).text, c.text);
    } else if (!c.error.empty()) {
      ASSERT_TRUE(std::holds_alternative<ErrorPiece>(piece));
      EXPECT_EQ(std::get<ErrorPiece>(piece).sentence, c.error);
    } else {
      EXPECT_TRUE(std::holds_alternative<std::monostate>(piece));
    }
  }
}

TEST(ParseStreamEvent, OpenAiCompletionAndToolCalls) {
  ProviderStream stream(Provider::kOpenai);
  (void)parse_stream_event(stream, R"({"type":"response.output_item.done","item":{"type":"function_call",
      "call_id":"call_9","name":"lookup","arguments":"{\"id\":3}"}})");
  (void)parse_stream_event(stream, R"({"type":"response.output_item.done","item":{"type":"function_call",
      "name":"other","arguments":"not json"}})");
  (void)parse_stream_event(stream, R"({"type":"response.incomplete","response":{"usage":
      {"input_tokens":5,"output_tokens":-1}}})");
  ASSERT_EQ(stream.tool_calls.size(), 2u);
  EXPECT_EQ(stream.tool_calls[0].id, "call_9");
  EXPECT_EQ(stream.tool_calls[0].arguments, nlohmann::json({{"id", 3}}));
  EXPECT_EQ(stream.tool_calls[1].id, std::nullopt);
  EXPECT_EQ(stream.tool_calls[1].arguments, nlohmann::json::object());
  EXPECT_EQ(stream.input_tokens, 5u);
  EXPECT_EQ(stream.output_tokens, std::nullopt);
  EXPECT_TRUE(stream.finished);
}

TEST(CollectSystemTexts, KeepsNonBlankSystemContentUntrimmed) {
  const auto messages = nlohmann::json::parse(R"([{"role":"system","content":" a "},{"role":"System","content":"b"},
      {"role":"system","content":"   "},{"role":"user","content":"c"},{"role":"system","content":2}])");
  EXPECT_EQ(collect_system_texts(messages), std::vector<std::string>{" a "});
}

}  // namespace
}  // namespace kelm::model
