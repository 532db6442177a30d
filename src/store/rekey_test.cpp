/*
 * Checks that re-keying gives obligations the ids their evidence chains imply, merges those that
 * come to share one, and leaves a settled ledger alone. One test sorts bare rows; the others seed
 * a store in a temporary folder through the fixture, run the re-keying in its own transaction,
 * then compare the returned counts with rows read back by SQL. Expected ids come from
 * obligation_fingerprint, which the re-keying itself calls. The seeding helpers need the lock that
 * SetUp takes, since their statements go through its connection.
 */
#include "store/rekey.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/obligation_key.h"
#include "store/schema_test_support.h"
#include "store/store.h"

namespace kelm::store {
namespace {

using testing::column;
using testing::open_or_fail;
using testing::TempFolder;

// ?1 serves as both id and thread_id, so each message is its own thread. The account must equal
// the one in kInsertObligation, because the re-keying joins messages to obligations on account as
// well as id.
constexpr std::string_view kInsertMessage = R"sql(
  INSERT INTO messages (id, account, thread_id, chain_id, from_email, received_at, first_seen_at)
  VALUES (?1, 'me@example.com', ?1, ?2, 'ana@example.com', '2024-01-01T00:00:00.000Z',
    '2024-01-01T00:00:00.000Z')
)sql";

constexpr std::string_view kInsertObligation = R"sql(
  INSERT INTO obligations (id, account, chain_id, action_text, evidence_quote,
    evidence_message_id, owed_by,
                           ball_in_court, confidence, first_seen_at, last_seen_at)
  VALUES (?1, 'me@example.com', ?2, ?3, 'quote', ?4, 'me@example.com', 'me', 0.5, ?5, ?6)
)sql";

// Decisions all get the same instant, so a query ordered by at and rowid returns them in insertion
// order.
constexpr std::string_view kInsertDecision = R"sql(
  INSERT INTO obligation_decisions (obligation_id, verdict, source, note, at)
  VALUES (?1, 'open', 'kelm', ?2, '2024-01-01T00:00:00.000Z')
)sql";

TEST(RekeyOrder, NewestLastSeenFirstThenOldestFirstSeenThenId) {
  // y leads with the latest last_seen_at. a, b and c tie on 2026-03-01, where c's later
  // first_seen_at puts it behind and the id splits a from b. z comes last despite the oldest
  // first_seen_at, since last_seen_at is compared first.
  std::vector<RekeyRow> rows = {
      {"c", "ch", "a", "2026-01-02", "2026-03-01", std::nullopt, std::nullopt},
      {"b", "ch", "a", "2026-01-01", "2026-03-01", std::nullopt, std::nullopt},
      {"a", "ch", "a", "2026-01-01", "2026-03-01", std::nullopt, std::nullopt},
      {"z", "ch", "a", "2025-12-01", "2026-02-01", std::nullopt, std::nullopt},
      {"y", "ch", "a", "2026-01-05", "2026-03-02", std::nullopt, std::nullopt},
  };
  std::ranges::sort(rows, rekey_order);
  std::string order;
  for (const auto& row : rows) order += row.id;
  EXPECT_EQ(order, "yabcz");
}

