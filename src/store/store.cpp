#include "store/store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include "runtime/heaps.h"
#include "runtime/runtime.h"
#include "store/cache.h"
#include "store/housekeeping.h"
#include "store/read_only.h"
#include "store/schema.h"

namespace kelm::store {

StoreLock::StoreLock(Store& store, std::unique_lock<FairMutex> lock)
    : store_(&store),
      connection_(&store.connection_),
      lock_(std::move(lock)),
      uncaught_at_start_(std::uncaught_exceptions()) {}

StoreLock::StoreLock(Store& store, std::unique_ptr<Reader> reader)
    : store_(&store),
      connection_(&reader->connection),
      reader_(std::move(reader)),
      uncaught_at_start_(std::uncaught_exceptions()) {}

StoreLock::StoreLock(StoreLock&& other) noexcept
    : store_(other.store_),
      connection_(other.connection_),
      lock_(std::move(other.lock_)),
      reader_(std::move(other.reader_)),
      uncaught_at_start_(other.uncaught_at_start_) {}

namespace {

// A reader goes back to its pool as a fresh connection would be: a statement still standing on a
// row, or a transaction left open, would keep its view of the file for the next read, which would
// not see what was committed since, and keep a checkpoint from passing it.
void end_reading(Connection& reader) {
  sqlite3* db = reader.raw();
  for (sqlite3_stmt* statement = sqlite3_next_stmt(db, nullptr); statement != nullptr;
       statement = sqlite3_next_stmt(db, statement)) {
    if (sqlite3_stmt_busy(statement) != 0) sqlite3_reset(statement);
  }
  if (sqlite3_get_autocommit(db) == 0) (void)reader.exec("ROLLBACK");
}

}  // namespace

StoreLock::~StoreLock() {
  const bool held = lock_.owns_lock() || reader_ != nullptr;
  if (held && std::uncaught_exceptions() > uncaught_at_start_) {
    store_->poisoned_.store(true);
  }
  if (reader_) {
    end_reading(reader_->connection);
    store_->readers_.give_back(std::move(reader_));
  }
}

void record_lock_wait(Store& store, std::chrono::nanoseconds wait) {
  using namespace std::chrono;
  if (wait < milliseconds(50)) return;
  store.slow_lock_count.fetch_add(1);
  auto ms = static_cast<std::uint64_t>(duration_cast<milliseconds>(wait).count());
  auto current = store.slowest_lock_ms.load();
  while (ms > current && !store.slowest_lock_ms.compare_exchange_weak(current, ms)) {
  }
}

namespace {

// The largest write-ahead log a closing connection leaves behind: about sixty frames of 4 KiB
// pages, the facts of some ten one-question processes. The last connection to close a file would
// otherwise copy the log into the file and remove it, with four syncs of the disk between them and
// a new log made by the next writer: in a process that asks one question and writes one row, more
// than its whole answer. Left, the log is taken up by the next opener, which reads it again (a
// quarter of a megabyte at most), or by the connection of a running program, whose own
// checkpoints carry it into the file. Nothing committed is at risk: the frames are as safe in the
// log as every commit of the program is between its checkpoints, and a process killed after its
// commit leaves them there as a closed one does. The bound keeps one-shot processes, which each
// find the log as it was left and never checkpoint it by themselves, from growing it without end:
// the close that finds it longer checkpoints it.
constexpr std::uintmax_t kLogLeftAtClose = 256 * 1024;

bool leave_log_at_close(Connection& connection) {
  sqlite3* db = connection.raw();
  if (db == nullptr || sqlite3_db_readonly(db, "main") != 0) return false;
  const char* file = sqlite3_db_filename(db, "main");
  if (file == nullptr || *file == '\0') return false;
  struct stat log {};
  // No log, or one without frames: closing removes it at no cost, as before.
  if (::stat(sqlite3_filename_wal(file), &log) != 0 || log.st_size <= 0) return false;
  return static_cast<std::uintmax_t>(log.st_size) <= kLogLeftAtClose;
}

}  // namespace

Store::~Store() {
  if (leave_log_at_close(connection_)) {
    sqlite3_db_config(connection_.raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  }
}

ReaderPool::~ReaderPool() = default;

std::unique_ptr<Reader> ReaderPool::open_reader() {
  auto opened =
      Connection::open(uri_, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!opened) return nullptr;
  auto reader = std::make_unique<Reader>();
  reader->connection = std::move(*opened);
  Connection& connection = reader->connection;
  sqlite3_busy_timeout(connection.raw(), 5000);
  // A reader's cache is a quarter of the writer's, 8 MiB at most, taken as pages are read: the
  // page's reads walk indexes, and the pages they share are read again from the system's cache
  // of the file when the cache is full. Several readers each hold their own.
  if (!connection.exec("PRAGMA cache_size = -8192") ||
      !connection.exec("PRAGMA temp_store = MEMORY")) {
    return nullptr;
  }
  return reader;
}

std::unique_ptr<Reader> ReaderPool::take(std::chrono::nanoseconds& waited) {
  waited = std::chrono::nanoseconds(0);
  if (uri_.empty()) return nullptr;
  std::unique_lock<std::mutex> guard(mutex_);
  const std::uint64_t ticket = next_++;
  auto may_go = [&] {
    return serving_ == ticket && (failed_ || !idle_.empty() || open_ < kMaxReaders);
  };
  if (!may_go()) {
    const auto started = std::chrono::steady_clock::now();
    guard.unlock();
    // As for the writer's lock: a worker of the executor that waits here hands its place on.
    runtime::BlockingSection section;
    guard.lock();
    given_back_.wait(guard, may_go);
    waited = std::chrono::steady_clock::now() - started;
  }
  ++serving_;
  std::unique_ptr<Reader> reader;
  if (!failed_ && !idle_.empty()) {
    reader = std::move(idle_.back());
    idle_.pop_back();
  } else if (!failed_) {
    ++open_;
    guard.unlock();
    reader = open_reader();
    guard.lock();
    if (!reader) {
      --open_;
      failed_ = true;
    }
  }
  guard.unlock();
  given_back_.notify_all();
  return reader;
}

void ReaderPool::give_back(std::unique_ptr<Reader> reader) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    idle_.push_back(std::move(reader));
  }
  given_back_.notify_all();
}

