#include "index/search.h"

#include <nlohmann/json.hpp>

#include "core/json_writer.h"

#include "core/text.h"
#include "index/accounts.h"
#include "index/chains.h"
#include "index/mail_queries.h"
#include "index/mailbox.h"
#include "index/rows_query.h"
#include "store/settings.h"

namespace kelm::index {
namespace {

// The best hits are ranked first and only they get a snippet: a snippet re-reads and re-tokenises
// its message, and the planner would otherwise make one for every match before sorting. The
// second MATCH on the same query is what lets snippet() see the hit's phrase positions; CROSS JOIN
// keeps the few ranked hits as the outer loop.
constexpr std::string_view kSearchMessages = R"sql(
  WITH best AS (
    SELECT hit.rowid AS rowid, bm25(messages_fts) AS score
    FROM messages_fts hit JOIN messages m ON m.rowid = hit.rowid
    WHERE messages_fts MATCH ?1 AND m.account = ?3
    ORDER BY score ASC LIMIT ?2)
  SELECT m.id, m.chain_id, m.subject, m.from_email, m.from_name, m.received_at,
         snippet(messages_fts, -1, '[', ']', ' … ', 24)
  FROM best
  CROSS JOIN messages_fts ON messages_fts.rowid = best.rowid
  CROSS JOIN messages m ON m.rowid = best.rowid
  WHERE messages_fts MATCH ?1
  ORDER BY best.score ASC
)sql";

// The same without the namespace: ranking then reads the full-text index alone.
constexpr std::string_view kSearchAllMessages = R"sql(
  WITH best AS (
    SELECT rowid, bm25(messages_fts) AS score
    FROM messages_fts
    WHERE messages_fts MATCH ?1
    ORDER BY score ASC LIMIT ?2)
  SELECT m.id, m.chain_id, m.subject, m.from_email, m.from_name, m.received_at,
         snippet(messages_fts, -1, '[', ']', ' … ', 24)
  FROM best
  CROSS JOIN messages_fts ON messages_fts.rowid = best.rowid
  CROSS JOIN messages m ON m.rowid = best.rowid
  WHERE messages_fts MATCH ?1
  ORDER BY best.score ASC
)sql";

// Whether any message lies outside the account; two seeks of messages_by_account.
constexpr std::string_view kOtherAccountExists = R"sql(
  SELECT EXISTS (SELECT 1 FROM messages WHERE account < ?1)
      OR EXISTS (SELECT 1 FROM messages WHERE account > ?1)
)sql";

constexpr std::string_view kSearchMessagesBetween = R"sql(
  WITH best AS (
    SELECT hit.rowid AS rowid, bm25(messages_fts) AS score
    FROM messages_fts hit JOIN messages m ON m.rowid = hit.rowid
    WHERE messages_fts MATCH ?1
      AND m.received_at >= ?2 AND m.received_at <= ?3
      AND (?5 IS NULL OR m.account = ?5)
    ORDER BY score ASC LIMIT ?4)
  SELECT m.id, m.chain_id, m.subject, m.from_email, m.from_name, m.received_at,
         snippet(messages_fts, -1, '[', ']', ' … ', 24)
  FROM best
  CROSS JOIN messages_fts ON messages_fts.rowid = best.rowid
  CROSS JOIN messages m ON m.rowid = best.rowid
  WHERE messages_fts MATCH ?1
  ORDER BY best.score ASC
)sql";

constexpr std::string_view kThreadOverview =
    "WITH agg AS (\n"
    "SELECT thread_id,\n"
    "COUNT(*) AS n,\n"
    "SUM(CASE WHEN direction IN ('out', 'outbound') THEN 1 ELSE 0 END) AS out_n,\n"
    "MIN(received_at) AS first_at,\n"
    "MAX(received_at) AS last_at,\n"
    "MAX(CASE WHEN needs_reply = 1\n"
    "AND COALESCE(direction, 'in') NOT IN ('out', 'outbound', 'draft')\n"
    "THEN 1 ELSE 0 END) AS needs_reply_any,\n"
    "MAX(CASE WHEN COALESCE(noise_class, 'human') = 'human' THEN 1 ELSE 0 END) AS human\n"
    "FROM messages\n"
    "WHERE (?2 IS NULL OR account = ?2)\n"
    "GROUP BY thread_id\n"
    "HAVING (?1 = '' OR MAX(received_at) >= ?1)\n"
    ")\n"
    "SELECT a.thread_id, a.n, a.out_n, a.first_at, a.needs_reply_any, a.human,\n"
    "(SELECT id FROM messages x WHERE x.thread_id = a.thread_id\n"
    "ORDER BY received_at DESC, id DESC LIMIT 1),\n"
    "(SELECT from_email FROM messages x WHERE x.thread_id = a.thread_id\n"
    "ORDER BY received_at DESC, id DESC LIMIT 1),\n"
    "(SELECT direction FROM messages x WHERE x.thread_id = a.thread_id\n"
    "ORDER BY received_at DESC, id DESC LIMIT 1),\n"
    "a.last_at\n"
    "FROM agg a\n"
    "ORDER BY a.last_at DESC";


