#include "store/sqlite.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <fstream>
#include <sstream>
#include <utility>

namespace kelm::store {

namespace {

// Whether the last error means the disk had no room. SQLite says so itself for its database and
// journal files; the file it maps beside a WAL database fails as an I/O error instead, whose
// cause only the system's error number tells.
bool disk_was_full(sqlite3* db) {
  const int code = sqlite3_errcode(db) & 0xff;
  if (code == SQLITE_FULL) return true;
  if (code != SQLITE_IOERR) return false;
  const int cause = sqlite3_system_errno(db);
  return cause == ENOSPC || cause == EDQUOT;
}

// kBusy for a failure that another connection caused and that may pass when tried again: its
// lock, or a schema it has just changed.
ErrorKind kind_of(sqlite3* db) {
  const int code = sqlite3_errcode(db) & 0xff;
  return code == SQLITE_BUSY || code == SQLITE_SCHEMA ? ErrorKind::kBusy : ErrorKind::kOther;
}

// /proc/locks prints a device as its major and minor numbers in hexadecimal.
std::string device_of(const struct stat& file) {
  char text[64];
  std::snprintf(text, sizeof text, "%02x:%02x:%ju", major(file.st_dev), minor(file.st_dev),
                static_cast<std::uintmax_t>(file.st_ino));
  return text;
}

// The process other than this one that holds a write lock on the database: on the write-lock
// byte of its WAL index (the -shm file's byte 120, where a writer of a WAL file holds it), or on
// the file itself (a writer in another journal mode, or one that keeps the file to itself). None
// when the system does not say.
std::optional<std::pair<long, std::string>> write_lock_holder(sqlite3* db) {
  const char* file = sqlite3_db_filename(db, "main");
  if (file == nullptr || *file == '\0') return std::nullopt;
  struct stat database {};
  struct stat index {};
  const bool have_database = ::stat(file, &database) == 0;
  const bool have_index = ::stat((std::string(file) + "-shm").c_str(), &index) == 0;
  if (!have_database && !have_index) return std::nullopt;
  const std::string database_id = have_database ? device_of(database) : std::string();
  const std::string index_id = have_index ? device_of(index) : std::string();
  std::ifstream locks("/proc/locks");
  std::string line;
  const long self = static_cast<long>(::getpid());
  while (std::getline(locks, line)) {
    // "1: POSIX  ADVISORY  WRITE 4242 08:01:1234567 120 120"; a waiter's line has "->" after
    // the number.
    std::istringstream fields(line);
    std::string number, type, advisory, mode, device, start, end;
    long pid = 0;
    if (!(fields >> number >> type) || type == "->") continue;
    if (!(fields >> advisory >> mode >> pid >> device >> start >> end)) continue;
    if (type != "POSIX" || mode != "WRITE" || pid <= 0 || pid == self) continue;
    const bool on_index = have_index && device == index_id && start == "120";
    const bool on_database = have_database && device == database_id;
    if (!on_index && !on_database) continue;
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    // The name is the other program's own choice: nothing in it may steer a terminal.
    for (char& c : name) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    return std::pair(pid, name);
  }
  return std::nullopt;
}

// What an operation answers when another program held the file's lock for longer than the busy
// timeout, naming the program when the system says which one it is.
std::string held_elsewhere(sqlite3* db) {
  const auto holder = write_lock_holder(db);
  std::string who = "Another program";
  if (holder) {
    who += ", ";
    if (!holder->second.empty()) who += holder->second + " ";
    who += "(process " + std::to_string(holder->first) + "),";
  }
  return who + std::string(kHeldElsewhere);
}

// The connection's last error as the store answers it: SQLite's own text, but a write refused
// because the file cannot be written, or because the disk is full, and a lock still held by
// another program after the busy timeout, say what to do.
Error error_text(sqlite3* db, const char* message = nullptr) {
  const int code = sqlite3_errcode(db) & 0xff;
  if (code == SQLITE_READONLY) return Error(std::string(kReadOnlyStore));
  if (disk_was_full(db)) return Error(ErrorKind::kDiskFull, std::string(kFullDisk));
  if (code == SQLITE_BUSY) return Error(ErrorKind::kBusy, held_elsewhere(db));
  return Error(kind_of(db), message ? message : sqlite3_errmsg(db));
}

thread_local const Judge* current_judge = nullptr;

void judge_function(sqlite3_context* context, int argc, sqlite3_value** argv) {
  if (current_judge == nullptr) {
    sqlite3_result_error(context, "kelm_judge() was asked with no judge", -1);
    return;
  }
  try {
    sqlite3_result_int(context, (*current_judge)(JudgeArgs(argv, static_cast<std::size_t>(argc))) ? 1 : 0);
  } catch (const std::exception& e) {
    sqlite3_result_error(context, e.what(), -1);
  } catch (...) {
    // Nothing may be thrown through SQLite's own frames.
    sqlite3_result_error(context, "kelm_judge() failed", -1);
  }
}

}  // namespace

RowJudge::RowJudge(Judge judge) : judge_(std::move(judge)), outer_(current_judge) { current_judge = &judge_; }

RowJudge::~RowJudge() { current_judge = outer_; }

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), kept_(std::move(other.kept_)) {
  other.kept_.clear();
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    finalize_kept();
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    kept_ = std::move(other.kept_);
    other.kept_.clear();
  }
  return *this;
}

