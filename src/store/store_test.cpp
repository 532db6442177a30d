#include "store/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <fstream>
#include <latch>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.h"
#include "store/cache.h"
#include "store/schema_test_support.h"

namespace kelm::store {
namespace {

using namespace std::chrono_literals;
using testing::open_or_fail;
using testing::open_plain;
using testing::TempFolder;
using testing::value;

TEST(OpenStore, CreatesMissingParentFoldersAndAMigratedFile) {
  TempFolder folder;
  auto path = folder / "one" / "two" / "index.sqlite3";
  auto store = open_or_fail(path);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->path(), path);
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
  auto lock = lock_store(*store);
  ASSERT_TRUE(lock);
  EXPECT_EQ(value(lock->connection(), "PRAGMA user_version"), "28");
}

// The permission bits of a file or folder, or -1 when it is missing.
int mode_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return -1;
  return static_cast<int>(info.st_mode & 07777);
}

// Restores the process's file-creation mask when the test ends.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : previous_(::umask(mask)) {}
  ~UmaskScope() { ::umask(previous_); }
  UmaskScope(const UmaskScope&) = delete;
  UmaskScope& operator=(const UmaskScope&) = delete;

 private:
  mode_t previous_;
};

TEST(OpenStore, FoldersAndFilesItCreatesAreTheUsersAlone) {
  // The usual mask of a desktop session, which would leave new files readable by everyone.
  UmaskScope usual_mask(022);
  TempFolder folder;
  const auto shared = folder.make_dir("shared");
  ASSERT_EQ(::chmod(shared.c_str(), 0755), 0);
  struct Case {
    std::filesystem::path database;
    std::vector<std::pair<std::filesystem::path, int>> modes;
  };
  const Case cases[] = {
      {folder / "one" / "two" / "index.sqlite3",
       {{folder / "one", 0700}, {folder / "one" / "two", 0700}}},
      // A folder that was there before keeps its mode: it is not the store's to change.
      {shared / "index.sqlite3", {{shared, 0755}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.database.string());
    auto store = open_or_fail(c.database);
    ASSERT_TRUE(store);
    for (const auto& [path, mode] : c.modes) {
      EXPECT_EQ(mode_of(path), mode) << path << " has mode " << std::oct << mode_of(path);
    }
    for (const std::string suffix : {"", "-wal", "-shm"}) {
      const std::filesystem::path file = c.database.string() + suffix;
      EXPECT_EQ(mode_of(file), 0600) << file << " has mode " << std::oct << mode_of(file);
    }
  }
}

TEST(OpenStore, ReportsAParentFolderThatCannotBeCreated) {
  TempFolder folder;
  std::ofstream(folder / "plain-file") << "not a folder";
  auto parent = folder / "plain-file" / "data";
  auto store = open_store(parent / "index.sqlite3");
  ASSERT_FALSE(store);
  const std::string want = "cannot create " + parent.string() + ": Not a directory";
  EXPECT_EQ(store.error(), want);

  Index index(store.error());
  auto got = index.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), want);
}

TEST(OpenStore, RefusesAFileThatIsNotADatabase) {
  TempFolder folder;
  auto path = folder / "index.sqlite3";
  std::ofstream out(path, std::ios::binary);
  for (int i = 0; i < 256; ++i) out << "these are the founder's notes, not a database\n";
  out.close();
  auto store = open_store(path);
  ASSERT_FALSE(store);
  // SQLite opens lazily: the first statement that reads the file, switching on the write-ahead
  // log, is the one that finds it is not a database.
  EXPECT_EQ(store.error(), "cannot enable WAL: file is not a database");
}

TEST(Index, WithoutStoreOrErrorSaysItWasNeverOpened) {
  Index index;
  auto got = index.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "the local index was never opened");
}

TEST(Index, AnswersItsOpenStore) {
  TempFolder folder;
  auto store = open_or_fail(folder / "index.sqlite3");
  ASSERT_TRUE(store);
  Store* raw = store.get();
  Index index(std::move(store));
  auto got = index.get();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(&got->get(), raw);
}

