#include "index/messages.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <span>
#include <unordered_set>

#include "core/text.h"
#include "core/time.h"
#include "index/chains.h"
#include "index/rows_query.h"
#include "store/batches.h"
#include "store/queries.h"

namespace kelm::index {
namespace {

// A stored message's columns that chain assignment reads and the upsert below may change.
constexpr std::string_view kStoredChainInputs = R"sql(
  SELECT account, thread_id, subject, from_email, received_at, direction
  FROM messages WHERE id = ?1
)sql";

// A later listing that carries no snippet or no direction keeps the stored one, and one that
// does not mark attachments keeps the mark: an IMAP listing never knows of them (only the fetched
// body does), and it lists the newest message again on every pass. The rows of a listing go in
// through a VALUES list (upsert_texts); each row is upserted as if by a statement of its own.
constexpr std::string_view kUpsertMessageHead = R"sql(
  INSERT INTO messages (id, account, thread_id, subject, from_email, from_name, received_at,
                        snippet, is_read, is_starred, has_attachments, importance, intent, urgency,
                        needs_reply, analysis_summary, first_seen_at, direction)
  VALUES )sql";
constexpr std::string_view kUpsertMessageTail = R"sql(
  ON CONFLICT(id) DO UPDATE SET
    account = excluded.account, thread_id = excluded.thread_id, subject = excluded.subject,
    from_email = excluded.from_email, from_name = excluded.from_name,
    received_at = excluded.received_at,
    snippet = COALESCE(excluded.snippet, messages.snippet),
    is_read = excluded.is_read, is_starred = excluded.is_starred,
    has_attachments = MAX(excluded.has_attachments, messages.has_attachments),
    importance = excluded.importance,
    intent = excluded.intent, urgency = excluded.urgency, needs_reply = excluded.needs_reply,
    analysis_summary = excluded.analysis_summary,
    direction = COALESCE(excluded.direction, messages.direction)
)sql";
constexpr std::size_t kUpsertColumns = 18;
constexpr int kImportanceColumn = 12;

// Rows of a listing upserted by one statement, at most. Inside a transaction the full-text index
// writes what it gathered as a new segment at the end of every statement that changes it, and
// merges the segments later; a statement also keeps the pages it changes in its own journal, a
// page that several of its rows change once. A statement per message made a segment per message,
// and with the journals most of the upsert's cost; 64 rows make one segment and journal a few
// megabytes at most.
constexpr std::size_t kUpsertsPerStatement = 64;

// The upsert for 1, 2, 4, … 64 rows. Preparing one compiles every trigger on messages.
const store::ValuesListTexts& upsert_texts() {
  static const store::ValuesListTexts texts(kUpsertMessageHead, kUpsertColumns, kUpsertMessageTail,
                                            kUpsertsPerStatement);
  return texts;
}

constexpr std::string_view kStoreBody = R"sql(
  UPDATE messages SET to_emails = COALESCE(?2, to_emails), cc_emails = COALESCE(?3, cc_emails),
    server_body_state = ?4, body_purged_at = ?5, body = COALESCE(?6, body),
    body_html = COALESCE(?8, body_html), snippet = COALESCE(NULLIF(snippet, ''), ?9),
    body_stored_at = ?7, detail_fetched_at = ?7, has_attachments = MAX(has_attachments, ?10)
  WHERE id = ?1
)sql";

constexpr std::string_view kStoreRecipients = R"sql(
  UPDATE messages SET to_emails = COALESCE(?2, to_emails), cc_emails = COALESCE(?3, cc_emails)
  WHERE id = ?1
)sql";

constexpr std::string_view kStoreDetail = R"sql(
  UPDATE messages SET to_emails = COALESCE(?2, to_emails), cc_emails = COALESCE(?3, cc_emails),
    server_body_state = ?4, body_purged_at = ?5, detail_fetched_at = ?6,
    has_attachments = MAX(has_attachments, ?7)
  WHERE id = ?1
)sql";

