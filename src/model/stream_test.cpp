/*
 * Drives the stream readers with whole and cut bodies and checks that they give the same reply.
 * Server-sent bytes are appended to a buffer, take_sse_events hands out the data of complete
 * events, and parse_stream_event folds them into one ProviderStream whose text, counts and tool
 * calls are compared; newline-delimited bodies go through NdjsonLines and the Ollama chunk
 * readers. Expected values are literals in case tables, or the answer of a general reader
 * (read_json_text, nlohmann::json::parse) for the same bytes. A buffer, a ProviderStream or an
 * NdjsonLines has to serve one body from start to end, because each carries state from piece to
 * piece.
 */
#include "model/stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "model/wire.h"
#include "standins/model_services.h"

namespace kelm::model {
namespace {

// The data of the complete events take_sse_events hands over, as texts of their own.
std::vector<std::string> taken_events(std::string& buffer) {
  std::vector<std::string> events;
  // The copy has to be made inside the callback: the view points into `buffer` or into a local
  // string of take_sse_events, and the taken bytes are erased before that function returns.
  take_sse_events(buffer, [&events](std::string_view data) { events.emplace_back(data); });
  return events;
}

// Each block is checked twice, for the data handed over and for what is left in the buffer, since
// an event can be used up without giving any data.
TEST(TakeSseEvents, ReadsDataLinesOfEachEvent) {
  struct Case {
    std::string_view block;
    std::vector<std::string> want;
    std::string_view rest;
  };
  // One space after the colon is dropped, so "data:  y" gives " y". "event: ping" has no data line
  // and gives no call, yet its bytes are still removed. "data:" with nothing after it counts as
  // one data line and gives an empty text. "data: tail" has no line feed, so it stays in the
  // buffer although the event before it is taken.
  const Case cases[] = {
      {"data: a\ndata: b\n\n", {"a\nb"}, ""},
      {"data:x\n\ndata:  y\n\n", {"x", " y"}, ""},
      {"event: ping\n\n", {}, ""},
      {"data:\n\n", {""}, ""},
      {"data: a\r\n\r\n", {"a"}, ""},  // CRLF line ends end the event too
      {"id: 1\n: comment\ndata: {\"k\":1}\n\ndata: tail", {"{\"k\":1}"}, "data: tail"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block);
    std::string buffer(c.block);
    EXPECT_EQ(taken_events(buffer), c.want);
    EXPECT_EQ(buffer, c.rest);
  }
}

// The buffer is the only memory between two calls: an unfinished event is kept as raw bytes and
// scanned again from its start when more bytes come.
TEST(TakeSseEvents, KeepsTheUnfinishedEventForTheNextPiece) {
  std::string buffer = "event: a\r\ndata: one\r\n\r\ndata: tw";
  // The "event: a" line is skipped, "one" is handed over at the blank line, and the search for a
  // line feed after "data: tw" finds none, so everything up to the end of that blank line is
  // erased and the 8 bytes "data: tw" remain.
  EXPECT_EQ(taken_events(buffer), std::vector<std::string>{"one"});
  EXPECT_EQ(buffer, "data: tw");
  // The buffer now holds "data: two\n\n", a complete event, so the word split over two pieces
  // comes out whole and nothing is left.
  buffer += "o\n\n";
  EXPECT_EQ(taken_events(buffer), std::vector<std::string>{"two"});
  EXPECT_TRUE(buffer.empty());
}

// The Anthropic stand-in's stream fed in pieces of every size gives the same reply.
TEST(ParseStreamEvent, AnthropicStreamWithAToolCallInAnyChunking) {
  // The same reply with LF and with CRLF line ends; at size 1 a CR and its LF arrive in different
  // pieces, so the CR must wait in the buffer until its LF is there.
  for (bool crlf : {false, true}) {
    const std::string bytes =
        standins::anthropic_stream_text({"Hel", "lo"}, "search_mail", {"{\"query\":", " \"invoice\"}"}, crlf);
    // One byte at a time cuts at every possible place, 7 and 64 put the cuts at varying offsets
    // within lines, and the full size is the uncut body that needs a single round.
    for (std::size_t size : {std::size_t{1}, std::size_t{7}, std::size_t{64}, bytes.size()}) {
      SCOPED_TRACE(testing::Message() << "crlf " << crlf << " size " << size);
      ProviderStream stream(Provider::kClaude);
      std::string buffer, shown;
      for (std::size_t i = 0; i < bytes.size(); i += size) {
        buffer += bytes.substr(i, size);
        for (const auto& data : taken_events(buffer)) {
          auto piece = parse_stream_event(stream, data);
          // Appended at once because the piece is a view of the stream's own text, valid only
          // until the next event changes the stream.
          if (auto* text = std::get_if<TextPiece>(&piece)) shown += text->text;
          EXPECT_FALSE(std::holds_alternative<ErrorPiece>(piece));
        }
      }
      // What was shown piece by piece and what the stream gathered must be the same text; a
      // difference would mean that a piece covered more or less than the bytes its event added.
      EXPECT_EQ(shown, "Hello");
      EXPECT_EQ(stream.text, "Hello");
      EXPECT_EQ(stream.input_tokens, 2003u);
      EXPECT_EQ(stream.output_tokens, 57u);
      EXPECT_TRUE(stream.finished);
      // Stops this test when the count is wrong, so that the element accesses below never index an
      // empty vector.
      ASSERT_EQ(stream.tool_calls.size(), 1u);
      EXPECT_EQ(stream.tool_calls[0].name, "search_mail");
      EXPECT_EQ(stream.tool_calls[0].id, "toolu_01");
      // Neither fragment is JSON alone: "{\"query\":" and " \"invoice\"}" parse only once joined,
      // so this holds only if the fragments were gathered in order and read at the end of the
      // block.
      EXPECT_EQ(stream.tool_calls[0].arguments, nlohmann::json({{"query", "invoice"}}));
    }
  }
}

// Each event goes to a fresh stream, so the result depends on the provider and the data alone. A
// case with both `text` and `error` empty expects no piece at all.
TEST(ParseStreamEvent, EventsOfBothProviders) {
  struct Case {
    Provider provider;
    std::string_view data;
    std::string text;   // a text piece
    std::string error;  // an error piece
  };
  // An empty delta gives no piece rather than an empty one. A failure without a message gets a
  // general sentence, while a message is put after the provider's name; it is found inside "error"
  // for OpenAI and directly in the event in the Anthropic case. Data that is not JSON is skipped
  // without an error piece.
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
    // The alternative is asserted before std::get, which would otherwise throw
    // std::bad_variant_access and hide what the case expected.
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

// One stream takes three events in turn: two finished function calls, then an incomplete response
// that brings the usage and ends the reply.
TEST(ParseStreamEvent, OpenAiCompletionAndToolCalls) {
  ProviderStream stream(Provider::kOpenai);
  (void)parse_stream_event(stream, R"({"type":"response.output_item.done","item":{"type":"function_call",
      "call_id":"call_9","name":"lookup","arguments":"{\"id\":3}"}})");
  (void)parse_stream_event(stream, R"({"type":"response.output_item.done","item":{"type":"function_call",
      "name":"other","arguments":"not json"}})");
  (void)parse_stream_event(stream, R"({"type":"response.incomplete","response":{"usage":
      {"input_tokens":5,"output_tokens":-1}}})");
  // Calls are kept in the order their events came, and the second is kept although it has no
  // call_id and its arguments do not parse.
  ASSERT_EQ(stream.tool_calls.size(), 2u);
  EXPECT_EQ(stream.tool_calls[0].id, "call_9");
  EXPECT_EQ(stream.tool_calls[0].arguments, nlohmann::json({{"id", 3}}));
  // A missing call_id leaves the id unset, which is not the same as an empty id.
  EXPECT_EQ(stream.tool_calls[1].id, std::nullopt);
  // "not json" becomes {}, so whoever reads the arguments finds an object here too.
  EXPECT_EQ(stream.tool_calls[1].arguments, nlohmann::json::object());
  EXPECT_EQ(stream.input_tokens, 5u);
  // A negative count is no count: -1 leaves output_tokens unset, while the 5 beside it in the same
  // usage object is still taken.
  EXPECT_EQ(stream.output_tokens, std::nullopt);
  // response.incomplete ends the stream just as response.completed does in the cases further down.
  EXPECT_TRUE(stream.finished);
}