TEST(Index, OpensItsStoreOnTheFirstAskOnlyAndOnce) {
  TempFolder folder;
  const auto path = folder / "index.sqlite3";
  std::atomic<int> opens{0};
  Index index([&]() -> Result<std::unique_ptr<Store>> {
    ++opens;
    return open_store(path);
  });
  EXPECT_EQ(opens.load(), 0);
  EXPECT_FALSE(std::filesystem::exists(path));
  std::vector<std::future<Store*>> asks;
  for (int i = 0; i < 4; ++i) {
    asks.push_back(std::async(std::launch::async, [&]() -> Store* {
      auto got = index.get();
      return got ? &got->get() : nullptr;
    }));
  }
  std::vector<Store*> stores;
  for (auto& ask : asks) stores.push_back(ask.get());
  EXPECT_EQ(opens.load(), 1);
  ASSERT_NE(stores.front(), nullptr);
  for (Store* store : stores) EXPECT_EQ(store, stores.front());
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(Index, KeepsTheFailureOfItsFirstOpen) {
  std::atomic<int> opens{0};
  Index index([&]() -> Result<std::unique_ptr<Store>> {
    ++opens;
    return fail("cannot open index: no room");
  });
  for (int i = 0; i < 2; ++i) {
    auto got = index.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "cannot open index: no room");
  }
  EXPECT_EQ(opens.load(), 1);
}

// Whether work begun on a thread of its own finished within a minute: a read that waited for a
// guard the test holds would not, and the test then fails (and lets go of its guards) instead of
// hanging.
bool finished(std::future<void>& work) { return work.wait_for(60s) == std::future_status::ready; }

// A store in a private folder, for the tests of its readers.
class ReadStore : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = open_or_fail(path_);
    ASSERT_TRUE(store_);
  }
  Store& store() { return *store_; }
  // Sets the key's value through the writer, committed.
  void write(std::string_view text) {
    auto lock = lock_store(*store_);
    ASSERT_TRUE(lock);
    ASSERT_TRUE(lock->connection().exec(
        "INSERT INTO sync_state (key, value, updated_at) VALUES ('k', '" + std::string(text) +
        "', 'now') ON CONFLICT(key) DO UPDATE SET value = excluded.value"));
  }
  std::string read_value(StoreLock& lock) {
    return value(lock.connection(), "SELECT value FROM sync_state WHERE key = 'k'");
  }

  TempFolder folder_;
  const std::filesystem::path path_ = folder_ / "index.sqlite3";
  std::unique_ptr<Store> store_;
};

TEST_F(ReadStore, AReadRunsWhileTheWriterIsHeldAndBesideOtherReads) {
  write("committed");
  std::optional<Result<StoreLock>> writer(lock_store(store()));
  ASSERT_TRUE(*writer);
  // The writer holds its lock with a change of its own not yet committed.
  ASSERT_TRUE((*writer)->connection().exec("BEGIN IMMEDIATE"));
  ASSERT_TRUE(
      (*writer)->connection().exec("UPDATE sync_state SET value = 'uncommitted' WHERE key = 'k'"));
  std::vector<std::optional<Result<StoreLock>>> held;
  for (std::size_t i = 0; i + 1 < ReaderPool::kMaxReaders; ++i) {
    held.emplace_back(read_store(store()));
    ASSERT_TRUE(*held.back());
    EXPECT_EQ(read_value(**held.back()), "committed");
  }
  std::string seen;
  auto read = std::async(std::launch::async, [&] {
    auto reader = read_store(store());
    ASSERT_TRUE(reader);
    seen = read_value(*reader);
  });
  EXPECT_TRUE(finished(read));
  EXPECT_TRUE((*writer)->connection().exec("COMMIT"));
  held.clear();
  writer.reset();
  read.wait();
  EXPECT_EQ(seen, "committed");
}

TEST_F(ReadStore, AReadBeyondTheReadersWaitsForOneGivenBack) {
  std::vector<std::optional<Result<StoreLock>>> held;
  for (std::size_t i = 0; i < ReaderPool::kMaxReaders; ++i) {
    held.emplace_back(read_store(store()));
    ASSERT_TRUE(*held.back());
  }
  std::atomic<bool> read{false};
  std::thread late([&] {
    auto reader = read_store(store());
    EXPECT_TRUE(reader);
    read = true;
  });
  // Not a bound on time: the late read must still wait after a while, and go once one is back.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(read);
  held.pop_back();
  late.join();
  EXPECT_TRUE(read);
}

