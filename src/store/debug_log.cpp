#include "store/debug_log.h"

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/json_writer.h"
#include "core/time.h"
#include "store/housekeeping.h"
#include "store/log_stores.h"

namespace kelm::store {

const JsonOut<DebugCall>& json_out(const DebugCall*) {
  static const auto shape = JsonOut<DebugCall>("DebugCall")
                                .field("id", &DebugCall::id)
                                .field("at", &DebugCall::at)
                                .field("kind", &DebugCall::kind)
                                .field("method", &DebugCall::method)
                                .field("path", &DebugCall::path)
                                .field("host", &DebugCall::host)
                                .field("status", &DebugCall::status)
                                .field("ok", &DebugCall::ok)
                                .field("duration_ms", &DebugCall::duration_ms)
                                .field("model", &DebugCall::model)
                                .field("route", &DebugCall::route)
                                .field("sent", &DebugCall::sent)
                                .field("response", &DebugCall::response)
                                .field("error", &DebugCall::error)
                                .field("redacted", &DebugCall::redacted);
  return shape;
}

std::string_view to_string(DebugCallKind kind) {
  switch (kind) {
    case DebugCallKind::kHttp:
      return "http";
    case DebugCallKind::kAi:
      return "ai";
  }
  return "http";
}

std::optional<DebugCallKind> parse_debug_call_kind(std::string_view text) {
  if (text == "http") return DebugCallKind::kHttp;
  if (text == "ai") return DebugCallKind::kAi;
  return std::nullopt;
}

namespace {

std::optional<std::string> masked(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return mask_secrets(*text);
}

// What is written: credentials masked everywhere, bodies withheld for the maker's own calls.
DebugCall redact(const NewDebugCall& call, const MakerHosts& maker_hosts) {
  DebugCall row;
  row.kind = call.kind;
  row.method = call.method;
  row.path = masked(call.path);
  row.host = call.host;
  row.status = call.status;
  row.ok = call.ok;
  row.duration_ms = call.duration_ms;
  row.model = call.model;
  row.route = call.route;
  row.error = masked(call.error);
  row.redacted = (call.host && maker_hosts.contains(*call.host)) ||
                 call.route == std::optional<std::string>("kelm");
  if (!row.redacted) {
    row.sent = masked(call.sent);
    row.response = masked(call.response);
  }
  return row;
}

constexpr std::string_view kInsertDebugCall = R"sql(
  INSERT INTO debug_calls (at, kind, method, path, host, status, ok, duration_ms, model, route, sent,
                           response, error, redacted)
  VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)
)sql";

// The oldest and the newest id of a kind, each found at one end of the kind's index.
constexpr std::string_view kDebugCallKindEnds = R"sql(
  SELECT (SELECT id FROM debug_calls WHERE kind = ?1 ORDER BY id LIMIT 1),
         (SELECT id FROM debug_calls WHERE kind = ?1 ORDER BY id DESC LIMIT 1)
)sql";

constexpr std::string_view kCountDebugCallKind = "SELECT count(*) FROM debug_calls WHERE kind = ?1";

// The ?2 oldest rows of the kind: everything up to the ?2-th oldest, found from the old end of the
// kind's index, so deleting the one row a full ring is over costs a seek, not a walk of the ring.
constexpr std::string_view kDeleteOldestOfKind = R"sql(
  DELETE FROM debug_calls WHERE kind = ?1 AND id <= (
    SELECT id FROM debug_calls WHERE kind = ?1 ORDER BY id LIMIT 1 OFFSET ?2 - 1)
)sql";

// Rows are written with the time of writing, so the ones older than the cut are the oldest ids:
// everything before the first row young enough to keep. Read from the start of the table, this
// stops at the first young row instead of reading every row of the ring on every insert. The
// kinds of the deleted rows keep the remembered counts right.
constexpr std::string_view kCutDebugCallsBefore = R"sql(
  DELETE FROM debug_calls WHERE id < coalesce(
    (SELECT id FROM debug_calls WHERE at >= ?1 ORDER BY id LIMIT 1),
    (SELECT max(id) + 1 FROM debug_calls))
  RETURNING kind
)sql";

struct KindEnds {
  std::optional<std::int64_t> oldest;
  std::optional<std::int64_t> newest;
  bool operator==(const KindEnds&) const = default;
};