// message_detail_from_row (records.h) reads these 23 columns in this order.
constexpr std::string_view kMessageDetail = R"sql(
  SELECT id, thread_id, subject, from_email, from_name, to_emails, cc_emails, received_at, snippet,
         body, server_body_state, body_purged_at, is_read, is_starred, has_attachments, importance,
         direction, detail_fetched_at, intent, urgency, needs_reply, analysis_summary, body_html
  FROM messages WHERE id = ?1
)sql";

}  // namespace

Result<std::optional<MessageDetail>> message_detail(store::Store& store, std::string_view id) {
  KELM_TRY(auto lock, store::lock_store(store));
  return store::read_optional_row(lock, kMessageDetail, {id}, message_detail_from_row);
}

Result<std::vector<SearchHit>> search_messages(store::Store& store, std::string_view phrase,
                                               std::int64_t limit) {
  const auto match = fts_phrase(phrase);
  if (!match) return std::vector<SearchHit>();
  KELM_TRY(auto account, mail_account(store));
  KELM_TRY(auto lock, store::lock_store(store));
  // With one mailbox (the usual case) the namespace holds every message, and checking each
  // match's account would cost as much as ranking them.
  if (account) {
    KELM_TRY(auto others, store::read_row(lock, kOtherAccountExists, {*account},
                                          store::integer_column()));
    if (others != 0) {
      return read_rows(lock, kSearchMessages, {*match, clamp_limit(limit), *account},
                       search_hit_from_row);
    }
  }
  return read_rows(lock, kSearchAllMessages, {*match, clamp_limit(limit)}, search_hit_from_row);
}

Result<std::vector<SearchHit>> search_messages_between(store::Store& store,
                                                       std::string_view fts_query,
                                                       std::string_view from, std::string_view to,
                                                       std::int64_t limit) {
  KELM_TRY(auto account, mail_account(store));
  KELM_TRY(auto lock, store::lock_store(store));
  return read_rows(lock, kSearchMessagesBetween, {fts_query, from, to, clamp_limit(limit), account},
                   search_hit_from_row);
}

Result<std::vector<ThreadOverview>> thread_overview(store::Store& store, std::string_view since) {
  KELM_TRY(auto account, mail_account(store));
  KELM_TRY(auto lock, store::lock_store(store));
  return read_rows(lock, kThreadOverview, {since, account}, thread_overview_from_row);
}

Result<std::int64_t> stat_count(store::StoreLock& lock, std::string_view sql) {
  return store::read_row(lock, sql, {}, store::integer_column());
}

Result<std::optional<std::string>> stat_text(store::StoreLock& lock, std::string_view sql) {
  return store::read_row(lock, sql, {}, store::optional_text_column());
}

Result<IndexStats> index_statistics(store::Store& store) {
  KELM_TRY(auto lock, store::lock_store(store));
  IndexStats stats;
  stats.path = make_valid_utf8(store.path().string());
  KELM_TRY(auto counts, index_counts(lock));
  stats.messages = counts.messages;
  stats.with_body = counts.with_body;
  stats.bodies_only_here = counts.purged_with_body;
  stats.chains = counts.chains;
  stats.summarised_chains = counts.summarised_chains;
  stats.extracted_chains = counts.extracted_chains;
  KELM_TRY(stats.oldest_message, oldest_message_at(lock));
  KELM_TRY(stats.newest_message, newest_message_at(lock));
  KELM_TRY(stats.last_attempt_at, store::query_setting(lock, store::kEmailsLastAttemptAt));
  // The directly connected mailboxes are read apart from the cloud mailbox, and the founder may
  // have only them: the trouble of either reading is the last trouble.
  for (auto key : {store::kMailboxesLastTrouble, store::kEmailsLastTrouble}) {
    KELM_TRY(auto trouble, store::query_setting(lock, key));
    if (!trouble || trouble->empty()) continue;
    stats.last_trouble = stats.last_trouble ? *stats.last_trouble + " · " + *trouble : *trouble;
  }
  KELM_TRY(stats.bytes, database_size_bytes(lock));
  return stats;
}

nlohmann::ordered_json to_json(const IndexStats& stats) {
  return write_json(stats);
}

}  // namespace kelm::index
