/*
 * Checks the retention cut-offs, the pruning with its checkpoint, and the one-time move of agent
 * routes. Tests with a fixed clock pin exact boundaries, while those that reopen the store must
 * use times relative to the real one. Opening a store already prunes and moves routes, so the
 * route tests begin with the marker set and have to remove it to see the move happen.
 */
#include "store/housekeeping.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>

#include "core/time.h"
#include "store/settings.h"
#include "support/test_store.h"

namespace kelm::store {
namespace {

using fixture::TestStore;
using namespace std::chrono_literals;

// 2 March 2026, 09:15:00.250 UTC. The quarter second makes the fraction visible in both text
// forms.
TimePoint fixed_now() {
  using namespace std::chrono;
  return sys_days{2026y / March / 2} + 9h + 15min + 250ms;
}

// Inserts rows at chosen times, each in the text form its table is compared in; with another form,
// the comparison with the cut-off would not follow time.
class Housekeeping : public TestStore {
 protected:
  void debug_call_at(TimePoint at) {
    exec("INSERT INTO debug_calls (at, kind, ok, duration_ms) VALUES ('" +
         format_rfc3339_fewest(at) + "', 'http', 1, 5)");
  }
  void fact_at(TimePoint at) {
    exec("INSERT INTO facts (event, at) VALUES ('called', '" + format_rfc3339(at) + "')");
  }
};

TEST_F(Housekeeping, CutoffsUseTheirOwnForms) {
  FixedClock clock(fixed_now());
  EXPECT_EQ(debug_retention_cutoff(clock), "2026-03-01T09:15:00.250+00:00");
  // February 2026 has 28 days, so 30 days before 2 March is 31 January.
  EXPECT_EQ(facts_retention_cutoff(clock), "2026-01-31T09:15:00.250Z");
  // On a whole second the shortest form drops the fraction altogether.
  clock.set(fixed_now() - 250ms);
  EXPECT_EQ(debug_retention_cutoff(clock), "2026-03-01T09:15:00+00:00");
}

TEST_F(Housekeeping, PruneStoreDeletesOnlyRowsPastTheirRetention) {
  const FixedClock clock(fixed_now());
  fact_at(fixed_now() - (30 * 24h - 1h));  // 29 days 23 hours: kept
  fact_at(fixed_now() - (30 * 24h + 1s));  // 30 days and a second: deleted
  debug_call_at(fixed_now() - 23h);        // kept
  debug_call_at(fixed_now() - 25h);        // deleted
  // Stored as 09:15:00.249500 against a cut-off of 09:15:00.250. Compared as text, the 4 sorts
  // below the 5, so the row is due although the two have different numbers of digits.
  debug_call_at(fixed_now() -
                (24h + 500us));  // a fraction of six digits, just past the day: deleted

  auto report = prune_store(store(), clock);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->facts_deleted, 1u);
  EXPECT_EQ(report->debug_calls_deleted, 2u);
  EXPECT_TRUE(report->checkpointed);
  EXPECT_EQ(count("facts"), 1);
  EXPECT_EQ(count("debug_calls"), 1);
  EXPECT_EQ(scalar("SELECT at FROM debug_calls"), format_rfc3339_fewest(fixed_now() - 23h));
}

TEST_F(Housekeeping, ACompletedCheckpointTruncatesTheLog) {
  // The far-off date keeps the row from being pruned by the real clock; writing it puts something
  // in the log.
  exec("INSERT INTO facts (event, at) VALUES ('called', '2999-01-01T00:00:00.000Z')");
  auto wal = std::filesystem::path(db_path().string() + "-wal");
  ASSERT_GT(std::filesystem::file_size(wal), 0u);
  auto report = prune_store(store());
  ASSERT_TRUE(report) << report.error();
  EXPECT_TRUE(report->checkpointed);
  // A truncating checkpoint that completes leaves the log file in place with a length of zero.
  EXPECT_EQ(std::filesystem::file_size(wal), 0u);
}

TEST_F(Housekeeping, AReaderOnAnotherConnectionLeavesTheCheckpointIncomplete) {
  exec("INSERT INTO facts (event, at) VALUES ('called', '2999-01-01T00:00:00.000Z')");
  // The busy handler would wait 5 s for the reader before giving up; nothing changes but the wait.
  exec("PRAGMA busy_timeout = 0");
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db_path().c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  // BEGIN alone takes no snapshot in SQLite; the SELECT does. The open read then keeps the log
  // from being reset.
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT COUNT(*) FROM facts;", nullptr, nullptr, nullptr),
            SQLITE_OK);