// Arrays nested `levels` deep: "[[...]]".
std::string nested(std::size_t levels) {
  // nested(2) is "[[]]". The text is built without recursion, so even 10,000 levels cost only
  // 20,000 bytes here and the depth matters first in the code under test.
  return std::string(levels, '[') + std::string(levels, ']');
}

// Every event of a whole stream, fed in pieces of 4 kB as the network hands them over.
ProviderStream read_stream(Provider provider, const std::string& bytes) {
  // The pieces of text are dropped and only the final state is returned. An event without its
  // closing blank line would stay in the local buffer and be lost, so `bytes` must end with a
  // complete event.
  ProviderStream stream(provider);
  std::string buffer;
  for (std::size_t i = 0; i < bytes.size(); i += 4096) {
    buffer += bytes.substr(i, 4096);
    for (const auto& data : taken_events(buffer)) (void)parse_stream_event(stream, data);
  }
  return stream;
}

// Tool arguments deeper than the reader takes become a refused call (the stream itself goes on and
// finishes); arguments as deep as it takes are read. Under the sanitizers the deep cases used to
// end the test on a stack overflow when the arguments were copied.
TEST(ParseStreamEvent, ToolArgumentsNestedTooDeeplyRefuseTheCall) {
  // Written out in full, so a change of the sentence or of the limit it names fails here. The
  // limit is the deepest nesting that is still read: 127 levels pass and 128 are refused.
  const std::string refusal =
      "the arguments nest more than 127 levels deep, so the call was not run";
  // The input split in pieces of 1,000 bytes, as a service streams it.
  const auto pieces = [](const std::string& text) {
    // nested(10000) is 20,000 bytes and becomes 20 pieces, with the turn from opening to closing
    // brackets exactly between the tenth and the eleventh; nested(128) is 256 bytes and stays one
    // piece.
    std::vector<std::string> out;
    for (std::size_t i = 0; i < text.size(); i += 1000) out.push_back(text.substr(i, 1000));
    return out;
  };
  // Puts the arguments into the event as a JSON value instead of a string, so the depth lies in
  // the event document itself, two objects further down. The second event brings the usage and
  // ends the reply, which shows that reading goes on after the refused call.
  const auto open_item = [](std::string_view arguments) {
    return "data: {\"type\":\"response.output_item.done\",\"item\":{\"type\":\"function_call\","
           "\"call_id\":\"call_7\",\"name\":\"now\",\"arguments\":" +
           std::string(arguments) + "}}\n\n" +
           "data: {\"type\":\"response.completed\",\"response\":{\"usage\":{\"input_tokens\":3,"
           "\"output_tokens\":4}}}\n\n";
  };
  // Here the depth lies in the block's start event and no delta follows. The call must still
  // appear when the block stops, with the id and name taken from a start event that is too deep to
  // read as a whole.
  const auto block_start = [](std::string_view input) {
    return "data: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":"
           "\"tool_use\",\"id\":\"toolu_9\",\"name\":\"now\",\"input\":" +
           std::string(input) + "}}\n\n" +
           "data: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
           "data: {\"type\":\"message_stop\"}\n\n";
  };
  struct Case {
    std::string name;
    Provider provider;
    std::string bytes;
    std::optional<std::string> id;
    bool refused;
    std::size_t levels;  // of the arguments read, when not refused
  };
  // The cases reach the limit by each way arguments can come: gathered from Anthropic deltas,
  // inside an Anthropic start event, as OpenAI argument text and as an OpenAI JSON value. The 127
  // and 128 cases pin the limit from both sides, and the 10,000 cases go far beyond it. A refused
  // call keeps its id, so that its answer can be matched to it.
  const Case cases[] = {
      {"anthropic input 10,000 deep", Provider::kClaude,
       standins::anthropic_stream_text({"Hel", "lo"}, "now", pieces(nested(10000)), false),
       "toolu_01", true, 0},
      {"anthropic input 128 deep", Provider::kClaude,
       standins::anthropic_stream_text({"Hel", "lo"}, "now", pieces(nested(128)), false),
       "toolu_01", true, 0},
      {"anthropic input 127 deep", Provider::kClaude,
       standins::anthropic_stream_text({"Hel", "lo"}, "now", pieces(nested(127)), false),
       "toolu_01", false, 127},
      {"anthropic block start 10,000 deep", Provider::kClaude, block_start(nested(10000)),
       "toolu_9", true, 0},
      {"openai arguments text 10,000 deep", Provider::kOpenai,
       standins::openai_stream_text({"Hel", "lo"}, "now", pieces(nested(10000)), 3, 4), "call_01",
       true, 0},
      {"openai arguments text 127 deep", Provider::kOpenai,
       standins::openai_stream_text({"Hel", "lo"}, "now", pieces(nested(127)), 3, 4), "call_01",
       false, 127},
      {"openai arguments value 10,000 deep", Provider::kOpenai, open_item(nested(10000)), "call_7",
       true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProviderStream stream = read_stream(c.provider, c.bytes);
    // Checked for refused calls too: a refusal concerns one call and must not stop the events
    // after it from being read.
    EXPECT_TRUE(stream.finished);
    ASSERT_EQ(stream.tool_calls.size(), 1u);
    const StreamedToolCall& call = stream.tool_calls[0];
    EXPECT_EQ(call.name, "now");
    EXPECT_EQ(call.id, c.id);
    if (c.refused) {
      EXPECT_EQ(call.refusal, refusal);
      EXPECT_EQ(call.arguments, nlohmann::json::object());
      // A refused call has {} as its arguments, so the depth comparison below would not hold for
      // it.
      continue;
    }
    EXPECT_EQ(call.refusal, std::nullopt);
    // dump() without an indent writes nested arrays with no spaces, so the texts are equal only
    // when every level was kept.
    EXPECT_EQ(call.arguments.dump(), nested(c.levels));
  }
}

// The JSON type of the value decides the path: null and blank or unreadable text give {}, readable
// text gives what it parses to, and an object is kept as it is.
TEST(SetToolArguments, ReadsTextAndKeepsValuesAsTheModelSentThem) {
  struct Case {
    nlohmann::json value;
    nlohmann::json want;
    bool refused;
  };
  // In the sixth case the value is already the object {"q":1} and passes through unchanged. In the
  // last one it is a JSON string holding 128 opening and 128 closing brackets, so the depth
  // appears only when that text is read, and the call is refused with {} as its arguments.
  const Case cases[] = {
      {nullptr, nlohmann::json::object(), false},
      {"", nlohmann::json::object(), false},
      {"not json", nlohmann::json::object(), false},
      {R"({"q":"a","q":"b"})", {{"q", "b"}}, false},  // as a parsed document keeps it
      {{{"q", 1}}, {{"q", 1}}, false},
      {nested(128), nlohmann::json::object(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    // A new call has JSON null as its arguments and no refusal, so the {} expected below must have
    // been written by set_tool_arguments.
    StreamedToolCall call;
    set_tool_arguments(call, c.value);
    EXPECT_EQ(call.arguments, c.want);
    EXPECT_EQ(call.refusal.has_value(), c.refused);
  }
}

// Text events, the bulk of a reply, read exactly as the whole JSON document says: escapes decoded,
// the last of two equal keys winning, and anything malformed skipped without touching the text.
TEST(ParseStreamEvent, TextEventsAreReadAsTheWholeDocumentSaysOrSkipped) {
  // Ends right before the value of "text", so each case supplies that value and the closing
  // braces: R"("Hi"}})" closes the string's delta and then the event. Leaving out or adding a
  // brace makes the malformed cases.
  const std::string claude_head = R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":)";
  struct Case {
    Provider provider;
    std::string data;
    std::optional<std::string> text;  // the piece shown, none when the event shows nothing
  };
  // Repeated keys are settled before the event is judged: a later "type":"ping" or a later delta
  // that is a string turns a text event into one that shows nothing. An index of 1e2 or -1 is
  // valid JSON and does not stop the text, while 01, 1. and tru break the whole document. The same
  // members under the other provider show nothing, because the provider decides which event types
  // count.
  const std::vector<Case> cases = {
      {Provider::kClaude, claude_head + R"("Hi"}})", "Hi"},
      {Provider::kClaude, " \r\n" + claude_head + R"( "Hi" } }  )" + "\n", "Hi"},
      {Provider::kClaude, claude_head + R"("a\"b\\c\/d\n\t\r\b\f"}})", "a\"b\\c/d\n\t\r\b\f"},
      {Provider::kClaude, claude_head + R"("caf\u00e9 \ud83d\ude00"}})", "caf\u00e9 \U0001F600"},
      {Provider::kClaude, claude_head + "\"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80\"}}",
       "caf\u00e9 \u2014 \U0001F600"},
      {Provider::kClaude,
       R"({"index":1e2,"extra":[[{"a":[1,-0.5,true,false,null]}],{}],)"
       R"("delta":{"text":"x","type":"text_delta"},"type":"content_block_delta"})",
       "x"},
      {Provider::kClaude, claude_head + R"("a","text":"b"}})", "b"},
      {Provider::kClaude, claude_head + R"("a","type":"input_json_delta"}})", std::nullopt},
      {Provider::kClaude, claude_head + R"("a"},"delta":"b"})", std::nullopt},
      {Provider::kClaude, claude_head + R"("a"},"type":"ping"})", std::nullopt},
      {Provider::kClaude, claude_head + R"(5}})", std::nullopt},
      {Provider::kClaude, claude_head + R"(""}})", std::nullopt},
      {Provider::kClaude, claude_head + "\"caf\xC3(\"}}", std::nullopt},          // cut sequence
      {Provider::kClaude, claude_head + "\"\xC0\xAF\"}}", std::nullopt},          // overlong
      {Provider::kClaude, claude_head + "\"\xED\xA0\x80\"}}", std::nullopt},      // surrogate
      {Provider::kClaude, claude_head + "\"\xF4\x90\x80\x80\"}}", std::nullopt},  // past U+10FFFF
      {Provider::kClaude, claude_head + "\"a\x01\"}}", std::nullopt},             // raw control
      {Provider::kClaude, claude_head + R"("a\x"}})", std::nullopt},              // unknown escape
      {Provider::kClaude, claude_head + R"("a"}}x)", std::nullopt},
      {Provider::kClaude, claude_head + R"("a"})", std::nullopt},
      {Provider::kClaude, claude_head + R"("a"}, })", std::nullopt},
      {Provider::kClaude,
       R"({"type":"content_block_delta","index":01,"delta":{"type":"text_delta","text":"a"}})",
       std::nullopt},
      {Provider::kClaude,
       R"({"type":"content_block_delta","index":1.,"delta":{"type":"text_delta","text":"a"}})",
       std::nullopt},
      {Provider::kClaude,
       R"({"type":"content_block_delta","index":tru,"delta":{"type":"text_delta","text":"a"}})",
       std::nullopt},
      // The service's own order (claude_head) and that of sorted keys, and events that differ a
      // little.
      {Provider::kClaude,
       R"({"type":"content_block_delta","index":7,"delta":{"type":"text_delta","text":"Hi"}})",
       "Hi"},
      {Provider::kClaude,
       R"({"type":"content_block_delta","index":1e2,"delta":{"type":"text_delta","text":"x"}})",
       "x"},
      {Provider::kClaude,
       R"({"type":"content_block_delta","index":-1,"delta":{"type":"text_delta","text":"x"}})",
       "x"},
      {Provider::kClaude,
       R"({"type":"content_block_delta","index":,"delta":{"type":"text_delta","text":"x"}})",
       std::nullopt},
      {Provider::kClaude,
       R"({"type":"content_block_delta","index":0,"delta":{"type":"text_deltas","text":"x"}})",
       std::nullopt},
      {Provider::kClaude,
       R"({"delta":{"text":"Hi","type":"text_delta"},"index":0,"type":"content_block_delta"})",
       "Hi"},
      {Provider::kClaude,
       R"({"delta":{"text":"a\"b\n","type":"text_delta"},"index":12,"type":"content_block_delta"})",
       "a\"b\n"},
      {Provider::kClaude,
       R"({"delta":{"text":"x","type":"text_delta"},"index":-1,"type":"content_block_delta"})",
       "x"},
      {Provider::kClaude,
       R"({"delta":{"text":"x","type":"text_delta" },"index":0,"type":"content_block_delta"})",
       "x"},
      {Provider::kClaude,
       R"({"delta":{"text":"x","type":"text_delta"},"index":01,"type":"content_block_delta"})",
       std::nullopt},
      {Provider::kClaude,
       R"({"delta":{"text":"","type":"text_delta"},"index":0,"type":"content_block_delta"})",
       std::nullopt},
      {Provider::kClaude,
       R"({"delta":{"text":"x","type":"text_delta"},"index":0,"type":"content_block_delta"}x)",
       std::nullopt},
      {Provider::kClaude,
       R"({"delta":{"text":"x","type":"text_delta"},"index":0,"type":"content_block_delta")",
       std::nullopt},
      {Provider::kClaude,
       R"({"delta":{"text":"x","type":"text_delta"},"index":0,"type":"content_block_stop"})",
       std::nullopt},
      {Provider::kClaude,
       R"({"delta":{"text":"x","type":"text_delta"},"index":0,"type":"content_block_delta","type":"ping"})",
       std::nullopt},
      {Provider::kOpenai,
       R"({"delta":{"text":"x","type":"text_delta"},"index":0,"type":"content_block_delta"})",
       std::nullopt},
      {Provider::kOpenai, R"({"type":"response.output_text.delta","delta":"Hi \"there\""})",
       "Hi \"there\""},
      {Provider::kOpenai, R"({"type":"response.output_text.delta","delta":"a","delta":"b"})", "b"},
      {Provider::kOpenai, R"({"type":"response.output_text.delta","delta":{"text":"a"}})",
       std::nullopt},
      {Provider::kOpenai, R"({"type":"response.output_text.delta","delta":""})", std::nullopt},
      {Provider::kOpenai, R"({"type":"response.output_text.delta","delta":"a")", std::nullopt},
      {Provider::kOpenai, claude_head + R"("Hi"}})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    ProviderStream stream(c.provider);
    // Text from earlier events makes two mistakes visible: a piece that covers the whole text
    // instead of the added bytes, and a skipped event that has already changed the text. For "Hi"
    // the piece must be "Hi" and the text "so far Hi".
    stream.text = "so far ";
    const StreamPiece piece = parse_stream_event(stream, c.data);
    if (c.text) {
      ASSERT_TRUE(std::holds_alternative<TextPiece>(piece));
      EXPECT_EQ(std::get<TextPiece>(piece).text, *c.text);
      EXPECT_EQ(stream.text, "so far " + *c.text);
    } else {
      EXPECT_TRUE(std::holds_alternative<std::monostate>(piece));
      EXPECT_EQ(stream.text, "so far ");
    }
    // Text events and skipped ones must leave the rest of the state alone as well.
    EXPECT_TRUE(stream.tool_calls.empty());
    EXPECT_FALSE(stream.finished);
  }
}

