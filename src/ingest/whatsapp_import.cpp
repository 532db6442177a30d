#include "ingest/whatsapp_import.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/display_name.h"
#include "core/text.h"
#include "core/time.h"
#include "core/unique_fd.h"
#include "index/accounts.h"
#include "index/forget.h"
#include "index/sync_rows.h"
#include "store/sqlite.h"

namespace kelm::ingest {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSwitch = "whatsapp";
constexpr std::string_view kStoreFile = "ChatStorage.sqlite";
constexpr std::array<std::string_view, 3> kStoreFiles = {"ChatStorage.sqlite",
                                                         "ChatStorage.sqlite-wal",
                                                         "ChatStorage.sqlite-shm"};
constexpr std::string_view kSnapshotFolder = "wa-snapshot";
// Seconds from 1970-01-01 to 2001-01-01, the store's epoch.
constexpr double kAppleEpoch = 978307200.0;
// The server parts of the JIDs of one-to-one chats, linked identities and group chats.
constexpr std::string_view kPersonalServer = "s.whatsapp.net";
constexpr std::string_view kLinkedServer = "lid";
constexpr std::string_view kGroupServer = "g.us";

// The one import of this process that may use the snapshot folder.
std::mutex import_mutex;

// When an import must end, its copy included.
using Deadline = std::chrono::steady_clock::time_point;

// The WhatsApp application's own tables, which are all an import reads.
constexpr std::array<std::string_view, 4> kForeignTables = {"ZWAMESSAGE", "ZWACHATSESSION", "ZWAGROUPMEMBER",
                                                          "ZWAPROFILEPUSHNAME"};

constexpr std::string_view kSchemaEntries = R"sql(
  SELECT type, COALESCE(sql, '') FROM sqlite_master WHERE name = ?1 COLLATE NOCASE
)sql";

// The messages after the watermark, oldest first, as keys only: no other column is read, so no
// value of one can make this fail, and the sort holds two numbers a row.
constexpr std::string_view kNewMessageKeys = R"sql(
  SELECT m.ZMESSAGEDATE, m.rowid FROM ZWAMESSAGE m
  WHERE typeof(m.ZMESSAGEDATE) IN ('integer', 'real') AND m.ZMESSAGEDATE > ?1
    AND m.ZSTANZAID IS NOT NULL
  ORDER BY m.ZMESSAGEDATE ASC, m.rowid ASC
  LIMIT ?2
)sql";

// The messages of the rows whose ids ?1 lists (a JSON array), each with its chat, its group member
// and their push names. The list leads, so each row is found by its id.
constexpr std::string_view kMessagesOfRows = R"sql(
  SELECT m.ZSTANZAID, s.ZCONTACTJID, s.ZPARTNERNAME, m.ZISFROMME, m.ZMESSAGEDATE, m.ZMESSAGETYPE,
         m.ZTEXT, gm.ZMEMBERJID, COALESCE(NULLIF(gm.ZCONTACTNAME, ''), NULLIF(gm.ZFIRSTNAME, '')),
         pnm.ZPUSHNAME, pnd.ZPUSHNAME
  FROM json_each(?1) k
  CROSS JOIN ZWAMESSAGE m ON m.rowid = k.value
  JOIN ZWACHATSESSION s ON s.Z_PK = m.ZCHATSESSION
  LEFT JOIN ZWAGROUPMEMBER gm ON gm.Z_PK = m.ZGROUPMEMBER
  LEFT JOIN ZWAPROFILEPUSHNAME pnm ON pnm.ZJID = gm.ZMEMBERJID
  LEFT JOIN ZWAPROFILEPUSHNAME pnd ON pnd.ZJID = s.ZCONTACTJID
)sql";

bool is_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