void ReaderPool::release_memory() {
  std::lock_guard<std::mutex> guard(mutex_);
  for (auto& reader : idle_) sqlite3_db_release_memory(reader->connection.raw());
}

namespace {
constexpr std::string_view kDataVersion = "PRAGMA data_version";
}  // namespace

Result<std::optional<std::int64_t>> content_version(StoreLock& lock) {
  if (lock.kept_reads() == nullptr) return std::optional<std::int64_t>();
  KELM_TRY(auto statement, lock->prepare_cached(kDataVersion));
  KELM_TRY(const bool row, statement.step());
  if (!row) return fail("PRAGMA data_version answered nothing");
  return std::optional<std::int64_t>(statement.int64(0));
}

Result<StoreLock> read_store(Store& store) {
  if (store.poisoned_.load()) return fail("index lock poisoned");
  std::chrono::nanoseconds waited{0};
  auto reader = store.readers_.take(waited);
  if (!reader) return lock_store(store);
  StoreLock lock(store, std::move(reader));
  if (store.poisoned_.load()) return fail("index lock poisoned");
  record_lock_wait(store, waited);
  return lock;
}

Result<StoreLock> lock_store(Store& store) {
  auto started = std::chrono::steady_clock::now();
  std::unique_lock<FairMutex> lock(store.mutex_, std::try_to_lock);
  if (!lock.owns_lock()) {
    // Commands call the store from the executor's workers. One that stood still here behind a
    // long operation would keep the tasks queued behind it from running, the page connection's
    // reading of the next call and writing of finished answers among them; with every worker
    // waiting, answers that are ready would leave only when the lock is free again.
    runtime::BlockingSection section;
    lock.lock();
  }
  if (store.poisoned_.load()) return fail("index lock poisoned");
  record_lock_wait(store, std::chrono::steady_clock::now() - started);
  return StoreLock(store, std::move(lock));
}