Result<KindEnds> kind_ends(StoreLock& lock, std::string_view kind) {
  KELM_TRY(auto ends, lock->prepare_cached(kDebugCallKindEnds));
  KELM_TRY_VOID(ends.bind(1, kind));
  KELM_TRY(bool has_row, ends.step());
  if (!has_row) return fail("the ends of the debug-call ring could not be read");
  return KindEnds{ends.optional_int64(0), ends.optional_int64(1)};
}

// The rows of the kind now. Every writer of the table inserts newer rows or deletes from the old
// end of a kind (the trim, the age cut, clearing it all), so a kind whose two ends are still the
// ones this connection left holds the rows it left; otherwise, and every kDebugCallCap inserts in
// case a row went missing from the middle, the kind is counted again.
Result<std::int64_t> kind_rows(StoreLock& lock, std::string_view kind) {
  auto& marks = lock.store().debug_ring_marks;
  KELM_TRY(const KindEnds ends, kind_ends(lock, kind));
  auto mark = marks.find(kind);
  if (mark != marks.end() && mark->second.carried < kDebugCallCap &&
      KindEnds{mark->second.oldest, mark->second.newest} == ends) {
    return mark->second.rows;
  }
  KELM_TRY(auto count, lock->prepare_cached(kCountDebugCallKind));
  KELM_TRY_VOID(count.bind(1, kind));
  KELM_TRY(bool has_row, count.step());
  if (!has_row) return fail("the debug-call ring could not be counted");
  const std::int64_t rows = count.int64(0);
  marks.insert_or_assign(std::string(kind), DebugRingMark{rows, ends.oldest, ends.newest, 0});
  return rows;
}

// Deletes the rows older than a day and answers how many each kind lost.
Result<std::map<std::string, std::int64_t, std::less<>>> cut_old_rows(StoreLock& lock) {
  KELM_TRY(auto age_cut, lock->prepare_cached(kCutDebugCallsBefore));
  KELM_TRY_VOID(age_cut.bind(1, debug_retention_cutoff()));
  std::map<std::string, std::int64_t, std::less<>> lost;
  while (true) {
    KELM_TRY(bool has_row, age_cut.step());
    if (!has_row) break;
    ++lost[age_cut.text(0)];
  }
  return lost;
}

}  // namespace

Result<DebugCall> debug_log(StoreLock& lock, const NewDebugCall& call, const MakerHosts& maker_hosts) {
  DebugCall row = redact(call, maker_hosts);
  // The process's clock: the rows are written by the outbound calls of every layer, most of them
  // far below any command's or pass's clock.
  row.at = format_rfc3339_fewest(now());
  const std::string_view kind_word = to_string(row.kind);
  KELM_TRY(const std::int64_t rows_before, kind_rows(lock, kind_word));
  {
    KELM_TRY(auto insert, lock->prepare_cached(kInsertDebugCall));
    KELM_TRY_VOID(insert.bind_all(row.at, kind_word, row.method, row.path, row.host, row.status,
                                  row.ok, row.duration_ms, row.model, row.route, row.sent,
                                  row.response, row.error, row.redacted));
    KELM_TRY_VOID(insert.run());
    row.id = lock->last_insert_rowid();
  }
  std::int64_t rows = rows_before + 1;
  if (rows > kDebugCallCap) {
    KELM_TRY(auto trim, lock->prepare_cached(kDeleteOldestOfKind));
    KELM_TRY_VOID(trim.bind_all(kind_word, rows - kDebugCallCap));
    KELM_TRY_VOID(trim.run());
    rows -= lock->changes();
  }
  KELM_TRY(const auto lost, cut_old_rows(lock));

  // What this connection leaves behind, for the next insert. A failure before here leaves the
  // marks as they were; the caller's rollback then moves an end, and the kind is counted again.
  auto& marks = lock.store().debug_ring_marks;
  const auto carried = [&marks](std::string_view kind) {
    const auto mark = marks.find(kind);
    return mark == marks.end() ? 0 : mark->second.carried + 1;
  };
  if (const auto cut = lost.find(kind_word); cut != lost.end()) rows -= cut->second;
  KELM_TRY(const KindEnds ends, kind_ends(lock, kind_word));
  marks.insert_or_assign(std::string(kind_word),
                         DebugRingMark{rows, ends.oldest, ends.newest, carried(kind_word)});
  for (const auto& [kind, count] : lost) {
    if (kind == kind_word) continue;
    const auto mark = marks.find(kind);
    if (mark == marks.end()) continue;
    KELM_TRY(const KindEnds other, kind_ends(lock, kind));
    if (other.newest != mark->second.newest) {
      marks.erase(mark);
      continue;
    }
    mark->second.rows -= count;
    mark->second.oldest = other.oldest;
  }
  return row;
}

