#include "index/chains.h"

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "core/time.h"
#include "index/accounts.h"
#include "index/chain_keys.h"
#include "index/mail_queries.h"
#include "index/rows_query.h"
#include "store/batches.h"
#include "store/rekey.h"
#include "store/settings.h"

namespace kelm::index {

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

constexpr std::string_view kRecentChains =
    "WHERE (?2 IS NULL OR c.account = ?2) ORDER BY c.last_message_at DESC LIMIT ?1";

constexpr std::string_view kChainsWithSender = R"sql(WHERE (?3 IS NULL OR c.account = ?3)
    AND c.id IN (SELECT DISTINCT chain_id FROM messages
                 WHERE chain_id IS NOT NULL AND LOWER(from_email) = LOWER(?1))
  ORDER BY c.last_message_at DESC LIMIT ?2)sql";

constexpr std::string_view kChainsToExtract = R"sql(WHERE (?2 IS NULL OR c.account = ?2)
    AND EXISTS (SELECT 1 FROM messages m
                WHERE m.chain_id = c.id AND m.noise_class IN ('human', 'transactional')
                  AND COALESCE(m.body, m.snippet) IS NOT NULL
                  AND (c.extracted_through_at IS NULL OR m.received_at > c.extracted_through_at))
  ORDER BY c.last_message_at DESC LIMIT ?1)sql";

constexpr std::string_view kChainsToSummarise = R"sql(WHERE (?2 IS NULL OR c.account = ?2)
    AND (c.summary_through_at IS NULL OR c.last_message_at > c.summary_through_at)
    AND EXISTS (SELECT 1 FROM messages m
                WHERE m.chain_id = c.id AND COALESCE(m.body, m.snippet) IS NOT NULL
                  AND (c.summary_through_at IS NULL OR m.received_at > c.summary_through_at))
  ORDER BY c.last_message_at DESC LIMIT ?1)sql";

constexpr std::string_view kChainMessages = R"sql(
  SELECT id, chain_id, thread_id, subject, from_email, from_name, to_emails, received_at, snippet,
         body, server_body_state, intent, urgency, needs_reply
  FROM messages WHERE chain_id = ?1 AND (?2 IS NULL OR received_at > ?2)
  ORDER BY received_at ASC LIMIT ?3
)sql";

constexpr std::string_view kSaveChainSummary = R"sql(
  UPDATE chains SET summary = ?2, summary_through_at = ?3, summary_model = ?4,
                    summary_updated_at = ?5, summarised_count = ?6
  WHERE id = ?1
)sql";

constexpr std::string_view kAdvanceSummaryWatermark =
    "UPDATE chains SET summary_through_at = ?2, summarised_count = ?3 WHERE id = ?1";

constexpr std::string_view kMarkChainExtracted = R"sql(
  UPDATE chains SET extracted_through_at = ?2, extracted_at = ?3, extracted_model = ?4
  WHERE id = ?1
)sql";

Result<std::optional<Chain>> first_chain(Result<std::vector<Chain>> chains) {
  if (!chains) return std::unexpected(std::move(chains).error());
  if (chains->empty()) return std::optional<Chain>();
  return std::optional<Chain>(std::move(chains->front()));
}

template <class... P>
Result<std::vector<Chain>> run_chains(store::Store& store, std::string_view fragment,
                                      const P&... params) {
  const store::Param list[] = {store::Param(params)...};
  return query_chains(store, fragment, list);
}

}  // namespace

