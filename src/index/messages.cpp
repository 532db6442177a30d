#include "index/messages.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <iterator>
#include <nlohmann/json.hpp>
#include <span>
#include <unordered_set>

#include "core/json_reader.h"
#include "core/text.h"
#include "core/time.h"
#include "index/accounts.h"
#include "index/chains.h"
#include "index/mail_queries.h"
#include "index/rows_query.h"
#include "store/batches.h"
#include "store/queries.h"
#include "store/schema.h"
#include "store/settings.h"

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

constexpr std::string_view kWorkFirst =
    "CASE WHEN noise_class IN ('human', 'transactional') THEN 0 WHEN noise_class IS NULL THEN 1 "
    "ELSE 2 END";
constexpr std::string_view kCloudOnly = "id NOT LIKE 'imap:%' AND id NOT LIKE 'graph:%'";

constexpr std::string_view kCloudBodiesInWindow = R"sql(
  SELECT id FROM messages
  WHERE body IS NULL AND detail_fetched_at IS NULL AND received_at >= ?1 AND received_at < ?2
    AND {CLOUD_ONLY}
  ORDER BY {WORK_FIRST}, received_at ASC LIMIT ?3
)sql";

constexpr std::string_view kCloudBodiesBacklog = R"sql(
  SELECT id FROM messages
  WHERE body IS NULL AND detail_fetched_at IS NULL AND {CLOUD_ONLY}
  ORDER BY {WORK_FIRST}, received_at DESC LIMIT ?1
)sql";

// Down the index of the messages still wanting a body, newest first, so that the limit stops the
// walk: the account's own index would read every such message of the account and sort them all.
// Messages of the same instant come in the order they arrived in.
constexpr std::string_view kBodiesToFetch = R"sql(
  SELECT id FROM messages INDEXED BY messages_wanting_body
  WHERE account = ?1 AND body IS NULL AND detail_fetched_at IS NULL
  ORDER BY received_at DESC, rowid LIMIT ?2
)sql";

constexpr std::string_view kLatestPurged =
    "SELECT MAX(received_at) FROM messages WHERE server_body_state = 'purged'";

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

std::string with_fragments(std::string_view sql) {
  std::string text(sql);
  auto replace = [&](std::string_view placeholder, std::string_view value) {
    const auto at = text.find(placeholder);
    if (at != std::string::npos) text.replace(at, placeholder.size(), value);
  };
  replace("{WORK_FIRST}", kWorkFirst);
  replace("{CLOUD_ONLY}", kCloudOnly);
  return text;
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

Result<std::vector<std::string>> cloud_bodies_in_window(store::Store& store,
                                                        std::string_view start,
                                                        std::string_view end, std::int64_t limit) {
  const std::string sql = with_fragments(kCloudBodiesInWindow);
  KELM_TRY(auto lock, store::lock_store(store));
  return read_rows(lock, sql, {start, end, clamp_limit(limit)}, store::text_column());
}

Result<std::vector<std::string>> cloud_bodies_backlog(store::Store& store, std::int64_t limit) {
  const std::string sql = with_fragments(kCloudBodiesBacklog);
  KELM_TRY(auto lock, store::lock_store(store));
  return read_rows(lock, sql, {clamp_limit(limit)}, store::text_column());
}

Result<std::vector<std::string>> bodies_to_fetch(store::Store& store, std::string_view account,
                                                 std::int64_t limit) {
  KELM_TRY(auto lock, store::lock_store(store));
  return read_rows(lock, kBodiesToFetch, {account, clamp_limit(limit)}, store::text_column());
}

Result<std::optional<std::string>> latest_purged_received_at(store::Store& store) {
  KELM_TRY(auto lock, store::lock_store(store));
  return store::read_row(lock, kLatestPurged, {}, store::optional_text_column());
}

namespace {

constexpr std::string_view kLeftOutPrefix = "mail.left_out.";
constexpr std::string_view kNoSenderWord = "sender";
constexpr std::string_view kNoDateWord = "date";
// More than a mailbox can plausibly hold of such mail; past it new ones are no longer recorded.
constexpr std::size_t kLeftOutKept = 10000;

constexpr std::string_view kAllLeftOut = R"sql(
  SELECT value FROM sync_state WHERE substr(key, 1, 14) = 'mail.left_out.'
)sql";

// A stored record that no longer reads counts as empty: it is rewritten whole by the next read.
nlohmann::json left_out_record(const std::optional<std::string>& text) {
  if (!text) return nlohmann::json::object();
  auto read = read_json_document(*text);
  if (!read || !read->is_object()) return nlohmann::json::object();
  return std::move(*read);
}

void add_left_out(const nlohmann::json& record, std::int64_t& no_sender, std::int64_t& no_date) {
  for (const auto& [id, why] : record.items()) {
    if (why == kNoSenderWord) ++no_sender;
    if (why == kNoDateWord) ++no_date;
  }
}

}  // namespace

