/*
 * Compares the exact text to_json yields for every kind of event, so a renamed key, a changed
 * order or a lost null shows up as a string mismatch.
 */
#include "harness/events.h"

#include <gtest/gtest.h>

#include <limits>

namespace kelm::harness {
namespace {

TEST(StreamEvent, WritesEveryVariantInItsFixedOrder) {
  struct Case {
    StreamEvent event;
    std::string want;
  };
  // DoneEvent has three rows: both numbers present, both absent, and an infinite rate, which turns
  // null while its count of 1 stays.
  const Case cases[] = {
      {TokenEvent{"Hel"}, R"({"event":"token","data":{"text":"Hel"}})"},
      {ToolStartEvent{"now"}, R"({"event":"toolStart","data":{"name":"now"}})"},
      {ToolDoneEvent{"read_mail", "read it", false, {{tools::SourceKind::kMessage, "m1", "Budget", std::nullopt}}},
       R"({"event":"toolDone","data":{"name":"read_mail","summary":"read it","ok":false,"sources":[{"kind":"message","id":"m1","label":"Budget","when":null}]}})"},
      {ApprovalRequiredEvent{"c1", "delegate", "Let?"},
       R"({"event":"approvalRequired","data":{"callId":"c1","tool":"delegate","prompt":"Let?"}})"},
      {DoneEvent{300, 50.0}, R"({"event":"done","data":{"evalCount":300,"tokensPerSecond":50.0}})"},
      {DoneEvent{}, R"({"event":"done","data":{"evalCount":null,"tokensPerSecond":null}})"},
      {DoneEvent{1, std::numeric_limits<double>::infinity()},
       R"({"event":"done","data":{"evalCount":1,"tokensPerSecond":null}})"},
      {ErrorEvent{"boom"}, R"({"event":"error","data":{"message":"boom"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // Comparing dumped text makes key order count; comparing parsed nlohmann::json objects would
    // ignore it.
    EXPECT_EQ(to_json(c.event).dump(), c.want);
  }
}

}  // namespace
}  // namespace kelm::harness