namespace {

// SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX.
constexpr int kOpenFlags = 0x8046;
static_assert(kOpenFlags == (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX));

// Opens in this process run one at a time. Two connections that switch a new file to WAL at the
// same moment can deadlock on its lock, and SQLite then fails one of them at once rather than
// calling its busy handler; migrations racing each other meet the same kind of failure.
std::mutex open_mutex;

// What a start answers when the disk has no room for what opening writes (the folders, the WAL
// files, a migration, the start-up clean-ups): as a start in a read-only folder does, where and
// what to do.
std::string full_disk_at_start(const std::filesystem::path& folder) {
  return "cannot open index: the disk that holds the data folder " + folder.string() +
         " is full, so Kelm cannot start. Nothing it saved before is lost. Free some space on that "
         "disk and start Kelm again.";
}

// The database holds every mail of the founder: the folders made for it are the user's alone
// (0700). A folder that was already there keeps its mode; it may not be the store's to change.
Result<void> make_private_folders(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path at = folder; !at.empty(); at = at.parent_path()) {
    std::error_code ec;
    if (std::filesystem::exists(at, ec) || ec) break;
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  for (auto at = missing.rbegin(); at != missing.rend(); ++at) {
    if (::mkdir(at->c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      if (errno == ENOSPC || errno == EDQUOT) return fail(full_disk_at_start(folder));
      return fail("cannot create " + folder.string() + ": " +
                  std::error_code(errno, std::generic_category()).message());
    }
    // The process's file-creation mask may have taken more than the group and other bits.
    (void)::chmod(at->c_str(), 0700);
  }
  return ok();
}

// A new database file is made 0600 before SQLite opens it, whatever the file-creation mask:
// SQLite gives the -wal and -shm files it creates beside it the database file's mode. An
// existing file is left as it is; when the file cannot be made, SQLite's open says why.
void make_private_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)::fchmod(fd, 0600);
  ::close(fd);
}

// Two processes that open a new file at the same moment race for it twice. Switching a new file to
// WAL takes its write lock from under a read lock, and SQLite answers busy at once instead of
// waiting, since two that waited for each other would wait for ever. And both bring its schema up
// to date, where a statement of one can meet a schema the other has just changed, which SQLite
// also fails at once. Each step leaves alone what is already there, so it is run again after a
// moment, which usually finds nothing left to do.
template <typename Step>
auto beside_others(Step step) -> decltype(step()) {
  constexpr int kAttempts = 12;
  for (int attempt = 1;; ++attempt) {
    auto done = step();
    if (done || attempt == kAttempts || done.error().kind() != ErrorKind::kBusy) return done;
    std::this_thread::sleep_for(std::chrono::milliseconds(20 * attempt));
  }
}

// The start-up clean-ups are upkeep that every later start does again, and each writes only
// when it finds work: another program that holds the file past the busy timeout leaves that work
// to the next start instead of keeping this one from starting.
template <class T>
Result<void> unless_held_elsewhere(Result<T> done) {
  if (done || done.error().kind() == ErrorKind::kBusy) return ok();
  return fail(done.error());
}