Result<std::vector<Chain>> query_chains(store::StoreLock& lock, std::string_view fragment,
                                        std::span<const store::Param> params) {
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
  KELM_TRY(auto account, mail_account(store));
  return run_chains(store, kRecentChains, clamp_limit(limit), account);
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

Result<void> save_chain_summary(store::Store& store, std::string_view chain_id,
                                std::string_view summary, std::string_view through,
                                std::string_view model) {
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY(auto count, count_chain_messages_through(lock, chain_id, through));
  const std::string at = now_rfc3339();
  KELM_TRY_VOID(run_statement(lock, kSaveChainSummary, {chain_id, summary, through, model, at, count}));
  return ok();
}

Result<void> advance_summary_watermark(store::Store& store, std::string_view chain_id,
                                       std::string_view through) {
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY(auto count, count_chain_messages_through(lock, chain_id, through));
  KELM_TRY_VOID(run_statement(lock, kAdvanceSummaryWatermark, {chain_id, through, count}));
  return ok();
}

Result<void> mark_chain_extracted(store::Store& store, std::string_view chain_id,
                                  std::string_view through, std::string_view model) {
  const std::string at = now_rfc3339();
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY_VOID(run_statement(lock, kMarkChainExtracted, {chain_id, through, at, model}));
  return ok();
}

// --- assign_chains ------------------------------------------------------------------------------

namespace {

// In rowid order, from the copy of these columns kept for this read (the table's own pages hold
// the bodies' first bytes, and a walk of them reads most of the mailbox's text).
constexpr std::string_view kReadChainMessages = R"sql(
  SELECT account, thread_id, subject, received_at, from_email, to_emails, rowid
  FROM messages ORDER BY rowid
)sql";

// The previous chain ids, from the chain index alone (it holds the rowid).
constexpr std::string_view kPreviousChainIds =
    "SELECT rowid, chain_id FROM messages WHERE chain_id IS NOT NULL";

// The outbound rows, from the index of sent mail alone (it holds the rowid).
constexpr std::string_view kOutboundRowids =
    "SELECT rowid FROM messages WHERE direction IN ('out', 'outbound')";

// What the read below is sized for; counted from the narrowest index.
constexpr std::string_view kCountEveryMessage = "SELECT COUNT(*) FROM messages";

// By rowid: the id's index is not walked for each of what may be every message.
constexpr std::string_view kSetChainId = "UPDATE messages SET chain_id = ?2 WHERE rowid = ?1";

// The same for a few dozen rows at once, (rowid, chain id) pairs of a VALUES list: one statement
// for many rows spares each its own run. The table is named unindexed so that each row is found by
// its rowid alone, not through an index that holds the rowid too.
constexpr std::size_t kChainIdsPerStatement = 64;
constexpr std::string_view kSetChainIdsHead =
    "UPDATE messages NOT INDEXED SET chain_id = v.column2 FROM (VALUES ";
constexpr std::string_view kSetChainIdsTail = ") AS v WHERE messages.rowid = v.column1";

constexpr std::string_view kExistingChains = R"sql(
  SELECT id, extracted_through_at, summary_through_at, summarised_count, title, message_count,
         first_message_at, last_message_at
  FROM chains
)sql";

constexpr std::string_view kDeleteChain = "DELETE FROM chains WHERE id = ?1";

constexpr std::string_view kUpsertChain = R"sql(
  INSERT INTO chains (id, account, key, title, message_count, first_message_at, last_message_at)
  VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)
  ON CONFLICT(id) DO UPDATE SET
    title = excluded.title, message_count = excluded.message_count,
    first_message_at = excluded.first_message_at, last_message_at = excluded.last_message_at
)sql";

constexpr std::string_view kResetSummary = R"sql(
  UPDATE chains SET summary = NULL, summary_through_at = NULL, summary_model = NULL,
                    summary_updated_at = NULL, summarised_count = NULL
  WHERE id = ?1
)sql";

constexpr std::string_view kSetExtractionWatermark = R"sql(
  UPDATE chains SET extracted_through_at = ?2,
                    extracted_at = CASE WHEN ?2 IS NULL THEN NULL ELSE extracted_at END,
                    extracted_model = CASE WHEN ?2 IS NULL THEN NULL ELSE extracted_model END
  WHERE id = ?1 AND extracted_through_at IS NOT ?2
)sql";

struct PreviousChain {
  std::optional<std::string> extracted_through_at;
  std::optional<std::string> summary_through_at;
  std::optional<std::int64_t> summarised_count;
  // What the upsert writes: a chain whose row already says the same is not written again, which
  // on most passes is nearly every chain.
  std::optional<std::string> title;
  std::int64_t message_count = 0;
  std::optional<std::string> first_message_at;
  std::optional<std::string> last_message_at;
};

// A thread as the chains see it: the account and the thread id, views into the read messages.
struct ThreadName {
  std::string_view account;
  std::string_view thread_id;
  bool operator==(const ThreadName&) const = default;
};

struct ThreadNameHash {
  std::size_t operator()(const ThreadName& name) const {
    const std::size_t a = std::hash<std::string_view>()(name.account);
    return a ^ (std::hash<std::string_view>()(name.thread_id) + 0x9e3779b97f4a7c15ULL + (a << 6) +
                (a >> 2));
  }
};

