/*
 * Writes chat messages, generated documents and pulled sync items into the local store, and reads
 * back documents, item counts and the chain summaries due to be pushed. Each write is an upsert,
 * so the same row handed in twice stays one row. What a conflict may change differs: chat messages
 * and documents take the last write, sync items only a strictly newer one. The SQL constants and
 * the parameter lists below are matched by position, so a column added to one must be added to the
 * other in the same place.
 */
#include "index/sync_rows.h"

#include <span>

#include "core/time.h"
#include "index/chains.h"
#include "index/mail_queries.h"
#include "index/rows_query.h"

namespace kelm::index {
namespace {

// Looks up the same pair that is the conflict target of kUpsertWa, so a hit here means the upsert
// that follows will update a row rather than insert one.
constexpr std::string_view kWaExists = "SELECT 1 FROM wa_messages WHERE session_jid = ?1 AND id = ?2";

// first_seen_at is absent from the update list, so importing a message again keeps the time it
// first arrived. The other columns are overwritten even with null: a later import without a
// session_name clears the stored one.
constexpr std::string_view kUpsertWa = R"sql(
  INSERT INTO wa_messages (id, session_jid, session_kind, session_name, chain_id, sender_jid,
                           sender_name, is_from_me, sent_at, msg_type, text, first_seen_at)
  VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)
  ON CONFLICT(session_jid, id) DO UPDATE SET
    session_kind = excluded.session_kind, session_name = excluded.session_name,
    chain_id = excluded.chain_id, sender_jid = excluded.sender_jid,
    sender_name = excluded.sender_name, is_from_me = excluded.is_from_me,
    sent_at = excluded.sent_at, msg_type = excluded.msg_type, text = excluded.text
)sql";

// The last save wins whatever its updated_at says, unlike kUpsertSyncItem, which compares the two.
constexpr std::string_view kSaveGeneratedDoc = R"sql(
  INSERT INTO generated_docs (kind, id, for_date, data, generated_at, updated_at)
  VALUES (?1, ?2, ?3, ?4, ?5, ?6)
  ON CONFLICT(kind, id) DO UPDATE SET
    for_date = excluded.for_date, data = excluded.data, updated_at = excluded.updated_at
)sql";

// The id breaks ties between equal times, so a page that ends in the middle of a tie loses
// nothing. After the cursor (T1, a), the rows (T1, b) and (T2, a) both follow; comparing the time
// alone would skip (T1, b). The ORDER BY must stay in step with that comparison.
constexpr std::string_view kSummariesToPush = R"sql(
  SELECT id, summary, summary_through_at, COALESCE(summarised_count, message_count),
         summary_model, summary_updated_at
  FROM chains
  WHERE summary IS NOT NULL AND summary <> '' AND summary_through_at IS NOT NULL
    AND summary_model IS NOT NULL AND summary_updated_at IS NOT NULL
    AND (summary_updated_at > ?1 OR (summary_updated_at = ?1 AND id > ?2))
  ORDER BY summary_updated_at ASC, id ASC LIMIT ?3
)sql";

// The closing WHERE turns an equal or older version into no change at all. A deletion is kept as a
// row with deleted set, so an older live copy that arrives after it cannot bring the item back.
constexpr std::string_view kUpsertSyncItem = R"sql(
  INSERT INTO sync_items (kind, id, for_date, generated_at, updated_at, deleted, data, seq,
                          device_id, device_name, received_at)
  VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)
  ON CONFLICT(kind, id) DO UPDATE SET
    for_date = excluded.for_date, generated_at = excluded.generated_at,
    updated_at = excluded.updated_at, deleted = excluded.deleted, data = excluded.data,
    seq = excluded.seq, device_id = excluded.device_id, device_name = excluded.device_name,
    received_at = excluded.received_at
  WHERE excluded.updated_at > sync_items.updated_at
)sql";

// A kind whose items are all deleted gets no row here, rather than a row with a count of zero.
constexpr std::string_view kSyncItemCounts = R"sql(
  SELECT kind, COUNT(*), MAX(received_at) FROM sync_items WHERE deleted = 0
  GROUP BY kind ORDER BY kind
)sql";

}  // namespace

std::string_view to_string(WaSessionKind kind) {
  switch (kind) {
    case WaSessionKind::kDm:
      return "dm";
    case WaSessionKind::kGroup:
      return "group";
  }
  // Reached only by a value outside the two enumerators, such as one made by a cast.
  return "dm";
}