// Lines of a streamed local chat: the quick reading gives exactly what the strict reader gives,
// the same record or the same refusal, for the common lines and for the odd ones.
TEST(ReadOllamaChunk, AnswersWhatTheStrictReaderAnswers) {
  // No outcome is listed, because read_json_text decides each one; a new line can be added without
  // working out its result. Many lines differ by one detail from a form the server writes, such as
  // a space before a comma, "falsey" for false, a repeated key or a missing brace, since a quick
  // reading can go wrong exactly where a line almost fits.
  const std::string lines[] = {
      R"({"model":"llama3.1:8b","created_at":"2026-12-15T10:00:00Z","message":{"role":"assistant","content":"some words "},"done":false})",
      R"(  {"message":{"content":"a\"b\\c\/\n\t"},"done":false}  )",
      R"({"message":{"content":"caf\u00e9"},"done":false})",
      "{\"message\":{\"content\":\"caf\xC3\xA9 \xE2\x80\x94\"},\"done\":false}",
      R"({"message":{"role":"assistant","content":""},"done":true,"done_reason":"stop","eval_count":57,"eval_duration":1234567890})",
      R"({"done":true,"eval_count":null,"eval_duration":0})",
      R"({"message":null,"done":false})",
      R"({"error":"model 'x' not found"})",
      R"({"error":null,"extra":{"deep":[{"k":[1,2,{"a":null}]}],"k":"v"}})",
      R"({"message":{"content":"x","tool_calls":[{"function":{"name":"search","arguments":{"q":"a"}}}]},"done":false})",
      // The server's own order and that of sorted keys, and lines that differ from them a little.
      R"({"model":"m","created_at":"t","message":{"role":"assistant","content":"a\"b\n"},"done":false})",
      R"({"model":"m","created_at":"t","message":{"role":"assistant","content":""},"done":true})",
      R"({"model":"m","created_at":"t","message":{"role":"assistant","content":"x"},"done":true,"eval_count":5})",
      R"({"model":"m","created_at":"t","message":{"role":"assistant","content":"x"},"done":false} )",
      R"({"model":"m","created_at":"t","message":{"role":"assistant","content":"x"}, "done":false})",
      R"({"model":"m","created_at":"t","message":{"role":"assistant","content":"x"},"done":fals})",
      R"({"model":"m","created_at":"t","message":{"role":"assistant","content":"x"},"done":falsey})",
      R"({"model":"m","created_at":"t","message":{"role":"assistant","content":"x"},"done":null})",
      R"({"model":"m","created_at":"t","message":{"role":"assistant","content":"x"},"done":false}})",
      R"({"model":"m","created_at":"t","message":{"role":"assistant","content":"x"},"done":false)",
      R"({"model":"m","created_at":"t","message":{"role":"assistant","content":5},"done":false})",
      R"({"model":"m","created_at":"t","message":{"role":"assistant","content":"\u0041"},"done":false})",
      R"({"model":"m","created_at":"t","message":{"role":5,"content":"x"},"done":false})",
      R"({"model":null,"created_at":"t","message":{"role":"assistant","content":"x"},"done":false})",
      R"({"model":"m","created_at":"t","message":{"role":"assistant","content":"x","content":"y"},"done":false})",
      R"({"model":"m","created_at":"t","message":{"role":"assistant","content":"x"},"done":false,"done":true})",
      R"({"created_at":"t","done":false,"message":{"content":"some words ","role":"assistant"},"model":"m"})",
      R"({"created_at":"t","done":true,"message":{"content":"x","role":"assistant"},"model":"m"})",
      R"({"created_at":"t","done":true,"message":5,"model":"m"})",
      R"({"created_at":"t","done":false,"message":{"content":"x","role":"assistant"},"model":"m","done":true})",
      R"({"created_at":"t","done":false,"message":{"content":"x","role":"assistant"},"model":m})",
      R"({"created_at":"t","done":false,"message":{"content":"x","role":"assistant","tool_calls":[]},"model":"m"})",
      R"({})",
      R"({"eval_count":1.5})",
      R"({"eval_count":-1})",
      R"({"eval_count":1e3})",
      R"({"eval_count":0123})",
      R"({"eval_count":99999999999999999999})",
      R"({"eval_count":"5"})",
      R"({"done":false,"done":true})",
      R"({"model":"a","model":"b","done":true})",
      R"({"message":{"role":"a","role":"b","content":"c"},"done":true})",
      R"({"message":null,"message":{"content":"a"}})",
      R"({"error":null,"error":"x"})",
      R"({"eval_count":null,"eval_count":3})",
      R"({"done":false,"message":{"content":"the last value of its line"}})",
      R"({"done":false,"model":"unterminated at the very end)",
      R"({"message":{"content":"a","content":"b"}})",
      R"({"message":"text"})",
      R"({"message":{"content":5}})",
      R"({"message":{"content":null}})",
      R"({"done":null})",
      R"({"done":"yes"})",
      R"({"error":7})",
      R"({"done":false}x)",
      R"({"done":false)",
      R"([1,2])",
      "{\"message\":{\"content\":\"\xC3(\"}}",
      "{\"message\":{\"content\":\"a\x01\"}}",
      "",
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    const auto strict = read_json_text<OllamaChunk>(line);
    const auto quick = read_ollama_chunk(line);
    // The message is built only when the assertion fails, and then exactly one of the two results
    // holds an error; the condition picks that one, so error() is not called on a result with a
    // value.
    ASSERT_EQ(quick.has_value(), strict.has_value()) << (strict ? quick.error() : strict.error());
    if (!strict) {
      // Refusing is not enough: the quick reading must give the same words as the strict one.
      EXPECT_EQ(quick.error(), strict.error());
      continue;
    }
    // Asserted first because both messages are dereferenced below, and the condition there looks
    // only at the strict one.
    ASSERT_EQ(quick->message.has_value(), strict->message.has_value());
    if (strict->message) {
      EXPECT_EQ(quick->message->content, strict->message->content);
      // Only the number of tool calls is compared here, not their names or arguments.
      EXPECT_EQ(quick->message->tool_calls.size(), strict->message->tool_calls.size());
    }
    EXPECT_EQ(quick->done, strict->done);
    EXPECT_EQ(quick->error, strict->error);
    EXPECT_EQ(quick->eval_count, strict->eval_count);
    EXPECT_EQ(quick->eval_duration, strict->eval_duration);
  }
}