Result<DebugCall> debug_log(Store& store, const NewDebugCall& call, const MakerHosts& maker_hosts) {
  KELM_TRY(auto lock, lock_store(store));
  // One commit for the row and its pruning.
  KELM_TRY(auto transaction, Transaction::begin(lock.connection()));
  KELM_TRY(auto row, debug_log(lock, call, maker_hosts));
  KELM_TRY_VOID(transaction.commit());
  return row;
}

namespace {

std::mutex maker_hosts_mutex;
MakerHosts configured_maker_hosts;

}  // namespace

void set_maker_hosts(MakerHosts hosts) {
  std::lock_guard guard(maker_hosts_mutex);
  configured_maker_hosts = std::move(hosts);
}

MakerHosts maker_hosts() {
  std::lock_guard guard(maker_hosts_mutex);
  return configured_maker_hosts;
}

Result<DebugCall> debug_call_from_row(const Row& row) {
  DebugCall call;
  KELM_TRY(call.id, row.integer(0));
  KELM_TRY(call.at, row.text(1));
  KELM_TRY(const auto kind_word, row.text(2));
  const auto kind = parse_debug_call_kind(kind_word);
  if (!kind) return fail("column 2 holds a kind of call no writer stores: " + kind_word);
  call.kind = *kind;
  KELM_TRY(call.method, row.optional_text(3));
  KELM_TRY(call.path, row.optional_text(4));
  KELM_TRY(call.host, row.optional_text(5));
  KELM_TRY(call.status, row.optional_integer(6));
  KELM_TRY(call.ok, row.flag(7));
  KELM_TRY(call.duration_ms, row.integer(8));
  KELM_TRY(call.model, row.optional_text(9));
  KELM_TRY(call.route, row.optional_text(10));
  KELM_TRY(call.sent, row.optional_text(11));
  KELM_TRY(call.response, row.optional_text(12));
  KELM_TRY(call.error, row.optional_text(13));
  KELM_TRY(call.redacted, row.flag(14));
  return call;
}

namespace {

constexpr std::string_view kListDebugCalls = R"sql(
  SELECT id, at, kind, method, path, host, status, ok, duration_ms, model, route, sent, response,
         error, redacted
  FROM debug_calls WHERE kind = ?1 ORDER BY id DESC LIMIT ?2
)sql";

}  // namespace

Result<std::vector<DebugCall>> list_debug_calls(Store& store, std::string_view kind,
                                                std::int64_t limit) {
  // No row is stored under a word that names no kind, so there is nothing to read for one.
  if (!parse_debug_call_kind(kind)) return std::vector<DebugCall>{};
  KELM_TRY(auto lock, lock_store(store));
  KELM_TRY(auto statement, lock->prepare(kListDebugCalls));
  KELM_TRY_VOID(statement.bind_all(kind, limit));
  std::vector<DebugCall> calls;
  while (true) {
    KELM_TRY(bool has_row, statement.step());
    if (!has_row) break;
    KELM_TRY(auto call, debug_call_from_row(Row(statement)));
    calls.push_back(std::move(call));
  }
  return calls;
}

namespace {

constexpr std::string_view kLastAiModel =
    "SELECT model, at FROM debug_calls WHERE kind = 'ai' AND model IS NOT NULL AND ok = 1 "
    "ORDER BY id DESC LIMIT 1";

}  // namespace

Result<std::optional<LastAiModel>> last_ai_model(Store& store) {
  KELM_TRY(auto lock, read_store(store));
  return read_optional_row(lock, kLastAiModel, {}, [](const Row& row) -> Result<LastAiModel> {
    KELM_TRY(auto model, row.text(0));
    KELM_TRY(auto at, row.text(1));
    return LastAiModel{std::move(model), std::move(at)};
  });
}

namespace {

constexpr std::string_view kClearDebugCalls = "DELETE FROM debug_calls";

}  // namespace

Result<std::uint64_t> clear_debug_calls(Store& store) {
  KELM_TRY(auto lock, lock_store(store));
  KELM_TRY(auto statement, lock->prepare(kClearDebugCalls));
  KELM_TRY_VOID(statement.run());
  return static_cast<std::uint64_t>(lock->changes());
}

}  // namespace kelm::store
