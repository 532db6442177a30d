#include "ingest/ingest_progress.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelm::ingest {
namespace {

IngestReport sample_report() {
  IngestReport report;
  report.account = "imap-1";
  report.pages = 1;
  report.seen = 12;
  report.inserted = 10;
  report.updated = 2;
  report.bodies_fetched = 7;
  report.bodies_rescued = 0;
  report.bodies_gone = 1;
  report.classified = 12;
  report.chains = 5;
  report.largest_chain = 4;
  report.singletons = 3;
  report.thread_fallbacks = 2;
  report.recovered = {"INBOX was read again from the start"};
  report.flags_changed = 6;
  return report;
}

constexpr std::string_view kSampleReport =
    R"({"account":"imap-1","pages":1,"seen":12,"inserted":10,"updated":2,"bodiesFetched":7,)"
    R"("bodiesRescued":0,"bodiesGone":1,"classified":12,"chains":5,"largestChain":4,)"
    R"("singletons":3,"threadFallbacks":2,"truncated":false,)"
    R"("recovered":["INBOX was read again from the start"],"flagsChanged":6})";

TEST(IngestReport, WritesItsSixteenKeysInOrderCompactly) {
  auto text = sample_report().to_json();
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, kSampleReport);
}

TEST(IngestReport, WritesNoRecoveredNotesAsAnEmptyArray) {
  IngestReport report;
  report.account = "graph-2";
  report.truncated = true;
  auto text = report.to_json();
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text,
            R"({"account":"graph-2","pages":0,"seen":0,"inserted":0,"updated":0,"bodiesFetched":0,)"
            R"("bodiesRescued":0,"bodiesGone":0,"classified":0,"chains":0,"largestChain":0,)"
            R"("singletons":0,"threadFallbacks":0,"truncated":true,"recovered":[],)"
            R"("flagsChanged":0})");
}

TEST(IngestReport, TextThatIsNotUtf8IsTheCommandsError) {
  IngestReport report;
  report.account = "imap-1";
  report.recovered = {"folder \xff\xfe"};
  auto text = report.to_json();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().rfind("cannot write the mailbox report: ", 0), 0u) << text.error();
}

TEST(IngestProgress, WritesEachKindWithKindFirstAndItsFieldsInOrder) {
  struct Case {
    IngestProgress event;
    std::string want;
  };
  const Case cases[] = {
      {progress::Page{1, 12, 10, 2},
       R"({"kind":"page","page":1,"seen":12,"inserted":10,"updated":2})"},
      {progress::Body{3, 200}, R"({"kind":"body","fetched":3,"of":200})"},
      {progress::Chains{9, 4, 5, 1, 2},
       R"({"kind":"chains","chains":9,"largest":4,"singletons":5,"thread_fallbacks":1,)"
       R"("summaries_invalidated":2})"},
      {progress::Done{sample_report()},
       R"({"kind":"done","report":)" + std::string(kSampleReport) + "}"},
      {progress::Trouble{"body", "imap.example.org: message 7: connection reset"},
       R"({"kind":"trouble","step":"body","message":"imap.example.org: message 7: connection reset"})"},
      {progress::Recovered{"INBOX was read again"},
       R"({"kind":"recovered","what":"INBOX was read again"})"},
      {progress::Page{18446744073709551615ull, 0, 0, 0},
       R"({"kind":"page","page":18446744073709551615,"seen":0,"inserted":0,"updated":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(to_json_value(c.event).dump(), c.want);
  }
}

TEST(EmitIngestEvent, DeliversTroubleWithQuotesAndLineBreaksIntact) {
  std::vector<std::string> received;
  ProgressChannel channel = [&](const nlohmann::ordered_json& event) {
    received.push_back(event.dump());
  };
  const std::string message = "the server said \"NO [ALERT]\"\r\nthen closed\tthe line";
  emit_ingest_event(channel, progress::Trouble{"list", message});
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0],
            R"({"kind":"trouble","step":"list","message":"the server said \"NO [ALERT]\"\r\n)"
            R"(then closed\tthe line"})");
  EXPECT_EQ(nlohmann::json::parse(received[0]).at("message").get<std::string>(), message);
}

TEST(EmitIngestEvent, DropsWhatCannotBeEncodedOrSentAndNeverThrows) {
  int calls = 0;
  ProgressChannel counting = [&](const nlohmann::ordered_json&) { ++calls; };
  emit_ingest_event(counting, progress::Recovered{"bad \xc3"});
  EXPECT_EQ(calls, 0);

  ProgressChannel closed = [&](const nlohmann::ordered_json&) {
    ++calls;
    throw std::runtime_error("the page has gone");
  };
  EXPECT_NO_THROW(emit_ingest_event(closed, progress::Body{1, 1}));
  EXPECT_EQ(calls, 1);

  EXPECT_NO_THROW(emit_ingest_event(ProgressChannel{}, progress::Body{1, 1}));
}

}  // namespace
}  // namespace kelm::ingest
