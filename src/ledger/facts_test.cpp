/*
 * Checks what the fact writers put in the store: standalone facts, finished spans, reports of slow
 * lock waits, and the behaviour when the store fails. A span is started without the store and
 * handed over by move when it finishes, which is when its row appears. Rows are addressed by
 * rowid, so the expected numbers rest on the order of the calls in each test.
 */
#include "ledger/facts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

#include "support/test_store.h"

namespace kelm::ledger {
namespace {

using FactsTest = store::fixture::TestStore;

// regex_match must cover the whole text, so a longer id or one with capital letters fails.
bool is_hex(const std::string& text, std::size_t length) {
  return std::regex_match(text, std::regex("[0-9a-f]{" + std::to_string(length) + "}"));
}

TEST_F(FactsTest, LogFactWritesOneStandaloneRowWithFreshIds) {
  log_fact(store(), FactEvent::kSyncFailed, "credentials");
  log_fact(store(), FactEvent::kSynced, "local", 7, 12);

  EXPECT_EQ(count("facts"), 2);
  // The first fact was logged without a count or duration, and both are stored as NULL rather than
  // 0.
  EXPECT_EQ(scalar("SELECT event || '|' || name || '|' || IFNULL(n, 'null') || '|' || "
                   "IFNULL(ms, 'null') FROM facts WHERE rowid = 1"),
            "sync_failed|credentials|null|null");
  EXPECT_EQ(
      scalar("SELECT event || '|' || name || '|' || n || '|' || ms FROM facts WHERE rowid = 2"),
      "synced|local|7|12");
  EXPECT_TRUE(std::regex_match(scalar("SELECT at FROM facts WHERE rowid = 1"),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
  EXPECT_TRUE(is_hex(scalar("SELECT trace_id FROM facts WHERE rowid = 1"), 32));
  EXPECT_TRUE(is_hex(scalar("SELECT span_id FROM facts WHERE rowid = 1"), 16));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM facts WHERE parent_id IS NULL AND tokens_in IS NULL "
                   "AND tokens_out IS NULL AND exported_at IS NULL"),
            "2");
  // Two facts logged one after the other do not share a trace.
  EXPECT_EQ(scalar("SELECT COUNT(DISTINCT trace_id) FROM facts"), "2");
}

TEST_F(FactsTest, FinishingASpanWritesItsRowUnderItsOwnIds) {
  Span counted = start_trace(FactEvent::kSynced, "incremental");
  Span failed = start_trace(FactEvent::kSynced, "incremental");
  // The ids are copied out first because finishing moves the spans away.
  const std::string counted_trace = counted.trace_id, counted_span = counted.span_id;
  const std::string failed_trace = failed.trace_id;
  EXPECT_EQ(count("facts"), 0);  // an open span writes nothing

  finish_span_with_count(std::move(counted), store(), 5);
  // The event and name given at the end replace those from the start: the span began as synced,
  // incremental and its row says command_failed, unreachable.
  finish_span_as(std::move(failed), store(), FactEvent::kCommandFailed, "unreachable");

  EXPECT_EQ(scalar("SELECT event || '|' || name || '|' || n || '|' || trace_id || '|' || span_id "
                   "FROM facts WHERE rowid = 1"),
            "synced|incremental|5|" + counted_trace + "|" + counted_span);
  EXPECT_EQ(scalar("SELECT event || '|' || name || '|' || IFNULL(n, 'null') || '|' || trace_id "
                   "FROM facts WHERE rowid = 2"),
            "command_failed|unreachable|null|" + failed_trace);
  // The real duration varies from run to run, so the test asks only that it was recorded and is
  // not negative.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM facts WHERE ms >= 0 AND parent_id IS NULL"), "2");
}

TEST_F(FactsTest, SlowLockWaitsAreReportedOnceOnTheNextFact) {
  store::record_lock_wait(store(), std::chrono::milliseconds(120));
  store::record_lock_wait(store(), std::chrono::milliseconds(80));

  log_fact(store(), FactEvent::kViewed, "mail");
  log_fact(store(), FactEvent::kViewed, "mail");

  // Two facts give three rows: the waits are reported right after the first, and the second finds
  // nothing left to report.
  EXPECT_EQ(count("facts"), 3);
  EXPECT_EQ(
      scalar("SELECT event || '|' || name || '|' || n || '|' || ms FROM facts WHERE rowid = 2"),
      "contended|index|2|120");
  EXPECT_TRUE(is_hex(scalar("SELECT trace_id FROM facts WHERE rowid = 2"), 32));
  EXPECT_EQ(scalar("SELECT event FROM facts WHERE rowid = 3"), "viewed");
}

TEST_F(FactsTest, AStoreErrorIsAnsweredByRecordFactAndDroppedByTheWriters) {
  poison();
  auto recorded = record_fact(store(), FactEvent::kCalled, "get:x", 200, 3, std::nullopt);
  ASSERT_FALSE(recorded);
  EXPECT_EQ(recorded.error(), "index lock poisoned");
  // These two calls return no result to check; the test passes if they come back without throwing.
  log_fact(store(), FactEvent::kCalled, "get:x");
  finish_span_with_count(start_trace(FactEvent::kSynced, "incremental"), store(), 1);
}

}  // namespace
}  // namespace kelm::ledger
