/*
 * Turns events and spans into rows of `facts`, then reads those rows back for the export. The
 * writers that return nothing build a FactIds and go through record_fact, which takes the store's
 * lock unless the caller already holds it; insert_fact runs the INSERT. Starting a span only draws
 * ids and reads the steady clock, so the store is first touched when the span is finished or an
 * event is recorded under it. The store's slow-wait counters are shared state that record_fact
 * drains after a successful insert. Reading for export does not mark anything: a row comes back on
 * each read until mark_facts_exported sets its exported_at.
 */
#include "store/facts.h"

#include <array>
#include <limits>
#include <random>

#include "core/crypto.h"
#include "core/text.h"
#include "core/time.h"
#include "store/sqlite.h"

namespace kelm::store {

namespace {

// The placeholders follow the argument order of bind_all in insert_fact, so a new column must be
// added in both places. exported_at is left out, which leaves a new row null there and so still to
// be exported.
constexpr std::string_view kInsertFact = R"sql(
  INSERT INTO facts (event, name, n, ms, at, trace_id, span_id, parent_id, tokens_in, tokens_out)
  VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)
)sql";

// The ids only group rows; they need to be unlikely to collide, not unpredictable, so the thread's
// own generator serves and no draw can fail.
std::string random_hex(std::size_t bytes) {
  // One engine per thread, seeded on the thread's first call, so draws need no lock between
  // threads.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::string raw(bytes, '\0');
  // Keeps the low eight bits of each 64-bit draw. Encoding then doubles the length: 16 bytes give
  // 32 characters.
  for (char& byte : raw) byte = static_cast<char>(generator() & 0xffu);
  return hex_encode(raw);
}

// Leaves the slow-wait counters alone, so record_fact can also use it for the `contended` row
// without starting another report.
Result<void> insert_fact(StoreLock& lock, FactEvent event,
                         std::optional<std::string_view> name, std::optional<std::int64_t> n,
                         std::optional<std::int64_t> ms, const std::optional<FactIds>& ids,
                         std::optional<std::int64_t> tokens_in,
                         std::optional<std::int64_t> tokens_out) {
  KELM_TRY(auto statement, lock->prepare_cached(kInsertFact));
  // These are views into the strings of `ids`, which must outlive run(). A view left unset stores
  // null, so a row without ids has all three columns null.
  std::optional<std::string_view> trace_id, span_id, parent_id;
  if (ids) {
    trace_id = ids->trace_id;
    span_id = ids->span_id;
    if (ids->parent_id) parent_id = *ids->parent_id;
  }
  // The process's clock: facts are written from every layer, most of them far below any command's
  // or pass's clock.
  KELM_TRY_VOID(statement.bind_all(to_string(event), name, n, ms, now_rfc3339(), trace_id, span_id,
                                   parent_id, tokens_in, tokens_out));
  return statement.run();
}

// unexported_facts reads these columns by position, 0 for rowid to 10 for tokens_out; a column
// added in the middle shifts every index after it.
constexpr std::string_view kUnexportedFacts = R"sql(
  SELECT rowid, event, name, n, ms, at, trace_id, span_id, parent_id, tokens_in, tokens_out
  FROM facts WHERE exported_at IS NULL ORDER BY rowid LIMIT ?1
)sql";

constexpr std::string_view kMarkFactExported = "UPDATE facts SET exported_at = ?1 WHERE rowid = ?2";

// The cast drops the fraction of a millisecond: 1,999,999 ns is stored as 1.
std::int64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // A start later than now would give a negative duration; it is stored as 0.
  if (elapsed.count() < 0) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // The count type of milliseconds is the library's choice, so the value is capped before it is
  // narrowed to 64 bits.
  return ms > kMax ? kMax : static_cast<std::int64_t>(ms);
}

}  // namespace

// These strings are what the column stores, so changing one cuts rows already written off from
// their event. With no default label, compilers can warn when a new enumerator has no case.
std::string_view to_string(FactEvent event) {
  switch (event) {
    case FactEvent::kLaunched:
      return "launched";
    case FactEvent::kSynced:
      return "synced";
    case FactEvent::kSyncFailed:
      return "sync_failed";
    case FactEvent::kReindexed:
      return "reindexed";
    case FactEvent::kSummarised:
      return "summarised";
    case FactEvent::kTriaged:
      return "triaged";
    case FactEvent::kAged:
      return "aged";
    case FactEvent::kVerified:
      return "verified";
    case FactEvent::kChained:
      return "chained";
    case FactEvent::kBriefed:
      return "briefed";
    case FactEvent::kModelCalled:
      return "model_called";
    case FactEvent::kModelFailed:
      return "model_failed";
    case FactEvent::kCommandFailed:
      return "command_failed";
    case FactEvent::kViewed:
      return "viewed";
    case FactEvent::kRuled:
      return "ruled";
    case FactEvent::kPromoted:
      return "promoted";
    case FactEvent::kUpdate:
      return "update";
    case FactEvent::kCalled:
      return "called";
    case FactEvent::kContended:
      return "contended";
    case FactEvent::kAnswered:
      return "answered";
    case FactEvent::kUnanswered:
      return "unanswered";
  }
  // Reached only by a value outside the enum, such as 21 cast to FactEvent.
  return "launched";
}