  auto report = prune_store(store());
  // The reader is closed before the assertions, because a failing ASSERT leaves the test at once
  // and would leave the connection open.
  sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(reader);
  // A checkpoint that was held up still counts as success; only the flag tells.
  ASSERT_TRUE(report) << report.error();
  EXPECT_FALSE(report->checkpointed);
}

TEST_F(Housekeeping, APoisonedLockFailsTheFirstDeletion) {
  poison();
  // Pruning facts comes first and needs the lock, so its error ends the whole run.
  auto report = prune_store(store());
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), "index lock poisoned");
}

TEST_F(Housekeeping, OpeningTheStoreAgainPrunesOldRowsAndKeepsYoungOnes) {
  // Rows are placed around the current time because open_store is given no clock here.
  fact_at(now() - (31 * 24h));
  fact_at(now() - 24h);
  debug_call_at(now() - 25h);
  debug_call_at(now() - 1h);
  auto reopened = open_store(db_path());
  ASSERT_TRUE(reopened) << reopened.error();
  // Counted through the fixture's own connection, which sees the deletions because both have the
  // same file open.
  EXPECT_EQ(count("facts"), 1);
  EXPECT_EQ(count("debug_calls"), 1);
}

class FreeLocalRoutes : public TestStore {
 protected:
  void agent(std::string_view id, std::string_view route, std::string_view created_by) {
    exec(
        "INSERT INTO agents (id, account, name, role, remit, prompt, tier, route, created_by, "
        "created_at, "
        "updated_at) VALUES ('" +
        std::string(id) + "', 'acc', 'n', 'worker', 'r', 'p', 'corpus', '" + std::string(route) +
        "', '" + std::string(created_by) + "', 'x', 'x')");
  }
  // Gives a line such as "a=default b=local". The inner query sorts by id so that the text can be
  // compared whole.
  std::string routes() {
    return scalar(
        "SELECT group_concat(id || '=' || route, ' ') FROM (SELECT id, route FROM agents ORDER BY "
        "id)");
  }
};

TEST_F(FreeLocalRoutes, OpeningMarksTheFileDone) {
  // The test deletes and saves nothing itself; the marker comes from opening the store.
  EXPECT_EQ(load_setting(store(), kRoutesFreed).value(), std::optional<std::string>("1"));
}

TEST_F(FreeLocalRoutes, MovesOnlySeededAndAssistantAgentsOffLocalAndOnlyOnce) {
  ASSERT_TRUE(delete_setting(store(), kRoutesFreed));  // a file from before the move
  agent("a", "local", "seed");
  agent("b", "local", "kelm");
  agent("c", "local", "person");
  // Made by the seed but not on 'local', so it shows that the route is tested as well as the
  // maker.
  agent("d", "claude", "seed");
  ASSERT_TRUE(free_local_routes(store()));
  EXPECT_EQ(routes(), "a=default b=default c=local d=claude");
  EXPECT_EQ(load_setting(store(), kRoutesFreed).value(), std::optional<std::string>("1"));

  exec("UPDATE agents SET route = 'local' WHERE id = 'a'");  // the founder chose it again
  // The marker is set by now, so the second call returns before the update and 'a' keeps its new
  // route.
  ASSERT_TRUE(free_local_routes(store()));
  EXPECT_EQ(routes(), "a=local b=default c=local d=claude");
}

TEST_F(FreeLocalRoutes, FailsWithTheLockError) {
  poison();
  // The lock is needed even to read the marker, so the failure comes before any route is changed.
  auto freed = free_local_routes(store());
  ASSERT_FALSE(freed);
  EXPECT_EQ(freed.error(), "index lock poisoned");
}

}  // namespace
}  // namespace kelm::store