// Strings of every length up to three words of sixteen bytes, with one byte that does not stand
// for itself (an escape, a multi-byte sequence, a broken one, a raw control byte, a quote ending
// the string early) at every place: the quick readings agree with the whole-document readers
// wherever that byte falls against the blocks the scan reads at once.
struct Odd {
  std::string bytes;
};
const Odd kOddBytes[] = {{"\\n"}, {"\\\""}, {"\\u00e9"}, {"\xC3\xA9"}, {"\xE2\x80\x94"},
                         {"\xF0\x9F\x98\x80"}, {"\xC3("}, {"\xED\xA0\x80"}, {"\x01"}, {"\x7F"}, {"\""}};

// For n plain letters there are n + 1 places for each of the 11 odd entries, plus one string
// without any. Over the lengths 0 to 48 that makes 1,225 places, 13,475 odd strings and 49 plain
// ones, 13,524 in all; each longer length adds more than the one before it.
std::vector<std::string> strings_with_an_odd_byte() {
  std::vector<std::string> out;
  for (std::size_t length = 0; length <= 48; ++length) {
    // The last place, at == length, puts the odd bytes after all letters, directly before the
    // quote that closes the string in the JSON line.
    for (std::size_t at = 0; at <= length; ++at) {
      for (const Odd& odd : kOddBytes) {
        std::string text(length, 'w');
        // The odd bytes come on top of the letters, so a string of 48 letters with a six-byte
        // escape is 54 bytes long.
        text.insert(at, odd.bytes);
        out.push_back(std::move(text));
      }
    }
    // The plain string of each length shows that the end of the string alone is found correctly at
    // every offset.
    out.emplace_back(length, 'w');
  }
  return out;
}