// Removes the snapshot on every way out; a folder that cannot be removed is left to the next run,
// which copies over it.
class SnapshotRemoval {
 public:
  explicit SnapshotRemoval(fs::path folder) : folder_(std::move(folder)) {}
  ~SnapshotRemoval() {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  SnapshotRemoval(const SnapshotRemoval&) = delete;
  SnapshotRemoval& operator=(const SnapshotRemoval&) = delete;

 private:
  fs::path folder_;
};

std::optional<index::WaSessionKind> chat_kind(std::string_view jid) {
  const auto at = jid.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view server = jid.substr(at + 1);
  if (server == kPersonalServer || server == kLinkedServer) return index::WaSessionKind::kDm;
  if (server == kGroupServer) return index::WaSessionKind::kGroup;
  return std::nullopt;
}

// The watermark in the store's own epoch: minus infinity without a stored row or with one whose
// instant does not read.
double watermark(const std::optional<std::string>& latest) {
  if (!latest) return -std::numeric_limits<double>::infinity();
  auto instant = parse_rfc3339(*latest);
  if (!instant) return -std::numeric_limits<double>::infinity();
  const std::int64_t millis = unix_millis(*instant);
  const double seconds = static_cast<double>(millis / 1000) + static_cast<double>(millis % 1000) / 1000.0;
  return seconds - kAppleEpoch;
}

// The sent instant of a store date, or none when it is not a usable date.
std::optional<std::string> sent_at(std::optional<double> date) {
  if (!date || !std::isfinite(*date)) return std::nullopt;
  const double unix_time = *date + kAppleEpoch;
  // Years 1678 to 2261: what the clock's nanoseconds hold and RFC 3339 can write.
  constexpr double kEarliest = -9'200'000'000.0;
  constexpr double kLatest = 9'200'000'000.0;
  if (unix_time < kEarliest || unix_time > kLatest) return std::nullopt;
  const double whole = std::trunc(unix_time);
  double fraction = unix_time - whole;
  if (fraction < 0) fraction = 0;
  const auto nanos = static_cast<std::int64_t>(std::llround(fraction * 1e9));
  const auto instant = TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::seconds(static_cast<std::int64_t>(whole)) + std::chrono::nanoseconds(nanos)));
  return format_rfc3339(instant);
}

// Column reads that refuse what the column cannot be: a required text that is NULL, a number
// column holding text.
struct RowReader {
  store::Statement& statement;

  Result<std::string> text(int column) {
    if (statement.is_null(column)) {
      return fail("column " + std::to_string(column) + " (" + statement.column_name(column) +
                  ") is NULL where text is required");
    }
    return statement.text(column);
  }
  std::optional<std::string> optional_text(int column) { return statement.optional_text(column); }
  Result<std::optional<std::int64_t>> optional_int(int column) {
    const int type = statement.column_type(column);
    if (type == SQLITE_NULL) return std::optional<std::int64_t>{};
    if (type != SQLITE_INTEGER) {
      return fail("column " + std::to_string(column) + " (" + statement.column_name(column) +
                  ") does not hold an integer");
    }
    return std::optional<std::int64_t>(statement.int64(column));
  }
  Result<std::optional<double>> optional_real(int column) {
    const int type = statement.column_type(column);
    if (type == SQLITE_NULL) return std::optional<double>{};
    if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) {
      return fail("column " + std::to_string(column) + " (" + statement.column_name(column) +
                  ") does not hold a number");
    }
    return std::optional<double>(statement.real(column));
  }
};