// Instants are stored in one form so that text order is time order; a text that is no instant is
// kept as the source gave it.
std::optional<std::string> normalised_direction(const std::optional<std::string>& direction) {
  if (!direction || direction->empty()) return std::nullopt;
  if (*direction == "inbound") return std::string("in");
  if (*direction == "outbound") return std::string("out");
  return direction;
}

std::optional<std::string_view> non_empty(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  return std::string_view(*text);
}

// A body or HTML body to bind where it lies; none when absent or empty.
const std::string* non_empty_text(const std::optional<std::string>& text) {
  return text && !text->empty() ? &*text : nullptr;
}

// Binds a body or HTML body where it lies instead of letting SQLite copy it first: it runs to
// megabytes. Every statement that binds one here is reset and cleared of its bindings (or given
// back to the connection's cache, which clears them) before the text goes away. An absent text
// leaves the parameter as it was bound. A text without a NUL byte is bound up to its terminator,
// which SQLite then knows is there: the full-text trigger hands the value to the index, whose
// reader wants a terminated text and would otherwise copy the whole body to get one.
Result<void> bind_borrowed(store::Statement& statement, int index, const std::string* text) {
  if (text == nullptr) return ok();
  const bool terminated = text->size() <= static_cast<std::size_t>(INT_MAX) &&
                          std::strlen(text->c_str()) == text->size();
  const int bound =
      terminated ? sqlite3_bind_text(statement.raw(), index, text->c_str(), -1, SQLITE_STATIC)
                 : sqlite3_bind_text64(statement.raw(), index, text->data(), text->size(),
                                       SQLITE_STATIC, SQLITE_UTF8);
  if (bound != SQLITE_OK) return fail(sqlite3_errmsg(sqlite3_db_handle(statement.raw())));
  return ok();
}

std::optional<std::string> joined(const std::vector<std::string>& list) {
  std::string text;
  for (const auto& entry : list) {
    if (entry.empty()) continue;
    if (!text.empty()) text.push_back('\n');
    text += entry;
  }
  if (text.empty()) return std::nullopt;
  return text;
}

constexpr std::size_t kSnippetChars = 200;

// The body's words with single spaces between them, at most 200 characters. The walk ends once it
// has them: a body runs to many thousands.
std::optional<std::string> snippet_of_valid(std::string_view valid, bool& short_of_words) {
  std::string words;
  std::size_t chars = 0;
  std::size_t i = 0;
  bool pending_space = false;
  while (i < valid.size() && chars < kSnippetChars) {
    std::size_t length = 1;
    const auto byte = static_cast<unsigned char>(valid[i]);
    if (byte >= 0xF0) length = 4;
    else if (byte >= 0xE0) length = 3;
    else if (byte >= 0xC0) length = 2;
    const std::string_view piece = std::string_view(valid).substr(i, length);
    const bool space = byte < 0x80 ? is_unicode_space(byte) : trim(piece).empty();
    if (space) {
      pending_space = true;
    } else {
      if (pending_space && !words.empty()) {
        words.push_back(' ');
        ++chars;
      }
      pending_space = false;
      if (chars < kSnippetChars) {
        words += piece;
        ++chars;
      }
    }
    i += length;
  }
  short_of_words = chars < kSnippetChars;
  if (words.empty()) return std::nullopt;
  return cut_chars(words, kSnippetChars);
}

