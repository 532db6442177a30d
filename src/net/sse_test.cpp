#include "net/sse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelm::net {

bool operator==(const SseEvent& a, const SseEvent& b) {
  return a.event == b.event && a.data == b.data && a.id == b.id;
}

void PrintTo(const SseEvent& e, std::ostream* os) {
  *os << "{" << e.event << ", \"" << e.data << "\", " << e.id << "}";
}

namespace {

std::vector<SseEvent> feed_pieces(SseSplitter& splitter, const std::vector<std::string>& pieces) {
  std::vector<SseEvent> out;
  for (const auto& piece : pieces) {
    for (auto& event : splitter.feed(piece)) out.push_back(std::move(event));
  }
  return out;
}

TEST(SseSplitter, DispatchesOnBlankLinesAsTheEventStreamFormatSays) {
  struct Case {
    std::string name;
    std::string stream;
    std::vector<SseEvent> want;
    bool pending;
  };
  const Case cases[] = {
      {"one event", "data: hello\n\n", {{"message", "hello", ""}}, false},
      {"CR LF line ends",
       "event: ping\r\ndata: a\r\ndata: b\r\n\r\n",
       {{"ping", "a\nb", ""}},
       false},
      {"CR line ends", "data: x\rdata: y\r\r", {{"message", "x\ny", ""}}, false},
      {"mixed line ends", "data: 1\r\ndata: 2\rdata: 3\n\r\n", {{"message", "1\n2\n3", ""}}, false},
      {"comments are skipped", ": keep-alive\n\n:x\ndata: z\n\n", {{"message", "z", ""}}, false},
      {"the id carries over",
       "id: 1\ndata: a\n\ndata: b\n\nid\ndata: c\n\n",
       {{"message", "a", "1"}, {"message", "b", "1"}, {"message", "c", ""}},
       false},
      {"one space after the colon is dropped",
       "data:x\n\ndata:  y\n\n",
       {{"message", "x", ""}, {"message", " y", ""}},
       false},
      {"a field without colon has an empty value", "data\n\n", {{"message", "", ""}}, false},
      {"empty data lines count", "data\ndata\n\n", {{"message", "\n", ""}}, false},
      {"no data, no event; the type resets",
       "event: x\n\ndata: y\n\n",
       {{"message", "y", ""}},
       false},
      {"an unfinished event is never sent",
       "data: done\n\ndata: tail",
       {{"message", "done", ""}},
       true},
      {"fields without their blank line stay pending", "data: tail\n", {}, true},
      {"a byte-order mark is dropped",
       "\xEF\xBB\xBF"
       "data: b\n\n",
       {{"message", "b", ""}},
       false},
      {"only a leading byte-order mark",
       "data: \xEF\xBB\xBF\n\n",
       {{"message", "\xEF\xBB\xBF", ""}},
       false},
      {"an id with NUL is ignored",
       std::string("id: 5\n\nid: a\0b\ndata: x\n\n", 24),
       {{"message", "x", "5"}},
       false},
      {"invalid UTF-8 becomes U+FFFD",
       "data: \xFF!\n\n",
       {{"message", "\xEF\xBF\xBD!", ""}},
       false},
      {"a cut sequence is one U+FFFD",
       "data: \xE2\x82!\xED\xA0\x80\n\n",
       {{"message", "\xEF\xBF\xBD!\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", ""}},
       false},
      {"NUL in data stays",
       std::string("data: a\0b\n\n", 11),
       {{"message", std::string("a\0b", 3), ""}},
       false},
      {"retry and unknown fields change nothing",
       "retry: 100\nfoo: bar\ndata: q\n\n",
       {{"message", "q", ""}},
       false},
      {"colons in the value stay", "data: a: b:c\n\n", {{"message", "a: b:c", ""}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SseSplitter splitter;
    EXPECT_EQ(splitter.feed(c.stream), c.want);
    EXPECT_EQ(splitter.pending(), c.pending);
  }
}

// Holds a byte-order mark, CR LF, a lone CR, a comment, multi-line data, an id and multi-byte
// characters, so a cut at any byte falls inside each kind of thing at least once.
const std::string kSample =
    "\xEF\xBB\xBF: hello\r\n"
    "event: delta\r\n"
    "data: caf\xC3\xA9 \xF0\x9F\x98\x80\r\n"
    "data: line two\r\r"
    "id: 42\n"
    "data: {\"text\":\"\xE2\x82\xAC\"}\n"
    "\n";

const std::vector<SseEvent> kSampleEvents = {
    {"delta", "caf\xC3\xA9 \xF0\x9F\x98\x80\nline two", ""},
    {"message", "{\"text\":\"\xE2\x82\xAC\"}", "42"},
};

TEST(SseSplitter, GivesTheSameEventsWhereverTheChunksAreCut) {
  {
    SseSplitter whole;
    ASSERT_EQ(whole.feed(kSample), kSampleEvents);
  }
  for (size_t i = 0; i <= kSample.size(); ++i) {
    for (size_t j = i; j <= kSample.size(); ++j) {
      SCOPED_TRACE(testing::Message() << "cuts at " << i << " and " << j);
      SseSplitter splitter;
      const auto events = feed_pieces(
          splitter, {kSample.substr(0, i), kSample.substr(i, j - i), kSample.substr(j)});
      ASSERT_EQ(events, kSampleEvents);
      ASSERT_FALSE(splitter.pending());
    }
  }
}

TEST(SseSplitter, GivesTheSameEventsFedOneByteAtATime) {
  SseSplitter splitter;
  std::vector<std::string> bytes;
  for (char c : kSample) bytes.emplace_back(1, c);
  EXPECT_EQ(feed_pieces(splitter, bytes), kSampleEvents);
}

TEST(SseSplitter, ACarriageReturnAtTheEndOfAPieceSwallowsTheNextLineFeedOnly) {
  SseSplitter splitter;
  EXPECT_EQ(feed_pieces(splitter, {"data: a\r", "\n", "\r", "\n"}),
            (std::vector<SseEvent>{{"message", "a", ""}}));
  EXPECT_EQ(feed_pieces(splitter, {"data: b\r", "\r"}),
            (std::vector<SseEvent>{{"message", "b", ""}}));
}

}  // namespace
}  // namespace kelm::net
