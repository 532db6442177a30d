#pragma once
// A thin RAII layer over SQLite's C API: a connection, a prepared statement and a transaction.
// Errors come back as SQLite's own message text, which store operations return unchanged, except
// a write the file refuses, which answers kReadOnlyStore, a write the disk has no room for, which
// answers kFullDisk with the kind kDiskFull, and a lock another connection still held after the
// busy timeout, which answers kHeldElsewhere. That lock, or a schema another connection has just
// changed, is kBusy.
// A Connection is not thread-safe: it is only ever used under the owning Store's lock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/result.h"

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_value;

namespace kelm::store {

// What a write answers when the file cannot be written (in place of SQLite's "attempt to write a
// readonly database"): an index opened read-only, or a connection whose file stopped being
// writable.
inline constexpr std::string_view kReadOnlyStore =
    "Kelm cannot save anything: its data folder is read-only. Make the folder writable again (or "
    "mount it read-write) and start Kelm again.";

// What a write answers when the disk that holds the database has no room left (in place of
// SQLite's "database or disk is full"). SQLite rolls the write back whole, so what was saved before
// stays as it was.
inline constexpr std::string_view kFullDisk =
    "Kelm cannot save anything: the disk that holds its data is full. Nothing it saved before is "
    "lost. Free some space on that disk and try again.";

// What a statement answers, after the words that name the program ("Another program, sqlite3
// (process 4242),"), when another program held the file's lock for longer than the busy timeout
// (in place of SQLite's "database is locked"). Its kind is kBusy.
inline constexpr std::string_view kHeldElsewhere =
    " is holding Kelm's data file, so Kelm could not finish this. Try again in a moment; if it "
    "keeps happening, close that program first.";

class Statement;

// The arguments of one call of the SQL function kelm_judge(...).
using JudgeArgs = std::span<sqlite3_value* const>;
using Judge = std::function<bool(JudgeArgs)>;

// While it lives, kelm_judge(...) on every connection of this thread answers 1 or 0 as the judge
// says of its arguments, so that a statement keeps only the rows that a test of the program's own
// keeps, without handing each row over. Outside one (and when the judge throws) the function
// fails the statement. Judges nest: the inner one answers until it goes.
class RowJudge {
 public:
  explicit RowJudge(Judge judge);
  ~RowJudge();
  RowJudge(const RowJudge&) = delete;
  RowJudge& operator=(const RowJudge&) = delete;

 private:
  Judge judge_;
  const Judge* outer_;
};

namespace detail {
// A statement a connection keeps for reuse, and whether a holder has it now. A connection that
// closes while a holder has one leaves it to the holder to finalize.
struct KeptStatement {
  std::string text;
  sqlite3_stmt* stmt = nullptr;
  bool in_use = false;
  bool orphaned = false;
};
}  // namespace detail

// One open SQLite connection. Move-only; closes on destruction.
class Connection {
 public:
  Connection() = default;
  explicit Connection(sqlite3* db) : db_(db) {}
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Opens path with the given sqlite3_open_v2 flags. Fails with SQLite's message.
  static Result<Connection> open(const std::string& path, int flags);

  // Runs one or more statements that return no rows of interest.
  Result<void> exec(std::string_view sql);
  // Prepares one statement (the first of sql).
  Result<Statement> prepare(std::string_view sql);
  // The same for a statement run again and again (a constant of the program, known by where its
  // text lies): prepared once per connection and kept, reset and unbound each time it is given
  // back. A statement asked for while it is still in use is prepared afresh.
  Result<Statement> prepare_cached(std::string_view sql);

  // The message of the most recent failure on this connection.
  std::string last_error() const;
  std::int64_t last_insert_rowid() const;
  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  std::int64_t changes() const;

  sqlite3* raw() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }

 private:
  void finalize_kept();

  sqlite3* db_ = nullptr;
  std::unordered_map<const char*, std::shared_ptr<detail::KeptStatement>> kept_;  // by the text's address
};

// One prepared statement. Parameters are numbered from 1 (?1, ?2, ...); columns from 0.
class Statement {
 public:
  Statement() = default;
  Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  // A statement kept by its connection: given back instead of finalized.
  Statement(std::shared_ptr<detail::KeptStatement> kept, sqlite3* db)
      : stmt_(kept->stmt), db_(db), kept_(std::move(kept)) {}
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Result<void> bind(int index, std::string_view text);
  Result<void> bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Result<void> bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Result<void> bind(int index, std::int64_t value);
  Result<void> bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Result<void> bind(int index, double value);
  Result<void> bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
  Result<void> bind(int index, std::nullopt_t);
  template <class T>
  Result<void> bind(int index, const std::optional<T>& value) {
    if (!value) return bind(index, std::nullopt);
    return bind(index, *value);
  }