std::optional<std::string> snippet_from(const std::string* text) {
  if (text == nullptr) return std::nullopt;
  const std::string_view body = *text;
  // Only the body's beginning is made valid UTF-8, a longer one each time it held too few words.
  // It is cut before an ASCII byte, which no sequence runs across, so it reads as it does in the
  // whole body.
  for (std::size_t window = 4096;; window *= 4) {
    std::size_t cut = body.size();
    if (window < body.size()) {
      const auto ascii =
          std::find_if(body.begin() + static_cast<std::ptrdiff_t>(window), body.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
      cut = static_cast<std::size_t>(ascii - body.begin());
    }
    bool short_of_words = false;
    auto snippet = snippet_of_valid(make_valid_utf8(body.substr(0, cut)), short_of_words);
    if (!short_of_words || cut == body.size()) return snippet;
  }
}

// The two writes of a fetch, prepared once per lock hold and reused row after row.
struct DetailStatements {
  std::optional<store::Statement> body;
  std::optional<store::Statement> detail;
};

// `texts` are bound after `params`, where they lie (bind_borrowed), by their positions.
using BorrowedTexts = std::initializer_list<std::pair<int, const std::string*>>;

Result<void> run_prepared(store::StoreLock& lock, std::optional<store::Statement>& statement,
                          std::string_view sql, store::Params params, BorrowedTexts texts = {}) {
  if (!statement) {
    KELM_TRY(auto prepared, lock->prepare(sql));
    statement = std::move(prepared);
  }
  auto bound =
      bind_params(*statement, std::span<const store::Param>(params.begin(), params.size()));
  for (const auto& [index, text] : texts) {
    if (bound) bound = bind_borrowed(*statement, index, text);
  }
  if (bound) bound = statement->run();
  (void)statement->reset();
  (void)sqlite3_clear_bindings(statement->raw());
  return bound;
}

// One fetch, by the rules of record_message_detail, on a lock the caller holds. The body, HTML
// and snippet go in one UPDATE so that the full-text trigger re-indexes the row once.
Result<void> record_detail(store::StoreLock& lock, DetailStatements& statements,
                           const FetchedDetail& detail) {
  const auto to = joined(detail.to);
  const auto cc = joined(detail.cc);
  const std::string* body = non_empty_text(detail.body);
  const std::string* body_html = non_empty_text(detail.body_html);
  // The process's clock: the index's row writers run inside the ingest pipeline, the importer and
  // the reading passes' inner steps, which hand no clock down this far.
  const std::string now = now_rfc3339();
  if (body != nullptr || body_html != nullptr) {
    const auto snippet = snippet_from(body);
    auto stored = run_prepared(lock, statements.body, kStoreBody,
                               {detail.id, to, cc, detail.server_body_state, detail.body_purged_at,
                                std::nullopt, now, std::nullopt, snippet, detail.has_attachments},
                               {{6, body}, {8, body_html}});
    if (!stored) return fail("cannot store body for " + detail.id + ": " + stored.error());
    if (to) return count_recipients_write(lock, std::array{std::string_view(detail.id)});
    return ok();
  }
  auto stored =
      run_prepared(lock, statements.detail, kStoreDetail,
                   {detail.id, to, cc, detail.server_body_state, detail.body_purged_at, now,
                    detail.has_attachments});
  if (!stored) return fail("cannot store detail for " + detail.id + ": " + stored.error());
  if (to) return count_recipients_write(lock, std::array{std::string_view(detail.id)});
  return ok();
}

// Rows of bodies written by one UPDATE. Inside a transaction the full-text index writes out
// what it gathered, a new segment to merge later, at the end of every statement that changes it;
// one statement for many bodies makes that one write where a statement per body makes one each.
constexpr std::size_t kBodiesPerStatement = 50;
constexpr std::size_t kBodyColumns = 10;

// kStoreBody's rules, for the rows of a VALUES list: column1 the id, then the values of ?2 … ?10.
constexpr std::string_view kStoreBodiesHead = R"sql(
  UPDATE messages SET to_emails = COALESCE(v.column2, to_emails),
    cc_emails = COALESCE(v.column3, cc_emails), server_body_state = v.column4,
    body_purged_at = v.column5, body = COALESCE(v.column6, body),
    body_html = COALESCE(v.column8, body_html), snippet = COALESCE(NULLIF(snippet, ''), v.column9),
    body_stored_at = v.column7, detail_fetched_at = v.column7,
    has_attachments = MAX(has_attachments, v.column10)
  FROM (VALUES )sql";
constexpr std::string_view kStoreBodiesTail = ") AS v WHERE messages.id = v.column1";

// One fetch's values as kStoreBody binds them, kept alive while the statement runs.
struct BodyRow {
  const FetchedDetail* detail;
  std::optional<std::string> to, cc;
  const std::string* body;
  const std::string* body_html;
  std::optional<std::string> snippet;
  std::string now;
};

BodyRow body_row(const FetchedDetail& detail) {
  BodyRow row{.detail = &detail,
              .to = joined(detail.to),
              .cc = joined(detail.cc),
              .body = non_empty_text(detail.body),
              .body_html = non_empty_text(detail.body_html),
              .snippet = std::nullopt,
              .now = now_rfc3339()};
  row.snippet = snippet_from(row.body);
  return row;
}

// The statement for a given number of rows. The texts live as long as the program, so that the
// connection keeps each one prepared: preparing an UPDATE of messages compiles its triggers too.
const std::string& store_bodies_sql(std::size_t rows) {
  static const auto texts = [] {
    std::array<std::string, kBodiesPerStatement> made;
    for (std::size_t n = 1; n <= kBodiesPerStatement; ++n) {
      made[n - 1] = store::values_list_sql(kStoreBodiesHead, n, kBodyColumns, kStoreBodiesTail);
    }
    return made;
  }();
  return texts[rows - 1];
}

Result<void> store_bodies(store::StoreLock& lock, std::span<const BodyRow> rows) {
  std::vector<store::Param> params;
  params.reserve(rows.size() * kBodyColumns);
  for (const BodyRow& row : rows) {
    params.insert(params.end(), {row.detail->id, row.to, row.cc, row.detail->server_body_state,
                                 row.detail->body_purged_at, std::nullopt, row.now, std::nullopt,
                                 row.snippet, row.detail->has_attachments});
  }
  KELM_TRY(auto statement, lock->prepare_cached(store_bodies_sql(rows.size())));
  KELM_TRY_VOID(bind_params(statement, params));
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const int first = static_cast<int>(k * kBodyColumns);
    KELM_TRY_VOID(bind_borrowed(statement, first + 6, rows[k].body));
    KELM_TRY_VOID(bind_borrowed(statement, first + 8, rows[k].body_html));
  }
  KELM_TRY_VOID(statement.run());
  std::vector<std::string_view> with_recipients;
  for (const BodyRow& row : rows) {
    if (row.to) with_recipients.push_back(row.detail->id);
  }
  return count_recipients_write(lock, with_recipients);
}