TEST_F(ReadStore, AReaderGivenBackInsideATransactionSeesLaterCommits) {
  write("first");
  {
    auto reader = read_store(store());
    ASSERT_TRUE(reader);
    // A read transaction begun and never ended, as an operation that returned early leaves it.
    ASSERT_TRUE(reader->connection().exec("BEGIN"));
    EXPECT_EQ(read_value(*reader), "first");
  }
  write("second");
  auto reader = read_store(store());
  ASSERT_TRUE(reader);
  EXPECT_EQ(read_value(*reader), "second");
}

TEST_F(ReadStore, AWriteOnAReaderIsRefused) {
  auto reader = read_store(store());
  ASSERT_TRUE(reader);
  auto wrote = reader->connection().exec(
      "INSERT INTO sync_state (key, value, updated_at) VALUES ('k', 'v', 'now')");
  ASSERT_FALSE(wrote);
  auto lock_free = lock_store(store());
  ASSERT_TRUE(lock_free);
  EXPECT_EQ(value(lock_free->connection(), "SELECT COUNT(*) FROM sync_state WHERE key = 'k'"), "0");
}

TEST_F(ReadStore, AnExceptionWhileHoldingAReaderPoisonsTheStore) {
  try {
    auto reader = read_store(store());
    ASSERT_TRUE(reader);
    throw std::runtime_error("a reader's holder failed");
  } catch (const std::runtime_error&) {
  }
  auto read = read_store(store());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "index lock poisoned");
  auto write = lock_store(store());
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error(), "index lock poisoned");
}

TEST_F(ReadStore, AKeptReadIsAnsweredAgainUntilAnythingIsCommittedToTheFile) {
  int computed = 0;
  auto ask = [&](StoreLock& lock, std::string_view question) {
    auto answer = kept_read<int>(lock, question, [&]() -> Result<int> { return ++computed; });
    EXPECT_TRUE(answer) << answer.error();
    return answer.value_or(-1);
  };
  auto read = [&](std::string_view question) {
    auto reader = read_store(store());
    EXPECT_TRUE(reader);
    return reader ? ask(*reader, question) : -1;
  };
  auto commit = [&](Connection& connection) {
    ASSERT_TRUE(
        connection.exec("INSERT INTO sync_state (key, value, updated_at) VALUES ('k', 'v', "
                        "'now') ON CONFLICT(key) DO UPDATE SET value = value || 'v'"));
  };
  EXPECT_EQ(read("a"), 1);
  EXPECT_EQ(read("a"), 1);
  EXPECT_EQ(read("b"), 2);  // another question is its own
  {
    auto writer = lock_store(store());
    ASSERT_TRUE(writer);
    commit(writer->connection());
    // The writer cannot tell its own commits from none: it computes every time.
    EXPECT_EQ(ask(*writer, "a"), 3);
    EXPECT_EQ(ask(*writer, "a"), 4);
  }
  EXPECT_EQ(read("a"), 5);
  EXPECT_EQ(read("a"), 5);
  // A commit of another connection to the file, as another program's.
  auto other = open_plain(path_);
  commit(other);
  EXPECT_EQ(read("a"), 6);
  EXPECT_EQ(read("b"), 7);
}

// Another connection to the file that holds its write lock, as another program would.
class HeldElsewhere {
 public:
  explicit HeldElsewhere(const std::filesystem::path& path) : connection_(open_plain(path)) {
    EXPECT_TRUE(connection_.exec("BEGIN IMMEDIATE"));
  }
  ~HeldElsewhere() { (void)connection_.exec("ROLLBACK"); }

 private:
  Connection connection_;
};

