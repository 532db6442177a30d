/*
 * Tests streaming at two levels: LocalStreamReader and the request body directly, and
 * stream_model_reply through a real client against a scripted HTTP server in the same process. The
 * reader tests choose where pieces are split and check tokens, counts and the way an answer ended.
 * The network tests go through ask(), which runs one reply to its end and returns it with the
 * tokens the sink saw. Tokens and reply are checked separately because text already sent stays
 * sent when the reply later fails.
 */
#include "harness/stream.h"

#include <functional>

#include <gtest/gtest.h>

#include "harness/run_registry.h"
#include "runtime/runtime.h"
#include "standins/model_services.h"
#include "support/http_standin.h"

namespace kelm::harness {
namespace {

// Keeps the text of each event in order. The sink holds a pointer to this object, so it must
// outlive the reader, and it expects token events: one without data.text would throw.
struct Recorded {
  std::vector<std::string> tokens;
  EventSink sink() {
    return [this](nlohmann::ordered_json event) { tokens.push_back(event["data"]["text"].get<std::string>()); };
  }
};

TEST(LocalStreamReader, SendsEachPieceAndReadsTheCountsOfTheDoneLine) {
  Recorded recorded;
  LocalStreamReader reader(recorded.sink());
  // The blank line, the empty content and the line that is not JSON send no token and do not stop
  // the reading. 300 tokens in 6000000000 nanoseconds make the 50 per second expected below.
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
  // The accented letter takes two bytes in UTF-8, so one past its start falls between them, and
  // neither piece is valid UTF-8 alone.
  const auto split = line.find("\u00e9") + 1;
  ASSERT_TRUE(reader.feed(line.substr(0, split)));
  ASSERT_TRUE(reader.feed(line.substr(split)));
  // The line with "x" has no line feed and finish() is not called, so it stays in the buffer and
  // sends no token. The duration of 0 must give no speed instead of a division by zero.
  ASSERT_TRUE(reader.feed("{\"done\":true,\"eval_count\":3,\"eval_duration\":0}\n{\"message\":{\"content\":\"x\"}}"));
  EXPECT_EQ(recorded.tokens, (std::vector<std::string>{"caf\u00e9"}));
  EXPECT_EQ(reader.reply().eval_count, 3u);
  EXPECT_EQ(reader.reply().tokens_per_second, std::nullopt);
}

TEST(LocalStreamReader, ReadsToolCallsWithNormalisedArguments) {
  LocalStreamReader reader({});
  // Arguments written as a string of JSON are parsed into an object; null and text that is not
  // JSON both become an empty object. The second line has an entry without "function": it adds no
  // call, and feed still returns true.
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
  // Both lines come in one piece, so this also shows that text before the error line is sent even
  // though feed returns false.
  EXPECT_FALSE(reader.feed("{\"message\":{\"content\":\"a\"}}\n{\"error\":\"model crashed\"}\n"));
  EXPECT_EQ(reader.error(), "model crashed");
  EXPECT_EQ(recorded.tokens.size(), 1u);
}

TEST(LocalStreamReader, FinishesOnlyAnAnswerThatReachedItsClosingLine) {
  struct Case {
    const char* name;
    std::string body;
    bool whole;
    std::optional<std::string> cut_off;
  };
  const std::string hel = "{\"message\":{\"content\":\"Hel\"}}\n";
  const std::string done = "{\"done\":true,\"eval_count\":2}";
  // Each case changes how the body ends. An HTML page split over lines is skipped line by line in
  // feed, while the same page on one line is left for finish(); no chunk was read in either, so
  // the reason is the same. A chunk followed by a cut line gives the other reason.
  const Case cases[] = {
      {"closed", hel + done + "\n", true, std::nullopt},
      {"closed without the last line feed", hel + done, true, std::nullopt},
      {"closed, then a line after it", hel + done + "\n" + hel, true, std::nullopt},
      {"no closing line", hel, false, "the answer ended without its closing line"},
      {"the last line cut", hel + "{\"done\":tr", false,
       "the answer broke off in the middle of a line"},
      {"not the model's stream", "<html>\n<body>busy</body>\n</html>\n", false,
       "no line of the answer was the model's stream"},
      {"not the model's stream, on one line", "<html><body>busy</body></html>", false,
       "no line of the answer was the model's stream"},
      {"nothing at all", "", false, "no line of the answer was the model's stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalStreamReader reader({});
    // feed accepts even the bodies that are cut off, since more could still follow; finish() alone
    // can tell that nothing did.
    ASSERT_TRUE(reader.feed(c.body));
    EXPECT_EQ(reader.finish(), c.whole);
    EXPECT_EQ(reader.cut_off(), c.cut_off);
  }
}

TEST(LocalStreamReader, AnErrorLineIsTheAnswersEndAndNotACutOff) {
  LocalStreamReader reader({});
  EXPECT_FALSE(reader.feed("{\"message\":{\"content\":\"a\"}}\n{\"error\":\"model crashed\"}\n"));
  // True although no closing line came: the error already explains the end, and a cut-off reason
  // on top would hide it.
  EXPECT_TRUE(reader.finish());
  EXPECT_EQ(reader.error(), "model crashed");
  EXPECT_EQ(reader.cut_off(), std::nullopt);
}

TEST(LocalStreamReader, StopsReadingPastTheBound) {
  Recorded recorded;
  LocalStreamReader reader(recorded.sink());
  // A line is 1027 bytes, so the piece grows to 1022 lines or 1049594 bytes. Fifteen pieces make
  // 15743910 bytes, and the sixteenth reaches 16793504, past the bound of 16777216. The tokens
  // shown are then those of fifteen pieces, 15330.
  const std::string line = "{\"message\":{\"content\":\"" + std::string(1000, 'x') + "\"}}\n";
  std::string piece;
  while (piece.size() < (std::size_t{1} << 20)) piece += line;
  bool reading = true;
  std::size_t fed = 0;
  // The second condition ends the loop if the reader failed to stop, so a broken bound shows as a
  // failed check and not as an endless test.
  while (reading && fed <= kMaxStreamBytes + piece.size()) {
    reading = reader.feed(piece);
    fed += piece.size();
  }
  EXPECT_FALSE(reading);
  EXPECT_GT(fed, kMaxStreamBytes);
  // Without its last piece the total was still within the bound, so the reader stopped at the
  // first piece that crossed it and not later.
  EXPECT_LE(fed - piece.size(), kMaxStreamBytes);
  EXPECT_EQ(reader.cut_off(), "the answer passed 16 MiB");
  EXPECT_FALSE(reader.finish());
  // Once cut off, the reader stays so: even a good line is refused.
  EXPECT_FALSE(reader.feed(line));
  // Nothing of the piece that crossed the bound was shown.
  EXPECT_EQ(recorded.tokens.size(), (fed - piece.size()) / line.size());
}

TEST(LocalStreamBody, CarriesToolsOnlyWhenGiven) {
  const auto conversation = nlohmann::json::parse(R"([{"role":"user","content":"hi"}])");
  // The body is parsed back before it is checked, which also proves that the text put together by
  // hand is valid JSON.
  const auto without = nlohmann::json::parse(local_stream_body("m", conversation, std::nullopt));
  EXPECT_FALSE(without.contains("tools"));
  EXPECT_EQ(without["options"], nlohmann::json::parse(R"({"num_ctx":8192,"num_predict":1024,"repeat_penalty":1.15})"));
  EXPECT_EQ(without["stream"], true);
  EXPECT_EQ(without["think"], false);
  const auto with = nlohmann::json::parse(local_stream_body("m", conversation, std::vector<nlohmann::json>{{{"type", "function"}}}));
  EXPECT_EQ(with["tools"].size(), 1u);
}

// One reply from the stand-in through the real client; a short wait limit stands in for 150 s.
struct Asked {
  Result<StreamedReply> reply = fail("not asked");
  std::vector<std::string> tokens;
};
// on_token, when given, runs on each token as the sink receives it.
Asked ask(const std::string& base, std::optional<ProviderAccess> provider = std::nullopt,
          std::shared_ptr<RunControl> control = nullptr, std::function<void()> on_token = {}) {
  // The sink refers to `out` and `on_token`, and the coroutine to `conversation`. These locals are
  // good enough because get() waits for the reply before the function returns.
  Asked out;
  auto client = std::make_shared<net::HttpClient>(
      net::HttpLimits{std::chrono::seconds(10), std::chrono::milliseconds(800), std::chrono::milliseconds(0)});
  const auto conversation = nlohmann::json::parse(R"([{"role":"user","content":"hi"}])");
  EventSink sink = [&out, &on_token](nlohmann::ordered_json event) {
    out.tokens.push_back(event["data"]["text"]);
    if (on_token) on_token();
  };
  runtime::Runtime runtime;
  out.reply = runtime
                  .spawn_future(stream_model_reply(client, std::move(provider), base, "qwen3:8b", conversation, sink,
                                                   std::nullopt, control))
                  .get();
  return out;
}

// Builds a streamed reply from the given pieces, with a pause for each one. A piece need not be a
// whole line, which lets tests split one or leave out its line feed.
support::StandinReply ndjson(std::vector<std::string> chunks, std::chrono::milliseconds pause = std::chrono::milliseconds(1)) {
  support::StandinReply reply;
  reply.headers = {{"Content-Type", "application/x-ndjson"}};
  for (auto& chunk : chunks) reply.chunks.push_back({std::move(chunk), pause});
  return reply;
}

TEST(StreamModelReply, LocalFailuresAreTheirSentences) {
  support::HttpStandin server;
  // The three replies are used in order, one for each ask() below: a refusal, an error line after
  // some text, and an answer that is held once its head is out.
  server.script("POST", "/api/chat",
                {support::text_reply(500, ""),
                 ndjson({"{\"message\":{\"content\":\"partial\"}}\n", "{\"error\":\"model ran out of memory\"}\n"}),
                 [] {
                   auto held = ndjson({"{\"message\":{\"content\":\"a\"}}\n"});
                   held.hold = support::Hold::kAfterHead;
                   return held;
                 }()});
  auto refused = ask(server.base_url());
  ASSERT_FALSE(refused.reply);
  // The body is empty, so the sentence ends with the colon and its space.
  EXPECT_EQ(refused.reply.error(), "Ollama returned 500 Internal Server Error: ");
  auto errored = ask(server.base_url());
  ASSERT_FALSE(errored.reply);
  EXPECT_EQ(errored.reply.error(), "model ran out of memory");
  EXPECT_EQ(errored.tokens, (std::vector<std::string>{"partial"}));
  auto stalled = ask(server.base_url());
  ASSERT_FALSE(stalled.reply);
  // The head had arrived, so the 800 ms limit counts as a stream that broke and not as a server
  // that gave no answer.
  EXPECT_TRUE(stalled.reply.error().starts_with("stream broke: ")) << stalled.reply.error();
  // After the stop nothing answers at this address. No head arrives and the error is not a stall,
  // which selects the "cannot reach" sentence.
  server.stop();
  auto unreachable = ask(server.base_url());
  ASSERT_FALSE(unreachable.reply);
  EXPECT_TRUE(unreachable.reply.error().starts_with("cannot reach Ollama at " + server.base_url() + "/api/chat: "))
      << unreachable.reply.error();
}

// A model that takes the request and sends nothing (a large model still loading, a server hung)
// was reached: the sentence says so and what the founder can do, not that Ollama is unreachable.
TEST(StreamModelReply, AModelThatTookTheRequestAndSentNothingIsSaidToBeReached) {
  support::HttpStandin server;
  // Held before its head, the reply leaves the status at 0 and the stall as the error. The "800
  // ms" in the expected sentence is the idle limit set in ask().
  server.script("POST", "/api/chat",
                support::held(ndjson({"{\"message\":{\"content\":\"a\"}}\n"}), support::Hold::kSilent));
  auto hung = ask(server.base_url());
  ASSERT_FALSE(hung.reply);
  EXPECT_EQ(hung.reply.error(),
            "Ollama at " + server.base_url() +
                "/api/chat was reached but sent no answer: the server at 127.0.0.1 stopped sending "
                "for 800 ms. It may still be loading the model; ask again, or choose another model.");
  EXPECT_TRUE(hung.tokens.empty());
}

TEST(StreamModelReply, AMultiByteCharacterSplitAcrossPiecesAndAMissingLastNewline) {
  support::HttpStandin server;
  const std::string line = "{\"message\":{\"content\":\"caf\u00e9\"}}\n";
  const auto split = line.find("\u00e9") + 1;
  // The first two pieces cut the accented letter in half, and the third is a closing line with no
  // line feed, which finish() has to read after the body has ended.
  server.script("POST", "/api/chat", ndjson({line.substr(0, split), line.substr(split), "{\"done\":true,\"eval_count\":2}"}));
  auto asked = ask(server.base_url());
  ASSERT_TRUE(asked.reply) << asked.reply.error();
  EXPECT_EQ(asked.reply->text, "caf\u00e9");
  // The closing line is whole, so it is read though no line feed follows it.
  EXPECT_EQ(asked.reply->eval_count, 2u);
}

TEST(StreamModelReply, ACancelEndsTheReplyAtTheNextPieceAsASuccess) {
  support::HttpStandin server;
  // None of these lines has "done", so without the cancel the same body would fail as cut off; the
  // success below comes from the cancel alone.
  server.script("POST", "/api/chat",
                ndjson({"{\"message\":{\"content\":\"a\"}}\n", "{\"message\":{\"content\":\"b\"}}\n",
                        "{\"message\":{\"content\":\"c\"}}\n"},
                       std::chrono::milliseconds(200)));
  auto control = std::make_shared<RunControl>("r");
  // Cancelled as the first piece arrives, while the next two are still 200 ms away each.
  auto asked = ask(server.base_url(), std::nullopt, control, [control] { control->cancel(); });
  ASSERT_TRUE(asked.reply) << asked.reply.error();
  ASSERT_FALSE(asked.tokens.empty());
  EXPECT_EQ(asked.tokens.front(), "a");
  // The cancel is looked at between pieces and not between lines, so two lines that arrive
  // together would both be sent. The check therefore asks for fewer than three tokens and not for
  // exactly one.
  EXPECT_LT(asked.tokens.size(), 3u);
  // Each token is one letter, so equal sizes mean that the reply holds just what was shown.
  EXPECT_EQ(asked.reply->text.size(), asked.tokens.size());
}

TEST(StreamModelReply, AProviderStreamThatStopsEarlyIsUnfinished) {
  support::HttpStandin server;
  std::string events = standins::anthropic_stream_text({"Hi"}, "", {}, false);
  // Cutting the text before this event leaves a body that ends cleanly in HTTP terms but lacks the
  // end of the answer, so the failure comes from the unfinished stream and not from the
  // connection.
  events = events.substr(0, events.find("event: message_delta"));
  server.script("POST", "/v1/messages", standins::chunked_event_stream(events, 32));
  auto asked = ask(server.base_url(), ProviderAccess{model::Provider::kClaude, server.base_url(), "sk"});
  ASSERT_FALSE(asked.reply);
  EXPECT_EQ(asked.reply.error(), "Anthropic ended the answer without finishing it.");
  EXPECT_EQ(asked.tokens, (std::vector<std::string>{"Hi"}));
}

TEST(StreamModelReply, AProviderStreamPastTheBoundIsCutOff) {
  support::HttpStandin server;
  // A first event, then comment lines without end: nothing more is ever shown or kept.
  std::string events = standins::anthropic_stream_text({"Hi"}, "", {}, false);
  events = events.substr(0, events.find("event: message_delta"));
  support::StandinReply reply = standins::chunked_event_stream(events, 1 << 20);
  // Seventeen pieces of 1 MiB pass the 16 MiB bound whatever the first event adds. They hold no
  // line feed, so no further event is completed.
  for (int i = 0; i < 17; ++i) reply.chunks.push_back({std::string(std::size_t{1} << 20, ':'), {}});
  server.script("POST", "/v1/messages", reply);
  auto asked =
      ask(server.base_url(), ProviderAccess{model::Provider::kClaude, server.base_url(), "sk"});
  ASSERT_FALSE(asked.reply);
  EXPECT_EQ(asked.reply.error(),
            "The answer from Anthropic was cut off before it finished. Ask again.");
  // The token was sent before the bound was reached and stays with the caller, though the reply
  // itself is a failure.
  EXPECT_EQ(asked.tokens, (std::vector<std::string>{"Hi"}));
}

TEST(StreamModelReply, AProviderCharacterSplitBetweenPiecesArrivesWhole) {
  support::HttpStandin server;
  // One byte a piece: every character of two bytes is cut in half on the way.
  server.script("POST", "/v1/messages",
                standins::chunked_event_stream(standins::anthropic_stream_text({"caf\u00e9 ", "\u00fcber"}, "", {}, false), 1));
  auto asked = ask(server.base_url(), ProviderAccess{model::Provider::kClaude, server.base_url(), "sk"});
  ASSERT_TRUE(asked.reply) << asked.reply.error();
  // Two tokens for the two texts, although the bytes came one at a time: a token follows a
  // complete event, not a piece. Decoding each piece by itself would have put replacement
  // characters in place of the accented letters.
  EXPECT_EQ(asked.tokens, (std::vector<std::string>{"caf\u00e9 ", "\u00fcber"}));
  EXPECT_EQ(asked.reply->text, "caf\u00e9 \u00fcber");
}

}  // namespace
}  // namespace kelm::harness