Connection::~Connection() {
  finalize_kept();
  if (db_) sqlite3_close_v2(db_);
}

void Connection::finalize_kept() {
  for (auto& [text, kept] : kept_) {
    if (kept->in_use) {
      kept->orphaned = true;
    } else {
      sqlite3_finalize(kept->stmt);
    }
  }
  kept_.clear();
}

namespace {

// SQLite counts every allocation it makes, under a process-wide mutex, for its memory statistics
// and heap limits, which this program reads nowhere. Each open parses the whole schema, some
// thousands of allocations, and one question asked from the command line pays for that at every
// start. The setting must come before SQLite's first use, which is always an open made here.
void configure_sqlite_once() {
  static const int configured = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  (void)configured;
}

}  // namespace

Result<Connection> Connection::open(const std::string& path, int flags) {
  configure_sqlite_once();
  // Statement journals keep SQLite's own spill size (64 KiB). With a larger one, a statement
  // journal that outgrows it in memory fails to move to its temporary file ("database or disk is
  // full", SQLite 3.40): the chain indexes rebuilt inside the chain assignment's transaction at
  // 100,000 messages journal megabytes, and the whole assignment was rolled back.
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    if (db) sqlite3_close_v2(db);
    return fail(message);
  }
  sqlite3_extended_result_codes(db, 0);
  // Not deterministic: the same arguments may be judged otherwise by another judge.
  rc = sqlite3_create_function_v2(db, "kelm_judge", -1, SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr, judge_function,
                                  nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = sqlite3_errmsg(db);
    sqlite3_close_v2(db);
    return fail(message);
  }
  return Connection(db);
}

Result<void> Connection::exec(std::string_view sql) {
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    Error error = error_text(db_, message);
    sqlite3_free(message);
    return fail(std::move(error));
  }
  return ok();
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return fail(error_text(db_));
  if (!stmt) return fail("not an SQL statement");
  return Statement(stmt, db_);
}

Result<Statement> Connection::prepare_cached(std::string_view sql) {
  auto found = kept_.find(sql.data());
  if (found != kept_.end()) {
    if (found->second->in_use || found->second->text != sql) return prepare(sql);
    found->second->in_use = true;
    return Statement(found->second, db_);
  }
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                                    nullptr);
  if (rc != SQLITE_OK) return fail(error_text(db_));
  if (!stmt) return fail("not an SQL statement");
  auto kept = std::make_shared<detail::KeptStatement>();
  kept->text = std::string(sql);
  kept->stmt = stmt;
  kept->in_use = true;
  kept_.emplace(sql.data(), kept);
  return Statement(std::move(kept), db_);
}