// The message of one result row of kMessagesOfRows; none when the row is skipped, an error when
// one of its columns is not what the column must be.
Result<std::optional<index::WaMessage>> message_of(store::Statement& statement) {
  RowReader row{statement};
  KELM_TRY(std::string stanza, row.text(0));
  KELM_TRY(std::string chat, row.text(1));
  const std::optional<std::string> partner = row.optional_text(2);
  KELM_TRY(auto from_me, row.optional_int(3));
  KELM_TRY(auto date, row.optional_real(4));
  KELM_TRY(auto type, row.optional_int(5));
  std::optional<std::string> text = row.optional_text(6);
  std::optional<std::string> member = row.optional_text(7);
  const std::optional<std::string> member_name = row.optional_text(8);
  const std::optional<std::string> member_push = row.optional_text(9);
  const std::optional<std::string> partner_push = row.optional_text(10);

  auto kind = chat_kind(chat);
  if (!kind) return std::optional<index::WaMessage>();
  const std::int64_t msg_type = type.value_or(0);
  // System notices, group changes and the like carry nothing the founder wrote or was told.
  if (msg_type == 6 || msg_type == 10 || msg_type == 59) return std::optional<index::WaMessage>();
  auto at = sent_at(date);
  if (!at) return std::optional<index::WaMessage>();

  index::WaMessage message;
  const bool dm = *kind == index::WaSessionKind::kDm;
  message.id = std::move(stanza);
  message.chain_id = "wa:" + chat;
  message.session_kind = *kind;
  message.sent_at = std::move(*at);
  message.is_from_me = from_me && *from_me != 0;
  if (!message.is_from_me) {
    if (member) {
      message.sender_jid = std::move(member);
    } else if (dm) {
      message.sender_jid = chat;
    }
    for (const auto* name : {&member_name, &member_push}) {
      if (!message.sender_name && *name) message.sender_name = **name;
    }
    if (dm) {
      for (const auto* name : {&partner, &partner_push}) {
        if (!message.sender_name && *name) message.sender_name = **name;
      }
    }
  }
  message.session_jid = std::move(chat);
  if (message.sender_name) message.sender_name = bounded_display_name(*message.sender_name);
  message.session_name = partner ? std::optional(bounded_display_name(*partner)) : std::nullopt;
  if (text && text->empty()) text.reset();
  message.text = std::move(text);
  message.msg_type = msg_type;
  return std::optional<index::WaMessage>(std::move(message));
}

// Where a message stands in the order of the import.
struct MessageKey {
  double date = 0;
  std::int64_t row = 0;
};