TEST(ReadOllamaChunk, AnswersWhatTheStrictReaderAnswersWhereverAnOddByteFalls) {
  for (const std::string& text : strings_with_an_odd_byte()) {
    // The text is put where the scan meets it in different states: in a member before the message,
    // in the content, in two strings of one line in the server's order, and in two strings of a
    // line with sorted keys. All elements have to be std::string for the braced list to be usable
    // in the loop.
    for (const std::string& line :
         {"{\"model\":\"" + text + "\",\"message\":{\"content\":\"ok\"}}",
          "{\"message\":{\"content\":\"" + text + "\"}}",
          R"({"model":"m","created_at":")" + text +
              R"(","message":{"role":"assistant","content":")" + text + R"("},"done":false})",
          R"({"created_at":"t","done":false,"message":{"content":")" + text +
              R"(","role":"assistant"},"model":")" + text + "\"}"}) {
      SCOPED_TRACE(line);
      const auto strict = read_json_text<OllamaChunk>(line);
      const auto quick = read_ollama_chunk(line);
      ASSERT_EQ(quick.has_value(), strict.has_value());
      if (!strict) {
        EXPECT_EQ(quick.error(), strict.error());
        continue;
      }
      // Every one of the four lines has a message, so a line that was accepted must have one in
      // both results.
      ASSERT_TRUE(quick->message && strict->message);
      EXPECT_EQ(quick->message->content, strict->message->content);
    }
  }
}