std::string left_out_key(std::string_view account) {
  return std::string(kLeftOutPrefix) + std::string(account);
}

Result<void> record_left_out(store::Store& store, std::string_view account,
                             std::span<const std::string> resets,
                             std::span<const LeftOutMessage> messages) {
  if (resets.empty() && messages.empty()) return ok();
  KELM_TRY_VOID(store::update_setting(
      store, left_out_key(account),
      [&](const std::optional<std::string>& current) -> Result<std::optional<std::string>> {
        nlohmann::json record = left_out_record(current);
        for (const auto& prefix : resets) {
          for (auto it = record.begin(); it != record.end();) {
            it = it.key().starts_with(prefix) ? record.erase(it) : std::next(it);
          }
        }
        for (const auto& message : messages) {
          if (record.size() >= kLeftOutKept && !record.contains(message.id)) continue;
          record[message.id] = message.why == LeftOutWhy::kNoSender ? kNoSenderWord : kNoDateWord;
        }
        if (record.empty() && !current) return std::optional<std::string>();
        return std::optional<std::string>(record.dump());
      }));
  return ok();
}

Result<MailboxSize> analysis_backlog(store::Store& store,
                                     const std::optional<std::string>& asked) {
  KELM_TRY(auto account, chosen_mail_account(store, asked));
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY(auto backlog, analysis_backlog(lock, account));
  MailboxSize size{backlog.messages, backlog.unanalysed, backlog.without_text};
  if (account) {
    KELM_TRY(auto stored, store::query_setting(lock, left_out_key(*account)));
    add_left_out(left_out_record(stored), size.left_out_no_sender, size.left_out_no_date);
    return size;
  }
  KELM_TRY(auto statement, lock->prepare(kAllLeftOut));
  while (true) {
    KELM_TRY(bool row, statement.step());
    if (!row) break;
    add_left_out(left_out_record(statement.text(0)), size.left_out_no_sender,
                 size.left_out_no_date);
  }
  return size;
}

// --- Message lists ------------------------------------------------------------------------------

namespace {

#define KELM_MESSAGE_COLUMNS                                                                \
  "SELECT id, chain_id, thread_id, subject, from_email, from_name, to_emails, received_at, " \
  "snippet, body, server_body_state, intent, urgency, needs_reply FROM messages "

constexpr std::string_view kCountWithAttachments = R"sql(
  SELECT COUNT(*) FROM messages
  WHERE has_attachments = 1 AND (?1 = '' OR LOWER(from_email) = LOWER(?1))
    AND (?2 = '' OR received_at >= ?2) AND (?3 = '' OR received_at < ?3)
    AND (?4 IS NULL OR account IN )sql" KELM_ACCOUNTS_READ_UNDER("?4") R"sql()
)sql";

constexpr std::string_view kListWithAttachments = KELM_MESSAGE_COLUMNS R"sql(
  WHERE has_attachments = 1 AND (?1 = '' OR LOWER(from_email) = LOWER(?1))
    AND (?2 = '' OR received_at >= ?2) AND (?3 = '' OR received_at < ?3)
    AND (?5 IS NULL OR account IN )sql" KELM_ACCOUNTS_READ_UNDER("?5") R"sql()
  ORDER BY received_at DESC, id DESC LIMIT ?4
)sql";

constexpr std::string_view kMessagesFromLike = KELM_MESSAGE_COLUMNS R"sql(
  WHERE LOWER(from_email) LIKE ?1 AND (?2 = '' OR received_at >= ?2)
    AND (?3 = '' OR received_at < ?3) AND (?5 IS NULL OR account IN )sql" KELM_ACCOUNTS_READ_UNDER("?5") R"sql()
  ORDER BY received_at DESC, id DESC LIMIT ?4
)sql";

