/*
 * Runs the ledger's lookups against a test store seeded with raw SQL and compares what they return
 * with exact expected values. Rows go in first, through exec. Most cases then hand check a table
 * of a label, a query that takes a store lock, and the expected text. Flattening results to text
 * lets one table cover values of different types, with an absent row reading as "none" and a null
 * column as "NULL". Two cases call the query directly, to look at the error or the tally itself.
 */
#include "ledger/ledger_queries.h"

#include <gtest/gtest.h>

#include "ledger/tallies.h"
#include "support/test_store.h"

namespace kelm::ledger {
namespace {

using store::StoreLock;
using store::fixture::presence_of;
using store::fixture::show;
using store::fixture::TestStore;

class LedgerQueries : public TestStore {
 protected:
  // The id and evidence are quoted here, but the two promotion arguments go into the SQL as they
  // stand. A caller therefore passes a text value with its own single quotes, as in "'task-1'",
  // while the default stays a bare SQL NULL. Every row shares one account, chain and pair of
  // sighting times, so cases differ only in the arguments.
  void obligation(std::string_view id, std::string_view evidence,
                  std::string_view promoted_task = "NULL", std::string_view promoted_at = "NULL") {
    exec(
        "INSERT INTO obligations (id, account, chain_id, action_text, evidence_quote, "
        "evidence_message_id, owed_by, "
        "ball_in_court, confidence, first_seen_at, last_seen_at, promoted_task_id, promoted_at) "
        "VALUES ('" +
        std::string(id) + "', 'acc', 'acc|c', 'send the deck', 'can you send the deck', '" +
        std::string(evidence) +
        "', 'me@x.com', 'me', 0.9, '2026-03-01T00:00:00.000Z', '2026-03-02T00:00:00.000Z', " +
        std::string(promoted_task) + ", " + std::string(promoted_at) + ")");
  }
};

TEST_F(LedgerQueries, LookupsOfAnEmptyStoreGiveNoneAndCountsZero) {
  // Only presence matters in this case, so the row reader ignores the row and gives a constant.
  const auto any_row = [](const store::Row&) -> Result<int> { return 1; };
  check({
      {"obligation", [&](StoreLock& l) { return presence_of(obligation_by_id(l, "o1", any_row)); },
       "none"},
      {"task filing", [](StoreLock& l) { return presence_of(task_filing(l, "t1")); }, "none"},
      {"obligation for task",
       [](StoreLock& l) { return presence_of(obligation_for_task(l, "t1")); }, "none"},
      {"duplicate ask sender", [](StoreLock& l) { return show(duplicate_ask_sender(l, "o1")); },
       "none"},
      {"automatic filings", [](StoreLock& l) { return show(count_automatic_filings_since(l, "")); },
       "0"},
      {"evidence sender", [](StoreLock& l) { return presence_of(evidence_sender(l, "o1")); },
       "none"},
  });
}

TEST_F(LedgerQueries, ReadBacksAndRefusalsCarryTheirSentences) {
  check({
      {"ruling on a gone obligation",
       [](StoreLock& l) {
         // Nothing was seeded, so o1 does not exist and the refusal comes back as the result's
         // error. The whole sentence is compared, so rewording it means changing this case too.
         auto r = require_obligation_for_ruling(l, "o1");
         return r ? std::string("allowed") : r.error();
       },
       "that obligation is no longer in the ledger — refresh and rule again"},
  });
}

// The filer "robot" is neither an assistant value nor "person", yet the read succeeds and gives
// person instead of failing.
TEST_F(LedgerQueries, TaskFilingReadsTheFilerWithPersonForAnythingElse) {
  exec(R"sql(
    INSERT INTO task_filings (task_id, obligation_id, filed_by, filed_version, at)
    VALUES ('t1', 'o1', 'kelm_link', 'v2', '2026-03-01T00:00:00.000Z'),
           ('t2', 'o2', 'person', NULL, '2026-03-01T00:00:00.000Z'),
           ('t3', 'o3', 'robot', NULL, '2026-03-01T00:00:00.000Z'),
           ('t4', 'o4', 'kelm', NULL, '2026-03-02T00:00:00.000Z');
  )sql");
  // The result has two layers: a failed read, then an optional that is empty when the task has no
  // filing. Each return builds a std::string because the lambda's return type is deduced and must
  // be the same on every path.
  const auto filer = [](StoreLock& l, std::string_view task) {
    auto f = task_filing(l, task);
    if (!f) return "error: " + f.error();
    if (!*f) return std::string("none");
    return std::string(to_string((*f)->filed_by)) + " " + (*f)->task_id + " " + (*f)->obligation_id;
  };
  check({
      {"kelm_link", [&](StoreLock& l) { return filer(l, "t1"); }, "kelm_link t1 o1"},
      {"person", [&](StoreLock& l) { return filer(l, "t2"); }, "person t2 o2"},
      {"unexpected text", [&](StoreLock& l) { return filer(l, "t3"); }, "person t3 o3"},
      {"automatic since",
       [](StoreLock& l) {
         // The bound is inclusive: t4 was filed at exactly this instant and counts. The other
         // three rows are a day earlier, so the answer is 1.
         return show(count_automatic_filings_since(l, "2026-03-02T00:00:00.000Z"));
       },
       "1"},
  });
}

TEST_F(LedgerQueries, ANullInstantOfAFilingNamesItsColumn) {
  // A file damaged outside the program: the table without its NOT NULL constraints.
  exec(R"sql(
    DROP TABLE task_filings;
    CREATE TABLE task_filings (task_id TEXT PRIMARY KEY, obligation_id TEXT, filed_by TEXT, filed_version TEXT,
                               at TEXT, undone_at TEXT, undone_reason TEXT);
    INSERT INTO task_filings (task_id, obligation_id, filed_by, at) VALUES ('t1', 'o1', 'kelm', NULL);
  )sql");
  auto lock = lock_store(store());
  ASSERT_TRUE(lock);
  // The row exists but its instant is null, which has to surface as an error and not as an absent
  // filing.
  auto filing = task_filing(*lock, "t1");
  // Stops the test here if the read succeeded, since there would be no error to compare below.
  ASSERT_FALSE(filing);
  EXPECT_EQ(filing.error(), "Invalid column type Null at index: 4, name: at");
}

TEST_F(LedgerQueries, ObligationForTaskTakesTheLatestPromotionAndDefaultsToPerson) {
  // The address has outer spaces and mixed case on purpose: the duplicate ask lookup gives it
  // trimmed and in lower case, while the evidence lookup gives it as stored. No from_name is set,
  // so that reads as null.
  exec(
      "INSERT INTO messages (id, account, thread_id, from_email, received_at, first_seen_at) "
      "VALUES ('m1', 'acc', 't', '  Ann@Acme.COM ', '2026-03-01T00:00:00.000Z', "
      "'2026-03-01T00:00:00.000Z')");
  // Two obligations share task-1, promoted two days apart, so the lookup has to pick o2, the later
  // one.
  obligation("o1", "m1", "'task-1'", "'2026-03-01T00:00:00.000Z'");
  obligation("o2", "m1", "'task-1'", "'2026-03-03T00:00:00.000Z'");
  // No message has the id "gone", so both sender lookups for o3 find none although the obligation
  // itself exists.
  obligation("o3", "gone", "'task-2'", "'2026-03-01T00:00:00.000Z'");
  obligation("o4", "m1");
  // Only task-2 gets a filing row. Leaving task-1 without one is what exercises the fallback to
  // person.
  exec(
      "INSERT INTO task_filings (task_id, obligation_id, filed_by, at) "
      "VALUES ('task-2', 'o3', 'kelm', '2026-03-01T00:00:00.000Z')");
  const auto for_task = [](StoreLock& l, std::string_view task) {
    auto r = obligation_for_task(l, task);
    if (!r) return "error: " + r.error();
    return *r ? (*r)->obligation_id + " " + std::string(to_string((*r)->filer)) : std::string("none");
  };
  // Column 18 of the obligation read: the filer, NULL when nothing was promoted.
  const auto filer_of = [](StoreLock& l, std::string_view id) {
    // An empty outer optional means no such obligation and gives "none"; an empty inner one means
    // the column is null and gives "NULL".
    auto r = obligation_by_id(l, id, [](const store::Row& row) { return row.optional_text(18); });
    if (!r) return "error: " + r.error();
    return *r ? (*r)->value_or("NULL") : std::string("none");
  };
  check({
      {"latest promotion, no filing row", [&](StoreLock& l) { return for_task(l, "task-1"); },
       "o2 person"},
      {"filed by the assistant", [&](StoreLock& l) { return for_task(l, "task-2"); }, "o3 kelm"},
      {"filer of a promoted obligation without filing",
       [&](StoreLock& l) { return filer_of(l, "o1"); }, "person"},
      {"filer of an unpromoted obligation", [&](StoreLock& l) { return filer_of(l, "o4"); },
       "NULL"},
      {"filer of a filed obligation", [&](StoreLock& l) { return filer_of(l, "o3"); }, "kelm"},
      {"duplicate ask sender", [](StoreLock& l) { return show(duplicate_ask_sender(l, "o1")); },
       "ann@acme.com"},
      {"sender of a missing message",
       [](StoreLock& l) { return show(duplicate_ask_sender(l, "o3")); }, "none"},
      {"evidence of a missing message",
       [](StoreLock& l) { return presence_of(evidence_sender(l, "o3")); }, "none"},
      {"evidence sender",
       [](StoreLock& l) {
         // A failed read and an absent sender both give "missing" here. The bar makes the spaces
         // kept around the address visible.
         auto r = evidence_sender(l, "o4");
         return r && *r ? (*r)->from_email + "|" + (*r)->from_name.value_or("NULL") : "missing";
       },
       "  Ann@Acme.COM |NULL"},
      {"ruling allowed",
       [](StoreLock& l) {
         auto r = require_obligation_for_ruling(l, "o4");
         return r ? std::string("allowed") : r.error();
       },
       "allowed"},
  });
}

TEST_F(LedgerQueries, ExtractionCountsTakeTheAccountsAcceptedOnes) {
  // For acc the accepted flags are 1, 0 and 1, which gives 2. Counting the refused row, or the
  // accepted one of oth, would give 3, and counting both would give 4.
  exec(R"sql(
    INSERT INTO extractions (account, chain_id, accepted, model, at)
    VALUES ('acc', 'c', 1, 'm', 'x'), ('acc', 'c', 0, 'm', 'x'), ('acc', 'c', 1, 'm', 'x'), ('oth', 'c', 1, 'm', 'x');
  )sql");
  // Takes the store itself, unlike the lookups above that run on a caller's lock, so no lock is
  // taken here.
  auto tally = extraction_tally(store(), "acc");
  ASSERT_TRUE(tally) << tally.error();
  EXPECT_EQ(tally->accepted, 2);
}

}  // namespace
}  // namespace kelm::ledger