TEST(OpenStore, StartsBesideAnotherProgramHoldingTheFilesWriteLock) {
  TempFolder folder;
  const auto path = folder / "index.sqlite3";
  ASSERT_TRUE(open_or_fail(path));
  struct Case {
    std::string name;
    std::string due;  // a row the start-up clean-ups would delete
  };
  const Case cases[] = {
      {"nothing to clean up", ""},
      {"an old fact to prune",
       "INSERT INTO facts (event, at) VALUES ('kelm.started', '2001-01-01T00:00:00.000Z')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.due.empty()) {
      auto plain = open_plain(path);
      ASSERT_TRUE(plain.exec(c.due));
    }
    HeldElsewhere held(path);
    auto store = open_store(path);
    ASSERT_TRUE(store) << store.error();
    auto lock = lock_store(**store);
    ASSERT_TRUE(lock);
    EXPECT_EQ(value(lock->connection(), "PRAGMA user_version"), "28");
  }
}

TEST(LockStore, AWriteBlockedByAnotherProgramSaysSoAndWhatToDo) {
  TempFolder folder;
  const auto path = folder / "index.sqlite3";
  auto store = open_or_fail(path);
  ASSERT_TRUE(store);
  HeldElsewhere held(path);
  auto lock = lock_store(*store);
  ASSERT_TRUE(lock);
  // The wait itself is SQLite's busy timeout; what is under test is what comes after it.
  sqlite3_busy_timeout(lock->connection().raw(), 10);
  auto begun = Transaction::begin(lock->connection());
  ASSERT_FALSE(begun);
  EXPECT_EQ(begun.error().kind(), ErrorKind::kBusy);
  // The holder is a connection of this very process, which the system does not tell apart.
  EXPECT_EQ(begun.error(), "Another program" + std::string(kHeldElsewhere));
}

TEST(RecordLockWait, CountsWaitsOfFiftyMillisecondsOrMoreAndKeepsTheSlowest) {
  struct Case {
    std::string name;
    std::vector<std::chrono::nanoseconds> waits;
    std::uint64_t want_count;
    std::uint64_t want_slowest_ms;
  };
  const Case cases[] = {
      {"exactly 50 ms", {50ms}, 1, 50},
      {"49.999 ms", {49'999'000ns}, 0, 0},
      {"whole seconds", {2s + 3ms}, 1, 2003},
      {"a shorter wait never lowers the slowest", {120ms, 60ms, 49ms}, 2, 120},
      {"a longer one raises it", {60ms, 75'900'000ns}, 2, 75},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    auto store = open_or_fail(folder / "index.sqlite3");
    ASSERT_TRUE(store);
    for (auto wait : c.waits) record_lock_wait(*store, wait);
    EXPECT_EQ(store->slow_lock_count.load(), c.want_count);
    EXPECT_EQ(store->slowest_lock_ms.load(), c.want_slowest_ms);
  }
}

TEST(LockStore, CountsTheWaitOfASecondContender) {
  TempFolder folder;
  auto store = open_or_fail(folder / "index.sqlite3");
  ASSERT_TRUE(store);

  std::optional<Result<StoreLock>> first(lock_store(*store));
  ASSERT_TRUE(*first);
  std::atomic<bool> contender_started{false};
  std::atomic<bool> contender_locked{false};
  std::thread contender([&] {
    contender_started = true;
    auto second = lock_store(*store);
    EXPECT_TRUE(second);
    contender_locked = true;
  });
  while (!contender_started) std::this_thread::yield();
  const auto held_from = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(contender_locked);
  const auto held_for = std::chrono::steady_clock::now() - held_from;
  first.reset();
  contender.join();

  EXPECT_TRUE(contender_locked);
  EXPECT_EQ(store->slow_lock_count.load(), 1u);
  // The contender began waiting just before the hold was measured, so its wait is at least the
  // sleep and at most the whole hold plus the moment it took to start waiting.
  EXPECT_GE(store->slowest_lock_ms.load(), 100u);
  EXPECT_LE(store->slowest_lock_ms.load(),
            static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(held_for).count()) +
                1000);
}

boost::asio::awaitable<void> lock_and_leave(Store& store, std::shared_ptr<std::atomic<int>> locked) {
  auto lock = lock_store(store);
  EXPECT_TRUE(lock);
  locked->fetch_add(1);
  co_return;
}

boost::asio::awaitable<void> answer(std::shared_ptr<std::promise<void>> done) {
  done->set_value();
  co_return;
}