bool distinct_ids(std::span<const FetchedDetail> details) {
  std::unordered_set<std::string_view> ids;
  for (const auto& detail : details) {
    if (!ids.insert(detail.id).second) return false;
  }
  return true;
}

// Every fetch of a batch whose ids are all different, in one transaction: the bodies a few dozen
// to a statement, the fetches without one a statement each (they leave the full-text index alone).
// Any failure undoes all of it, and the caller writes the batch again row by row.
Result<void> record_together(store::StoreLock& lock, std::span<const FetchedDetail> details) {
  KELM_TRY(auto transaction, store::Transaction::begin(lock.connection()));
  DetailStatements statements;
  std::vector<BodyRow> rows;
  for (const auto& detail : details) {
    if (non_empty_text(detail.body) != nullptr || non_empty_text(detail.body_html) != nullptr) {
      rows.push_back(body_row(detail));
      if (rows.size() == kBodiesPerStatement) {
        KELM_TRY_VOID(store_bodies(lock, rows));
        rows.clear();
      }
      continue;
    }
    KELM_TRY_VOID(record_detail(lock, statements, detail));
  }
  if (!rows.empty()) KELM_TRY_VOID(store_bodies(lock, rows));
  return transaction.commit();
}

// A write of fetched texts at least this large goes through a small page cache (see
// SmallCacheWhileWriting).
constexpr std::size_t kLargeWriteBytes = std::size_t{8} << 20;
constexpr std::string_view kSmallCache = "PRAGMA cache_size = -8192";

std::size_t text_bytes(std::span<const FetchedDetail> details) {
  std::size_t bytes = 0;
  for (const auto& detail : details) {
    bytes +=
        (detail.body ? detail.body->size() : 0) + (detail.body_html ? detail.body_html->size() : 0);
  }
  return bytes;
}