// The general JSON parser gives the expected text, for the service's own member order and for
// sorted keys. A disagreement at one length and place points to the boundary the quick reading
// handles wrongly.
TEST(ParseStreamEvent, TextIsReadAsTheWholeDocumentSaysWhereverAnOddByteFalls) {
  for (const std::string& text : strings_with_an_odd_byte()) {
    for (const std::string& data :
         {R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" + text + "\"}}",
          R"({"delta":{"text":")" + text + R"(","type":"text_delta"},"index":0,"type":"content_block_delta"})"}) {
      SCOPED_TRACE(data);
      // With exceptions turned off, a malformed document comes back as a discarded value, which
      // must be tested before it is indexed.
      const nlohmann::json whole = nlohmann::json::parse(data, nullptr, false);
      std::string expected;
      if (!whole.is_discarded()) expected = whole["delta"]["text"].get<std::string>();
      ProviderStream stream(Provider::kClaude);
      const StreamPiece piece = parse_stream_event(stream, data);
      // An empty expectation stands for two cases with the same outcome: a document that does not
      // parse, and a valid event whose text is empty. Both show nothing.
      if (expected.empty()) {
        EXPECT_TRUE(std::holds_alternative<std::monostate>(piece));
      } else {
        ASSERT_TRUE(std::holds_alternative<TextPiece>(piece));
        EXPECT_EQ(std::get<TextPiece>(piece).text, expected);
      }
      // The stream started without text, so after this one event its text is exactly the expected
      // one, or still empty.
      EXPECT_EQ(stream.text, expected);
    }
  }
}

// Chunks taken straight from a streamed body are its lines as NdjsonLines hands them out, read
// strictly: lines as the server writes them read where they stand, and lines with spacing, a CR
// line end, broken UTF-8 or other members read after their repair, however the body is cut.
TEST(ReadOllamaChunk, ChunksTakenFromTheBodyAreItsLinesReadStrictly) {
  const std::string plain =
      R"({"model":"m","created_at":"t","message":{"role":"assistant","content":"one "},"done":false})";
  // Nine lines are not blank, but the last has no line feed and is never handed out, because
  // finish() is not called in this test. That leaves eight: two plain ones, the broken UTF-8, the
  // sorted keys, the error with a tool call, a plain one again, the closing record and "not json".
  // The plain line after the odd ones shows that they leave nothing behind.
  const std::string body =
      plain + "\n  " + plain + "\r\n\n" +
      "{\"model\":\"m\",\"created_at\":\"t\",\"message\":{\"role\":\"assistant\",\"content\":"
      "\"caf\xC3(\"},\"done\":false}\n" +
      R"({"created_at":"t","done":false,"message":{"content":"two","role":"assistant"},"model":"m"})" +
      "\n" +
      R"({"error":"boom","message":{"content":"x","tool_calls":[{"function":{"name":"f"}}]},"eval_count":2,"eval_duration":9})" +
      "\n" + plain + "\n" +
      R"({"model":"m","created_at":"t","message":{"role":"assistant","content":""},"done":true,"eval_count":3})" +
      "\nnot json\n" + plain;
  // Turns a chunk or its refusal into one text, so that whole lists compare with ==. Members that
  // are not set are left out, which keeps a count of 0 apart from no count.
  const auto summary = [](const Result<OllamaChunk>& chunk) {
    if (!chunk) return "refused: " + chunk.error();
    std::string out =
        chunk->message ? "text " + chunk->message->content : std::string("no message");
    if (chunk->message) out += " tools " + std::to_string(chunk->message->tool_calls.size());
    out += chunk->done ? " done" : "";
    if (chunk->error) out += " error " + *chunk->error;
    if (chunk->eval_count) out += " count " + std::to_string(*chunk->eval_count);
    if (chunk->eval_duration) out += " took " + std::to_string(*chunk->eval_duration);
    return out;
  };
  std::vector<std::string> expected;
  {
    // The reference reading takes the body in one piece, splits it into lines first and reads each
    // line strictly; take_ollama_chunks must match it without that detour being visible.
    NdjsonLines lines;
    lines.take(body, [&](std::string_view line) {
      expected.push_back(summary(read_json_text<OllamaChunk>(line)));
    });
  }
  // Fixed values for some entries guard against the reference and the tested reader being wrong in
  // the same way.
  ASSERT_EQ(expected.size(), 8u);
  EXPECT_EQ(expected[0], "text one  tools 0");
  // The lone lead byte 0xC3 has become U+FFFD (EF BF BD) and the bracket after it is kept, so the
  // line is read rather than refused.
  EXPECT_EQ(expected[2], "text caf\xEF\xBF\xBD( tools 0");
  EXPECT_EQ(expected[4], "text x tools 1 error boom count 2 took 9");
  EXPECT_EQ(expected[5], expected[0]);
  const auto taken = [&](const std::vector<std::string_view>& pieces) {
    // One NdjsonLines for all pieces, because it holds the start of a line whose end comes with a
    // later piece.
    NdjsonLines lines;
    std::vector<std::string> out;
    for (const auto piece : pieces) {
      take_ollama_chunks(lines, piece,
                         [&](const Result<OllamaChunk>& chunk) { out.push_back(summary(chunk)); });
    }
    return out;
  };
  const std::string_view whole(body);
  for (std::size_t first = 0; first <= body.size(); ++first) {
    // The second cut moves 5 bytes at a time from the first, which keeps the number of readings
    // down. When both cuts are equal the middle piece is empty, so empty pieces are covered too.
    for (std::size_t second = first; second <= body.size(); second += 5) {
      ASSERT_EQ(taken({whole.substr(0, first), whole.substr(first, second - first),
                       whole.substr(second)}),
                expected)
          << first << " " << second;
    }
  }
}

// A body cut into two or three pieces at every pair of places gives the lines and the events that
// the whole body gives.
TEST(StreamSplitters, PiecesCutAtEveryByteGiveWhatTheWholeBodyGives) {
  // Gives four lines: the CRLF line, the indented one after a blank line, the one with a broken
  // byte, and {"tail":1}, which has no line feed and comes only from finish().
  const std::string ndjson = "{\"message\":{\"content\":\"caf\xC3\xA9\"},\"done\":false}\r\n\n  {\"done\":true,"
                             "\"eval_count\":5}\n{\"e\xC3\"}\n{\"tail\":1}";
  // At most 400 bytes are kept, because the loops below read the body once for each pair of cuts.
  // The limit takes no notice of where an event ends.
  const std::string sse = standins::anthropic_stream_text({"caf\xC3\xA9 ", "\"x\""}, "", {}, true).substr(0, 400);
  const auto lines_of = [](const std::vector<std::string_view>& pieces) {
    NdjsonLines lines;
    std::vector<std::string> out;
    for (const auto piece : pieces) {
      lines.take(piece, [&](std::string_view line) { out.emplace_back(line); });
    }
    // Called once, after the last piece; without it the final line would be missing from every
    // list.
    if (auto last = lines.finish()) out.push_back(*last);
    return out;
  };
  const auto events_of = [](const std::vector<std::string_view>& pieces) {
    std::string buffer;
    std::vector<std::string> out;
    for (const auto piece : pieces) {
      buffer.append(piece);
      take_sse_events(buffer, [&](std::string_view data) { out.emplace_back(data); });
    }
    out.push_back(buffer);  // the unfinished rest
    return out;
  };
  const auto whole_lines = lines_of({ndjson});
  // The counts are checked before the loops, so that two readings which both found nothing cannot
  // pass as equal.
  ASSERT_EQ(whole_lines.size(), 4u);
  const auto whole_events = events_of({sse});
  // The list always ends with the unfinished rest, even an empty one, so three entries mean at
  // least two complete events.
  ASSERT_GE(whole_events.size(), 3u);
  for (std::size_t first = 0; first <= ndjson.size(); ++first) {
    for (std::size_t second = first; second <= ndjson.size(); ++second) {
      const std::string_view body(ndjson);
      ASSERT_EQ(lines_of({body.substr(0, first), body.substr(first, second - first), body.substr(second)}), whole_lines)
          << first << " " << second;
    }
  }
  for (std::size_t first = 0; first <= sse.size(); ++first) {
    // The second cut advances by 7 from the first, so the distance between the cuts is a multiple
    // of 7, while the first cut visits every byte.
    for (std::size_t second = first; second <= sse.size(); second += 7) {
      const std::string_view body(sse);
      ASSERT_EQ(events_of({body.substr(0, first), body.substr(first, second - first), body.substr(second)}), whole_events)
          << first << " " << second;
    }
  }
}

}  // namespace
}  // namespace kelm::model