// The same rows through the sender-domain index (?6: the domain, which holds no "@"). Every
// address the pattern admits ends with "@" and the domain, so its text after the last "@" is the
// domain; the pattern still decides, as the index also holds addresses without any "@".
constexpr std::string_view kMessagesFromDomain =
    KELM_MESSAGE_COLUMNS "WHERE " KELM_SENDER_DOMAIN_SQL R"sql( = ?6
    AND LOWER(from_email) LIKE ?1 AND (?2 = '' OR received_at >= ?2)
    AND (?3 = '' OR received_at < ?3) AND (?5 IS NULL OR account IN )sql" KELM_ACCOUNTS_READ_UNDER("?5") R"sql()
  ORDER BY received_at DESC, id DESC LIMIT ?4
)sql";

constexpr std::string_view kListMessages = KELM_MESSAGE_COLUMNS R"sql(
  WHERE (?1 = 0 OR is_read = 0) AND (?3 = '' OR (received_at, id) < (?3, ?4))
    AND (?5 IS NULL OR account IN )sql" KELM_ACCOUNTS_READ_UNDER("?5") R"sql()
  ORDER BY received_at DESC, id DESC LIMIT ?2
)sql";

constexpr std::string_view kRepliesToSender = KELM_MESSAGE_COLUMNS R"sql(
  WHERE direction IN ('out', 'outbound') AND (?3 IS NULL OR account IN )sql" KELM_ACCOUNTS_READ_UNDER("?3") R"sql()
    AND thread_id IN (SELECT DISTINCT thread_id FROM messages
                      WHERE LOWER(from_email) = LOWER(?1) AND (?3 IS NULL OR account IN )sql" KELM_ACCOUNTS_READ_UNDER("?3") R"sql())
  ORDER BY received_at DESC, id DESC LIMIT ?2
)sql";

constexpr std::string_view kCountInbound = R"sql(
  SELECT COUNT(*) FROM messages
  WHERE received_at >= ?1 AND received_at < ?2
    AND COALESCE(direction, 'in') NOT IN ('out', 'outbound', 'draft')
    AND (?3 IS NULL OR account IN )sql" KELM_ACCOUNTS_READ_UNDER("?3") R"sql()
)sql";

constexpr std::string_view kListInbound = KELM_MESSAGE_COLUMNS R"sql(
  WHERE received_at >= ?1 AND received_at < ?2
    AND COALESCE(direction, 'in') NOT IN ('out', 'outbound', 'draft')
    AND (?4 IS NULL OR account IN )sql" KELM_ACCOUNTS_READ_UNDER("?4") R"sql()
  ORDER BY received_at DESC, id DESC LIMIT ?3
)sql";

constexpr std::string_view kTriageMessages = R"sql(
  SELECT id, from_email, subject, body, snippet, received_at, noise_class, direction, to_emails,
         cc_emails
  FROM messages WHERE chain_id = ?1 AND (?2 IS NULL OR received_at > ?2)
  ORDER BY received_at ASC LIMIT ?3
)sql";

// A sender's messages, newest first. With the account bound as an equality of its own statement
// the sender index (lower-cased address, account, time) gives them in time order and the limit
// stops the walk after its rows; "?6 IS NULL OR account = ?6" left the planner sorting every
// message of the sender, bodies and all.
#define KELM_MESSAGES_FROM(account)                                                   \
  KELM_MESSAGE_COLUMNS "WHERE LOWER(from_email) = LOWER(?1) AND (?2 = 0 OR is_read = 0) " \
  "AND (?4 = '' OR received_at >= ?4) AND (?5 = '' OR received_at < ?5)" account        \
  " ORDER BY received_at DESC, id DESC LIMIT ?3"
constexpr std::string_view kMessagesFrom = KELM_MESSAGES_FROM(" AND account = ?6");
constexpr std::string_view kMessagesFromEveryAccount = KELM_MESSAGES_FROM("");
#undef KELM_MESSAGES_FROM

// Newest first, as the lists of messages order them.
bool newer_message(const IndexedMessage& a, const IndexedMessage& b) {
  if (a.received_at != b.received_at) return a.received_at > b.received_at;
  return a.id > b.id;
}