// The copied store, opened read-only with its reading bounded: no value longer than the limit is
// ever made or loaded, functions of its schema are not trusted, and every statement stops at the
// deadline.
class SnapshotReader {
 public:
  static Result<std::unique_ptr<SnapshotReader>> open(const fs::path& copy,
                                                      const WhatsAppLimits& limits,
                                                      Deadline deadline) {
    KELM_TRY(auto db, store::Connection::open(copy.string(), SQLITE_OPEN_READONLY));
    std::unique_ptr<SnapshotReader> reader(new SnapshotReader(std::move(db), limits, deadline));
    sqlite3* raw = reader->db_.raw();
    sqlite3_limit(raw, SQLITE_LIMIT_LENGTH, std::max(limits.max_value_bytes, 1));
    sqlite3_db_config(raw, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(raw, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_progress_handler(raw, 1000, &SnapshotReader::past_deadline, reader.get());
    return Result<std::unique_ptr<SnapshotReader>>(std::move(reader));
  }

  bool expired() {
    if (!expired_ && std::chrono::steady_clock::now() >= deadline_) expired_ = true;
    return expired_;
  }

  // What SQLite's failure of the last statement says of the copy, in the founder's words when the
  // file is not a store at all or a damaged one; SQLite's own text otherwise.
  std::string fault(const std::string& error) {
    switch (sqlite3_errcode(db_.raw())) {
      case SQLITE_NOTADB:
        return "The WhatsApp store " + std::string(kStoreFile) +
               " is not a database: its first bytes are not those of a SQLite file, so Kelm did "
               "not "
               "read it. Nothing was imported.";
      case SQLITE_CORRUPT:
        return "The WhatsApp store " + std::string(kStoreFile) +
               " is damaged: parts of it do not read as a SQLite database, so Kelm did not read "
               "it. "
               "Nothing was imported.";
      default:
        return error;
    }
  }

  // Refuses a store whose tables are not ordinary tables: a view or a virtual table could run a
  // query of anyone's choosing, without end, each time it is read.
  Result<void> check_tables() {
    KELM_TRY(auto statement, db_.prepare(kSchemaEntries));
    for (std::string_view name : kForeignTables) {
      KELM_TRY_VOID(statement.reset());
      KELM_TRY_VOID(statement.bind(1, name));
      while (true) {
        KELM_TRY(bool more, statement.step());
        if (!more) break;
        const std::string sql = ascii_lower(trim(statement.text(1)));
        if (statement.text(0) != "table" || sql.starts_with("create virtual")) {
          return fail("The WhatsApp store holds something other than WhatsApp's own table " + std::string(name) +
                      ", so Kelm did not read it. Nothing was imported.");
        }
      }
    }
    return ok();
  }

  // The keys after the watermark, at most max_rows of them, never cutting the messages of one
  // instant apart: the next import starts after the newest instant stored.
  Result<std::vector<MessageKey>> keys(double since) {
    KELM_TRY(auto statement, db_.prepare(kNewMessageKeys));
    const std::uint64_t cap = std::min<std::uint64_t>(limits_.max_rows, std::numeric_limits<std::int64_t>::max() - 1);
    KELM_TRY_VOID(statement.bind_all(since, static_cast<std::int64_t>(cap + 1)));
    std::vector<MessageKey> keys;
    while (true) {
      KELM_TRY(bool more, statement.step());
      if (!more) break;
      keys.push_back({statement.real(0), statement.int64(1)});
    }
    if (keys.size() > cap) {
      std::size_t cut = cap;
      while (cut > 0 && keys[cut - 1].date == keys[cap].date) --cut;
      // Only a store with more messages of one instant than the cap leaves nothing before it.
      keys.resize(cut > 0 ? cut : cap);
    }
    return keys;
  }

  // The messages of these rows, in any order. A row that does not read is skipped alone; the
  // sentence only when the deadline passed.
  Result<std::vector<index::WaMessage>> messages(std::span<const MessageKey> keys) {
    std::vector<index::WaMessage> batch;
    if (read_rows(keys, batch)) return Result<std::vector<index::WaMessage>>(std::move(batch));
    if (expired()) return fail("past the deadline");
    // Something in the batch did not read (a value past the bound, say): each row alone, so that
    // only the one that fails is left out.
    batch.clear();
    for (const MessageKey& key : keys) {
      std::vector<index::WaMessage> one;
      if (read_rows(std::span(&key, 1), one)) {
        for (auto& message : one) batch.push_back(std::move(message));
      } else if (expired()) {
        return fail("past the deadline");
      }
    }
    return batch;
  }

 private:
  SnapshotReader(store::Connection db, const WhatsAppLimits& limits, Deadline deadline)
      : db_(std::move(db)), limits_(limits), deadline_(deadline) {}

  static int past_deadline(void* self) { return static_cast<SnapshotReader*>(self)->expired() ? 1 : 0; }

  Result<void> read_rows(std::span<const MessageKey> keys, std::vector<index::WaMessage>& into) {
    std::string ids = "[";
    for (const MessageKey& key : keys) {
      if (ids.size() > 1) ids += ',';
      ids += std::to_string(key.row);
    }
    ids += ']';
    KELM_TRY(auto statement, db_.prepare(kMessagesOfRows));
    KELM_TRY_VOID(statement.bind(1, ids));
    while (true) {
      KELM_TRY(bool more, statement.step());
      if (!more) return ok();
      auto message = message_of(statement);
      // A row whose columns are not what they must be is left out; the rest still count.
      if (message && *message) into.push_back(std::move(**message));
    }
  }

  store::Connection db_;
  WhatsAppLimits limits_;
  Deadline deadline_;
  bool expired_ = false;
};

std::string deadline_sentence(const WhatsAppLimits& limits) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limits.deadline).count();
  return "Reading the WhatsApp store took longer than " + std::to_string(seconds) +
         " seconds, so the import stopped. The messages imported before that were kept; Read now goes on from "
         "there.";
}

std::string link_sentence(std::string_view name) {
  return "The WhatsApp store's " + std::string(name) +
         " is a link to another file, not WhatsApp's own file, so Kelm did not copy or read it. "
         "Nothing was imported.";
}

