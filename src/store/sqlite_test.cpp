#include "store/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace kelm::store {
namespace {

constexpr std::string_view kInsert = "INSERT INTO t (v) VALUES (?1)";
constexpr std::string_view kCount = "SELECT count(*) FROM t";

class KeptStatements : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Connection::open((dir_ / "kept.sqlite3").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(opened) << opened.error();
    connection_ = std::move(*opened);
    ASSERT_TRUE(connection_.exec("CREATE TABLE t (v INTEGER)"));
  }

  std::vector<std::optional<std::int64_t>> values() {
    std::vector<std::optional<std::int64_t>> out;
    auto statement = connection_.prepare("SELECT v FROM t ORDER BY rowid");
    EXPECT_TRUE(statement);
    for (auto row = statement->step(); row && *row; row = statement->step()) out.push_back(statement->optional_int64(0));
    return out;
  }

  support::TempDir dir_;
  Connection connection_;
};

TEST_F(KeptStatements, AreReusedUnboundAndASecondHolderGetsItsOwn) {
  sqlite3_stmt* first = nullptr;
  {
    auto insert = connection_.prepare_cached(kInsert);
    ASSERT_TRUE(insert) << insert.error();
    first = insert->raw();
    ASSERT_TRUE(insert->bind(1, std::int64_t{5}));
    ASSERT_TRUE(insert->run());
  }
  {
    // Given back reset and without the last binding: the same statement inserts NULL now.
    auto again = connection_.prepare_cached(kInsert);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->raw(), first);
    ASSERT_TRUE(again->run());
  }
  {
    auto held = connection_.prepare_cached(kInsert);
    auto second = connection_.prepare_cached(kInsert);
    ASSERT_TRUE(held && second);
    EXPECT_NE(held->raw(), second->raw());
    ASSERT_TRUE(held->bind(1, std::int64_t{7}));
    ASSERT_TRUE(second->bind(1, std::int64_t{8}));
    ASSERT_TRUE(second->run());
    ASSERT_TRUE(held->run());
  }
  EXPECT_EQ(values(), (std::vector<std::optional<std::int64_t>>{5, std::nullopt, 8, 7}));
}

TEST_F(KeptStatements, NewTextAtAnOldAddressIsPreparedAfresh) {
  std::string sql = "SELECT 1";
  for (const auto& [text, want] : {std::pair{"SELECT 1", 1}, std::pair{"SELECT 2", 2}}) {
    sql.assign(text);  // the same buffer, so the same address
    auto statement = connection_.prepare_cached(sql);
    ASSERT_TRUE(statement) << statement.error();
    auto row = statement->step();
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(statement->int64(0), want);
  }
}

// A read given back half-way is reset: it holds no read open and starts again from its first row.
TEST_F(KeptStatements, AReadGivenBackHalfWayStartsAgain) {
  ASSERT_TRUE(connection_.exec("INSERT INTO t (v) VALUES (1), (2), (3)"));
  constexpr std::string_view kValues = "SELECT v FROM t ORDER BY v";
  for (int round = 0; round < 2; ++round) {
    auto read = connection_.prepare_cached(kValues);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(sqlite3_stmt_busy(read->raw()), 0);
    auto row = read->step();
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(read->int64(0), 1);
  }
}

TEST_F(KeptStatements, ASavepointUndoesOnlyTheWorkThatFailed) {
  auto transaction = Transaction::begin(connection_);
  ASSERT_TRUE(transaction) << transaction.error();
  auto insert = [this](std::int64_t v) -> Result<void> {
    KELM_TRY(auto statement, connection_.prepare_cached(kInsert));
    KELM_TRY_VOID(statement.bind(1, v));
    return statement.run();
  };
  EXPECT_TRUE(within_savepoint(connection_, [&] { return insert(1); }));
  const auto failed = within_savepoint(connection_, [&]() -> Result<void> {
    KELM_TRY_VOID(insert(2));
    return connection_.exec("INSERT INTO missing VALUES (1)");
  });
  EXPECT_FALSE(failed);
  EXPECT_TRUE(within_savepoint(connection_, [&] { return insert(3); }));
  ASSERT_TRUE(transaction->commit());
  EXPECT_EQ(values(), (std::vector<std::optional<std::int64_t>>{1, 3}));
}