namespace kelm::model {
namespace {

// The counting and block-opening events, whatever the order of their members, read as the whole
// document says: counts from plain whole numbers only, anything else counting as none.
TEST(ParseStreamEvent, CountsAndToolBlocksAreReadAsTheWholeDocumentSays) {
  struct Case {
    std::string data;
    std::optional<std::uint64_t> input;   // input_tokens after the event (it starts at 7)
    std::optional<std::uint64_t> output;  // output_tokens after the event (it starts at 9)
    std::string block;                    // the open block at index 2: "id name", or ""
  };
  // Cached tokens are added to the input: 3 + 2000 gives 2003, and with a repeated key the last
  // one counts, so 5 + 4 gives 9. Members that are not plain whole numbers add 0, but a message
  // without a usage member clears the count. A message_start leaves output_tokens at 9 even when
  // it names one. A message_delta without a usable count changes nothing, and neither does a
  // document that does not parse, such as the one with 03. An id that is not a string is read as
  // empty.
  const std::vector<Case> cases = {
      {R"({"message":{"id":"m","usage":{"cache_read_input_tokens":2000,"input_tokens":3,"output_tokens":1}},"type":"message_start"})",
       2003, 9, ""},
      {R"({"type":"message_start","message":{"usage":{"input_tokens":3,"cache_creation_input_tokens":4,"input_tokens":5}}})",
       9, 9, ""},
      {R"({"type":"message_start","message":{"usage":{"input_tokens":-3,"cache_read_input_tokens":"4"}}})", 0, 9, ""},
      {R"({"type":"message_start","message":{"usage":null}})", 0, 9, ""},
      {R"({"type":"message_start","message":{"id":"m"}})", std::nullopt, 9, ""},
      {R"({"type":"message_start","message":[1]})", std::nullopt, 9, ""},
      {R"({"type":"message_start","message":{"usage":{"input_tokens":3.5}}})", 0, 9, ""},
      {R"({"type":"message_start","message":{"usage":{"input_tokens":3e1}}})", 0, 9, ""},
      {R"({"type":"message_start","message":{"usage":{"input_tokens":03}}})", 7, 9, ""},
      {R"({"delta":{"stop_reason":"tool_use"},"type":"message_delta","usage":{"output_tokens":57}})", 7, 57, ""},
      {R"({"type":"message_delta","usage":{"output_tokens":-1}})", 7, 9, ""},
      {R"({"type":"message_delta","usage":{"output_tokens":null}})", 7, 9, ""},
      {R"({"type":"message_delta","usage":57})", 7, 9, ""},
      {R"({"type":"message_delta","usage":{"output_tokens":5},"usage":{}})", 7, 9, ""},
      {R"({"content_block":{"id":"toolu_01","input":{},"name":"search_mail","type":"tool_use"},"index":2,"type":"content_block_start"})",
       7, 9, "toolu_01 search_mail"},
      {R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":5,"name":"a\"b"}})", 7, 9,
       " a\"b"},
      {R"({"type":"content_block_start","index":2,"content_block":{"type":"text","text":""}})", 7, 9, ""},
      {R"({"type":"content_block_start","index":2,"content_block":"tool_use"})", 7, 9, ""},
      {R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"x","name":"n"})", 7, 9, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    ProviderStream stream(Provider::kClaude);
    // Starting from 7 and 9 keeps three outcomes apart: a count left alone stays at that number,
    // one that was reset becomes 0, and one that was cleared has no value.
    stream.input_tokens = 7;
    stream.output_tokens = 9;
    const StreamPiece piece = parse_stream_event(stream, c.data);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(piece));
    EXPECT_EQ(stream.input_tokens, c.input);
    EXPECT_EQ(stream.output_tokens, c.output);
    // Looked up with find, since operator[] would insert an empty block and make a missing one
    // look present.
    const auto open = stream.open_blocks.find(2);
    EXPECT_EQ(open == stream.open_blocks.end() ? "" : open->second.id + " " + open->second.name, c.block);
  }
}

}  // namespace
}  // namespace kelm::model