// Holds the connection's page cache at 8 MiB while very large rows are written, then gives it its
// own size back. Each overflow page of such a row is written once and read by nothing else of the
// write, so a cache that keeps them only adds the row's size to memory, up to the whole cache; a
// small one passes them on to the log as it fills.
class SmallCacheWhileWriting {
 public:
  explicit SmallCacheWhileWriting(store::Connection& connection) : connection_(connection) {
    auto size = store::read_row(connection, "PRAGMA cache_size", {}, store::integer_column());
    if (size && connection.exec(kSmallCache)) previous_ = *size;
  }
  ~SmallCacheWhileWriting() {
    if (previous_) (void)connection_.exec(fmt::format("PRAGMA cache_size = {}", *previous_));
  }
  SmallCacheWhileWriting(const SmallCacheWhileWriting&) = delete;
  SmallCacheWhileWriting& operator=(const SmallCacheWhileWriting&) = delete;

 private:
  store::Connection& connection_;
  std::optional<std::int64_t> previous_;
};

}  // namespace

namespace {

// One message of a listing as the upsert binds it.
struct UpsertRow {
  const NewMessage* message;
  std::string received_at;
  std::optional<std::string> direction;
  std::optional<std::int64_t> needs_reply;
};

// Upserts `rows` by one statement of as many rows (a count upsert_texts answered).
Result<void> upsert_rows(store::StoreLock& lock, std::span<const UpsertRow> rows,
                         const std::string& first_seen_at) {
  KELM_TRY(auto upsert, lock->prepare_cached(upsert_texts().text(rows.size())));
  std::vector<store::Param> params;
  params.reserve(rows.size() * kUpsertColumns);
  for (const UpsertRow& row : rows) {
    const NewMessage& m = *row.message;
    params.insert(params.end(),
                  {m.id, m.account, m.thread_id, m.subject, m.from_email, m.from_name,
                   row.received_at, non_empty(m.snippet), m.is_read, m.is_starred,
                   m.has_attachments, std::nullopt, m.intent, m.urgency,
                   row.needs_reply ? store::Param(*row.needs_reply) : store::Param(std::nullopt),
                   m.analysis_summary, first_seen_at, row.direction});
  }
  KELM_TRY_VOID(bind_params(upsert, params));
  for (std::size_t k = 0; k < rows.size(); ++k) {
    if (!rows[k].message->importance) continue;
    KELM_TRY_VOID(upsert.bind(static_cast<int>(k * kUpsertColumns) + kImportanceColumn,
                              *rows[k].message->importance));
  }
  return upsert.run();
}

}  // namespace