// A statement still held when its connection closes is finalized by its holder, once.
TEST_F(KeptStatements, OutliveTheirConnectionSafely) {
  std::optional<Statement> held;
  {
    Connection moved = std::move(connection_);
    auto count = moved.prepare_cached(kCount);
    ASSERT_TRUE(count) << count.error();
    held.emplace(std::move(*count));
    auto row = held->step();
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(held->int64(0), 0);
  }
  held.reset();
}


// kelm_judge keeps a row exactly when the innermost judge of the thread says so, and fails the
// statement with a sentence where no judge is there to ask or the judge throws.
TEST_F(KeptStatements, TheJudgeFunctionAsksTheInnermostJudgeAndFailsWithoutOne) {
  for (int v : {1, 2, 3, 4, 5, 6}) {
    auto insert = connection_.prepare_cached(kInsert);
    ASSERT_TRUE(insert && insert->bind(1, v) && insert->run());
  }
  constexpr std::string_view kJudged = "SELECT count(*) FROM t WHERE kelm_judge(v, 'x')";
  auto judged = [&]() -> Result<std::int64_t> {
    KELM_TRY(auto statement, connection_.prepare_cached(kJudged));
    KELM_TRY(bool row, statement.step());
    if (!row) return fail("no row");
    return statement.int64(0);
  };
  auto none = judged();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "kelm_judge() was asked with no judge");
  std::vector<std::int64_t> asked;
  {
    const RowJudge even([&](JudgeArgs args) {
      EXPECT_EQ(args.size(), 2u);
      asked.push_back(sqlite3_value_int64(args[0]));
      return sqlite3_value_int64(args[0]) % 2 == 0;
    });
    EXPECT_EQ(judged().value_or(-1), 3);
    {
      const RowJudge above_four([](JudgeArgs args) { return sqlite3_value_int64(args[0]) > 4; });
      EXPECT_EQ(judged().value_or(-1), 2);
      const RowJudge throwing([](JudgeArgs) -> bool { throw std::runtime_error("the judge broke"); });
      auto broke = judged();
      ASSERT_FALSE(broke);
      EXPECT_EQ(broke.error(), "the judge broke");
    }
    EXPECT_EQ(judged().value_or(-1), 3);
  }
  EXPECT_EQ(asked, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5, 6}));
  EXPECT_FALSE(judged());
}

// Callers act on the kind of a store failure, not on SQLite's words: a lock another connection
// holds (which may pass when tried again), a disk without room, or anything else.
TEST(StoreFailures, CarryTheKindCallersActOn) {
  support::TempDir dir;
  const std::string path = (dir / "kinds.sqlite3").string();
  auto mine = Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  auto other = Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(mine && other);
  ASSERT_TRUE(mine->exec("CREATE TABLE t (v BLOB)"));

  ASSERT_TRUE(mine->exec("BEGIN IMMEDIATE"));
  const Result<void> locked = other->exec("INSERT INTO t (v) VALUES (1)");  // no busy wait
  ASSERT_TRUE(mine->exec("ROLLBACK"));
  // The file may not grow past the pages it has: a disk with no room, as SQLite sees it.
  ASSERT_TRUE(mine->exec("PRAGMA max_page_count = 1"));
  const Result<void> full = mine->exec("INSERT INTO t (v) VALUES (randomblob(100000))");
  const Result<void> missing = mine->exec("INSERT INTO nowhere (v) VALUES (1)");
  auto prepared = other->prepare("SELECT v FROM nowhere");

  struct Case {
    std::string name;
    const Error* error;
    ErrorKind kind;
    std::string sentence;
  };
  ASSERT_FALSE(locked);
  ASSERT_FALSE(full);
  ASSERT_FALSE(missing);
  ASSERT_FALSE(prepared);
  const Case cases[] = {
      {"a lock another connection holds", &locked.error(), ErrorKind::kBusy,
       "Another program" + std::string(kHeldElsewhere)},
      {"a disk without room", &full.error(), ErrorKind::kDiskFull, std::string(kFullDisk)},
      {"a statement that cannot run", &missing.error(), ErrorKind::kOther,
       "no such table: nowhere"},
      {"a statement that cannot be prepared", &prepared.error(), ErrorKind::kOther,
       "no such table: nowhere"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error->kind(), c.kind);
    EXPECT_EQ(*c.error, c.sentence);
  }
}