std::optional<FactEvent> fact_event_from_name(std::string_view name) {
  // Relies on the enumerators running without gaps from 0 to kUnanswered, now 20. An event added
  // after kUnanswered is not found until this bound moves. "synced" matches at i = 1; "Synced"
  // matches nothing, since case counts.
  for (std::uint8_t i = 0; i <= static_cast<std::uint8_t>(FactEvent::kUnanswered); ++i) {
    if (to_string(static_cast<FactEvent>(i)) == name) return static_cast<FactEvent>(i);
  }
  return std::nullopt;
}

// The pointer only picks the overload by its type and is never read. The list repeats the names of
// to_string in enumerator order, so a new event goes into both. The shape is built once, on the
// first call.
const JsonEnum<FactEvent>& json_shape(const FactEvent*) {
  static const JsonEnum<FactEvent> shape(
      "enum FactEvent",
      {"launched", "synced", "sync_failed", "reindexed", "summarised", "triaged", "aged", "verified", "chained",
       "briefed", "model_called", "model_failed", "command_failed", "viewed", "ruled", "promoted", "update",
       "called", "contended", "answered", "unanswered"});
  return shape;
}

std::string span_name_or_placeholder(std::string_view text) {
  text = trim_ascii(text, " \t\n\v\f\r");  // C's white space
  // Explicit ranges keep the answer independent of the locale, and the bytes of a non-ASCII UTF-8
  // character all fail.
  auto fits = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '/' || c == ':' || c == '_';
  };
  // Length is measured after trimming, so 64 good bytes with spaces around them still pass. The
  // placeholder contains spaces and parentheses, so it can't be confused with a name that passed.
  if (text.empty() || text.size() > 64) return "(not a name)";
  for (char c : text) {
    if (!fits(c)) return "(not a name)";
  }
  return std::string(text);
}

std::string new_trace_id() { return random_hex(16); }
std::string new_span_id() { return random_hex(8); }

Result<void> record_fact(Store& store, FactEvent event, std::optional<std::string_view> name,
                         std::optional<std::int64_t> n, std::optional<std::int64_t> ms,
                         const std::optional<FactIds>& ids, std::optional<std::int64_t> tokens_in,
                         std::optional<std::int64_t> tokens_out) {
  // Held until the call returns, so the fact and a `contended` row following it are written under
  // one hold.
  KELM_TRY(auto lock, lock_store(store));
  return record_fact(lock, event, name, n, ms, ids, tokens_in, tokens_out);
}

Result<void> record_fact(StoreLock& lock, FactEvent event, std::optional<std::string_view> name,
                         std::optional<std::int64_t> n, std::optional<std::int64_t> ms,
                         const std::optional<FactIds>& ids, std::optional<std::int64_t> tokens_in,
                         std::optional<std::int64_t> tokens_out) {
  // A failed insert returns here, before the counters are read, so the waits stay to be reported
  // with a later fact.
  KELM_TRY_VOID(insert_fact(lock, event, name, n, ms, ids, tokens_in, tokens_out));
  // Contention is reported on the next fact written through this connection, once per reset.
  Store& store = lock.store();
  // Reading and zeroing are one atomic step: a wait counted at the same moment is either in this
  // value or left for the next report.
  const std::uint64_t slow = store.slow_lock_count.exchange(0);
  if (slow != 0) {
    const std::uint64_t slowest = store.slowest_lock_ms.exchange(0);
    // The counters are unsigned and the columns signed, so larger values are capped rather than
    // turning negative.
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // The report gets a trace of its own, since the waits belong to the store and not to the work
    // the caller's ids describe.
    const FactIds fresh{new_trace_id(), new_span_id(), std::nullopt};
    (void)insert_fact(lock, FactEvent::kContended, "index",
                      static_cast<std::int64_t>(slow > kMax ? kMax : slow),
                      static_cast<std::int64_t>(slowest > kMax ? kMax : slowest), fresh,
                      std::nullopt, std::nullopt);
  }
  return ok();
}

void log_fact(Store& store, FactEvent event, std::optional<std::string_view> name,
              std::optional<std::int64_t> n, std::optional<std::int64_t> ms) {
  const FactIds ids{new_trace_id(), new_span_id(), std::nullopt};
  (void)record_fact(store, event, name, n, ms, ids);
}

