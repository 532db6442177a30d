#include "model/telemetry.h"

#include <gtest/gtest.h>

#include "model/model_fixture.h"
#include "store/facts.h"

namespace kelm::model {
namespace {

using nlohmann::ordered_json;
using store::ExportFact;

// Fixed instant and ids make the expected spans exact; a test overrides only the fields it is
// about.
ExportFact fact(std::string event, std::optional<std::string> name, std::optional<std::int64_t> n,
                std::optional<std::int64_t> ms) {
  ExportFact f;
  f.event = std::move(event);
  f.name = std::move(name);
  f.n = n;
  f.ms = ms;
  f.at = "2026-12-15T10:00:01.000Z";
  f.trace_id = std::string(32, 'a');
  f.span_id = std::string(16, 'b');
  return f;
}

// An empty list must still give "[]", not null.
TEST(AttributesJson, IntegersAreDecimalText) {
  EXPECT_EQ(attributes_json({{"a", std::int64_t{42}}, {"b", std::string("x")}}).dump(),
            R"([{"key":"a","value":{"intValue":"42"}},{"key":"b","value":{"stringValue":"x"}}])");
  EXPECT_EQ(attributes_json({}).dump(), "[]");
}

TEST(SpanObjects, OneSpanPerFactEndingAtItsInstant) {
  ExportFact model = fact("model_called", "llama3.1:8b", std::nullopt, 500);
  model.tokens_in = 1200;
  model.tokens_out = 80;
  // The space makes this name unacceptable, so the placeholder is expected in its place. Without
  // ids, the span must get generated ones of the right length.
  ExportFact unnamed = fact("called", "has space", 200, std::nullopt);
  unnamed.trace_id.reset();
  unnamed.span_id.reset();
  ExportFact failed = fact("model_failed", "timeout", std::nullopt, std::nullopt);
  failed.parent_id = std::string(16, 'c');
  ExportFact unreadable = fact("synced", std::nullopt, std::nullopt, std::nullopt);
  // Not a readable instant, so this fact yields no span: four facts in, three spans out.
  unreadable.at = "yesterday";
  const auto spans = span_objects({model, unnamed, failed, unreadable});
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(spans[0]["endTimeUnixNano"], "1797328801000000000");
  // 500 ms before the end: 1797328801000000000 less 500000000.
  EXPECT_EQ(spans[0]["startTimeUnixNano"], "1797328800500000000");
  EXPECT_EQ(spans[0]["kind"], 3);
  EXPECT_EQ(spans[0]["status"]["code"], 0);
  // The dump is compared whole, so order counts: model name, system, then input and output tokens.
  EXPECT_EQ(spans[0]["attributes"].dump(),
            R"([{"key":"gen_ai.request.model","value":{"stringValue":"llama3.1:8b"}},)"
            R"({"key":"gen_ai.system","value":{"stringValue":"ollama"}},)"
            R"({"key":"gen_ai.usage.input_tokens","value":{"intValue":"1200"}},)"
            R"({"key":"gen_ai.usage.output_tokens","value":{"intValue":"80"}}])");
  EXPECT_FALSE(spans[0].contains("parentSpanId"));
  EXPECT_EQ(spans[1]["attributes"][0]["value"]["stringValue"], "(not a name)");
  EXPECT_EQ(spans[1]["attributes"][1]["value"]["intValue"], "200");
  EXPECT_EQ(spans[1]["traceId"].get<std::string>().size(), 32u);
  EXPECT_EQ(spans[1]["spanId"].get<std::string>().size(), 16u);
  // No duration was given, so the span has zero length.
  EXPECT_EQ(spans[1]["startTimeUnixNano"], spans[1]["endTimeUnixNano"]);
  // The fact is a failed model call, and its name "timeout" must land under the error key, not the
  // model key.
  EXPECT_EQ(spans[2]["attributes"][0]["key"], "error.type");
  EXPECT_EQ(spans[2]["status"]["code"], 2);
  EXPECT_EQ(spans[2]["parentSpanId"], std::string(16, 'c'));
}

TEST(CollectorAddress, ChecksAndEndpoint) {
  struct Case {
    std::string_view address;
    std::optional<std::string> refusal;
  };
  const std::string local_only = "http is only allowed to a collector on this machine \u2014 use https";
  const Case cases[] = {
      {"https://otel.example.com", std::nullopt},
      {"https://", "that address has no host"},
      {"http://localhost:4318", std::nullopt},
      {"http://[::1]:4318/", std::nullopt},
      {"http://127.0.0.1", std::nullopt},
      {"http://collector.example.com", local_only},
      {"ftp://x", "a collector address starts with http:// or https://"},
      {"HTTP://localhost", "a collector address starts with http:// or https://"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(check_collector_address(c.address), c.refusal);
  }
  // Doubled slash, complete path and complete path with a slash must all end in the same address.
  for (auto address : {"https://c.example//", "https://c.example/v1/traces", "https://c.example/v1/traces/"}) {
    EXPECT_EQ(traces_endpoint(address), "https://c.example/v1/traces");
  }
  EXPECT_EQ(authorization_value("kelm_ingest_abc"), "Bearer kelm_ingest_abc");
  EXPECT_EQ(authorization_value("Basic abc"), "Basic abc");
}

class TraceExportTest : public testing::ModelTest {};

TEST_F(TraceExportTest, SendsTheOldestFiveHundredAndMarksThem) {
  standins::serve_trace_collector(collector_);
  // The loop index is stored as the count, which lets the checks below tell which row a span came
  // from.
  for (int i = 0; i < 501; ++i) store::log_fact(*store_, store::FactEvent::kCalled, "post:ollama", i, 3);
  auto first = run(export_traces(*store_));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->outcome, "500");
  auto sent = collector_.last_request();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->path, "/v1/traces");
  EXPECT_EQ(sent->header("content-type"), "application/json");
  const auto body = nlohmann::json::parse(sent->body);
  const auto& spans = body["resourceSpans"][0]["scopeSpans"][0]["spans"];
  ASSERT_EQ(spans.size(), 500u);
  // Attribute 0 is the name and 1 the count, so "0" here shows that the oldest row leads the
  // batch.
  EXPECT_EQ(spans[0]["attributes"][1]["value"]["intValue"], "0");
  EXPECT_EQ(body["resourceSpans"][0]["resource"]["attributes"][0]["value"]["stringValue"], "kelm-desktop");
  // Index 4 is os.type, after the service name and version and the two SDK entries.
  EXPECT_EQ(body["resourceSpans"][0]["resource"]["attributes"][4]["value"]["stringValue"], "linux");