// Two connections to one file in WAL mode, as two processes of the program have: the one under
// test reads and then writes in one transaction while the other writes in between. The writer in
// between reports through its busy handler whether it had to wait for the file.
class TwoWriters : public ::testing::Test {
 protected:
  void SetUp() override {
    for (Connection* c : {&mine_, &other_}) {
      auto opened = Connection::open((dir_ / "shared.sqlite3").string(),
                                     SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
      ASSERT_TRUE(opened) << opened.error();
      *c = std::move(*opened);
      ASSERT_TRUE(c->exec("PRAGMA journal_mode = WAL"));
    }
    sqlite3_busy_timeout(mine_.raw(), 5000);
    sqlite3_busy_handler(other_.raw(), &TwoWriters::other_waits, this);
    ASSERT_TRUE(mine_.exec("CREATE TABLE t (v INTEGER)"));
  }

  void TearDown() override {
    if (writer_.joinable()) writer_.join();
  }

  // The busy handler of the other connection: it notes that it waits and keeps waiting.
  static int other_waits(void* self, int tries) {
    static_cast<TwoWriters*>(self)->other_waited_ = true;
    sqlite3_sleep(1);
    return tries < 20000 ? 1 : 0;
  }

  // The other connection writes one row on a thread of its own; this returns once it has either
  // written it or is waiting for the file.
  void let_the_other_write() {
    writer_ = std::thread([this] {
      other_result_ = other_.exec("INSERT INTO t (v) VALUES (2)");
      other_done_ = true;
    });
    while (!other_done_ && !other_waited_) std::this_thread::yield();
  }

  static std::vector<std::int64_t> values(Connection& connection) {
    std::vector<std::int64_t> out;
    auto statement = connection.prepare("SELECT v FROM t ORDER BY v");
    EXPECT_TRUE(statement);
    for (auto row = statement->step(); row && *row; row = statement->step()) out.push_back(statement->int64(0));
    return out;
  }

  // Reads, lets the other write, then writes: what a pass that stores mail does.
  Result<void> read_then_write() {
    KELM_TRY(auto count, mine_.prepare(kCount));
    KELM_TRY_VOID(count.step());
    let_the_other_write();
    KELM_TRY(auto insert, mine_.prepare(kInsert));
    KELM_TRY_VOID(insert.bind(1, 1));
    return insert.run();
  }

  support::TempDir dir_;
  Connection mine_;
  Connection other_;
  std::thread writer_;
  std::atomic<bool> other_done_{false};
  std::atomic<bool> other_waited_{false};
  Result<void> other_result_ = fail("not run");
};

TEST_F(TwoWriters, AWritingTransactionThatReadsFirstWaitsItsTurnInsteadOfBeingRefused) {
  auto begun = Transaction::begin(mine_);
  ASSERT_TRUE(begun) << begun.error();
  auto written = read_then_write();
  ASSERT_TRUE(written) << written.error();
  ASSERT_TRUE(begun->commit());
  writer_.join();
  EXPECT_TRUE(other_result_) << other_result_.error();
  EXPECT_TRUE(other_waited_);
  EXPECT_EQ(values(mine_), (std::vector<std::int64_t>{1, 2}));
}

TEST_F(TwoWriters, ASavepointOutsideATransactionWaitsItsTurnToo) {
  auto written = within_savepoint(mine_, [&] { return read_then_write(); });
  ASSERT_TRUE(written) << written.error();
  EXPECT_FALSE(in_transaction(mine_));
  writer_.join();
  EXPECT_TRUE(other_result_) << other_result_.error();
  EXPECT_EQ(values(mine_), (std::vector<std::int64_t>{1, 2}));
}

// A snapshot for reading alone takes no write lock: the other writes meanwhile without waiting.
TEST_F(TwoWriters, AReadTransactionLeavesTheFileToTheOtherWriter) {
  auto reading = Transaction::read(mine_);
  ASSERT_TRUE(reading) << reading.error();
  auto count = mine_.prepare(kCount);
  ASSERT_TRUE(count);
  ASSERT_TRUE(count->step());
  let_the_other_write();
  writer_.join();
  EXPECT_TRUE(other_result_) << other_result_.error();
  EXPECT_FALSE(other_waited_);
  ASSERT_TRUE(reading->commit());
}

}  // namespace
}  // namespace kelm::store