TEST(LockStore, WorkersWaitingForTheLockLeaveTheOtherTasksRunning) {
  TempFolder folder;
  auto store = open_or_fail(folder / "index.sqlite3");
  ASSERT_TRUE(store);
  runtime::Runtime runtime(runtime::RuntimeOptions{.worker_threads = 2});
  auto locked = std::make_shared<std::atomic<int>>(0);
  auto done = std::make_shared<std::promise<void>>();
  auto answered = done->get_future();
  {
    auto held = lock_store(*store);
    ASSERT_TRUE(held);
    // As many waiters as there are workers, then a task that needs no store.
    runtime.spawn("first", lock_and_leave(*store, locked));
    runtime.spawn("second", lock_and_leave(*store, locked));
    runtime.spawn("free", answer(done));
    ASSERT_EQ(answered.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(locked->load(), 0);
  }
  runtime.stop();
  EXPECT_EQ(locked->load(), 2);
}

TEST(LockStore, TryLockTakesOnlyAFreeMutex) {
  FairMutex mutex;
  ASSERT_TRUE(mutex.try_lock());
  EXPECT_FALSE(mutex.try_lock());
  mutex.unlock();
  EXPECT_TRUE(mutex.try_lock());
  mutex.unlock();
}

TEST(LockStore, AnExceptionWhileHoldingTheGuardPoisonsTheStore) {
  TempFolder folder;
  auto store = open_or_fail(folder / "index.sqlite3");
  ASSERT_TRUE(store);
  {
    auto released_normally = lock_store(*store);
    ASSERT_TRUE(released_normally);
  }
  ASSERT_TRUE(lock_store(*store));

  try {
    auto guard = lock_store(*store);
    ASSERT_TRUE(guard);
    throw std::runtime_error("a task failed hard mid-operation");
  } catch (const std::runtime_error&) {
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto again = lock_store(*store);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "index lock poisoned");
  }
  EXPECT_EQ(store->slow_lock_count.load(), 0u);
}

TEST(OpenStore, ThreeConnectionsOpenedAtOnceShareOneFile) {
  TempFolder folder;
  auto path = folder / "index.sqlite3";
  constexpr int kConnections = 3;
  std::vector<std::optional<Result<std::unique_ptr<Store>>>> opened(kConnections);
  std::latch start(kConnections);
  std::vector<std::thread> threads;
  for (int i = 0; i < kConnections; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      opened[i].emplace(open_store(path));
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < kConnections; ++i) ASSERT_TRUE(*opened[i]) << i << ": " << opened[i]->error();

  for (int i = 0; i < kConnections; ++i) {
    auto lock = lock_store(***opened[i]);
    ASSERT_TRUE(lock);
    auto statement = lock->connection().prepare(
        "INSERT INTO sync_state (key, value, updated_at) VALUES (?1, ?2, "
        "'2024-01-01T00:00:00.000Z')");
    ASSERT_TRUE(statement);
    ASSERT_TRUE(statement->bind_all("test.connection." + std::to_string(i), std::to_string(i)));
    ASSERT_TRUE(statement->run());
  }
  for (int i = 0; i < kConnections; ++i) {
    SCOPED_TRACE(i);
    auto lock = lock_store(***opened[i]);
    ASSERT_TRUE(lock);
    EXPECT_EQ(value(lock->connection(),
                    "SELECT group_concat(value, ',') FROM (SELECT value FROM sync_state "
                    "WHERE key LIKE 'test.connection.%' ORDER BY key)"),
              "0,1,2");
    EXPECT_EQ(value(lock->connection(), "PRAGMA user_version"), "28");
    EXPECT_EQ(
        value(lock->connection(), "SELECT COUNT(*) FROM sqlite_master WHERE name = 'messages'"),
        "1");
  }
}