// A size as the founder reads it: "3 GiB", "2.5 GiB", "700 MiB".
std::string shown_size(std::uint64_t bytes) {
  const double gib = static_cast<double>(bytes) / (std::uint64_t{1} << 30);
  if (gib >= 1) return fmt::format("{:.3g} GiB", gib);
  return fmt::format("{:.3g} MiB", static_cast<double>(bytes) / (1 << 20));
}

std::string too_large_sentence(std::uint64_t bytes, const WhatsAppLimits& limits) {
  return "The WhatsApp store holds " + shown_size(bytes) + ", more than the " +
         shown_size(limits.max_store_bytes) +
         " Kelm copies to read it, so nothing was copied or imported.";
}

std::string grew_sentence(const WhatsAppLimits& limits) {
  return "The WhatsApp store grew past the " + shown_size(limits.max_store_bytes) +
         " Kelm copies to read it while it was being copied, so nothing was imported.";
}

// Copies the container's file `name` over the snapshot's, at most `most` bytes of it and only
// before the deadline, from the file that was opened (never through a link put in its place);
// answers how many bytes it copied.
Result<std::uint64_t> copy_store_file(const fs::path& container, const fs::path& snapshot,
                                      std::string_view name, std::uint64_t most, Deadline deadline,
                                      const WhatsAppLimits& limits) {
  const fs::path from = container / name;
  const UniqueFd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in) {
    if (errno == ELOOP) return fail(link_sentence(name));
    if (errno == ENOENT && name == kStoreFile)
      return fail("no " + std::string(kStoreFile) + " in " + container.string());
    return fail(os_error_text(errno));
  }
  struct stat info {};
  if (::fstat(in.get(), &info) != 0) return fail(os_error_text(errno));
  if (!S_ISREG(info.st_mode)) return fail("no " + std::string(name) + " in " + container.string());
  const fs::path to = snapshot / name;
  const UniqueFd out(
      ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return fail(os_error_text(errno));
  std::vector<char> buffer(1 << 20);
  std::uint64_t copied = 0;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) return fail(deadline_sentence(limits));
    const ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(os_error_text(errno));
    if (got == 0) return copied;
    copied += static_cast<std::uint64_t>(got);
    // The file grew past the bound since it was judged.
    if (copied > most) return fail(grew_sentence(limits));
    for (std::size_t done = 0; done < static_cast<std::size_t>(got);) {
      const ssize_t wrote =
          ::write(out.get(), buffer.data() + done, static_cast<std::size_t>(got) - done);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) return fail(os_error_text(wrote < 0 ? errno : EIO));
      done += static_cast<std::size_t>(wrote);
    }
  }
}

Result<WhatsAppStatus> import_from_snapshot(store::Store& store, const fs::path& snapshot,
                                            const WhatsAppLimits& limits, Deadline deadline) {
  KELM_TRY(bool permitted, index::integration_enabled(store, kSwitch));
  const fs::path copy = snapshot / kStoreFile;
  if (!permitted) return WhatsAppStatus{false, is_file(copy), 0, 0};
  if (!is_file(copy)) return WhatsAppStatus{true, false, 0, 0};
  KELM_TRY(auto latest, index::latest_wa_sent_at(store));
  KELM_TRY(auto reader, SnapshotReader::open(copy, limits, deadline));
  auto checked = reader->check_tables();
  if (!checked)
    return fail(reader->expired() ? deadline_sentence(limits) : reader->fault(checked.error()));
  auto keys = reader->keys(watermark(latest));
  if (!keys)
    return fail(reader->expired() ? deadline_sentence(limits) : reader->fault(keys.error()));

  // The program's store is locked only while a batch is written, never while the foreign one is
  // read; a batch ends where the instant changes, so a stop between batches skips nothing.
  WhatsAppStatus status{true, true, 0, 0};
  const std::size_t batch_rows = std::max<std::size_t>(limits.batch_rows, 1);
  for (std::size_t begin = 0; begin < keys->size();) {
    if (reader->expired()) return fail(deadline_sentence(limits));
    std::size_t end = std::min(begin + batch_rows, keys->size());
    while (end < keys->size() && (*keys)[end].date == (*keys)[end - 1].date) ++end;
    auto batch = reader->messages(std::span(keys->data() + begin, end - begin));
    if (!batch) return fail(deadline_sentence(limits));
    KELM_TRY(auto counts, index::upsert_wa_messages(store, *batch));
    status.scanned += counts.inserted + counts.updated;
    status.ingested += counts.inserted;
    begin = end;
  }
  return status;
}

}  // namespace