Result<std::unique_ptr<Store>> open_writable(const std::filesystem::path& path) {
  make_private_file(path);
  auto opened = Connection::open(path.string(), kOpenFlags);
  if (!opened) return fail(in_context("cannot open index: ", opened.error()));
  Connection connection = std::move(*opened);

  // Another process (the headless driver beside a running instance) may hold the file's lock while
  // this one switches it to WAL: wait for it as for any other lock. The busy_timeout pragma below
  // sets the same value again.
  sqlite3_busy_timeout(connection.raw(), 5000);
  if (auto r = beside_others([&] { return connection.exec("PRAGMA journal_mode = WAL"); }); !r) {
    return fail(in_context("cannot enable WAL: ", r.error()));
  }
  KELM_TRY_VOID(connection.exec("PRAGMA synchronous = NORMAL"));
  KELM_TRY_VOID(connection.exec("PRAGMA foreign_keys = ON"));
  KELM_TRY_VOID(connection.exec("PRAGMA busy_timeout = 5000"));
  KELM_TRY_VOID(connection.exec("PRAGMA journal_size_limit = 67108864"));
  // Up to 64 MiB of pages, taken only as they are read. SQLite's default of 2 MiB is smaller than
  // the indexes of a large mailbox: the chain pass, which rewrites every new message's row and
  // index entries in one transaction, then spills and re-reads pages through the file.
  KELM_TRY_VOID(connection.exec("PRAGMA cache_size = -65536"));
  // Statement journals stay in memory. Every write of a statement that may fail half-way inside a
  // transaction (an upsert of a message with its triggers, a class written to each unclassified
  // message, a record of the logs in its savepoint) keeps the pages it changes in one; on disk,
  // one that outgrew 64 KiB went to a temporary file and each later one of the transaction was
  // written there and read back, and a journal kept in 64 KiB pieces took one from the allocator
  // and gave it back (a call that shrinks the heap and stops every processor) on every write. In
  // memory a journal lives in small pieces the allocator reuses, freed as its statement ends; the
  // largest, of an index rebuilt in the chain assignment's transaction, holds that index's pages.
  // VACUUM, which would then copy the whole file into memory, is run with its temporary file on
  // disk (vacuum_on_disk).
  KELM_TRY_VOID(connection.exec("PRAGMA temp_store = MEMORY"));
  if (auto r = beside_others([&] { return migrate_schema(connection); }); !r) {
    return fail(in_context("cannot migrate index: ", r.error()));
  }

  auto store = std::make_unique<Store>(path, std::move(connection), file_uri(path, "mode=ro"));
  KELM_TRY_VOID(unless_held_elsewhere(free_local_routes(*store)));
  KELM_TRY_VOID(unless_held_elsewhere(prune_debug_calls_before(*store, debug_retention_cutoff())));
  KELM_TRY_VOID(unless_held_elsewhere(prune_facts(*store, facts_retention_cutoff())));
  return store;
}

}  // namespace

Result<std::unique_ptr<Store>> open_store(const std::filesystem::path& path) {
  std::lock_guard<std::mutex> one_open_at_a_time(open_mutex);
  KELM_TRY_VOID(make_private_folders(path.parent_path()));
  if (auto cause = cannot_write(path)) return open_read_only(path, *cause);
  auto opened = open_writable(path);
  if (!opened && opened.error().kind() == ErrorKind::kDiskFull) {
    return fail(full_disk_at_start(path.has_parent_path() ? path.parent_path()
                                                          : std::filesystem::path(".")));
  }
  return opened;
}

Result<void> vacuum_on_disk(Connection& connection) {
  KELM_TRY_VOID(connection.exec("PRAGMA temp_store = FILE"));
  auto vacuumed = connection.exec("VACUUM");
  auto restored = connection.exec("PRAGMA temp_store = MEMORY");
  KELM_TRY_VOID(vacuumed);
  return restored;
}

Result<void> release_cache(Store& store) {
  {
    KELM_TRY(auto lock, lock_store(store));
    sqlite3_db_release_memory(lock.connection().raw());
  }
  store.readers_.release_memory();
  // Freed blocks otherwise stay in the arena of the thread that read them, where the next reads,
  // made on other threads, cannot reuse them.
  runtime::trim_heaps();
  return ok();
}

Result<std::reference_wrapper<Store>> Index::get() const {
  if (!settled_.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> guard(opening_);
    if (open_) {
      auto opened = open_();
      if (opened) {
        store_ = std::move(*opened);
      } else {
        open_error_ = std::move(opened).error();
      }
      open_ = nullptr;
    }
    settled_.store(true, std::memory_order_release);
  }
  if (store_) return std::ref(*store_);
  if (open_error_) return fail(*open_error_);
  return fail("the local index was never opened");
}

}  // namespace kelm::store