TEST(OpenStore, ConfiguresEveryConnectionAlike) {
  TempFolder folder;
  auto store = open_or_fail(folder / "index.sqlite3");
  ASSERT_TRUE(store);
  auto lock = lock_store(*store);
  ASSERT_TRUE(lock);
  struct Case {
    std::string pragma;
    std::string want;
  };
  const Case cases[] = {
      {"journal_mode", "wal"},
      {"synchronous", "1"},
      {"foreign_keys", "1"},
      {"busy_timeout", "5000"},
      {"journal_size_limit", "67108864"},
      {"temp_store", "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pragma);
    EXPECT_EQ(value(lock->connection(), "PRAGMA " + c.pragma), c.want);
  }
}

// An open of a file that is already up to date only reads it to check its schema; it must end
// those reads, or the connection would keep seeing the file as it was at its open.
TEST(OpenStore, AnOpenOfAnUpToDateFileHoldsNoReadAndSeesLaterWrites) {
  TempFolder folder;
  const auto path = folder / "index.sqlite3";
  ASSERT_TRUE(open_or_fail(path));
  auto reader = open_or_fail(path);
  ASSERT_TRUE(reader);
  auto writer = open_or_fail(path);
  ASSERT_TRUE(writer);
  {
    auto lock = lock_store(*reader);
    ASSERT_TRUE(lock);
    EXPECT_NE(sqlite3_get_autocommit(lock->connection().raw()), 0);
  }
  {
    auto lock = lock_store(*writer);
    ASSERT_TRUE(lock);
    ASSERT_TRUE(lock->connection().exec(
        "INSERT INTO sync_state (key, value, updated_at) VALUES ('test.later', 'seen', "
        "'2024-01-01T00:00:00.000Z')"));
  }
  auto lock = lock_store(*reader);
  ASSERT_TRUE(lock);
  EXPECT_EQ(value(lock->connection(), "SELECT value FROM sync_state WHERE key = 'test.later'"),
            "seen");
}

// The copy VACUUM makes of the file goes to disk, not into memory, and the connection keeps its
// other temporary data in memory afterwards.
TEST(VacuumOnDisk, RewritesTheFileAndKeepsTemporaryDataInMemory) {
  TempFolder folder;
  auto store = open_or_fail(folder / "index.sqlite3");
  ASSERT_TRUE(store);
  auto lock = lock_store(*store);
  ASSERT_TRUE(lock);
  Connection& db = lock->connection();
  ASSERT_TRUE(
      db.exec("CREATE TABLE filler (t TEXT); "
              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
              "INSERT INTO filler SELECT hex(randomblob(500)) FROM n; "
              "DELETE FROM filler"));
  const auto pages = std::stoll(value(db, "PRAGMA page_count"));
  ASSERT_TRUE(vacuum_on_disk(db));
  EXPECT_LT(std::stoll(value(db, "PRAGMA page_count")) * 2, pages);
  EXPECT_EQ(value(db, "PRAGMA freelist_count"), "0");
  EXPECT_EQ(value(db, "PRAGMA temp_store"), "2");
}

// A read that walked a table leaves its pages in the cache; giving them back empties it, and the
// next read fills it again from the file with the same rows.
TEST(ReleaseCache, GivesBackThePagesALongReadLeftAndLaterReadsStillWork) {
  TempFolder folder;
  auto store = open_or_fail(folder / "index.sqlite3");
  ASSERT_TRUE(store);
  const auto cache_used = [&] {
    auto lock = lock_store(*store);
    int used = 0;
    int highest = 0;
    sqlite3_db_status(lock->connection().raw(), SQLITE_DBSTATUS_CACHE_USED, &used, &highest, 0);
    return used;
  };
  const std::string wide(4000, 'x');
  {
    auto lock = lock_store(*store);
    ASSERT_TRUE(lock);
    ASSERT_TRUE(lock->connection().exec("CREATE TABLE filler (n INTEGER, text TEXT)"));
    ASSERT_TRUE(lock->connection().exec("WITH RECURSIVE k(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM k WHERE n < 2000) "
                           "INSERT INTO filler SELECT n, printf('%.4000c', 'x') FROM k"));
    EXPECT_EQ(value(lock->connection(), "SELECT SUM(length(text)) FROM filler"), "8000000");
  }
  const int before = cache_used();
  ASSERT_GT(before, 4 * 1024 * 1024);

  ASSERT_TRUE(release_cache(*store));
  EXPECT_LT(cache_used(), before / 10);

  auto lock = lock_store(*store);
  EXPECT_EQ(value(lock->connection(), "SELECT SUM(length(text)) || ' ' || COUNT(*) FROM filler"), "8000000 2000");
  EXPECT_EQ(value(lock->connection(), "SELECT text FROM filler WHERE n = 1500"), wide);
}

}  // namespace
}  // namespace kelm::store