namespace kelm::model {
namespace {

// What a reader made of a whole body, written out so that two readings compare as text: every
// piece or line result in order, then the reply's final state.
std::string sse_reading(Provider provider, const std::vector<std::string_view>& pieces) {
  // One stream and one buffer for all pieces, as for a real reply. Pieces and errors are written
  // in the order they came, so a reading that differs only in order is noticed as well.
  ProviderStream stream(provider);
  std::string buffer;
  std::string out;
  for (const auto piece : pieces) {
    buffer.append(piece);
    take_sse_events(buffer, [&](std::string_view data) {
      const StreamPiece event = parse_stream_event(stream, data);
      if (const auto* text = std::get_if<TextPiece>(&event)) out += "text[" + std::string(text->text) + "]\n";
      if (const auto* error = std::get_if<ErrorPiece>(&event)) out += "error[" + error->sentence + "]\n";
    });
  }
  // value_or(-1) turns a missing count into the largest 64-bit number, 18446744073709551615, so it
  // cannot be mistaken for a count of 0. The bytes left in the buffer are part of the reading, so
  // an event taken too early or too late shows up too.
  out += "rest[" + buffer + "] text[" + stream.text + "] in " + std::to_string(stream.input_tokens.value_or(-1)) +
         " out " + std::to_string(stream.output_tokens.value_or(-1)) + (stream.finished ? " finished" : "");
  for (const auto& call : stream.tool_calls) {
    // "-" stands for a call without an id. The arguments are written as compact JSON, which makes
    // equal values equal text.
    out += " call[" + call.name + " " + call.id.value_or("-") + " " + call.arguments.dump() + "]";
  }
  return out;
}

std::string ndjson_reading(const std::vector<std::string_view>& pieces) {
  NdjsonLines lines;
  std::string out;
  // Used for complete lines and for the one finish() returns, so both are written in the same
  // form. A refusal becomes part of the reading, error text included.
  const auto read = [&out](std::string_view line) {
    const auto chunk = read_ollama_chunk(line);
    if (!chunk) {
      out += "refused[" + chunk.error() + "]\n";
      return;
    }
    // A missing message is written "-" and an empty content as nothing, which keeps the two apart;
    // a missing eval_count is written as 0, the same as a count of 0.
    out += "chunk[" + (chunk->message ? chunk->message->content : std::string("-")) + " " +
           std::to_string(chunk->message ? chunk->message->tool_calls.size() : 0) + (chunk->done ? " done" : "") + " " +
           chunk->error.value_or("-") + " " + std::to_string(chunk->eval_count.value_or(0)) + "]\n";
  };
  for (const auto piece : pieces) lines.take(piece, read);
  if (auto last = lines.finish()) read(*last);
  return out;
}

// Every stream, cut in two at every byte and into pieces of random sizes, reads exactly as it does
// when it arrives in one piece: the same pieces of text, errors, counts, tool calls and refusals.
TEST(StreamReaders, ReadTheSameEventsHoweverTheBodyIsCut) {
  struct Case {
    std::string name;
    std::optional<Provider> provider;  // none: a newline-delimited body of the local server
    std::string body;
    std::vector<std::string> holds;  // parts of the whole reading, so that it is the right one
  };
  // In the OpenAI body one event spans two data lines; they are joined by a line feed, which JSON
  // takes as white space between members, so it reads as one document. The keep-alive comment
  // gives no data, and "[not json]" is skipped. In the local server's body the line with "done"
  // twice is refused, unlike the event streams, where the last of two equal keys wins. The second
  // Anthropic case ends in an event without a blank line, which must turn up as the rest.
  const Case cases[] = {
      {"anthropic lf", Provider::kClaude,
       standins::anthropic_stream_text({"Hel", "lo \"you\"", "caf\xC3\xA9"}, "search_mail", {"{\"q\":", " 1}"}, false),
       {"text[lo \"you\"]\n", "text[Hello \"you\"caf\xC3\xA9] in 2003 out 57 finished call[search_mail toolu_01 {\"q\":1}]"}},
      {"anthropic crlf", Provider::kClaude,
       standins::anthropic_stream_text({"a\nb", "c"}, "t", {"", " "}, true) +
           "data: {\"type\":\"error\",\"error\":{\"message\":\"overloaded\"}}\r\n\r\ndata: {\"type\":\"ping\"}",
       {"text[a\nb]\n", "error[Anthropic: overloaded]\nrest[data: {\"type\":\"ping\"}]", "call[t toolu_01 {}]"}},
      {"openai", Provider::kOpenai,
       "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\",\"delta\":\"Hi \"}\n\n"
       "data: {\"type\":\"response.output_text.delta\",\n"
       "data: \"delta\":\"two lines\"}\n\n"
       ": keep-alive\n\n"
       "data: {\"type\":\"response.output_item.done\",\"item\":{\"type\":\"function_call\",\"call_id\":\"c1\","
       "\"name\":\"look\",\"arguments\":\"{\\\"id\\\":3}\"}}\r\n\r\n"
       "data: [not json]\n\n"
       "data: {\"type\":\"response.completed\",\"response\":{\"usage\":{\"input_tokens\":7,\"output_tokens\":2}}}\n\n",
       {"text[Hi ]\ntext[two lines]\nrest[] text[Hi two lines] in 7 out 2 finished call[look c1 {\"id\":3}]"}},
      {"ndjson", std::nullopt,
       "{\"message\":{\"role\":\"assistant\",\"content\":\"caf\xC3\xA9 \\\"x\\\"\"},\"done\":false}\r\n\n"
       "  {\"message\":{\"content\":\"\",\"tool_calls\":[{\"function\":{\"name\":\"f\",\"arguments\":{}}}]}}\n"
       "{\"done\":true,\"done\":false}\n"
       "{\"e\xC3\"}\n"
       "{\"error\":\"model not found\"}\n"
       "{\"done\":true,\"eval_count\":5}",
       {"chunk[caf\xC3\xA9 \"x\" 0 - 0]\nchunk[ 1 - 0]\nrefused[", "chunk[- 0 model not found 0]\nchunk[- 0 done - 5]\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string_view body(c.body);
    const auto reading = [&c](const std::vector<std::string_view>& pieces) {
      return c.provider ? sse_reading(*c.provider, pieces) : ndjson_reading(pieces);
    };
    const std::string whole = reading({body});
    // Every cut is compared with the whole reading, so that reading must itself be right; the
    // listed parts tie it to known text.
    for (const auto& part : c.holds) EXPECT_NE(whole.find(part), std::string::npos) << part << "\nin\n" << whole;
    // The cuts at 0 and at the full size give one empty piece, which must change nothing.
    for (std::size_t cut = 0; cut <= body.size(); ++cut) {
      ASSERT_EQ(reading({body.substr(0, cut), body.substr(cut)}), whole) << "cut at " << cut;
    }
    std::mt19937 random(20261216);  // fixed, so that a failure can be repeated
    // The generator is set up outside this loop, so each round continues its sequence and gets
    // other sizes, while every case starts again from the same seed.
    for (int round = 0; round < 200; ++round) {
      std::vector<std::string_view> pieces;
      std::string sizes;
      for (std::size_t at = 0; at < body.size();) {
        // Even rounds use pieces of 1 to 4 bytes, which often split a line end or a multi-byte
        // character, and odd rounds use 1 to 64. The size is at least 1, so the loop moves on, and
        // it is capped at the bytes left. The remainder is taken directly because the sequence of
        // std::mt19937 is fixed by the standard, while the results of the library's distributions
        // are not.
        const std::size_t size = std::min<std::size_t>(body.size() - at, 1 + random() % (round % 2 == 0 ? 4 : 64));
        pieces.push_back(body.substr(at, size));
        sizes += std::to_string(size) + " ";
        at += size;
      }
      // The sizes are printed in order, so a failing cut can be rebuilt by hand without running
      // the generator.
      ASSERT_EQ(reading(pieces), whole) << "pieces of " << sizes;
    }
  }
}

}  // namespace
}  // namespace kelm::model
