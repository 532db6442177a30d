/*
 * Exercises read_obligation on rows inserted by raw SQL, so columns can hold what the ledger's own
 * writers might not produce. One test follows the stored words for whose move it is and how the
 * founder was addressed through to the JSON. The other compares a row with everything filled in, a
 * sparse one and an id that has no row.
 */
#include "ledger/obligation_record.h"

#include <gtest/gtest.h>

#include "core/json_writer.h"
#include "core/time.h"
#include "ledger/filings.h"
#include "ledger/ledger_views.h"
#include "ledger/rulings.h"
#include "support/index_fixture.h"

namespace kelm::ledger {
namespace {

class ObligationRecord : public index::testing::IndexTest {
 protected:
  // Drops the instant a test pinned, so that the next test doesn't inherit its clock.
  void TearDown() override { clear_test_now(); }
  // Both extras are spliced into the SQL as they stand: each starts with a comma, they must name
  // equally many columns and values, and text values bring their own quotes. The chain id is
  // always "chain-" plus the id.
  void obligation(std::string_view id, std::string_view evidence, std::string_view extra_columns,
                  std::string_view extra_values) {
    exec(
        "INSERT INTO obligations (id, account, chain_id, action_text, evidence_quote, "
        "evidence_message_id, owed_by, ball_in_court, confidence, first_seen_at, last_seen_at" +
        std::string(extra_columns) + ") VALUES ('" + std::string(id) + "', 'acct', 'chain-" +
        std::string(id) + "', 'Send it', 'Can you send it?', '" + std::string(evidence) +
        "', 'me@founder.co', 'me', 0.75, '2026-03-01T00:00:00.000Z', "
        "'2026-03-02T00:00:00.000Z'" +
        std::string(extra_values) + ")");
  }
};

// The page reads whose move and whether the founder was addressed by the words the store holds.
TEST_F(ObligationRecord, WhoseMoveAndAddressedGoToThePageAsTheStoredWords) {
  const struct {
    std::string_view id, ball, addressed, written;
  } cases[] = {
      {"a", "me", "'directly'", "directly"}, {"b", "them", "'copied'", "copied"},
      {"c", "shared", "'no'", "no"},         {"d", "me", "NULL", "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    obligation(c.id, "m1", ", addressed", ", " + std::string(c.addressed));
    // The helper inserts every row with 'me', so the case's own word has to be written afterwards.
    exec("UPDATE obligations SET ball_in_court = '" + std::string(c.ball) + "' WHERE id = '" +
         std::string(c.id) + "'");
    auto read = read_obligation(store(), c.id);
    ASSERT_TRUE(read && read->has_value());
    const auto written = write_json(**read);
    EXPECT_EQ(written["ballInCourt"], c.ball);
    EXPECT_EQ(written["addressed"], c.written);
  }
}

TEST_F(ObligationRecord, ReadsTheRowWithItsChainSubjectFilerTrustAndStanding) {
  // The deadline below is 2026-03-06T17:00, 3 days and 7 hours before this instant. That is well
  // under the limit of 120 whole days, so the trust comes out as kPassed and not kTooOld, whenever
  // the test runs.
  set_test_now(*parse_rfc3339("2026-03-10T00:00:00.000Z"));
  upsert({message("m1", "2026-03-01T00:00:00.000Z", "Deck please")});
  exec(
      "INSERT INTO chains (id, account, key, title, last_message_at) "
      "VALUES ('chain-full', 'acct', 'k', 'Deck talk', '2026-03-01T00:00:00.000Z')");
  // The id "full" gives this row the chain id "chain-full", matching the chain inserted above.
  obligation("full", "m1", ", due_raw, due_at, due_at_source, addressed",
             ", 'by Friday', '2026-03-06T17:00:00.000Z', 'weekday', 'copied'");
  // No message "gone" and no chain "chain-old" are inserted, which leaves the subject and the
  // title empty.
  obligation("old", "gone", "", "");
  ASSERT_TRUE(*file_obligation(store(), "full", "t1", TaskFiler::kKelmLink, std::nullopt));
  ASSERT_TRUE(rule_obligation(store(), "full", ObligationVerdict::kDone, std::nullopt));
  // Sets the task id directly instead of through file_obligation, so no filer is recorded and
  // promoted_by has to fall back to "person".
  exec("UPDATE obligations SET promoted_task_id = 't-old' WHERE id = 'old'");

  auto full = read_obligation(store(), "full");
  ASSERT_TRUE(full) << full.error();
  ASSERT_TRUE(full->has_value());
  const Obligation& o = **full;
  EXPECT_EQ(o.chain_title, "Deck talk");
  EXPECT_EQ(o.evidence_subject, "Deck please");
  EXPECT_EQ(o.due_trust, DueTrust::kPassed);
  EXPECT_EQ(o.due_at_source, DueSource::kWeekday);
  EXPECT_EQ(o.addressed, Addressed::kCopied);
  EXPECT_EQ(o.confidence, 0.75);
  EXPECT_EQ(o.promoted_task_id, "t1");
  EXPECT_EQ(o.promoted_by, "kelm_link");
  ASSERT_TRUE(o.standing);
  EXPECT_TRUE(o.standing->settled_by_person);

  // Written before the later columns existed, its message and chain gone, filed before filings
  // were recorded.
  auto old = read_obligation(store(), "old");
  ASSERT_TRUE(old && old->has_value());
  EXPECT_EQ((*old)->chain_title, std::nullopt);
  EXPECT_EQ((*old)->evidence_subject, std::nullopt);
  EXPECT_EQ((*old)->due_trust, DueTrust::kNone);
  EXPECT_EQ((*old)->due_at_source, DueSource::kNone);
  EXPECT_EQ((*old)->addressed, Addressed::kUnknown);
  EXPECT_EQ((*old)->promoted_by, "person");
  // Nothing was ruled on this row, and folding an empty log gives no standing.
  EXPECT_EQ((*old)->standing, std::nullopt);

  // An id without a row is a successful read that holds nothing, not an error.
  auto gone = read_obligation(store(), "missing");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
}

}  // namespace
}  // namespace kelm::ledger