const JsonOut<WhatsAppStatus>& json_out(const WhatsAppStatus*) {
  static const auto shape = JsonOut<WhatsAppStatus>("WhatsAppStatus")
                                .field("permitted", &WhatsAppStatus::permitted)
                                .field("available", &WhatsAppStatus::available)
                                .field("scanned", &WhatsAppStatus::scanned)
                                .field("ingested", &WhatsAppStatus::ingested);
  return shape;
}

std::optional<fs::path> whatsapp_container_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::nullopt;
  return fs::path(home) / "Library" / "Group Containers" / "group.net.whatsapp.WhatsApp.shared";
}

bool whatsapp_store_exists() {
  auto folder = whatsapp_container_dir();
  return folder && is_file(*folder / kStoreFile);
}

Result<WhatsAppStatus> import_whatsapp(store::Store& store, const fs::path& container,
                                       const fs::path& base, const WhatsAppLimits& limits) {
  KELM_TRY(bool permitted, index::integration_enabled(store, kSwitch));
  const fs::path original = container / kStoreFile;
  if (!permitted) return WhatsAppStatus{false, is_file(original), 0, 0};
  if (!is_file(original)) return WhatsAppStatus{true, false, 0, 0};

  std::unique_lock<std::mutex> only(import_mutex, std::try_to_lock);
  if (!only.owns_lock()) return fail("a WhatsApp import is already running");

  const Deadline deadline = std::chrono::steady_clock::now() + limits.deadline;
  // What would be copied is judged before anything is: a link could lead to any file (one to a
  // large sparse file filled the disk), and a store past the bound is not copied at all.
  std::array<std::optional<std::uint64_t>, kStoreFiles.size()> sizes;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < kStoreFiles.size(); ++i) {
    const fs::path from = container / kStoreFiles[i];
    struct stat info {};
    if (::lstat(from.c_str(), &info) != 0 || !(S_ISREG(info.st_mode) || S_ISLNK(info.st_mode))) {
      if (i == 0) return fail("no " + std::string(kStoreFile) + " in " + container.string());
      continue;
    }
    if (S_ISLNK(info.st_mode)) return fail(link_sentence(kStoreFiles[i]));
    sizes[i] = static_cast<std::uint64_t>(info.st_size);
    total += *sizes[i];
  }
  if (total > limits.max_store_bytes) return fail(too_large_sentence(total, limits));

  const fs::path snapshot = base / kSnapshotFolder;
  std::error_code error;
  fs::create_directories(snapshot, error);
  if (error) return fail(error.message());
  const SnapshotRemoval removal(snapshot);
  // Main file first, then its log, then the log's index: the order WhatsApp's own writes make
  // consistent.
  std::uint64_t left = limits.max_store_bytes;
  for (std::size_t i = 0; i < kStoreFiles.size(); ++i) {
    const std::string_view name = kStoreFiles[i];
    if (!sizes[i]) {
      // A stale companion of an earlier run must not be read beside this run's store.
      fs::remove(snapshot / name, error);
      continue;
    }
    KELM_TRY(const std::uint64_t copied,
             copy_store_file(container, snapshot, name, left, deadline, limits));
    left -= copied;
  }
  return import_from_snapshot(store, snapshot, limits, deadline);
}

}  // namespace kelm::ingest
