#pragma once
// The debug-call log `debug_calls`: a ring of recent outbound exchanges, kind "http" (the logged
// sender) and kind "ai" (model turns), at most kDebugCallCap rows per kind and nothing older than
// one day. Secrets never reach the file: credentials are masked in every recorded text, and calls
// to the maker's hosts (and model turns on the `kelm` route) are stored without their bodies and
// marked redacted. Rows are written through the debug-log store (log_stores.h) and read through
// the main store.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_reader.h"
#include "core/result.h"
#include "store/queries.h"
#include "store/redact.h"
#include "store/store.h"

namespace kelm::store {

// The rows kept per kind.
inline constexpr std::int64_t kDebugCallCap = 2000;

// What an exchange was: a request over HTTP, or a model call.
enum class DebugCallKind : std::uint8_t { kHttp, kAi };
std::string_view to_string(DebugCallKind kind);  // "http", "ai": stored and sent
// The exact word, or none: no writer stores a row under any other.
std::optional<DebugCallKind> parse_debug_call_kind(std::string_view text);

// One stored exchange, as the page receives it.
struct DebugCall {
  std::int64_t id = 0;  // grows with every insert: the highest id is the newest row
  std::string at;       // UTC, "+00:00", the fewest fraction digits (format_rfc3339_fewest)
  DebugCallKind kind = DebugCallKind::kHttp;
  std::optional<std::string> method;
  std::optional<std::string> path;
  std::optional<std::string> host;  // possibly followed by ":" and a port
  std::optional<std::int64_t> status;
  bool ok = false;  // as the writer judged the exchange
  std::int64_t duration_ms = 0;
  std::optional<std::string> model;
  std::optional<std::string> route;
  std::optional<std::string> sent;
  std::optional<std::string> response;
  std::optional<std::string> error;
  bool redacted = false;  // a call to the maker's hosts whose bodies were withheld
};

// The record's fifteen members in field order, under the field names; absent values as null.
const JsonOut<DebugCall>& json_out(const DebugCall*);

// What a writer hands over; the store sets the id, the instant and the redaction flag.
struct NewDebugCall {
  std::optional<std::int64_t> status;
  DebugCallKind kind = DebugCallKind::kHttp;
  std::optional<std::string> method;
  std::optional<std::string> path;
  std::optional<std::string> host;
  std::optional<std::string> model;
  std::optional<std::string> route;
  std::optional<std::string> sent;
  std::optional<std::string> response;
  std::optional<std::string> error;
  std::int64_t duration_ms = 0;
  bool ok = false;
};

// Records one call: masks secrets, withholds the bodies of maker-host and `kelm`-route calls,
// inserts the row, trims its kind to kDebugCallCap rows and deletes rows of both kinds older than
// one day, all in one hold of the lock and one commit. Answers the row as stored. A failure of the
// insert, the trim or the age cut is answered and nothing of the three is kept.
Result<DebugCall> debug_log(Store& store, const NewDebugCall& call, const MakerHosts& maker_hosts);
// The same inside the caller's hold of the lock and its open transaction, which commits it; on a
// failure the caller rolls back what was written (a savepoint, a rollback).
Result<DebugCall> debug_log(StoreLock& lock, const NewDebugCall& call, const MakerHosts& maker_hosts);

// The maker's hosts whose calls the process's debug log redacts; set from the configuration at
// start-up.
void set_maker_hosts(MakerHosts hosts);
MakerHosts maker_hosts();

// Reads the fifteen columns in the record's order.
Result<DebugCall> debug_call_from_row(const Row& row);

// The rows of one kind, newest first, at most limit of them (0: none; negative: all).
Result<std::vector<DebugCall>> list_debug_calls(Store& store, std::string_view kind,
                                                std::int64_t limit);

// The newest "ai" row that names a model and was answered: a call that failed is no model's
// answer, and the page says when a model last answered.
struct LastAiModel {
  std::string model;
  std::string at;
};
Result<std::optional<LastAiModel>> last_ai_model(Store& store);

// Empties the table; answers the rows deleted.
Result<std::uint64_t> clear_debug_calls(Store& store);

}  // namespace kelm::store