// One account's messages, a range of the account index.
constexpr std::string_view kCountAccountMessages =
    "SELECT COUNT(*) FROM messages WHERE account = ?1";

#define KELM_FIRST_MESSAGE_FROM(account)                                     \
  KELM_MESSAGE_COLUMNS "WHERE LOWER(from_email) = LOWER(?1)" account \
  " ORDER BY received_at ASC, id ASC LIMIT 1"
constexpr std::string_view kFirstMessageFrom = KELM_FIRST_MESSAGE_FROM(" AND account = ?2");
constexpr std::string_view kFirstMessageFromEveryAccount = KELM_FIRST_MESSAGE_FROM("");
#undef KELM_FIRST_MESSAGE_FROM

constexpr std::string_view kMessagesToOrFrom = KELM_MESSAGE_COLUMNS R"sql(
  WHERE from_email = ?1 OR to_emails LIKE ?2 ESCAPE '\' OR cc_emails LIKE ?2 ESCAPE '\'
  ORDER BY received_at DESC LIMIT ?3
)sql";

constexpr std::string_view kThreadDirections = R"sql(
  SELECT id, direction FROM messages WHERE thread_id = ?1
  ORDER BY received_at DESC, id DESC LIMIT ?2
)sql";

#undef KELM_MESSAGE_COLUMNS

Window open_window(const std::optional<Window>& window) { return window.value_or(Window{}); }

}  // namespace

Result<CountedMessages> messages_with_attachments(store::Store& store,
                                                  const std::optional<std::string>& sender,
                                                  const std::optional<Window>& window,
                                                  std::int64_t limit) {
  KELM_TRY(auto account, mail_account(store));
  const std::string from = sender.value_or("");
  const Window w = open_window(window);
  KELM_TRY(auto lock, store::lock_store(store));
  CountedMessages out;
  KELM_TRY(out.total, store::read_row(lock, kCountWithAttachments,
                                      {from, w.since, w.until, account}, store::integer_column()));
  KELM_TRY(out.messages, read_rows(lock, kListWithAttachments,
                                   {from, w.since, w.until, clamp_limit(limit), account},
                                   message_from_row));
  return out;
}

Result<std::vector<IndexedMessage>> messages_from_like(store::Store& store, std::string_view domain,
                                                       const std::optional<Window>& window,
                                                       std::int64_t limit) {
  std::string pattern = "%@";
  for (char c : to_lower(domain)) {
    if (c != '%' && c != '_') pattern.push_back(c);
  }
  KELM_TRY(auto account, mail_account(store));
  const Window w = open_window(window);
  KELM_TRY(auto lock, store::lock_store(store));
  const std::string_view bare = std::string_view(pattern).substr(2);
  if (bare.find('@') == std::string_view::npos) {
    return read_rows(lock, kMessagesFromDomain,
                     {pattern, w.since, w.until, clamp_limit(limit), account, bare},
                     message_from_row);
  }
  return read_rows(lock, kMessagesFromLike, {pattern, w.since, w.until, clamp_limit(limit), account},
                   message_from_row);
}

Result<std::int64_t> count_messages(store::Store& store) {
  KELM_TRY(auto accounts, reading_accounts(store));
  KELM_TRY(auto lock, store::lock_store(store));
  if (!reads_several(accounts)) return count_messages(lock, sole_account(accounts));
  std::int64_t total = 0;
  for (const auto& account : *accounts) {
    KELM_TRY(auto n,
             store::read_row(lock, kCountAccountMessages, {account}, store::integer_column()));
    total += n;
  }
  return total;
}

Result<std::vector<IndexedMessage>> list_messages(store::Store& store, std::int64_t limit,
                                                  bool unread_only,
                                                  const std::optional<Cursor>& cursor) {
  KELM_TRY(auto account, mail_account(store));
  const Cursor at = cursor.value_or(Cursor{});
  KELM_TRY(auto lock, store::lock_store(store));
  return read_rows(lock, kListMessages,
                   {unread_only, clamp_limit(limit), at.received_at, at.id, account},
                   message_from_row);
}

Result<std::vector<IndexedMessage>> replies_to_sender(store::Store& store,
                                                      std::string_view address,
                                                      std::int64_t limit) {
  KELM_TRY(auto account, mail_account(store));
  KELM_TRY(auto lock, store::lock_store(store));
  return read_rows(lock, kRepliesToSender, {address, clamp_limit(limit), account},
                   message_from_row);
}