Span start_trace(FactEvent event, std::optional<std::string> name) {
  return Span{new_trace_id(),
              new_span_id(),
              std::nullopt,
              std::move(name),
              std::chrono::steady_clock::now(),
              event};
}

// Copies the ids it needs, so the child does not depend on the parent's lifetime. A parent with
// trace T and span A gives a child with trace T, a new span B and parent A.
Span start_child_span(const Span& parent, FactEvent event, std::optional<std::string> name) {
  return Span{parent.trace_id, new_span_id(), parent.span_id, std::move(name), std::chrono::steady_clock::now(),
              event};
}

void finish_span(Span span, Store& store, FactEvent event,
                 std::optional<std::string_view> name, std::optional<std::int64_t> n,
                 std::optional<std::int64_t> tokens_in, std::optional<std::int64_t> tokens_out) {
  // Only the strings are moved out; `start` is still intact when the duration is reckoned below.
  const FactIds ids{std::move(span.trace_id), std::move(span.span_id), std::move(span.parent_id)};
  (void)record_fact(store, event, name, n, elapsed_ms(span.start), ids, tokens_in, tokens_out);
}

void finish_span_with_count(Span span, Store& store, std::optional<std::int64_t> n) {
  // Event and name are copied before the span is moved. Arguments are evaluated in no fixed order,
  // so reading them inside the call could find a name already moved away; the copy also keeps
  // alive the text that finish_span sees as a view.
  const FactEvent event = span.event;
  const std::optional<std::string> name = span.name;
  finish_span(std::move(span), store, event, name, n, std::nullopt, std::nullopt);
}

void finish_span_with_tokens(Span span, Store& store, std::optional<std::int64_t> n,
                             std::optional<std::int64_t> tokens_in,
                             std::optional<std::int64_t> tokens_out) {
  const FactEvent event = span.event;
  const std::optional<std::string> name = span.name;
  finish_span(std::move(span), store, event, name, n, tokens_in, tokens_out);
}

void record_span_event(const Span& span, Store& store, FactEvent event,
                       std::optional<std::string_view> name, std::optional<std::int64_t> n) {
  // The row names the open span as its parent before that span has a row; the parent's row appears
  // only once the span is finished.
  const FactIds ids{span.trace_id, new_span_id(), span.span_id};
  (void)record_fact(store, event, name, n, std::nullopt, ids);
}

void finish_span_as(Span span, Store& store, FactEvent event,
                    std::optional<std::string_view> name, std::optional<std::int64_t> n) {
  finish_span(std::move(span), store, event, name, n, std::nullopt, std::nullopt);
}

Result<std::vector<ExportFact>> unexported_facts(Store& store, std::int64_t limit) {
  KELM_TRY(auto lock, lock_store(store));
  KELM_TRY(auto statement, lock->prepare(kUnexportedFacts));
  // SQLite takes a negative LIMIT as no limit at all, and 0 returns no rows.
  KELM_TRY_VOID(statement.bind(1, limit));
  std::vector<ExportFact> facts;
  for (;;) {
    // An error partway returns at once and discards the facts gathered so far.
    KELM_TRY(const bool more, statement.step());
    if (!more) break;
    ExportFact fact;
    // Columns count from 0, while the bound parameter above counts from 1.
    fact.rowid = statement.int64(0);
    fact.event = statement.text(1);
    fact.name = statement.optional_text(2);
    fact.n = statement.optional_int64(3);
    fact.ms = statement.optional_int64(4);
    fact.at = statement.text(5);
    fact.trace_id = statement.optional_text(6);
    fact.span_id = statement.optional_text(7);
    fact.parent_id = statement.optional_text(8);
    fact.tokens_in = statement.optional_int64(9);
    fact.tokens_out = statement.optional_int64(10);
    facts.push_back(std::move(fact));
  }
  return facts;
}

Result<std::uint64_t> mark_facts_exported(Store& store, const std::vector<std::int64_t>& rowids) {
  // Returns before the lock is taken, so an empty batch neither waits nor fails.
  if (rowids.empty()) return std::uint64_t{0};
  KELM_TRY(auto lock, lock_store(store));
  // Read once, so all rows of a batch carry the same export time.
  const std::string at = now_rfc3339();
  KELM_TRY(auto statement, lock->prepare(kMarkFactExported));
  std::uint64_t changed = 0;
  for (std::int64_t rowid : rowids) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so each
    // round starts with a reset.
    KELM_TRY_VOID(statement.reset());
    KELM_TRY_VOID(statement.bind_all(at, rowid));
    KELM_TRY_VOID(statement.run());
    // Adds 1 for a rowid that exists and 0 for one that is gone, for example pruned since it was
    // read.
    changed += static_cast<std::uint64_t>(lock->changes());
  }
  return changed;
}

}  // namespace kelm::store
