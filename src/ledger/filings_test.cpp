/*
 * Exercises filing, refiling, undoing, counting and listing against a test store, checking the
 * written rows mostly through raw SQL rather than through the ledger's own readers. Each test
 * starts with obligations o1 to o3, inserted without a task, and a fixed clock at 09:00 on 2 March
 * 2026. Tests move that clock with at() so that a later write can be told from an earlier one by
 * its stamp. The row helpers fold several columns into one line with NULL spelled out, so a single
 * comparison also catches a column that should have stayed empty.
 */
#include "ledger/filings.h"

#include <gtest/gtest.h>

#include "core/time.h"
#include "ledger/rulings.h"
#include "support/index_fixture.h"

namespace kelm::ledger {
namespace {

class Filings : public index::testing::IndexTest {
 protected:
  void SetUp() override {
    IndexTest::SetUp();
    at("2026-03-02T09:00:00.000Z");
    for (const char* id : {"o1", "o2", "o3"}) obligation(id);
  }
  // The parse result is dereferenced unchecked, so only well-formed instants may be passed.
  void at(std::string_view instant) { clock_.set(*parse_rfc3339(instant)); }
  void obligation(std::string_view id) {
    // The id also goes into the action text ("act o1"), which lets the listing test tell whose
    // text came back.
    exec(
        "INSERT INTO obligations (id, account, chain_id, action_text, evidence_quote, "
        "evidence_message_id, owed_by, ball_in_court, confidence, first_seen_at, last_seen_at) "
        "VALUES ('" +
        std::string(id) + "', 'acct', 'c1', 'act " + std::string(id) +
        "', "
        "'quote', 'm1', 'me@founder.co', 'me', 0.8, '2026-03-01T00:00:00.000Z', "
        "'2026-03-01T00:00:00.000Z')");
  }
  std::string promotion(std::string_view id) {
    return scalar(
        "SELECT COALESCE(promoted_task_id, 'NULL') || ' ' || COALESCE(promoted_at, "
        "'NULL') FROM obligations WHERE id = '" +
        std::string(id) + "'");
  }
  std::string filing(std::string_view task) {
    // The parts are obligation, filer, version, filing instant, undo instant and undo reason, in
    // that order; the tests expect "none" for a task without a row.
    return scalar(
        "SELECT obligation_id || ' ' || filed_by || ' ' || COALESCE(filed_version, "
        "'NULL') || ' ' || at || ' ' || COALESCE(undone_at, 'NULL') || ' ' || "
        "COALESCE(undone_reason, 'NULL') FROM task_filings WHERE task_id = '" +
        std::string(task) + "'");
  }

