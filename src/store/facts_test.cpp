/*
 * Exercises the fact writers, the spans and the export against a test store, mostly by reading the
 * rows back with SQL. Rowids stand for the order of writing, so each test counts on starting with
 * an empty `facts` table. The last test breaks the lock to tell the call that returns errors from
 * those that drop them.
 */
#include "store/facts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

#include "support/test_store.h"

namespace kelm::store {
namespace {

using FactsTest = fixture::TestStore;

// regex_match must cover the whole text, so a longer string or an upper-case digit fails.
bool is_hex(const std::string& text, std::size_t length) {
  return std::regex_match(text, std::regex("[0-9a-f]{" + std::to_string(length) + "}"));
}

TEST_F(FactsTest, LogFactWritesOneStandaloneRowWithFreshIds) {
  log_fact(store(), FactEvent::kSyncFailed, "credentials");
  log_fact(store(), FactEvent::kSynced, "local", 7, 12);

  EXPECT_EQ(count("facts"), 2);
  // In SQL, joining a null with || makes the whole result null, so the columns expected to be null
  // are given a visible word.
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
  // Two standalone rows must not share a trace.
  EXPECT_EQ(scalar("SELECT COUNT(DISTINCT trace_id) FROM facts"), "2");
}

TEST_F(FactsTest, FinishingASpanWritesItsRowUnderItsOwnIds) {
  Span counted = start_trace(FactEvent::kSynced, "incremental");
  Span failed = start_trace(FactEvent::kSynced, "incremental");
  // The ids are copied now because finishing moves the spans away.
  const std::string counted_trace = counted.trace_id, counted_span = counted.span_id;
  const std::string failed_trace = failed.trace_id;
  EXPECT_EQ(count("facts"), 0);  // an open span writes nothing

  finish_span_with_count(std::move(counted), store(), 5);
  // Both the event and the name given here replace those the span was started with.
  finish_span_as(std::move(failed), store(), FactEvent::kCommandFailed, "unreachable");

  EXPECT_EQ(scalar("SELECT event || '|' || name || '|' || n || '|' || trace_id || '|' || span_id "
                   "FROM facts WHERE rowid = 1"),
            "synced|incremental|5|" + counted_trace + "|" + counted_span);
  EXPECT_EQ(scalar("SELECT event || '|' || name || '|' || IFNULL(n, 'null') || '|' || trace_id "
                   "FROM facts WHERE rowid = 2"),
            "command_failed|unreachable|null|" + failed_trace);
  // A comparison with null is not true, so this also proves that both rows have a duration.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM facts WHERE ms >= 0 AND parent_id IS NULL"), "2");
}

TEST_F(FactsTest, SlowLockWaitsAreReportedOnceOnTheNextFact) {
  // Feeds the counters directly, so no thread has to wait. The 120 and 80 ms must come out as a
  // count of 2 and a longest wait of 120, not a sum or the latest value.
  record_lock_wait(store(), std::chrono::milliseconds(120));
  record_lock_wait(store(), std::chrono::milliseconds(80));

  log_fact(store(), FactEvent::kViewed, "mail");
  log_fact(store(), FactEvent::kViewed, "mail");

  // The first call writes its fact and then the report; the second finds the counters at zero and
  // writes only its fact. That makes viewed, contended, viewed.
  EXPECT_EQ(count("facts"), 3);
  EXPECT_EQ(
      scalar("SELECT event || '|' || name || '|' || n || '|' || ms FROM facts WHERE rowid = 2"),
      "contended|index|2|120");
  EXPECT_TRUE(is_hex(scalar("SELECT trace_id FROM facts WHERE rowid = 2"), 32));
  EXPECT_EQ(scalar("SELECT event FROM facts WHERE rowid = 3"), "viewed");
}

TEST_F(FactsTest, TheExportReadsTheOldestUnexportedRowsAndMarksOnlyThoseItWasGiven) {
  // Different letters for the three ids, so that a swap of columns would show.
  const FactIds ids{std::string(32, 'a'), std::string(16, 'b'), std::string(16, 'c')};
  // Calls record_fact itself, since log_fact takes neither ids nor token counts.
  ASSERT_TRUE(record_fact(store(), FactEvent::kModelCalled, "llama3.1:8b", 1, 250, ids, 40, 9));
  log_fact(store(), FactEvent::kSynced, "incremental");
  log_fact(store(), FactEvent::kViewed, "mail");

  // Three rows are waiting, so a limit of 2 shows both the cut and the order.
  auto first = unexported_facts(store(), 2);
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->size(), 2u);
  const ExportFact& model = (*first)[0];
  EXPECT_EQ(model.rowid, 1);
  EXPECT_EQ(model.event, "model_called");
  EXPECT_EQ(model.name, "llama3.1:8b");
  EXPECT_EQ(model.n, 1);
  EXPECT_EQ(model.ms, 250);
  EXPECT_EQ(model.trace_id, ids.trace_id);
  EXPECT_EQ(model.span_id, ids.span_id);
  EXPECT_EQ(model.parent_id, ids.parent_id);
  EXPECT_EQ(model.tokens_in, 40);
  EXPECT_EQ(model.tokens_out, 9);
  EXPECT_EQ((*first)[1].event, "synced");
  EXPECT_EQ((*first)[1].n, std::nullopt);

  // An empty list changes nothing, so the next call still finds both rows to mark.
  EXPECT_EQ(mark_facts_exported(store(), {}), 0u);
  EXPECT_EQ(mark_facts_exported(store(), {(*first)[0].rowid, (*first)[1].rowid}), 2u);
  // The limit exceeds what is left; only the row that was never handed over for marking may
  // return.
  auto rest = unexported_facts(store(), 10);
  ASSERT_TRUE(rest) << rest.error();
  ASSERT_EQ(rest->size(), 1u);
  EXPECT_EQ((*rest)[0].event, "viewed");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM facts WHERE exported_at IS NOT NULL"), "2");
}

TEST_F(FactsTest, AStoreErrorIsAnsweredByRecordFactAndDroppedByTheWriters) {
  poison();
  // Of the calls here, only this one hands the lock's error back.
  auto recorded = record_fact(store(), FactEvent::kCalled, "get:x", 200, 3, std::nullopt);
  ASSERT_FALSE(recorded);
  EXPECT_EQ(recorded.error(), "index lock poisoned");
  // These return nothing, so the test passes when they come back normally despite the broken lock.
  log_fact(store(), FactEvent::kCalled, "get:x");
  finish_span_with_count(start_trace(FactEvent::kSynced, "incremental"), store(), 1);
}

}  // namespace
}  // namespace kelm::store