struct NewChain {
  std::string account;
  std::vector<std::size_t> members;  // indices into the messages, in read order
};

Result<ChainMessage> chain_message_from_row(const store::Row& row) {
  ChainMessage m;
  KELM_TRY(m.account, row.text(0));
  KELM_TRY(m.thread_id, row.text(1));
  KELM_TRY(m.subject, row.optional_text(2));
  KELM_TRY(m.received_at, row.text(3));
  KELM_TRY(m.from_email, row.text(4));
  KELM_TRY(m.to_emails, row.optional_text(5));
  return m;
}

struct PreviousChainId {
  std::int64_t rowid = 0;
  std::string chain_id;
};

Result<void> run_prepared(store::Statement& statement, store::Params params) {
  KELM_TRY_VOID(bind_params(statement, std::span<const store::Param>(params.begin(), params.size())));
  auto done = statement.run();
  (void)statement.reset();
  return done;
}

// The indexes of messages keyed on chain_id, with the text that made them.
constexpr std::string_view kChainIndexes = R"sql(
  SELECT s.name, s.sql FROM sqlite_master s
  WHERE s.type = 'index' AND s.tbl_name = 'messages' AND s.sql IS NOT NULL
    AND EXISTS (SELECT 1 FROM pragma_index_info(s.name) c WHERE c.name = 'chain_id')
  ORDER BY s.name
)sql";

constexpr std::string_view kHasIndexStats =
    "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'sqlite_stat1'";
constexpr std::string_view kIndexStats = "SELECT tbl, stat FROM sqlite_stat1 WHERE idx = ?1";
constexpr std::string_view kClearIndexStats = "DELETE FROM sqlite_stat1 WHERE idx = ?1";
constexpr std::string_view kRestoreIndexStat =
    "INSERT INTO sqlite_stat1 (tbl, idx, stat) VALUES (?1, ?2, ?3)";
// Makes this connection's planner read the statistics again (its own copy is loaded with the schema).
constexpr std::string_view kReloadIndexStats = "ANALYZE sqlite_schema";

struct IndexStat {
  std::optional<std::string> table;
  std::optional<std::string> stat;
};

struct DroppedIndex {
  std::string name;
  std::string sql;
  std::vector<IndexStat> stats;
};

std::string quoted_name(std::string_view name) {
  std::string quoted = "\"";
  for (char c : name) {
    quoted += c;
    if (c == '"') quoted += c;
  }
  quoted += '"';
  return quoted;
}

// The indexes of the chains table, with the text that made them (its primary key's is not one).
constexpr std::string_view kChainsTableIndexes = R"sql(
  SELECT name, sql FROM sqlite_master
  WHERE type = 'index' AND tbl_name = 'chains' AND sql IS NOT NULL
  ORDER BY name
)sql";

// Drops the indexes that `list` names on the caller's transaction, keeping what rebuilding them
// needs. Rewriting the chain of most messages costs about twice as much with them kept current
// row by row as with them built once afterwards from the sorted column; writing most chains'
// rows, likewise.
Result<std::vector<DroppedIndex>> drop_indexes(store::StoreLock& lock, std::string_view list) {
  KELM_TRY(auto indexes,
           read_rows(lock, list, {}, [](const store::Row& row) -> Result<DroppedIndex> {
             DroppedIndex index;
             KELM_TRY(index.name, row.text(0));
             KELM_TRY(index.sql, row.text(1));
             return index;
           }));
  KELM_TRY(auto stats_tables, store::read_row(lock, kHasIndexStats, {}, store::integer_column()));
  for (auto& index : indexes) {
    if (stats_tables > 0) {
      KELM_TRY(index.stats, read_rows(lock, kIndexStats, {index.name},
                                      [](const store::Row& row) -> Result<IndexStat> {
                                        IndexStat stat;
                                        KELM_TRY(stat.table, row.optional_text(0));
                                        KELM_TRY(stat.stat, row.optional_text(1));
                                        return stat;
                                      }));
    }
    KELM_TRY_VOID(lock->exec("DROP INDEX " + quoted_name(index.name)));
  }
  return indexes;
}