Result<UpsertCounts> upsert_message(store::Store& store, const std::vector<NewMessage>& batch) {
  const std::string first_seen_at = now_rfc3339();
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY(auto transaction, store::Transaction::begin(lock.connection()));
  KELM_TRY(auto stored_inputs, lock->prepare(kStoredChainInputs));
  UpsertCounts counts;
  // A mail source lists some known messages again on every pass (an IMAP "UID n:*" answers the
  // newest message even when nothing is new): rewriting them as they were leaves the chains as
  // they are, and the next chain run may be skipped.
  bool chain_inputs_changed = false;
  // Every message is looked up before any is written, so each finds the row as the batch found
  // it. A message listed twice is known the second time, as its first upsert stored it; the
  // first either changed its chain inputs or left them as they were stored, which the second is
  // then compared with.
  std::vector<UpsertRow> rows;
  rows.reserve(batch.size());
  std::unordered_set<std::string_view> listed;
  for (const auto& message : batch) {
    UpsertRow row{&message, utc_instant(message.received_at),
                  normalised_direction(message.direction), std::nullopt};
    if (message.needs_reply) row.needs_reply = *message.needs_reply ? 1 : 0;
    const bool again = !listed.insert(message.id).second;
    KELM_TRY_VOID(stored_inputs.bind(1, message.id));
    auto found = stored_inputs.step();
    if (found && *found && !chain_inputs_changed) {
      const auto& stored = stored_inputs;
      const auto holds = [&stored](int column, const std::optional<std::string>& value) {
        return value ? !stored.is_null(column) && stored.text_view(column) == *value
                     : stored.is_null(column);
      };
      // An absent direction keeps the stored one.
      const bool same = stored.text_view(0) == message.account &&
                        stored.text_view(1) == message.thread_id && holds(2, message.subject) &&
                        stored.text_view(3) == message.from_email &&
                        stored.text_view(4) == row.received_at &&
                        (!row.direction || holds(5, row.direction));
      chain_inputs_changed = !same;
    }
    (void)stored_inputs.reset();
    if (!found) return std::unexpected(std::move(found).error());
    if (!*found) chain_inputs_changed = true;
    ++(*found || again ? counts.updated : counts.inserted);
    rows.push_back(std::move(row));
  }
  for (std::size_t at = 0; at < rows.size();) {
    const std::size_t n = upsert_texts().rows_for(rows.size() - at);
    const auto slice = std::span<const UpsertRow>(rows).subspan(at, n);
    auto stored = upsert_rows(lock, slice, first_seen_at);
    if (!stored) {
      // The statement undid only itself, unless SQLite gave up the transaction: the rows are
      // written again one at a time, to name the message that fails.
      if (n == 1 || sqlite3_get_autocommit(lock->raw())) {
        return fail("cannot store " + slice.front().message->id + ": " + stored.error());
      }
      for (std::size_t k = 0; k < n; ++k) {
        auto alone = upsert_rows(lock, slice.subspan(k, 1), first_seen_at);
        if (!alone) return fail("cannot store " + slice[k].message->id + ": " + alone.error());
      }
    }
    at += n;
  }
  if (chain_inputs_changed) KELM_TRY_VOID(count_chain_input_write(lock));
  KELM_TRY_VOID(transaction.commit());
  return counts;
}

Result<void> record_message_detail(store::Store& store, const FetchedDetail& detail) {
  KELM_TRY(auto lock, store::lock_store(store));
  DetailStatements statements;
  return record_detail(lock, statements, detail);
}

Result<void> record_message_recipients(store::Store& store, const FetchedDetail& detail) {
  const auto to = joined(detail.to);
  const auto cc = joined(detail.cc);
  if (!to && !cc) return ok();
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY(auto transaction, store::Transaction::begin(lock.connection()));
  std::optional<store::Statement> statement;
  auto stored = run_prepared(lock, statement, kStoreRecipients, {detail.id, to, cc});
  if (!stored) return fail("cannot store recipients for " + detail.id + ": " + stored.error());
  if (to) KELM_TRY_VOID(count_recipients_write(lock, std::array{std::string_view(detail.id)}));
  return transaction.commit();
}

DetailsRecorded record_message_details(store::Store& store,
                                       std::span<const FetchedDetail> details) {
  DetailsRecorded recorded;
  if (details.empty()) return recorded;
  auto lock = store::lock_store(store);
  if (!lock) {
    recorded.failure = std::move(lock).error();
    return recorded;
  }
  std::optional<SmallCacheWhileWriting> small_cache;
  if (text_bytes(details) >= kLargeWriteBytes) small_cache.emplace(lock->connection());
  if (details.size() > 1 && distinct_ids(details) && record_together(*lock, details)) {
    recorded.stored = details.size();
    return recorded;
  }
  auto transaction = store::Transaction::begin(lock->connection());
  if (!transaction) {
    recorded.failure = std::move(transaction).error();
    return recorded;
  }
  DetailStatements statements;
  std::size_t done = 0;
  for (const auto& detail : details) {
    auto stored = record_detail(*lock, statements, detail);
    if (!stored) {
      recorded.failure = std::move(stored).error();
      break;
    }
    ++done;
  }
  // A failed statement undoes only itself unless SQLite gave up the whole transaction (a full
  // disk, an I/O error); what went before is kept as separate calls would have kept it.
  if (done > 0 && !sqlite3_get_autocommit(lock->connection().raw())) {
    if (auto committed = transaction->commit(); !committed) {
      if (!recorded.failure) recorded.failure = std::move(committed).error();
      return recorded;
    }
    recorded.stored = done;
  }
  return recorded;
}

}  // namespace kelm::index