  // The filings' own clock: the process's clock is never fixed here.
  FixedClock clock_{TimePoint{}};
};

TEST_F(Filings, TheAssistantNeverReplacesAFilingAndTheFounderAlwaysMayFile) {
  ASSERT_TRUE(promote_obligation(store(), "o1", "t1", clock_));
  auto filed = file_obligation(store(), "o1", "t2", TaskFiler::kKelm, std::string("v1"), clock_);
  ASSERT_TRUE(filed) << filed.error();
  EXPECT_FALSE(*filed);
  EXPECT_EQ(promotion("o1"), "t1 2026-03-02T09:00:00.000Z");
  EXPECT_EQ(filing("t1"), "o1 person NULL 2026-03-02T09:00:00.000Z NULL NULL");
  EXPECT_EQ(filing("t2"), "none");
  // An unknown obligation is refused with the same false as a taken one, not with an error,
  // because the conditional update matches no row in either case.
  EXPECT_FALSE(*file_obligation(store(), "missing", "t3", TaskFiler::kKelm, std::nullopt, clock_));
  EXPECT_EQ(count("task_filings"), 1);

  at("2026-03-02T10:00:00.000Z");
  // The clock has moved an hour, so the new promoted_at shows that the person's filing overwrote
  // the whole link and not just the task id.
  ASSERT_TRUE(promote_obligation(store(), "o1", "t4", clock_));
  EXPECT_EQ(promotion("o1"), "t4 2026-03-02T10:00:00.000Z");
}

TEST_F(Filings, AnUndoHappensOnceAndARefilingForgetsIt) {
  ASSERT_TRUE(*file_obligation(store(), "o1", "t1", TaskFiler::kKelm, std::string("v7"), clock_));
  at("2026-03-02T10:00:00.000Z");
  ASSERT_TRUE(undo_filing(store(), "t1", "person", clock_));
  at("2026-03-02T11:00:00.000Z");
  // This second undo succeeds at 11:00 with another reason, yet the row must still show 10:00 and
  // "person": the update touches only rows whose undone_at is null.
  ASSERT_TRUE(undo_filing(store(), "t1", "kelm:conditional", clock_));
  EXPECT_EQ(filing("t1"), "o1 kelm v7 2026-03-02T09:00:00.000Z 2026-03-02T10:00:00.000Z person");
  EXPECT_EQ(promotion("o1"), "NULL NULL");

  ASSERT_TRUE(promote_obligation(store(), "o1", "t1", clock_));
  // The clock still stands at 11:00 from the second undo, so that becomes the filing instant.
  EXPECT_EQ(filing("t1"), "o1 person NULL 2026-03-02T11:00:00.000Z NULL NULL");
  // An undo of a task nobody filed only clears what points at it.
  exec("UPDATE obligations SET promoted_task_id = 'loose' WHERE id = 'o2'");
  ASSERT_TRUE(undo_filing(store(), "loose", "person", clock_));
  EXPECT_EQ(promotion("o2"), "NULL NULL");
  EXPECT_EQ(count("task_filings"), 1);
}

TEST_F(Filings, TheDailyCapCountsCreatedTasksEvenWhenUndone) {
  ASSERT_TRUE(*file_obligation(store(), "o1", "t1", TaskFiler::kKelm, std::string("v1"), clock_));
  ASSERT_TRUE(*file_obligation(store(), "o2", "t2", TaskFiler::kKelmLink, std::nullopt, clock_));
  ASSERT_TRUE(*file_obligation(store(), "o3", "t3", TaskFiler::kKelm, std::string("v1"), clock_));
  ASSERT_TRUE(undo_filing(store(), "t3", "kelm:conditional", clock_));
  auto lock = store::lock_store(store());
  ASSERT_TRUE(lock);
  // Only the filer "kelm" counts and undone_at is ignored: t1 and the undone t3 make 2, and the
  // linked t2 is left out.
  EXPECT_EQ(*count_automatic_filings_since(*lock, "2026-03-02T00:00:00.000Z"), 2);
  // The bound lies one millisecond after the 09:00:00.000 stamp the filings share, so none of them
  // reaches it.
  EXPECT_EQ(*count_automatic_filings_since(*lock, "2026-03-02T09:00:00.001Z"), 0);
}

TEST_F(Filings, AutomaticFilingsAreTheLiveOnesOldestFirst) {
  at("2026-03-02T09:00:00.000Z");
  ASSERT_TRUE(*file_obligation(store(), "o2", "t2", TaskFiler::kKelmLink, std::nullopt, clock_));
  // The clock goes back an hour so that the filing written second is the older one; a listing in
  // insertion order would put t2 first and fail.
  at("2026-03-02T08:00:00.000Z");
  ASSERT_TRUE(*file_obligation(store(), "o1", "t1", TaskFiler::kKelm, std::string("v3"), clock_));
  // Ruling the obligation done does not take its filing off the list, since the query looks at no
  // verdict; it shows only as person_ruled.
  ASSERT_TRUE(rule_obligation(store(), "o1", ObligationVerdict::kDone, std::nullopt, clock_));
  ASSERT_TRUE(*file_obligation(store(), "o3", "t3", TaskFiler::kKelm, std::string("v1"), clock_));
  ASSERT_TRUE(undo_filing(store(), "t3", "person", clock_));
  auto filings = automatic_filings(store());
  ASSERT_TRUE(filings) << filings.error();
  ASSERT_EQ(filings->size(), 2u);
  EXPECT_EQ((*filings)[0].task_id, "t1");
  EXPECT_EQ((*filings)[0].filed_version, "v3");
  EXPECT_EQ((*filings)[0].action_text, "act o1");
  EXPECT_TRUE((*filings)[0].person_ruled);
  EXPECT_EQ((*filings)[1].task_id, "t2");
  EXPECT_EQ((*filings)[1].filed_by, "kelm_link");
  EXPECT_FALSE((*filings)[1].person_ruled);
  // A filing whose obligation now points elsewhere is no longer live.
  ASSERT_TRUE(promote_obligation(store(), "o2", "t9", clock_));
  // The new row for t9 is a person's, and t2 is no longer its obligation's task, so only t1
  // remains.
  EXPECT_EQ(automatic_filings(store())->size(), 1u);
}

}  // namespace
}  // namespace kelm::ledger