  auto second = run(export_traces(*store_));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->outcome, "1");
  const auto last = nlohmann::json::parse(collector_.last_request()->body);
  // The 501st row has count 500. Seeing it first in the second request shows that the first 500
  // were marked and not sent again.
  EXPECT_EQ(last["resourceSpans"][0]["scopeSpans"][0]["spans"][0]["attributes"][1]["value"]["intValue"], "500");
  EXPECT_FALSE(run(export_traces(*store_)));  // nothing left: no request
  EXPECT_EQ(collector_.requests().size(), 2u);
  // The export itself is neither a debug row nor a `called` fact.
  EXPECT_TRUE(rows("http").empty());
}

TEST_F(TraceExportTest, ARefusingCollectorLeavesTheRowsAndLocalOnlySendsNothing) {
  // The collector answers 503, which is outside 2xx and so must leave the row unmarked.
  standins::serve_trace_collector(collector_, 503);
  store::log_fact(*store_, store::FactEvent::kSynced, "incremental");
  auto refused = run(export_traces(*store_));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->outcome, "http_503");
  // Reading the waiting rows directly shows that the failed export did not use up the fact.
  auto waiting = store::unexported_facts(*store_, 10);
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->size(), 1u);
  // A row is still waiting, so the empty result below comes from local-only mode and not from an
  // empty store. The request count stays at the one from the refused attempt.
  support::ScopedEnv local("KELM_LOCAL_ONLY", "1");
  EXPECT_FALSE(run(export_traces(*store_)));
  EXPECT_EQ(collector_.requests().size(), 1u);
}

}  // namespace
}  // namespace kelm::model
