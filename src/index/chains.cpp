/*
 * Reads chains and their messages from the store and records how far each chain has been
 * summarised and extracted. A chain list is one fixed SELECT plus a WHERE fragment: the public
 * functions pick the fragment, run_chains binds its values, and query_chains joins the text and
 * reads the rows under the store lock. The work lists and the writers at the end meet in the
 * watermark columns: a list offers chains with messages later than the watermark, and the writer
 * moves that watermark so the same messages are not offered again. The summary watermark is stored
 * with a count of the messages it covers, which chain assignment later checks.
 */
#include "index/chains.h"

#include <algorithm>

#include "core/time.h"
#include "index/accounts.h"
#include "index/mail_queries.h"
#include "index/rows_query.h"
#include "store/write_transaction.h"

namespace kelm::index {

// SQLite takes a negative LIMIT as no limit at all, so -1 passed through would read every row;
// here it becomes 0 and gives none, while 25,000 becomes 10,000.
std::int64_t clamp_limit(std::int64_t limit) { return std::clamp<std::int64_t>(limit, 0, 10'000); }

namespace {

// The fragment follows the trailing blank directly.
constexpr std::string_view kChainSelect = R"sql(
  SELECT c.id, c.account, c.key, c.title, c.message_count, c.first_message_at, c.last_message_at,
         c.summary, c.summary_through_at, c.summary_model, c.summary_updated_at,
         c.extracted_through_at, c.extracted_at, c.extracted_model,
         (SELECT COUNT(*) FROM messages m WHERE m.chain_id = c.id
            AND (c.summary_through_at IS NULL OR m.received_at > c.summary_through_at))
  FROM chains c )sql";

constexpr std::string_view kChainById = "WHERE c.id = ?1";

// The chains of every account read under the namespace (?2), or of every account for none.
constexpr std::string_view kRecentChains =
    "WHERE (?2 IS NULL OR c.account IN " KELM_ACCOUNTS_READ_UNDER("?2") ")"
    " ORDER BY c.last_message_at DESC LIMIT ?1";

// The conversations the reading passes read: marketing, notifications and spam stay out.
constexpr std::string_view kRecentConversations =
    "WHERE (?2 IS NULL OR c.account IN " KELM_ACCOUNTS_READ_UNDER("?2") ")" R"sql(
    AND EXISTS (SELECT 1 FROM messages m
                WHERE m.chain_id = c.id AND m.noise_class IN ('human', 'transactional'))
  ORDER BY c.last_message_at DESC LIMIT ?1)sql";

// The address takes ?1 here, which moves the limit to ?2 and the namespace to ?3, unlike the other
// lists.
constexpr std::string_view kChainsWithSender =
    "WHERE (?3 IS NULL OR c.account IN " KELM_ACCOUNTS_READ_UNDER("?3") ")" R"sql(
    AND c.id IN (SELECT DISTINCT chain_id FROM messages
                 WHERE chain_id IS NOT NULL AND LOWER(from_email) = LOWER(?1))
  ORDER BY c.last_message_at DESC LIMIT ?2)sql";

// A message without a body still counts through its snippet. The comparison is strict: with a
// watermark of 10:00 a message of 10:00 counts as read, and one of 10:01 brings the chain back.
constexpr std::string_view kChainsToExtract =
    "WHERE (?2 IS NULL OR c.account IN " KELM_ACCOUNTS_READ_UNDER("?2") ")" R"sql(
    AND EXISTS (SELECT 1 FROM messages m
                WHERE m.chain_id = c.id AND m.noise_class IN ('human', 'transactional')
                  AND COALESCE(m.body, m.snippet) IS NOT NULL
                  AND (c.extracted_through_at IS NULL OR m.received_at > c.extracted_through_at))
  ORDER BY c.last_message_at DESC LIMIT ?1)sql";

// The last_message_at test can rule out a chain from its own row. The EXISTS is still needed,
// since the newer messages may have neither body nor snippet and would leave nothing to summarise.
// Unlike extraction, noise_class plays no part.
constexpr std::string_view kChainsToSummarise =
    "WHERE (?2 IS NULL OR c.account IN " KELM_ACCOUNTS_READ_UNDER("?2") ")" R"sql(
    AND (c.summary_through_at IS NULL OR c.last_message_at > c.summary_through_at)
    AND EXISTS (SELECT 1 FROM messages m
                WHERE m.chain_id = c.id AND COALESCE(m.body, m.snippet) IS NOT NULL
                  AND (c.summary_through_at IS NULL OR m.received_at > c.summary_through_at))
  ORDER BY c.last_message_at DESC LIMIT ?1)sql";

// Oldest first means the limit cuts off the newest: of five matching messages with a limit of 3,
// the three oldest come back.
constexpr std::string_view kChainMessages = R"sql(
  SELECT id, chain_id, thread_id, subject, from_email, from_name, to_emails, received_at, snippet,
         body, server_body_state, intent, urgency, needs_reply
  FROM messages WHERE chain_id = ?1 AND (?2 IS NULL OR received_at > ?2)
  ORDER BY received_at ASC LIMIT ?3
)sql";

// summary_through_at and summarised_count belong together. ChainTally counts the members up to the
// watermark and has the summary reset when the number differs: saved with 4 through noon, a
// message dated 11:00 that joins the chain later makes 5.
constexpr std::string_view kSaveChainSummary = R"sql(
  UPDATE chains SET summary = ?2, summary_through_at = ?3, summary_model = ?4,
                    summary_updated_at = ?5, summarised_count = ?6
  WHERE id = ?1
)sql";