  // Binds every argument in order to ?1, ?2, ...
  template <class... Args>
  Result<void> bind_all(const Args&... args) {
    int index = 0;
    Result<void> result = ok();
    ((result ? (void)(result = bind(++index, args)) : (void)0), ...);
    return result;
  }

  // Advances one row: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps to the end, for statements that return no rows.
  Result<void> run();
  Result<void> reset();

  int column_count() const;
  bool is_null(int column) const;
  std::string text(int column) const;  // NULL reads as ""
  // The same without a copy, valid until the statement steps or is reset.
  std::string_view text_view(int column) const;
  std::optional<std::string> optional_text(int column) const;
  std::int64_t int64(int column) const;  // NULL reads as 0
  std::optional<std::int64_t> optional_int64(int column) const;
  double real(int column) const;
  std::string blob(int column) const;
  // SQLite's storage class of the column value: SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB, SQLITE_NULL.
  int column_type(int column) const;
  std::string column_name(int column) const;

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  Result<void> check_bind(int rc);
  void release();
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
  std::shared_ptr<detail::KeptStatement> kept_;
};

// A transaction: rolls back on destruction unless commit() succeeded. `begin` is for a
// transaction that will write: it takes the write lock at once, waiting through the busy timeout
// while another connection writes, so that its writes are never refused for another writer's
// moment. `read` is for statements that only read and want one snapshot of the file; a write in it
// may be refused busy without waiting.
class Transaction {
 public:
  static Result<Transaction> begin(Connection& connection);
  static Result<Transaction> read(Connection& connection);
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();
  Result<void> commit();

 private:
  explicit Transaction(Connection& connection) : connection_(&connection) {}
  Connection* connection_ = nullptr;
};

// While it lives, the connection's statements stop once `limit` has passed since it was made: the
// step (or preparation) that runs then fails with SQLite's "interrupted", and passed() says that
// this was why. For a read whose cost its input decides, such as a search phrase of common words;
// SQLite checks the time every hundred or so of its steps, so the stop comes within moments.
class Deadline {
 public:
  Deadline(Connection& connection, std::chrono::steady_clock::duration limit);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  bool passed() const { return passed_; }

 private:
  static int check(void* deadline);
  sqlite3* db_;
  std::chrono::steady_clock::time_point until_;
  bool passed_ = false;
};

// Whether the connection is inside a transaction of its own.
bool in_transaction(Connection& connection);

// Runs work, which answers a Result, inside a savepoint of the connection's open transaction: its
// changes stay when it succeeds and are undone alone when it fails, so several independent writes
// can share one commit without one failure taking the others with it. Outside a transaction the
// savepoint would begin one deferred, so a writing transaction is begun around it and committed
// after it. Answers work's result; a savepoint that cannot be opened answers its error and work
// does not run.
Result<void> open_savepoint(Connection& connection);
void close_savepoint(Connection& connection, bool keep);
template <class Work>
auto within_savepoint(Connection& connection, Work&& work) -> decltype(work()) {
  std::optional<Transaction> own;
  if (!in_transaction(connection)) {
    auto begun = Transaction::begin(connection);
    if (!begun) return fail(begun.error());
    own.emplace(std::move(*begun));
  }
  if (auto opened = open_savepoint(connection); !opened) return fail(opened.error());
  auto result = work();
  close_savepoint(connection, static_cast<bool>(result));
  if (own) {
    if (auto committed = own->commit(); !committed && result) return fail(committed.error());
  }
  return result;
}

// Runs work, which makes several writes each `within_savepoint`, inside one savepoint of its own
// that is kept: SQLite makes its statement journal (a 64 KiB block) when the first savepoint is
// opened and frees it when the last one is released, so without the outer one each write would
// take the block from the allocator and hand it back (a call into the kernel) once more. Answers
// whether the outer savepoint could be opened; work's writes stand or fall each alone. Outside a
// transaction a writing one is begun around it, as for within_savepoint.
template <class Work>
Result<void> within_savepoints(Connection& connection, Work&& work) {
  std::optional<Transaction> own;
  if (!in_transaction(connection)) {
    KELM_TRY(auto begun, Transaction::begin(connection));
    own.emplace(std::move(begun));
  }
  KELM_TRY_VOID(open_savepoint(connection));
  work();
  close_savepoint(connection, true);
  if (own) return own->commit();
  return ok();
}

}  // namespace kelm::store
