#include "store/read_only.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <system_error>

#include "store/schema.h"

namespace kelm::store {

namespace {

// SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX.
constexpr int kReadOnlyFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

constexpr std::string_view kMakeWritable =
    "Make the folder writable again (or mount it read-write) and start Kelm again.";

std::string error_text(int error) { return std::error_code(error, std::generic_category()).message(); }

std::string folder_of(const std::filesystem::path& path) {
  return (path.has_parent_path() ? path.parent_path() : std::filesystem::path(".")).string();
}

std::string why_read_only(const std::filesystem::path& path, const std::string& cause) {
  return "the data folder " + folder_of(path) + " is read-only (" + cause + ")";
}

// The path as the path of a "file:" URI: every byte but the unreserved ones and "/" encoded.
std::string uri_path(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

}  // namespace

std::string file_uri(const std::filesystem::path& path, std::string_view query) {
  std::string uri = "file:" + uri_path(path.string());
  if (!query.empty()) uri.append("?").append(query);
  return uri;
}

// WAL mode needs to create its two files beside the database, so a folder that cannot be written
// is enough.
std::optional<std::string> cannot_write(const std::filesystem::path& path) {
  if (::access(folder_of(path).c_str(), W_OK) != 0) return error_text(errno);
  if (::access(path.c_str(), F_OK) == 0 && ::access(path.c_str(), W_OK) != 0) return error_text(errno);
  return std::nullopt;
}

// A WAL database is read without writing in one of two ways. With frames in its -wal file, the
// last commits live there and only SQLite's read-only WAL reading (mode=ro, which needs the -shm
// file beside it) sees them. Without, the database file holds every commit (the last connection
// checkpointed and removed the log), and immutable=1 reads it without the -shm file that cannot be
// created here; immutable would read a file with frames in its log as it was before them.
Result<std::unique_ptr<Store>> open_read_only(const std::filesystem::path& path,
                                              const std::string& cause) {
  const std::string why = why_read_only(path, cause);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    return fail("cannot open index: " + why + " and holds no index yet. " + std::string(kMakeWritable));
  }
  const auto log_size = std::filesystem::file_size(path.string() + "-wal", ec);
  const bool log_has_frames = !ec && log_size > 0;
  const std::string uri = file_uri(path, log_has_frames ? "mode=ro" : "mode=ro&immutable=1");
  auto opened = Connection::open(uri, kReadOnlyFlags);
  if (!opened) {
    return fail("cannot open index: " + opened.error() + ": " + why + ". " + std::string(kMakeWritable));
  }
  Connection connection = std::move(*opened);
  sqlite3_busy_timeout(connection.raw(), 5000);
  KELM_TRY_VOID(connection.exec("PRAGMA foreign_keys = ON"));
  KELM_TRY_VOID(connection.exec("PRAGMA cache_size = -65536"));
  auto current = schema_is_current(connection);
  if (!current) {
    return fail("cannot open index: " + current.error() + ": " + why + ". " + std::string(kMakeWritable));
  }
  if (!*current) {
    return fail("cannot open index: it was written by an older version of Kelm and cannot be "
                "brought up to date, because " + why + ". " + std::string(kMakeWritable));
  }
  return std::make_unique<Store>(path, std::move(connection), uri);
}

std::optional<std::string> read_only_note(Store& store) {
  {
    auto lock = lock_store(store);
    if (!lock || sqlite3_db_readonly(lock->connection().raw(), "main") != 1) return std::nullopt;
  }
  const std::string cause = cannot_write(store.path()).value_or("it cannot be written");
  return why_read_only(store.path(), cause) + ": Kelm shows what it holds but cannot save anything. " +
         std::string(kMakeWritable);
}

}  // namespace kelm::store
