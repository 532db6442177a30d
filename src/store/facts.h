#pragma once
// Telemetry facts: one row of the table `facts` per thing the program did or that broke, grouped
// into traces by random ids. A span lives only in the memory of the code doing the work and
// becomes one row when it is finished; a span dropped unfinished leaves nothing. The writers never
// fail upward: a store error is dropped and the work goes on. The trace export reads the rows back
// oldest first and marks those the collector took. They belong to the store's library because the
// requests, mail passes and model calls of every layer above it record them.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_reader.h"
#include "core/result.h"
#include "store/store.h"

namespace kelm::store {

// The closed vocabulary of the column `event`; the stored form is the name.
enum class FactEvent : std::uint8_t {
  kLaunched,
  kSynced,
  kSyncFailed,
  kReindexed,
  kSummarised,
  kTriaged,
  kAged,
  kVerified,
  kChained,
  kBriefed,
  kModelCalled,
  kModelFailed,
  kCommandFailed,
  kViewed,
  kRuled,
  kPromoted,
  kUpdate,
  kCalled,
  kContended,
  kAnswered,
  kUnanswered,
};
std::string_view to_string(FactEvent event);  // "launched", "sync_failed", …
// Exact bytes against the 21 names.
std::optional<FactEvent> fact_event_from_name(std::string_view name);
const JsonEnum<FactEvent>& json_shape(const FactEvent*);

// A name fit to store or export: the text trimmed, when it is 1 to 64 bytes of ASCII letters,
// digits, "-", ".", "/", ":" and "_"; otherwise "(not a name)". Names that come from outside (a
// model tag, a view) pass through it before they are stored.
std::string span_name_or_placeholder(std::string_view text);

// The ids of a row that belongs to a trace: 32 and 16 lower-case hex characters, and the span id
// of its parent when it has one.
struct FactIds {
  std::string trace_id;
  std::string span_id;
  std::optional<std::string> parent_id;
};

// An open span. Plain value owned by one task; finishing it consumes it.
struct Span {
  std::string trace_id;
  std::string span_id;
  std::optional<std::string> parent_id;
  std::optional<std::string> name;
  std::chrono::steady_clock::time_point start;
  FactEvent event = FactEvent::kSynced;
};

// 16 and 8 random bytes in lower-case hex.
std::string new_trace_id();
std::string new_span_id();

// Inserts one row at now (RFC 3339 UTC, milliseconds, "Z"); without ids the id columns are null.
// After the insert it reports the store's slow lock waits since the last report as one extra
// `contended` row named "index" (n = the count, ms = the longest wait), whose failure is ignored.
// Fails with the lock's or SQLite's error text.
Result<void> record_fact(Store& store, FactEvent event, std::optional<std::string_view> name,
                         std::optional<std::int64_t> n, std::optional<std::int64_t> ms,
                         const std::optional<FactIds>& ids,
                         std::optional<std::int64_t> tokens_in = std::nullopt,
                         std::optional<std::int64_t> tokens_out = std::nullopt);
// The same inside the caller's hold of the store's lock (and its transaction, if it has one).
Result<void> record_fact(StoreLock& lock, FactEvent event, std::optional<std::string_view> name,
                         std::optional<std::int64_t> n, std::optional<std::int64_t> ms,
                         const std::optional<FactIds>& ids,
                         std::optional<std::int64_t> tokens_in = std::nullopt,
                         std::optional<std::int64_t> tokens_out = std::nullopt);

// One standalone row: new trace and span ids, no parent, no token counts.
void log_fact(Store& store, FactEvent event, std::optional<std::string_view> name,
              std::optional<std::int64_t> n = std::nullopt,
              std::optional<std::int64_t> ms = std::nullopt);

// A root span (new trace id, new span id, no parent) started now; writes nothing.
Span start_trace(FactEvent event, std::optional<std::string> name);

// A span of the parent's trace, the parent's span id as its parent, started now; writes nothing.
Span start_child_span(const Span& parent, FactEvent event, std::optional<std::string> name);

// Writes the span's row under the given event, name and n, with the whole milliseconds since its
// start (saturated at the largest signed 64-bit value), its ids and the token counts.
void finish_span(Span span, Store& store, FactEvent event,
                 std::optional<std::string_view> name, std::optional<std::int64_t> n,
                 std::optional<std::int64_t> tokens_in, std::optional<std::int64_t> tokens_out);
// finish_span under the span's own event and name, without token counts.
void finish_span_with_count(Span span, Store& store, std::optional<std::int64_t> n);
// finish_span under the span's own event and name, with token counts (a model call).
void finish_span_with_tokens(Span span, Store& store, std::optional<std::int64_t> n,
                             std::optional<std::int64_t> tokens_in,
                             std::optional<std::int64_t> tokens_out);
// A moment inside an open span: one row of the span's trace with a new span id, the span as its
// parent, no duration; the span stays open.
void record_span_event(const Span& span, Store& store, FactEvent event,
                       std::optional<std::string_view> name,
                       std::optional<std::int64_t> n = std::nullopt);
// finish_span under another event and name (a failed pass ends as `command_failed` named by its
// trouble class), without token counts.
void finish_span_as(Span span, Store& store, FactEvent event,
                    std::optional<std::string_view> name,
                    std::optional<std::int64_t> n = std::nullopt);

// One row of `facts` as the trace export reads it.
struct ExportFact {
  std::int64_t rowid = 0;
  std::string event;
  std::optional<std::string> name;
  std::optional<std::int64_t> n;
  std::optional<std::int64_t> ms;
  std::string at;
  std::optional<std::string> trace_id;
  std::optional<std::string> span_id;
  std::optional<std::string> parent_id;
  std::optional<std::int64_t> tokens_in;
  std::optional<std::int64_t> tokens_out;
};

// The oldest facts not yet exported, at most `limit`.
Result<std::vector<ExportFact>> unexported_facts(Store& store, std::int64_t limit);
// Marks the rows exported now; answers the rows changed. An empty list touches nothing.
Result<std::uint64_t> mark_facts_exported(Store& store, const std::vector<std::int64_t>& rowids);

}  // namespace kelm::store