Result<WaCounts> upsert_wa_messages(store::Store& store,
                                    const std::function<Result<bool>(WaMessage&)>& next) {
  // The lock and the transaction are held while `next` runs, so slow work in it keeps other users
  // of the store waiting.
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY(auto transaction, store::Transaction::begin(lock.connection()));
  // The process's clock: the index's row writers run inside the ingest pipeline, the importer and
  // the reading passes' inner steps, which hand no clock down this far.
  const std::string now = now_rfc3339();
  KELM_TRY(auto exists, lock->prepare(kWaExists));
  KELM_TRY(auto upsert, lock->prepare(kUpsertWa));
  WaCounts counts;
  // One message object serves the whole loop. `next` has to set each field, optionals included, or
  // the previous message's value is written again.
  WaMessage m;
  while (true) {
    KELM_TRY(const bool more, next(m));
    if (!more) break;
    KELM_TRY_VOID(exists.bind_all(m.session_jid, m.id));
    // Asked before the upsert, because afterwards the row exists either way. The query sees this
    // transaction's own writes: a batch of A, B, A, all new, counts 2 inserted and 1 updated.
    KELM_TRY(const bool known, exists.step());
    (void)exists.reset();
    const store::Param params[] = {m.id,           m.session_jid, to_string(m.session_kind),
                                   m.session_name, m.chain_id,    m.sender_jid,
                                   m.sender_name,  m.is_from_me,  m.sent_at,
                                   m.msg_type,     m.text,        now};
    KELM_TRY_VOID(bind_params(upsert, params));
    // The outcome is held back until the statement has been reset, so the reset happens on failure
    // too.
    auto done = upsert.run();
    (void)upsert.reset();
    KELM_TRY_VOID(done);
    ++(known ? counts.updated : counts.inserted);
  }
  KELM_TRY_VOID(transaction.commit());
  return counts;
}

// Feeds the streaming overload from a vector by copying one element per call. An empty batch
// answers false at once and gives zero counts.
Result<WaCounts> upsert_wa_messages(store::Store& store, const std::vector<WaMessage>& batch) {
  std::size_t at = 0;
  return upsert_wa_messages(store, [&](WaMessage& into) -> Result<bool> {
    if (at == batch.size()) return false;
    into = batch[at++];
    return true;
  });
}

Result<void> save_generated_doc(store::Store& store, const GeneratedDoc& doc) {
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY_VOID(run_statement(lock, kSaveGeneratedDoc, {doc.kind, doc.id, doc.for_date, doc.data,
                                                        doc.generated_at, doc.updated_at}));
  return ok();
}

// A document that does not exist is a success holding an empty optional; an error means the read
// itself failed.
Result<std::optional<GeneratedDoc>> load_generated_doc(store::Store& store, std::string_view kind,
                                                       std::string_view id) {
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY(auto row, load_generated_doc(lock, kind, id));
  if (!row) return std::optional<GeneratedDoc>();
  return std::optional<GeneratedDoc>(GeneratedDoc{row->kind, row->id, row->for_date, row->data,
                                                  row->generated_at, row->updated_at});
}

Result<std::vector<ChainSummaryRow>> summaries_to_push(store::Store& store,
                                                       std::string_view cursor_at,
                                                       std::string_view cursor_id,
                                                       std::int64_t limit) {
  KELM_TRY(auto lock, store::lock_store(store));
  return read_rows(lock, kSummariesToPush, {cursor_at, cursor_id, clamp_limit(limit)},
                   chain_summary_from_row);
}

Result<bool> upsert_sync_item(store::Store& store, const PulledEnvelope& item) {
  const std::string received_at = now_rfc3339();
  // A deleted item is stored without its data, even if the envelope still carries some.
  const std::optional<std::string> data = item.deleted ? std::nullopt : item.data;
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY(auto changed, run_statement(lock, kUpsertSyncItem,
                                       {item.kind, item.id, item.for_date, item.generated_at,
                                        item.updated_at, item.deleted, data, item.seq,
                                        item.device_id, item.device_name, received_at}));
  // Zero changed rows means the stored version was as new or newer, so pulling the same item twice
  // answers true, then false.
  return changed > 0;
}

Result<std::vector<ReceivedCount>> sync_item_counts(store::Store& store) {
  KELM_TRY(auto lock, store::lock_store(store));
  return read_rows(lock, kSyncItemCounts, {}, received_count_from_row);
}

}  // namespace kelm::index