// Runs the very text each index was made with, so the rebuilt ones cannot drift from the schema,
// and puts back the planner's statistics of them.
Result<void> rebuild_indexes(store::StoreLock& lock, const std::vector<DroppedIndex>& indexes) {
  bool restored = false;
  for (const auto& index : indexes) {
    KELM_TRY_VOID(lock->exec(index.sql));
    if (index.stats.empty()) continue;
    KELM_TRY_VOID(run_statement(lock, kClearIndexStats, {index.name}));
    for (const auto& stat : index.stats) {
      KELM_TRY_VOID(run_statement(lock, kRestoreIndexStat, {stat.table, index.name, stat.stat}));
    }
    restored = true;
  }
  if (restored) KELM_TRY_VOID(lock->exec(kReloadIndexStats));
  return ok();
}

// The chains as the last complete run left them, in the terms of its stats.
constexpr std::string_view kChainStats = R"sql(
  SELECT COUNT(*), COALESCE(MAX(message_count), 0), COALESCE(SUM(message_count = 1), 0),
         COALESCE(SUM(CASE WHEN substr(key, 1, 7) = 'thread:' THEN message_count ELSE 0 END), 0)
  FROM chains
)sql";

Result<ChainStats> stats_of_stored_chains(store::StoreLock& lock) {
  KELM_TRY(auto statement, lock->prepare(kChainStats));
  KELM_TRY(const bool row, statement.step());
  if (!row) return fail("cannot count the chains");
  ChainStats stats;
  stats.chains = static_cast<std::uint64_t>(statement.int64(0));
  stats.largest = static_cast<std::uint64_t>(statement.int64(1));
  stats.singletons = static_cast<std::uint64_t>(statement.int64(2));
  stats.thread_fallbacks = static_cast<std::uint64_t>(statement.int64(3));
  return stats;
}

// The writes of chain inputs counted so far, and the count the last complete run of
// assign_chains saw: the two equal means that run's outcome still stands.
constexpr std::string_view kChainInputWrites = "chains.input_writes";
constexpr std::string_view kChainsAssignedThrough = "chains.assigned_through";

constexpr std::string_view kCountChainInputWrite = R"sql(
  INSERT INTO sync_state (key, value, updated_at) VALUES (?1, '1', ?2)
  ON CONFLICT(key) DO UPDATE SET value = CAST(CAST(value AS INTEGER) + 1 AS TEXT), updated_at = ?2
)sql";

// A message of the founder's whose thread has no other kind of message: the one case in which
// its recipients give the thread its correspondent (thread parties, chain_keys).
constexpr std::string_view kRecipientsNameAParty = R"sql(
  SELECT 1 FROM messages m
  WHERE m.id = ?1 AND m.direction IN ('out', 'outbound')
    AND NOT EXISTS (SELECT 1 FROM messages o
                    WHERE o.thread_id = m.thread_id AND o.account = m.account
                      AND (o.direction IS NULL OR o.direction NOT IN ('out', 'outbound')))
)sql";

}  // namespace

Result<void> count_recipients_write(store::StoreLock& lock, std::span<const std::string_view> ids) {
  KELM_TRY(auto statement, lock->prepare_cached(kRecipientsNameAParty));
  for (const auto id : ids) {
    KELM_TRY_VOID(statement.bind(1, id));
    auto named = statement.step();
    (void)statement.reset();
    if (!named) return std::unexpected(std::move(named).error());
    if (*named) return count_chain_input_write(lock);
  }
  return ok();
}

Result<void> count_chain_input_write(store::StoreLock& lock) {
  KELM_TRY(auto statement, lock->prepare_cached(kCountChainInputWrite));
  const std::string now = now_rfc3339();
  KELM_TRY_VOID(statement.bind_all(kChainInputWrites, now));
  auto done = statement.run();
  (void)statement.reset();
  return done;
}