class RekeyObligations : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = open_or_fail(folder_ / "index.sqlite3");
    ASSERT_TRUE(store_);
    auto lock = lock_store(*store_);
    ASSERT_TRUE(lock) << lock.error();
    lock_.emplace(std::move(*lock));
  }

  Connection& db() { return lock_->connection(); }

  // A failed ASSERT returns from this helper only: the test is marked failed, but its body carries
  // on.
  template <class... Args>
  void run(std::string_view sql, const Args&... args) {
    auto statement = db().prepare(sql);
    ASSERT_TRUE(statement) << statement.error();
    ASSERT_TRUE(statement->bind_all(args...));
    auto ran = statement->run();
    ASSERT_TRUE(ran) << ran.error();
  }

  void message(const std::string& id, const std::string& chain) { run(kInsertMessage, id, chain); }
  void obligation(const std::string& id, const std::string& chain, const std::string& action,
                  const std::string& evidence,
                  const std::string& first_seen = "2024-01-01T00:00:00.000Z",
                  const std::string& last_seen = "2024-01-02T00:00:00.000Z") {
    run(kInsertObligation, id, chain, action, evidence, first_seen, last_seen);
  }
  void decision(const std::string& obligation_id, const std::string& note) {
    run(kInsertDecision, obligation_id, note);
  }

  // Uses EXPECT because ASSERT's bare return does not compile in a function that returns a value.
  RekeyCounts rekey() {
    auto transaction = Transaction::begin(db());
    EXPECT_TRUE(transaction) << transaction.error();
    auto counts = rekey_obligations(db());
    EXPECT_TRUE(counts) << counts.error();
    EXPECT_TRUE(transaction->commit());
    return counts ? *counts : RekeyCounts{};
  }

  std::vector<std::string> rows() {
    return column(db(),
                  "SELECT id || ' ' || chain_id || ' ' || action_text FROM obligations ORDER BY 1");
  }

  // Members are destroyed in reverse order: the lock first, then the store it was taken on, then
  // the folder holding the file.
  TempFolder folder_;
  std::unique_ptr<Store> store_;
  std::optional<StoreLock> lock_;
};

// Each row holds the id the other needs, so renaming either one directly would collide on the
// primary key; the pass through temporary ids avoids that.
TEST_F(RekeyObligations, TwoRowsThatTradeIdsAreBothRekeyed) {
  const std::string a = obligation_fingerprint("chain-a", "Send it");
  const std::string b = obligation_fingerprint("chain-b", "Send it");
  message("m-a", "chain-a");
  message("m-b", "chain-b");
  obligation(b, "chain-b", "Send it", "m-a");  // its message now lives in chain-a
  obligation(a, "chain-a", "Send it", "m-b");
  decision(b, "from the row of m-a");
  decision(a, "from the row of m-b");

  RekeyCounts counts = rekey();
  EXPECT_EQ(counts.rekeyed, 2u);
  EXPECT_EQ(counts.rechained, 2u);
  EXPECT_EQ(counts.merged, 0u);
  EXPECT_EQ(
      column(
          db(),
          "SELECT evidence_message_id || ' ' || id || ' ' || chain_id FROM obligations ORDER BY 1"),
      (std::vector<std::string>{"m-a " + a + " chain-a", "m-b " + b + " chain-b"}));
  // The renames leave rowid alone, so the decisions come back in insertion order, each note still
  // with its own obligation rather than with the old id.
  EXPECT_EQ(
      column(db(), "SELECT obligation_id || ' ' || note FROM obligation_decisions ORDER BY rowid"),
      (std::vector<std::string>{a + " from the row of m-a", b + " from the row of m-b"}));
}

