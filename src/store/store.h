#pragma once
// The database file and the ways to it. A Store is one writing connection behind one mutex, and a
// few read-only connections beside it. Every store operation takes one guard for its whole length
// and runs all its statements through it: lock_store for an operation that writes (or must see one
// state together with a write), read_store for one that only reads; it returns the guard's or
// SQLite's error text unchanged. Neither guard is ever taken while the operation holds the other
// or a second of its own. Index is the shared state the shell hands to every command: the open
// Store, or the text of the error that prevented opening.

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "store/sqlite.h"

namespace kelm::store {

// A mutex taken in the order it was asked for. A batched sweep releases the store between its
// batches so that commands get through; with a plain mutex the sweep's own thread, still running,
// takes it back before a woken waiter is scheduled, and a command can wait behind many batches in
// a row.
class FairMutex {
 public:
  void lock() {
    std::unique_lock<std::mutex> guard(mutex_);
    const std::uint64_t ticket = next_++;
    turn_.wait(guard, [&] { return serving_ == ticket; });
  }
  // Takes the mutex only when nobody holds it or waits for it, so a caller never jumps the queue.
  bool try_lock() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (serving_ != next_) return false;
    ++next_;
    return true;
  }
  void unlock() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      ++serving_;
    }
    turn_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t next_ = 0;
  std::uint64_t serving_ = 0;
};

// What the debug-call ring remembers of one kind between inserts (debug_log.cpp): its row count
// and its oldest and newest ids when this connection last wrote it, and how many inserts that
// count has been carried over without being read again.
struct DebugRingMark {
  std::int64_t rows = 0;
  std::optional<std::int64_t> oldest;
  std::optional<std::int64_t> newest;
  std::int64_t carried = 0;
};

// What a read computed from the file and a reader keeps (kept_read below), with the version of
// the file's content it was computed from.
struct KeptRead {
  std::int64_t version = 0;
  std::any value;
};

// One read-only connection of a store, with the reads it keeps. Only the guard that holds it
// touches either.
struct Reader {
  Connection connection;
  std::map<std::string, KeptRead, std::less<>> kept;
};

// The read-only connections of a store, opened as reads ask for them, up to a few, and kept.
// With the file in WAL mode a read on one of them runs beside the writer and beside the other
// reads: each sees the file as the last commit before its statement (or its read transaction)
// began left it. An operation holds its reader for all its statements, as it would the lock.
class ReaderPool {
 public:
  // How a reader opens the file (a "file:" URI); empty: the store has no readers and its reads
  // take the writer's lock.
  explicit ReaderPool(std::string uri) : uri_(std::move(uri)) {}
  ~ReaderPool();
  ReaderPool(const ReaderPool&) = delete;
  ReaderPool& operator=(const ReaderPool&) = delete;

  // An idle reader, a new one while fewer than kMaxReaders are open, or the first one given back;
  // none when the pool has no readers or a new one cannot be opened. `waited` is how long it
  // waited for one to be given back (the opening of a new one is no wait for another's work).
  std::unique_ptr<Reader> take(std::chrono::nanoseconds& waited);
  // Hands a reader back for the next read. It must be outside any transaction.
  void give_back(std::unique_ptr<Reader> reader);
  // Gives the pages idle readers keep back to SQLite's allocator.
  void release_memory();

  // Reads beyond this many at once wait for a reader: each holds its own page cache and schema.
  static constexpr std::size_t kMaxReaders = 4;

 private:
  std::unique_ptr<Reader> open_reader();

  const std::string uri_;
  std::mutex mutex_;
  std::condition_variable given_back_;
  std::vector<std::unique_ptr<Reader>> idle_;
  std::size_t open_ = 0;
  // Reads are served in the order they asked, as the writer's lock serves its holders.
  std::uint64_t next_ = 0;
  std::uint64_t serving_ = 0;
  bool failed_ = false;  // a reader could not be opened: the store reads through its writer
};

class Store {
 public:
  // reader_uri: how the store's readers open the file (ReaderPool); empty: none.
  Store(std::filesystem::path path, Connection connection, std::string reader_uri = {})
      : path_(std::move(path)),
        connection_(std::move(connection)),
        readers_(std::move(reader_uri)) {}
  // Closes the readers, then the writing connection. A write-ahead log of a few frames is left
  // for the next open, which takes it up; a longer one is checkpointed into the file and removed
  // as SQLite does.
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Lock acquisitions that waited 50 ms or more, and the longest wait in whole milliseconds.
  std::atomic<std::uint64_t> slow_lock_count{0};
  std::atomic<std::uint64_t> slowest_lock_ms{0};

  // By kind; read and written only under the writer's lock (lock_store).
  std::map<std::string, DebugRingMark, std::less<>> debug_ring_marks;

 private:
  friend class StoreLock;
  friend Result<class StoreLock> lock_store(Store& store);
  friend Result<class StoreLock> read_store(Store& store);
  friend Result<void> release_cache(Store& store);
  std::filesystem::path path_;
  Connection connection_;
  FairMutex mutex_;
  // Set when a holder of a guard left its scope by an exception; never cleared.
  std::atomic<bool> poisoned_{false};
  // After the writing connection, so that the readers close first.
  ReaderPool readers_;
};