// The count has to move with the watermark. If 6 messages lay before the new one and the count
// stayed at 4, the next assignment to tally the chain would take the summary as outdated and reset
// it.
constexpr std::string_view kAdvanceSummaryWatermark =
    "UPDATE chains SET summary_through_at = ?2, summarised_count = ?3 WHERE id = ?1";

constexpr std::string_view kMarkChainExtracted = R"sql(
  UPDATE chains SET extracted_through_at = ?2, extracted_at = ?3, extracted_model = ?4
  WHERE id = ?1
)sql";

// Takes the query's whole result so that a failure passes through unchanged, while an empty list
// becomes a success holding no chain.
Result<std::optional<Chain>> first_chain(Result<std::vector<Chain>> chains) {
  if (!chains) return std::unexpected(std::move(chains).error());
  if (chains->empty()) return std::optional<Chain>();
  return std::optional<Chain>(std::move(chains->front()));
}

// Parameters bind by position, the first to ?1, so the order of the arguments must follow the
// numbers in the fragment. At least one is needed for the array.
template <class... P>
Result<std::vector<Chain>> run_chains(store::Store& store, std::string_view fragment,
                                      const P&... params) {
  const store::Param list[] = {store::Param(params)...};
  return query_chains(store, fragment, list);
}

}  // namespace

Result<std::vector<Chain>> query_chains(store::StoreLock& lock, std::string_view fragment,
                                        std::span<const store::Param> params) {
  // The fragment becomes part of the SQL text and may use the alias c; values belong in params.
  std::string sql(kChainSelect);
  sql += fragment;
  return read_rows(lock, sql, params, chain_from_row);
}

Result<std::vector<Chain>> query_chains(store::Store& store, std::string_view fragment,
                                        std::span<const store::Param> params) {
  KELM_TRY(auto lock, store::lock_store(store));
  return query_chains(lock, fragment, params);
}

Result<std::optional<Chain>> chain_by_id(store::Store& store, std::string_view id) {
  return first_chain(run_chains(store, kChainById, id));
}

Result<std::vector<Chain>> recent_chains(store::Store& store, std::int64_t limit) {
  // Without a namespace the account binds as NULL, which makes the fragment's account condition
  // true for every chain.
  KELM_TRY(auto account, mail_account(store));
  return run_chains(store, kRecentChains, clamp_limit(limit), account);
}

Result<std::vector<Chain>> recent_conversations(store::Store& store, std::int64_t limit) {
  KELM_TRY(auto account, mail_account(store));
  return run_chains(store, kRecentConversations, clamp_limit(limit), account);
}

Result<std::vector<Chain>> chains_to_summarise(store::Store& store, std::int64_t limit) {
  KELM_TRY(auto account, mail_account(store));
  return run_chains(store, kChainsToSummarise, clamp_limit(limit), account);
}

Result<std::vector<Chain>> chains_to_extract(store::Store& store, std::int64_t limit) {
  KELM_TRY(auto account, mail_account(store));
  return run_chains(store, kChainsToExtract, clamp_limit(limit), account);
}

Result<std::vector<Chain>> chains_with_sender(store::Store& store, std::string_view address,
                                              std::int64_t limit) {
  KELM_TRY(auto account, mail_account(store));
  return run_chains(store, kChainsWithSender, address, clamp_limit(limit), account);
}

Result<std::optional<IndexedMessage>> message_by_id(store::Store& store, std::string_view id) {
  KELM_TRY(auto lock, store::lock_store(store));
  return message_by_id(lock, id);
}

Result<std::optional<Chain>> chain_of_message(store::Store& store, std::string_view message_id) {
  KELM_TRY(auto message, message_by_id(store, message_id));
  // The chain is looked up under a second lock, so one removed between the two reads also answers
  // none.
  if (!message || !message->chain_id) return std::optional<Chain>();
  return chain_by_id(store, *message->chain_id);
}

Result<std::vector<IndexedMessage>> chain_messages(store::Store& store, std::string_view chain_id,
                                                   const std::optional<std::string>& after,
                                                   std::int64_t limit) {
  KELM_TRY(auto lock, store::lock_store(store));
  return read_rows(lock, kChainMessages, {chain_id, after, clamp_limit(limit)},
                   message_from_row);
}

// The count is taken in the transaction that stores it, so a message another process stores in
// between is counted or not, never counted by one and missed by the other.
Result<void> save_chain_summary(store::Store& store, std::string_view chain_id,
                                std::string_view summary, std::string_view through,
                                std::string_view model) {
  // The process's clock: the index's row writers run inside the ingest pipeline, the importer and
  // the reading passes' inner steps, which hand no clock down this far.
  const std::string at = now_rfc3339();
  return store::in_write_transaction(store, [&](store::StoreLock& lock) -> Result<void> {
    KELM_TRY(auto count, count_chain_messages_through(lock, chain_id, through));
    KELM_TRY_VOID(
        run_statement(lock, kSaveChainSummary, {chain_id, summary, through, model, at, count}));
    return ok();
  });
}

Result<void> advance_summary_watermark(store::Store& store, std::string_view chain_id,
                                       std::string_view through) {
  return store::in_write_transaction(store, [&](store::StoreLock& lock) -> Result<void> {
    KELM_TRY(auto count, count_chain_messages_through(lock, chain_id, through));
    KELM_TRY_VOID(run_statement(lock, kAdvanceSummaryWatermark, {chain_id, through, count}));
    return ok();
  });
}

Result<void> mark_chain_extracted(store::Store& store, std::string_view chain_id,
                                  std::string_view through, std::string_view model) {
  const std::string at = now_rfc3339();
  // A single UPDATE is atomic by itself and no count has to agree with it, so the lock is enough
  // without a write transaction.
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY_VOID(run_statement(lock, kMarkChainExtracted, {chain_id, through, at, model}));
  return ok();
}

}  // namespace kelm::index