Result<CountedMessages> inbound_in_window(store::Store& store, std::string_view from,
                                          std::string_view to, std::int64_t limit) {
  KELM_TRY(auto account, mail_account(store));
  KELM_TRY(auto lock, store::lock_store(store));
  CountedMessages out;
  KELM_TRY(out.total,
           store::read_row(lock, kCountInbound, {from, to, account}, store::integer_column()));
  KELM_TRY(out.messages, read_rows(lock, kListInbound, {from, to, clamp_limit(limit), account},
                                   message_from_row));
  return out;
}

Result<std::vector<TriageMessage>> triage_messages(store::Store& store, std::string_view chain_id,
                                                   const std::optional<std::string>& after,
                                                   std::int64_t limit) {
  KELM_TRY(auto lock, store::lock_store(store));
  return read_rows(lock, kTriageMessages, {chain_id, after, clamp_limit(limit)},
                   triage_message_from_row);
}

Result<std::vector<IndexedMessage>> messages_from(store::Store& store, std::string_view address,
                                                  bool unread_only,
                                                  const std::optional<Window>& window,
                                                  std::int64_t limit) {
  KELM_TRY(auto accounts, reading_accounts(store));
  const Window w = open_window(window);
  KELM_TRY(auto lock, store::lock_store(store));
  if (!accounts) {
    return read_rows(lock, kMessagesFromEveryAccount,
                     {address, unread_only, clamp_limit(limit), w.since, w.until},
                     message_from_row);
  }
  // Each account by the statement of one, so the sender index stops each walk at the limit; the
  // newest of their rows are the namespace's.
  std::vector<IndexedMessage> out;
  for (const auto& account : *accounts) {
    KELM_TRY(auto rows,
             read_rows(lock, kMessagesFrom,
                       {address, unread_only, clamp_limit(limit), w.since, w.until, account},
                       message_from_row));
    std::move(rows.begin(), rows.end(), std::back_inserter(out));
  }
  if (accounts->size() > 1) {
    std::sort(out.begin(), out.end(), newer_message);
    out.resize(std::min(out.size(), static_cast<std::size_t>(clamp_limit(limit))));
  }
  return out;
}

Result<std::optional<IndexedMessage>> first_message_from(store::Store& store,
                                                         std::string_view address) {
  KELM_TRY(auto accounts, reading_accounts(store));
  KELM_TRY(auto lock, store::lock_store(store));
  if (!accounts) {
    return store::read_optional_row(lock, kFirstMessageFromEveryAccount, {address},
                                    message_from_row);
  }
  std::optional<IndexedMessage> first;
  for (const auto& account : *accounts) {
    KELM_TRY(auto row, store::read_optional_row(lock, kFirstMessageFrom, {address, account},
                                                message_from_row));
    if (row && (!first || newer_message(*first, *row))) first = std::move(row);
  }
  return first;
}

Result<std::vector<IndexedMessage>> messages_to_or_from(store::Store& store,
                                                        std::string_view address,
                                                        std::int64_t limit) {
  // The address is matched as text: its "%" and "_" are escaped rather than read as wildcards.
  std::string pattern = "%";
  pattern += store::like_escape(address);
  pattern += '%';
  KELM_TRY(auto lock, store::lock_store(store));
  return read_rows(lock, kMessagesToOrFrom, {address, pattern, clamp_limit(limit)},
                   message_from_row);
}

Result<std::vector<ThreadDirection>> thread_directions(store::Store& store,
                                                       std::string_view thread_id,
                                                       std::int64_t limit) {
  KELM_TRY(auto lock, store::lock_store(store));
  // Asked once per candidate thread of an answer: the statement is kept prepared.
  KELM_TRY(auto statement, lock->prepare_cached(kThreadDirections));
  const store::Param params[] = {thread_id, clamp_limit(limit)};
  KELM_TRY_VOID(bind_params(statement, params));
  return collect_rows(statement, [](const store::Row& row) -> Result<ThreadDirection> {
    ThreadDirection out;
    KELM_TRY(out.id, row.text(0));
    KELM_TRY(auto direction, row.optional_text(1));
    out.outbound = direction && (*direction == "out" || *direction == "outbound");
    return out;
  });
}

}  // namespace kelm::index