// Holds the store's writing connection under its mutex, or one of its readers, for its lifetime.
// A guard destroyed while an exception unwinds poisons the store: every later lock_store and
// read_store fails with "index lock poisoned".
class StoreLock {
 public:
  StoreLock(StoreLock&& other) noexcept;
  StoreLock& operator=(StoreLock&&) = delete;
  StoreLock(const StoreLock&) = delete;
  ~StoreLock();

  Connection& connection() { return *connection_; }
  Connection* operator->() { return connection_; }
  Store& store() { return *store_; }
  // The reads the held reader keeps; none when this guard holds the writer.
  std::map<std::string, KeptRead, std::less<>>* kept_reads() {
    return reader_ ? &reader_->kept : nullptr;
  }

 private:
  friend Result<StoreLock> lock_store(Store& store);
  friend Result<StoreLock> read_store(Store& store);
  StoreLock(Store& store, std::unique_lock<FairMutex> lock);
  StoreLock(Store& store, std::unique_ptr<Reader> reader);
  Store* store_;
  Connection* connection_;
  std::unique_lock<FairMutex> lock_;  // the writer's, when this guard holds it
  std::unique_ptr<Reader> reader_;    // the reader this guard holds, given back at its end
  int uncaught_at_start_;
};

// Takes the store's mutex and its writing connection, counting slow waits. Fails with "index lock
// poisoned". A worker of the async runtime that has to wait hands its place to another thread
// until it has the lock.
Result<StoreLock> lock_store(Store& store);

// Takes one of the store's readers for an operation that only reads: it waits for no writer and
// for no other read while a reader is free. Its statements see only what is committed; a write on
// it fails. A store without readers (or whose reader cannot be opened) answers its writer's lock
// instead. Fails with "index lock poisoned"; a worker of the async runtime that has to wait for a
// reader hands its place to another thread, as lock_store does.
Result<StoreLock> read_store(Store& store);

// The version of the file's content that the guard's reader sees: it changes whenever any other
// connection (the writer, the log stores', another program's) has committed since. A reader never
// writes, so it sees every change; the writer would not see its own, so on the writer it is none.
Result<std::optional<std::int64_t>> content_version(StoreLock& lock);

// What `compute` (a callable answering Result<T>) reads from the file, kept by the guard's reader
// under `question`, which names everything else the answer depends on, and answered again while
// nothing has been committed to the file since; computed anew otherwise, and always on the
// writer. For a read whose cost grows with the whole mailbox and that many clients ask again and
// again between the passes' commits.
template <class T, class Compute>
Result<T> kept_read(StoreLock& lock, std::string_view question, Compute compute) {
  auto* kept = lock.kept_reads();
  if (kept == nullptr) return compute();
  KELM_TRY(const auto version, content_version(lock));
  auto found = kept->find(question);
  if (found != kept->end() && found->second.version == *version) {
    return std::any_cast<const T&>(found->second.value);
  }
  KELM_TRY(T value, compute());
  // The version read before the answer: a commit in between makes the next ask compute again.
  (*kept)[std::string(question)] = KeptRead{*version, value};
  return value;
}

// Records a lock wait in the store's counters (50 ms or more counts as slow). Exposed for tests.
void record_lock_wait(Store& store, std::chrono::nanoseconds wait);

// Opens or creates the database file at path and brings it to the current schema, running the
// start-up clean-ups. Fails with "cannot create …", "cannot open index: …", "cannot enable WAL: …",
// "cannot migrate index: …" or the clean-ups' own error text; on a disk without room for what
// opening writes, with "cannot open index: the disk that holds the data folder … is full" and what
// to do.
Result<std::unique_ptr<Store>> open_store(const std::filesystem::path& path);

// Runs VACUUM on the connection with its temporary copy of the file on disk: the store keeps its
// temporary data in memory, where that copy would hold the whole file. Fails with SQLite's text.
Result<void> vacuum_on_disk(Connection& connection);

// The shared store state of the process.
class Index {
 public:
  // What opens the store of an Index made to open it on first use.
  using Opener = std::function<Result<std::unique_ptr<Store>>()>;

  Index() = default;
  explicit Index(std::unique_ptr<Store> store) : store_(std::move(store)) { settled_.store(true); }
  explicit Index(std::string open_error) : open_error_(std::move(open_error)) {
    settled_.store(true);
  }
  // Opens its store when get() is first asked, so that a process whose work needs none opens none;
  // a failed open is kept as the open error. Later and concurrent asks wait for that one open.
  explicit Index(Opener open) : open_(std::move(open)) {}

  // The store, or the open error text, or "the local index was never opened".
  Result<std::reference_wrapper<Store>> get() const;

  // Set while a mail synchronisation runs.
  std::atomic<bool> sync_running{false};

 private:
  mutable std::mutex opening_;  // guards the first open and what it settles
  mutable Opener open_;
  mutable std::unique_ptr<Store> store_;
  mutable std::optional<std::string> open_error_;
  mutable std::atomic<bool> settled_{false};  // store_ and open_error_ no longer change
};

}  // namespace kelm::store