TEST_F(RekeyObligations, CountsEachKindOfChange) {
  message("m-1", "chain-new");
  message("m-2", "chain-new");
  message("m-3", "chain-3");
  // Moved to another chain, and now the same ask as another row of that chain.
  obligation("old-1", "chain-old", "Pay the invoice", "m-1", "2024-01-05T00:00:00.000Z",
             "2024-01-09T00:00:00.000Z");
  obligation("old-2", "chain-new", "pay the invoice.", "m-2", "2024-01-03T00:00:00.000Z",
             "2024-01-07T00:00:00.000Z");
  // The right id already, on a stale chain.
  const std::string right = obligation_fingerprint("chain-3", "Sign");
  obligation(right, "chain-stale", "Sign", "m-3");

  RekeyCounts counts = rekey();
  // Only the invoice group's survivor, old-1, changes id. old-1 and the Sign row change chain,
  // while old-2 was already on chain-new and is the row merged away.
  EXPECT_EQ(counts.rekeyed, 1u);
  EXPECT_EQ(counts.rechained, 2u);
  EXPECT_EQ(counts.merged, 1u);
  const std::string paid = obligation_fingerprint("chain-new", "Pay the invoice");
  std::vector<std::string> want = {paid + " chain-new Pay the invoice", right + " chain-3 Sign"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(rows(), want);
  // The survivor was first seen on the 5th; the merged row takes the earlier 3rd from old-2.
  EXPECT_EQ(column(db(), "SELECT first_seen_at FROM obligations WHERE id = '" + paid + "'"),
            std::vector<std::string>{"2024-01-03T00:00:00.000Z"});
}

TEST_F(RekeyObligations, AMergeKeepsEveryDecisionAPromotionAndTheFilingsFollow) {
  message("m-1", "chain-new");
  message("m-2", "chain-new");
  // The survivor (seen last) has no task; the other row's task and filing come with it.
  obligation("survivor", "chain-old", "Pay the invoice", "m-1", "2024-01-05T00:00:00.000Z",
             "2024-01-09T00:00:00.000Z");
  obligation("filed", "chain-new", "pay the invoice", "m-2", "2024-01-03T00:00:00.000Z",
             "2024-01-07T00:00:00.000Z");
  run(std::string_view("UPDATE obligations SET promoted_task_id = 'task-9', promoted_at = NULL "
                       "WHERE id = 'filed'"));
  run(std::string_view("INSERT INTO task_filings (task_id, obligation_id, filed_by, at) "
                       "VALUES ('task-9', 'filed', 'kelm', '2024-01-04T00:00:00.000Z')"));
  decision("filed", "first");
  decision("survivor", "second");

  RekeyCounts counts = rekey();
  EXPECT_EQ(counts.merged, 1u);
  const std::string id = obligation_fingerprint("chain-new", "Pay the invoice");
  // The task and its promoted_at are copied from the same row, so the NULL instant must arrive
  // with task-9. COALESCE is needed because joining NULL with || would make the whole text NULL.
  EXPECT_EQ(column(db(), "SELECT id || ' ' || COALESCE(promoted_task_id, 'NULL') || ' ' || "
                         "COALESCE(promoted_at, 'NULL') || ' ' || action_text FROM obligations"),
            std::vector<std::string>{id + " task-9 NULL Pay the invoice"});
  EXPECT_EQ(column(db(), "SELECT obligation_id || ' ' || note FROM obligation_decisions "
                         "ORDER BY at, rowid"),
            (std::vector<std::string>{id + " first", id + " second"}));
  EXPECT_EQ(column(db(), "SELECT obligation_id FROM task_filings"), std::vector<std::string>{id});
}

TEST_F(RekeyObligations, WritesNothingWhenTheLedgerAgreesWithItsChains) {
  EXPECT_EQ(rekey().rekeyed, 0u);  // an empty ledger

  message("m-1", "chain-1");
  obligation("stale", "chain-0", "Reply", "m-1");
  // No message has this id, so the obligation keeps chain-2. It still counts as re-keyed, because
  // its seeded id is not the fingerprint of that chain and text.
  obligation("evidence-gone", "chain-2", "Call", "m-missing");
  RekeyCounts first = rekey();
  EXPECT_EQ(first.rekeyed, 2u);

  // SQLite's running total of inserted, updated and deleted rows on this connection. An equal
  // total shows the second run wrote no row, which zero counts alone would not prove.
  const auto changes = sqlite3_total_changes64(db().raw());
  RekeyCounts second = rekey();
  EXPECT_EQ(second.rekeyed + second.rechained + second.merged, 0u);
  EXPECT_EQ(sqlite3_total_changes64(db().raw()), changes);
  std::vector<std::string> want = {obligation_fingerprint("chain-1", "Reply") + " chain-1 Reply",
                                   obligation_fingerprint("chain-2", "Call") + " chain-2 Call"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(rows(), want);
}

}  // namespace
}  // namespace kelm::store
