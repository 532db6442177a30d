/*
 * Pins what the model records and the wire readers accept, word for word. Names and JSON go in as
 * text, and the tests check both the value read and what is refused, since stored settings and
 * server replies pass through the same strict readers. The records shown to the page are checked
 * through the JSON written from them. The last test drives one line splitter through several
 * calls, so its steps depend on what the earlier ones left buffered.
 */
#include "model/records.h"

#include <gtest/gtest.h>

#include "model/wire.h"

namespace kelm::model {
namespace {

TEST(Route, NamesAreExact) {
  EXPECT_EQ(route_from_name("claude"), Route::kClaude);
  EXPECT_EQ(route_from_name("Claude"), std::nullopt);
  EXPECT_EQ(route_from_name(" local"), std::nullopt);
  auto read = read_json_text<Route>(R"("kelm")");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, Route::kKelm);
  auto refused = read_json_text<Route>(R"("Local")");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("`local`, `claude`, `kelm`, `openai`"), std::string::npos) << refused.error();
  EXPECT_EQ(agent_route_from_text("default").value(), std::nullopt);
  // The outer result tells a known word from an unknown one. "default" succeeds with no route
  // inside, while "gpt" is an error, so the two can't be confused.
  EXPECT_EQ(agent_route_from_text("gpt").error(), "unknown route `gpt`");
}

TEST(CliSource, ReachesThePageAsItsWordInBothRecords) {
  const struct {
    CliSource source;
    std::string_view word;
  } cases[] = {{CliSource::kAuto, "auto"}, {CliSource::kSetting, "setting"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    CliStatus cli;
    cli.source = c.source;
    EXPECT_EQ(write_json(cli).at("source"), c.word);
    ProviderStatus provider;
    provider.cli_source = c.source;
    EXPECT_EQ(write_json(provider).at("cliSource"), c.word);
  }
  EXPECT_EQ(write_json(CliStatus{}).at("source"), "auto");
}

TEST(ModelFitsRoute, ByPrefixCaseSensitive) {
  struct Case {
    Route route;
    std::string_view model;
    bool fits;
  };
  // "Claude-x" gives opposite answers on two routes for one reason: with its capital it lacks the
  // prefix "claude-", so the claude route refuses it and the local route takes it.
  const Case cases[] = {
      {Route::kClaude, "claude-haiku-4-5", true}, {Route::kClaude, "Claude-x", false},
      {Route::kOpenai, "gpt-6.1-sol", true},      {Route::kLocal, "Claude-x", true},
      {Route::kLocal, "gpt-5", false},            {Route::kKelm, "anything", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(model_fits_route(c.route, c.model), c.fits);
  }
}

TEST(ActionTable, FiveActionsInOrder) {
  const auto& table = action_table();
  // Must stop the test on failure, because the lines below index up to table[4].
  ASSERT_EQ(table.size(), 5u);
  EXPECT_EQ(table[3].allowed, (std::vector<Route>{Route::kClaude, Route::kOpenai}));
  EXPECT_EQ(table[4].allowed, std::vector<Route>{Route::kLocal});
  EXPECT_TRUE(table[4].locked.has_value());
  EXPECT_EQ(action_info(Action::kAgents).label, "Agents and tasks");
}

TEST(OllamaRecords, ReadStrictly) {
  struct Case {
    std::string_view text;
    bool reads;
  };
  // A field may be absent, but an explicit null in a known field is refused, as are a repeated key
  // and text after the object. Unknown keys are skipped at any depth, nulls included.
  const Case chunks[] = {
      {R"({"done":true,"eval_count":3,"eval_duration":9})", true},
      {R"({"message":{}})", true},
      {R"({"message":{"tool_calls":null}})", false},
      {R"({"done":null})", false},
      {R"({"message":{"tool_calls":[{"function":{"name":"f"}}]}})", true},
      {R"({"message":{"tool_calls":[{"function":{}}]}})", false},
      {R"({"eval_count":-1})", false},
      {R"({"eval_count":1.5})", false},
      {R"({"done":true} x)", false},
      {R"({"done":true,"done":true})", false},
      {R"({"extra":{"deep":[1,[2,{"x":null}]]}} )", true},
  };
  for (const auto& c : chunks) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(bool(read_json_text<OllamaChunk>(c.text)), c.reads);
  }
  auto reply = read_json_text<OllamaReply>(R"({"message":{"content":"x"}})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->model, std::nullopt);
  EXPECT_FALSE(read_json_text<TagsResponse>(R"({"models":null})"));
  // One element without a name fails the whole list; it isn't dropped from it.
  EXPECT_FALSE(read_json_text<TagsResponse>(R"({"models":[{"name":"a"},{}]})"));
  auto line = read_json_text<PullLine>(R"({"digest":"d","total":10})");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->status, "");
}

TEST(NdjsonLines, LinesCutBetweenPiecesComeOutWhole) {
  NdjsonLines lines;
  EXPECT_TRUE(lines.feed("{\"a\":").empty());
  // The second piece completes `{"a":1}`. The empty line and the one holding only spaces and a
  // carriage return are dropped, and `{"b"` waits for more.
  EXPECT_EQ(lines.feed("1}\n\n  \r\n{\"b\""), std::vector<std::string>{"{\"a\":1}"});
  // Hands out the unfinished rest and clears it; otherwise the next call's first line would begin
  // with `{"b"`.
  EXPECT_EQ(lines.finish(), "{\"b\"");
  // White space (Unicode's too) trimmed, broken UTF-8 replaced, views handed out one by one.
  std::vector<std::string> taken;
  lines.take("{\"c\":1}\r\n\xC2\xA0{\"d\"}\xE2\x80\x83\n{\"e\xC3\"}\n\t\n", [&](std::string_view line) {
    taken.emplace_back(line);
  });
  EXPECT_EQ(taken, (std::vector<std::string>{"{\"c\":1}", "{\"d\"}", "{\"e\xEF\xBF\xBD\"}"}));
}

}  // namespace
}  // namespace kelm::model