std::string Connection::last_error() const { return db_ ? sqlite3_errmsg(db_) : "no connection"; }
std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), db_(other.db_), kept_(std::move(other.kept_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = other.db_;
    kept_ = std::move(other.kept_);
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() {
  if (stmt_ == nullptr) return;
  if (kept_ && !kept_->orphaned) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    kept_->in_use = false;
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  kept_.reset();
}

Result<void> Statement::check_bind(int rc) {
  if (rc != SQLITE_OK) return fail(sqlite3_errmsg(db_));
  return ok();
}

Result<void> Statement::bind(int index, std::string_view text) {
  return check_bind(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
Result<void> Statement::bind(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}
Result<void> Statement::bind(int index, double value) {
  return check_bind(sqlite3_bind_double(stmt_, index, value));
}
Result<void> Statement::bind(int index, std::nullopt_t) { return check_bind(sqlite3_bind_null(stmt_, index)); }

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(error_text(db_));
}

Result<void> Statement::run() {
  while (true) {
    KELM_TRY(bool row, step());
    if (!row) return ok();
  }
}

Result<void> Statement::reset() {
  if (sqlite3_reset(stmt_) != SQLITE_OK) return fail(error_text(db_));
  return ok();
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
int Statement::column_type(int column) const { return sqlite3_column_type(stmt_, column); }

std::string Statement::column_name(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return name ? name : "";
}

std::string Statement::text(int column) const {
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  if (!text) return {};
  return std::string(reinterpret_cast<const char*>(text), sqlite3_column_bytes(stmt_, column));
}

std::string_view Statement::text_view(int column) const {
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  if (!text) return {};
  return std::string_view(reinterpret_cast<const char*>(text),
                          static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::optional<std::string> Statement::optional_text(int column) const {
  if (is_null(column)) return std::nullopt;
  return text(column);
}

std::int64_t Statement::int64(int column) const { return sqlite3_column_int64(stmt_, column); }

std::optional<std::int64_t> Statement::optional_int64(int column) const {
  if (is_null(column)) return std::nullopt;
  return int64(column);
}

double Statement::real(int column) const { return sqlite3_column_double(stmt_, column); }

std::string Statement::blob(int column) const {
  const void* data = sqlite3_column_blob(stmt_, column);
  if (!data) return {};
  return std::string(static_cast<const char*>(data), sqlite3_column_bytes(stmt_, column));
}

namespace {
// A transaction that will write takes the write lock as it begins, waiting through the busy
// timeout for another writer to finish. Begun deferred, its first write would have to upgrade a
// read lock, and SQLite answers that upgrade busy at once, without waiting, whenever another
// connection holds the write lock or has committed since the read began.
constexpr std::string_view kBeginWrite = "BEGIN IMMEDIATE";
constexpr std::string_view kBeginRead = "BEGIN DEFERRED";
constexpr std::string_view kCommit = "COMMIT";
constexpr std::string_view kSavepoint = "SAVEPOINT alone";
constexpr std::string_view kRollbackToSavepoint = "ROLLBACK TO alone";
constexpr std::string_view kReleaseSavepoint = "RELEASE alone";

Result<void> run_kept(Connection& connection, std::string_view sql) {
  KELM_TRY(auto statement, connection.prepare_cached(sql));
  return statement.run();
}
}  // namespace

namespace {
// Steps of SQLite's machine between two looks at the clock: a few microseconds of its work.
constexpr int kStepsBetweenChecks = 100;
}  // namespace

Deadline::Deadline(Connection& connection, std::chrono::steady_clock::duration limit)
    : db_(connection.raw()), until_(std::chrono::steady_clock::now() + limit) {
  sqlite3_progress_handler(db_, kStepsBetweenChecks, &Deadline::check, this);
}

Deadline::~Deadline() { sqlite3_progress_handler(db_, 0, nullptr, nullptr); }

int Deadline::check(void* deadline) {
  auto* self = static_cast<Deadline*>(deadline);
  if (!self->passed_ && std::chrono::steady_clock::now() >= self->until_) self->passed_ = true;
  return self->passed_ ? 1 : 0;
}

bool in_transaction(Connection& connection) { return sqlite3_get_autocommit(connection.raw()) == 0; }

Result<void> open_savepoint(Connection& connection) { return run_kept(connection, kSavepoint); }

void close_savepoint(Connection& connection, bool keep) {
  if (!keep) (void)run_kept(connection, kRollbackToSavepoint);
  (void)run_kept(connection, kReleaseSavepoint);
}

Result<Transaction> Transaction::begin(Connection& connection) {
  KELM_TRY_VOID(run_kept(connection, kBeginWrite));
  return Transaction(connection);
}

Result<Transaction> Transaction::read(Connection& connection) {
  KELM_TRY_VOID(run_kept(connection, kBeginRead));
  return Transaction(connection);
}

Transaction::Transaction(Transaction&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)) {}

Transaction::~Transaction() {
  if (connection_) (void)connection_->exec("ROLLBACK");
}

Result<void> Transaction::commit() {
  KELM_TRY_VOID(run_kept(*connection_, kCommit));
  connection_ = nullptr;
  return ok();
}

}  // namespace kelm::store
