/*
 * Runs write_in_batches against a test store and checks which rows stay when a write fails, and
 * when written pages reach the database file. Both tests use the notes table the fixture creates
 * and write each item's value as its key, so the value also tells which batch the item falls in.
 * Their callbacks answer 1 per insert, so the total counts items.
 */
#include "store/batches.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/test_store.h"

namespace kelm::store {
namespace {

using fixture::TestStore;

class WriteInBatches : public TestStore {
 protected:
  void SetUp() override {
    TestStore::SetUp();
    exec("CREATE TABLE notes (n INTEGER PRIMARY KEY, text TEXT NOT NULL)");
  }
};

TEST_F(WriteInBatches, AFailureKeepsTheEarlierBatchesAndRollsBackItsOwn) {
  struct Case {
    const char* name;
    std::optional<int> fails_at;
    std::int64_t rows_kept;
  };
  // 450 items make batches 0 to 199, 200 to 399 and 400 to 449. Failing at 420 undoes 400 to 419
  // and keeps 400 rows; failing at 3 undoes 0 to 2 and keeps none.
  const Case cases[] = {
      {"every batch written", std::nullopt, 450},
      {"the third batch fails", 420, 400},
      {"the first batch fails", 3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases reuse the same keys, so rows left by one would collide with the next.
    exec("DELETE FROM notes");
    std::vector<int> items(450);
    for (int i = 0; i < 450; ++i) items[static_cast<std::size_t>(i)] = i;
    auto written = write_in_batches(
        store(), std::span<int>(items), [&](StoreLock& lock, int n) -> Result<std::uint64_t> {
          if (c.fails_at && n == *c.fails_at) return fail("no room for note " + std::to_string(n));
          KELM_TRY(auto insert, lock->prepare_cached("INSERT INTO notes (n, text) VALUES (?1, 'x')"));
          KELM_TRY_VOID(insert.bind_all(n));
          KELM_TRY_VOID(insert.run());
          return std::uint64_t{1};
        });
    if (c.fails_at) {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error(), "no room for note " + std::to_string(*c.fails_at));
    } else {
      ASSERT_TRUE(written) << written.error();
      EXPECT_EQ(*written, 450u);
    }
    EXPECT_EQ(count("notes"), c.rows_kept);
  }
}

// The log's copy into the database runs between batches, not inside whichever commit fills the
// log: by the time the second batch starts, the first one's pages are in the database file.
TEST_F(WriteInBatches, TheFirstBatchReachesTheDatabaseFileBeforeTheSecondBegins) {
  // Empties the log first, so that creating the table does not count as growth below.
  exec("PRAGMA wal_checkpoint(TRUNCATE)");
  const auto size_before = std::filesystem::file_size(db_path());
  std::optional<std::uintmax_t> size_at_second_batch;
  // Two full batches, because a run that fits in one makes no checkpoint.
  std::vector<int> items(2 * kWritesPerBatch);
  for (std::size_t i = 0; i < items.size(); ++i) items[i] = static_cast<int>(i);
  auto written = write_in_batches(
      store(), std::span<int>(items), [&](StoreLock& lock, int n) -> Result<std::uint64_t> {
        // Item 200 opens the second batch, and the size is taken before its own insert.
        if (static_cast<std::size_t>(n) == kWritesPerBatch) {
          size_at_second_batch = std::filesystem::file_size(db_path());
        }
        KELM_TRY(auto insert, lock->prepare_cached(
                                  "INSERT INTO notes (n, text) VALUES (?1, printf('%.2000c', 'x'))"));
        KELM_TRY_VOID(insert.bind_all(n));
        KELM_TRY_VOID(insert.run());
        return std::uint64_t{1};
      });
  ASSERT_TRUE(written) << written.error();
  ASSERT_TRUE(size_at_second_batch);
  // Two hundred notes of 2,000 bytes fill about a hundred pages.
  EXPECT_GT(*size_at_second_batch, size_before + 300'000);
}

}  // namespace
}  // namespace kelm::store