Result<ChainStats> assign_chains(store::Store& store) {
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY(const auto writes, store::query_setting(lock, kChainInputWrites));
  KELM_TRY(const auto assigned_through, store::query_setting(lock, kChainsAssignedThrough));
  const std::string counted = writes.value_or("0");
  if (assigned_through == counted) return stats_of_stored_chains(lock);
  KELM_TRY(auto outbound, read_rows(lock, kOutboundRowids, {}, store::integer_column()));
  KELM_TRY(auto previous_ids,
           read_rows(lock, kPreviousChainIds, {}, [](const store::Row& row) -> Result<PreviousChainId> {
             PreviousChainId previous;
             KELM_TRY(previous.rowid, row.integer(0));
             KELM_TRY(previous.chain_id, row.text(1));
             return previous;
           }));
  // The messages come in rowid order: walking the sorted outbound rowids and previous chain ids
  // beside them answers each message's without a lookup.
  std::sort(outbound.begin(), outbound.end());
  // The ids arrive in chain order; only their rowids and places are sorted, not the texts.
  std::vector<std::pair<std::int64_t, std::uint32_t>> previous_by_rowid;
  previous_by_rowid.reserve(previous_ids.size());
  for (std::size_t k = 0; k < previous_ids.size(); ++k) {
    previous_by_rowid.emplace_back(previous_ids[k].rowid, static_cast<std::uint32_t>(k));
  }
  std::sort(previous_by_rowid.begin(), previous_by_rowid.end());
  auto next_outbound = outbound.cbegin();
  auto next_previous = previous_by_rowid.cbegin();
  KELM_TRY(const auto expected,
           store::read_row(lock, kCountEveryMessage, {}, store::integer_column()));
  std::vector<std::int64_t> rowids;
  std::vector<ChainMessage> messages;
  rowids.reserve(static_cast<std::size_t>(expected));
  messages.reserve(static_cast<std::size_t>(expected));
  {
    KELM_TRY(auto statement, lock->prepare(kReadChainMessages));
    while (true) {
      KELM_TRY(const bool more, statement.step());
      if (!more) break;
      const store::Row row(statement);
      KELM_TRY(auto rowid, row.integer(6));
      KELM_TRY(auto message, chain_message_from_row(row));
      while (next_outbound != outbound.cend() && *next_outbound < rowid) ++next_outbound;
      message.outbound = next_outbound != outbound.cend() && *next_outbound == rowid;
      while (next_previous != previous_by_rowid.cend() && next_previous->first < rowid) {
        ++next_previous;
      }
      if (next_previous != previous_by_rowid.cend() && next_previous->first == rowid) {
        message.chain_id = std::move(previous_ids[next_previous->second].chain_id);
      }
      rowids.push_back(rowid);
      messages.push_back(std::move(message));
    }
  }
  const auto total = static_cast<std::uint64_t>(messages.size());

  // Each subject is normalised once; its topic words serve both the counts and the key. The
  // messages of a thread share their subject, and a text already seen takes the words it gave.
  std::vector<std::vector<std::string>> subject_words;  // one entry per distinct subject text
  std::vector<std::uint64_t> subject_uses;              // messages of each entry
  std::vector<std::uint32_t> words_of(messages.size());  // each message's entry
  std::unordered_map<std::string_view, std::uint32_t> subject_entry;
  subject_entry.reserve(messages.size());
  // Each thread (account and thread id) is numbered once; its party and its messages' keys are
  // then found by number.
  std::vector<std::uint32_t> thread_of(messages.size());
  std::unordered_map<ThreadName, std::uint32_t, ThreadNameHash> thread_number;
  thread_number.reserve(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto& message = messages[i];
    const auto& subject = message.subject;
    const auto [entry, fresh] =
        subject_entry.try_emplace(subject ? std::string_view(*subject) : std::string_view(),
                                  static_cast<std::uint32_t>(subject_words.size()));
    if (fresh) {
      subject_words.push_back(topic_words(normalise_subject(entry->first)));
      subject_uses.push_back(0);
    }
    words_of[i] = entry->second;
    ++subject_uses[entry->second];
    const auto [thread, added] =
        thread_number.try_emplace(ThreadName{message.account, message.thread_id},
                                  static_cast<std::uint32_t>(thread_number.size()));
    thread_of[i] = thread->second;
  }
  WordCounts counts;
  for (std::size_t e = 0; e < subject_words.size(); ++e) {
    for (const auto& word : subject_words[e]) counts[word] += subject_uses[e];
  }
  const auto parties = numbered_thread_parties(messages, thread_of, thread_number.size());
  // The word a subject gives its key depends on the counts alone: chosen once per subject text.
  std::vector<const std::string*> chosen(subject_words.size());
  for (std::size_t e = 0; e < subject_words.size(); ++e) {
    chosen[e] = chosen_topic_word(subject_words[e], counts, total);
  }

  // A message's key follows from its thread and its subject's entry alone (an absent and an empty
  // subject both give the thread's key): each pair of them is keyed once.
  ChainStats stats;
  std::deque<std::string> ids;        // by chain number; a deque, so the map's views stay valid
  std::vector<NewChain> new_chains;   // by chain number
  std::vector<bool> thread_fallback;  // by chain number
  std::vector<std::uint32_t> chain_of(messages.size());
  std::unordered_map<std::string_view, std::uint32_t> chain_number;
  std::unordered_map<std::uint64_t, std::uint32_t> chain_of_pair;
  chain_of_pair.reserve(thread_number.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto& message = messages[i];
    const std::uint64_t pair = (std::uint64_t{thread_of[i]} << 32) | words_of[i];
    auto [known, fresh] = chain_of_pair.try_emplace(pair, 0);
    if (fresh) {
      const std::string key = chain_key_of_word(message.subject.has_value(), chosen[words_of[i]],
                                                message.thread_id, parties[thread_of[i]]);
      std::string id = message.account + "|" + key;
      const auto found = chain_number.find(id);
      if (found != chain_number.end()) {
        known->second = found->second;
      } else {
        known->second = static_cast<std::uint32_t>(ids.size());
        ids.push_back(std::move(id));
        chain_number.emplace(ids.back(), known->second);
        new_chains.push_back(NewChain{message.account, {}});
        thread_fallback.push_back(key.starts_with("thread:"));
      }
    }
    chain_of[i] = known->second;
    if (thread_fallback[known->second]) ++stats.thread_fallbacks;
    new_chains[known->second].members.push_back(i);
  }

  // The chains' id index is written in order.
  std::vector<std::uint32_t> chain_order(ids.size());
  for (std::uint32_t c = 0; c < ids.size(); ++c) chain_order[c] = c;
  std::sort(chain_order.begin(), chain_order.end(),
            [&ids](std::uint32_t a, std::uint32_t b) { return ids[a] < ids[b]; });

  std::vector<std::size_t> changed;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].chain_id != ids[chain_of[i]]) changed.push_back(i);
  }

  KELM_TRY(auto transaction, store::Transaction::begin(lock.connection()));
  // A failure anywhere below rolls the drop back with everything else.
  std::vector<DroppedIndex> dropped;
  if (changed.size() * 4 > messages.size()) {
    KELM_TRY(dropped, drop_indexes(lock, kChainIndexes));
  }
  {
    const std::size_t whole = changed.size() - changed.size() % kChainIdsPerStatement;
    if (whole > 0) {
      KELM_TRY(auto set_chain_ids,
               lock->prepare(store::values_list_sql(kSetChainIdsHead, kChainIdsPerStatement, 2,
                                                    kSetChainIdsTail)));
      std::vector<store::Param> params;
      params.reserve(2 * kChainIdsPerStatement);
      for (std::size_t start = 0; start < whole; start += kChainIdsPerStatement) {
        params.clear();
        for (std::size_t k = start; k < start + kChainIdsPerStatement; ++k) {
          params.emplace_back(rowids[changed[k]]);
          params.emplace_back(std::string_view(ids[chain_of[changed[k]]]));
        }
        KELM_TRY_VOID(bind_params(set_chain_ids, params));
        auto done = set_chain_ids.run();
        (void)set_chain_ids.reset();
        KELM_TRY_VOID(std::move(done));
      }
    }
    if (whole < changed.size()) {
      KELM_TRY(auto set_chain_id, lock->prepare(kSetChainId));
      for (std::size_t k = whole; k < changed.size(); ++k) {
        KELM_TRY_VOID(run_prepared(set_chain_id, {rowids[changed[k]], ids[chain_of[changed[k]]]}));
      }
    }
  }
  KELM_TRY_VOID(rebuild_indexes(lock, dropped));

  std::unordered_map<std::string, PreviousChain> previous;
  {
    KELM_TRY(auto statement, lock->prepare(kExistingChains));
    while (true) {
      KELM_TRY(const bool more, statement.step());
      if (!more) break;
      const store::Row row(statement);
      KELM_TRY(auto id, row.text(0));
      PreviousChain chain;
      KELM_TRY(chain.extracted_through_at, row.optional_text(1));
      KELM_TRY(chain.summary_through_at, row.optional_text(2));
      KELM_TRY(chain.summarised_count, row.optional_integer(3));
      KELM_TRY(chain.title, row.optional_text(4));
      KELM_TRY(chain.message_count, row.integer(5));
      KELM_TRY(chain.first_message_at, row.optional_text(6));
      KELM_TRY(chain.last_message_at, row.optional_text(7));
      previous.emplace(std::move(id), std::move(chain));
    }
  }
  {
    KELM_TRY(auto delete_chain, lock->prepare(kDeleteChain));
    for (const auto& [id, chain] : previous) {
      if (!chain_number.contains(id)) KELM_TRY_VOID(run_prepared(delete_chain, {id}));
    }
  }

  // Most rows new or changed (the first run over a mailbox, a shift of the word counts): the
  // chains' own indexes are built once afterwards rather than kept current row by row.
  std::size_t kept_rows = 0;
  for (std::uint32_t number = 0; number < ids.size(); ++number) {
    kept_rows += previous.contains(ids[number]);
  }
  std::vector<DroppedIndex> dropped_chain_indexes;
  if ((ids.size() - kept_rows) * 2 > ids.size()) {
    KELM_TRY(dropped_chain_indexes, drop_indexes(lock, kChainsTableIndexes));
  }
  KELM_TRY(auto upsert_chain, lock->prepare(kUpsertChain));
  KELM_TRY(auto reset_summary, lock->prepare(kResetSummary));
  KELM_TRY(auto set_watermark, lock->prepare(kSetExtractionWatermark));
  for (const std::uint32_t number : chain_order) {
    const std::string& id = ids[number];
    const NewChain& chain = new_chains[number];
    const ChainMessage* newest = &messages[chain.members.front()];
    std::string_view first_at = newest->received_at;
    std::string_view last_at = newest->received_at;
    for (std::size_t index : chain.members) {
      const auto& member = messages[index];
      if (member.received_at >= newest->received_at) newest = &member;
      first_at = std::min(first_at, std::string_view(member.received_at));
      last_at = std::max(last_at, std::string_view(member.received_at));
    }
    const std::string_view key = std::string_view(id).substr(id.find('|') + 1);
    const std::string title = chain_title(key, newest->subject);
    const auto size = static_cast<std::int64_t>(chain.members.size());
    const auto before = previous.find(id);
    const bool unchanged = before != previous.end() && before->second.title == title &&
                           before->second.message_count == size &&
                           before->second.first_message_at == first_at &&
                           before->second.last_message_at == last_at;
    if (!unchanged) {
      KELM_TRY_VOID(run_prepared(upsert_chain, {id, chain.account, key, title, size,
                                                std::string(first_at), std::string(last_at)}));
    }
    stats.largest = std::max<std::uint64_t>(stats.largest, chain.members.size());
    if (chain.members.size() == 1) ++stats.singletons;

    if (before != previous.end() && before->second.summary_through_at &&
        before->second.summarised_count) {
      const std::string& through = *before->second.summary_through_at;
      std::int64_t covered = 0;
      for (std::size_t index : chain.members) covered += messages[index].received_at <= through;
      if (covered != *before->second.summarised_count) {
        KELM_TRY_VOID(run_prepared(reset_summary, {id}));
        ++stats.summaries_invalidated;
      }
    }

    // The merged chain is read only as far as every chain its members came from was read.
    std::optional<std::string> watermark;
    bool unknown = false;
    for (std::size_t index : chain.members) {
      const auto& old_id = messages[index].chain_id;
      // Most members stay where they were: their chain's own row was looked up already.
      const auto old = !old_id ? previous.end() : *old_id == id ? before : previous.find(*old_id);
      if (old == previous.end() || !old->second.extracted_through_at) {
        unknown = true;
        break;
      }
      if (!watermark || *old->second.extracted_through_at < *watermark) {
        watermark = old->second.extracted_through_at;
      }
    }
    if (unknown) watermark.reset();
    // The statement itself writes only a different watermark; a row known to hold it is left alone.
    // A chain inserted above starts without one.
    const bool known = before != previous.end() ? before->second.extracted_through_at == watermark
                                                : !watermark.has_value();
    if (!known) {
      KELM_TRY_VOID(run_prepared(set_watermark, {id, watermark}));
    }
  }
  stats.chains = ids.size();
  KELM_TRY_VOID(rebuild_indexes(lock, dropped_chain_indexes));

  KELM_TRY_VOID(store::rekey_obligations(lock.connection()));
  KELM_TRY_VOID(store::upsert_setting_locked(lock, kChainsAssignedThrough, counted, now_rfc3339()));
  KELM_TRY_VOID(transaction.commit());
  return stats;
}

}  // namespace kelm::index
