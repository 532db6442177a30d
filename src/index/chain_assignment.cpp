#include "index/chain_assignment.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/time.h"
#include "index/chain_keys.h"
#include "index/rows_query.h"
#include "store/batches.h"
#include "store/rekey.h"
#include "store/schema.h"
#include "store/settings.h"

namespace kelm::index {
namespace {

// --- What both kinds of run share ---------------------------------------------------------------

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

constexpr std::string_view kChainRow = R"sql(
  SELECT id, extracted_through_at, summary_through_at, summarised_count, title, message_count,
         first_message_at, last_message_at
  FROM chains WHERE id = ?1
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

// The words are written in their key order, a few hundred to a statement.
constexpr std::size_t kWordRowsPerStatement = 200;
constexpr std::string_view kInsertWordsHead =
    "INSERT OR IGNORE INTO chain_words (word, message_rowid) VALUES ";
constexpr std::string_view kInsertCountsHead = "INSERT INTO chain_word_counts (word, uses) VALUES ";
constexpr std::string_view kClearLogs =
    "DELETE FROM chain_inputs_changed; DELETE FROM chains_changed";
// While it holds, the logs' triggers leave the run's own writes out (schema.cpp).
constexpr std::string_view kRunWrites = "INSERT INTO chains_changed (id) VALUES ('')";

// A chain's row as it stood before the run.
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

Result<std::pair<std::string, PreviousChain>> previous_chain_from_row(const store::Row& row) {
  std::pair<std::string, PreviousChain> out;
  auto& chain = out.second;
  KELM_TRY(out.first, row.text(0));
  KELM_TRY(chain.extracted_through_at, row.optional_text(1));
  KELM_TRY(chain.summary_through_at, row.optional_text(2));
  KELM_TRY(chain.summarised_count, row.optional_integer(3));
  KELM_TRY(chain.title, row.optional_text(4));
  KELM_TRY(chain.message_count, row.integer(5));
  KELM_TRY(chain.first_message_at, row.optional_text(6));
  KELM_TRY(chain.last_message_at, row.optional_text(7));
  return out;
}

Result<void> run_prepared(store::Statement& statement, store::Params params) {
  KELM_TRY_VOID(
      bind_params(statement, std::span<const store::Param>(params.begin(), params.size())));
  auto done = statement.run();
  (void)statement.reset();
  return done;
}

// Runs a statement of `head` followed by a VALUES list, for rows of two values each.
template <class Bind>
Result<void> insert_pairs(store::StoreLock& lock, std::string_view head, std::size_t rows,
                          Bind&& bind) {
  std::optional<store::Statement> whole;
  std::vector<store::Param> params;
  for (std::size_t start = 0; start < rows; start += kWordRowsPerStatement) {
    const std::size_t count = std::min(kWordRowsPerStatement, rows - start);
    std::optional<store::Statement> part;
    store::Statement* statement = nullptr;
    if (count == kWordRowsPerStatement) {
      if (!whole) {
        KELM_TRY(auto prepared,
                 lock->prepare(store::values_list_sql(head, kWordRowsPerStatement, 2, "")));
        whole = std::move(prepared);
      }
      statement = &*whole;
    } else {
      KELM_TRY(auto prepared, lock->prepare(store::values_list_sql(head, count, 2, "")));
      part = std::move(prepared);
      statement = &*part;
    }
    params.clear();
    for (std::size_t i = start; i < start + count; ++i) bind(i, params);
    KELM_TRY_VOID(bind_params(*statement, params));
    auto done = statement->run();
    (void)statement->reset();
    KELM_TRY_VOID(std::move(done));
  }
  return ok();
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
// Makes this connection's planner read the statistics again (its own copy is loaded with the
// schema).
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

// Writes the chain id of each (rowid, chain id) pair; most of all messages at once with the
// chain indexes built again afterwards.
Result<void> write_chain_ids(store::StoreLock& lock,
                             const std::vector<std::pair<std::int64_t, std::string_view>>& changed,
                             std::int64_t messages) {
  std::vector<DroppedIndex> dropped;
  if (static_cast<std::int64_t>(changed.size()) * 4 > messages) {
    KELM_TRY(dropped, drop_indexes(lock, kChainIndexes));
  }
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
        params.emplace_back(changed[k].first);
        params.emplace_back(changed[k].second);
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
      KELM_TRY_VOID(run_prepared(set_chain_id, {changed[k].first, changed[k].second}));
    }
  }
  return rebuild_indexes(lock, dropped);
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

// What one chain comes to from its members: the values of its row and the outcome of the summary
// and extraction watermark rules. Members are added in any order; `rowid` breaks ties of time as
// the order in which a complete run reads them (the later wins).
class ChainTally {
 public:
  explicit ChainTally(const PreviousChain* before) : before_(before) {}

  // A member: its time, its rowid and its chain before the run (none when it had none), and that
  // chain's row before the run (none when it had none).
  void add(std::string_view received_at, std::int64_t rowid, const PreviousChain* was_in,
           bool had_chain) {
    if (size_ == 0 || received_at > newest_at_ ||
        (received_at == newest_at_ && rowid > newest_rowid_)) {
      newest_at_ = received_at;
      newest_rowid_ = rowid;
    }
    if (size_ == 0 || received_at < first_at_) first_at_ = received_at;
    if (size_ == 0 || received_at > last_at_) last_at_ = received_at;
    ++size_;
    if (before_ && before_->summary_through_at && before_->summarised_count) {
      covered_ += received_at <= *before_->summary_through_at;
    }
    if (!had_chain || !was_in || !was_in->extracted_through_at) {
      unknown_watermark_ = true;
    } else if (!watermark_ || *was_in->extracted_through_at < *watermark_) {
      watermark_ = *was_in->extracted_through_at;
    }
  }

  std::int64_t size() const { return size_; }
  std::int64_t newest_rowid() const { return newest_rowid_; }
  std::string_view first_at() const { return first_at_; }
  std::string_view last_at() const { return last_at_; }

  bool row_unchanged(std::string_view title) const {
    return before_ && before_->title == title && before_->message_count == size_ &&
           before_->first_message_at == first_at_ && before_->last_message_at == last_at_;
  }
  // The summary rule: a summary whose covered messages changed is reset.
  bool summary_invalidated() const {
    return before_ && before_->summary_through_at && before_->summarised_count &&
           covered_ != *before_->summarised_count;
  }
  // The merged chain is read only as far as every chain its members came from was read.
  std::optional<std::string> watermark() const {
    if (unknown_watermark_ || !watermark_) return std::nullopt;
    return std::string(*watermark_);
  }
  // The statement itself writes only a different watermark; a row known to hold it is left alone.
  // A chain inserted by the run starts without one.
  bool watermark_known(const std::optional<std::string>& watermark) const {
    return before_ ? before_->extracted_through_at == watermark : !watermark.has_value();
  }

 private:
  const PreviousChain* before_;
  std::int64_t size_ = 0;
  std::string_view newest_at_;
  std::int64_t newest_rowid_ = 0;
  std::string_view first_at_;
  std::string_view last_at_;
  std::int64_t covered_ = 0;
  bool unknown_watermark_ = false;
  std::optional<std::string_view> watermark_;
};

struct ChainWrites {
  store::Statement upsert;
  store::Statement reset_summary;
  store::Statement set_watermark;
  store::Statement remove;
};

Result<ChainWrites> prepare_chain_writes(store::StoreLock& lock) {
  KELM_TRY(auto upsert, lock->prepare(kUpsertChain));
  KELM_TRY(auto reset_summary, lock->prepare(kResetSummary));
  KELM_TRY(auto set_watermark, lock->prepare(kSetExtractionWatermark));
  KELM_TRY(auto remove, lock->prepare(kDeleteChain));
  return ChainWrites{std::move(upsert), std::move(reset_summary), std::move(set_watermark),
                     std::move(remove)};
}

// Writes one chain's row as its tally gives it; answers whether its summary was reset.
Result<bool> write_chain(ChainWrites& writes, std::string_view id, std::string_view account,
                         const ChainTally& tally,
                         const std::optional<std::string>& newest_subject) {
  const std::string_view key = id.substr(id.find('|') + 1);
  const std::string title = chain_title(key, newest_subject);
  if (!tally.row_unchanged(title)) {
    KELM_TRY_VOID(
        run_prepared(writes.upsert, {id, account, key, title, tally.size(),
                                     std::string(tally.first_at()), std::string(tally.last_at())}));
  }
  const bool reset = tally.summary_invalidated();
  if (reset) KELM_TRY_VOID(run_prepared(writes.reset_summary, {id}));
  const auto watermark = tally.watermark();
  if (!tally.watermark_known(watermark)) {
    KELM_TRY_VOID(run_prepared(writes.set_watermark, {id, watermark}));
  }
  return reset;
}

Result<void> finish_run(store::StoreLock& lock, const std::string& counted) {
  KELM_TRY_VOID(store::rekey_obligations(lock.connection()));
  KELM_TRY_VOID(lock->exec(kClearLogs));
  const std::string now = now_rfc3339();
  KELM_TRY_VOID(store::upsert_setting_locked(lock, kChainsAssignedThrough, counted, now));
  KELM_TRY_VOID(store::upsert_setting_locked(lock, store::kChainWordsThrough, counted, now));
  return ok();
}

// The topic words of a stored subject (an absent one has none).
std::vector<std::string> words_of(const std::optional<std::string>& subject) {
  if (!subject) return {};
  return topic_words(normalise_subject(*subject));
}

// --- Deriving every chain -----------------------------------------------------------------------

// Texts kept for the length of a run at addresses that do not move, so that views of them can
// key the run's maps. A mailbox repeats most of its texts (addresses, threads, subjects of
// replies); each is kept once.
class TextArena {
 public:
  std::string_view keep(std::string_view text) {
    if (text.empty()) return {};
    if (text.size() > kBlock / 8) {
      large_.push_back(std::make_unique<char[]>(text.size()));
      std::memcpy(large_.back().get(), text.data(), text.size());
      return {large_.back().get(), text.size()};
    }
    if (blocks_.empty() || used_ + text.size() > kBlock) {
      blocks_.push_back(std::make_unique<char[]>(kBlock));
      used_ = 0;
    }
    char* at = blocks_.back().get() + used_;
    std::memcpy(at, text.data(), text.size());
    used_ += text.size();
    return {at, text.size()};
  }

 private:
  static constexpr std::size_t kBlock = 64 * 1024;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::vector<std::unique_ptr<char[]>> large_;
  std::size_t used_ = 0;
};

// A thread as the chains see it: the account and the thread id.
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

constexpr std::uint32_t kNone = 0xffffffffu;

// One message of the whole read, as small as the run can keep it: its texts are views into the
// arena, its thread, subject and chains numbers.
struct ReadMessage {
  std::int64_t rowid = 0;
  std::string_view received_at;
  std::uint32_t thread = 0;
  std::uint32_t subject = 0;
  std::uint32_t previous = kNone;  // the chain it was in, by number among the previous ids
  std::uint32_t chain = 0;         // the chain it is in now
};

// One distinct subject text: its topic words (places in the run's word list) and the word its key
// takes once the counts are known.
struct SubjectEntry {
  std::string_view text;
  std::uint32_t words_begin = 0;
  std::uint32_t words_end = 0;
  std::uint32_t chosen = kNone;
};

// The best offer of a thread's party so far (chain_keys' rule 6).
struct ThreadParty {
  int rank = 0;
  std::string_view received_at;
  std::string_view party;
};

// In rowid order, from the copy of these columns kept for this read (the table's own pages hold
// the bodies' first bytes, and a walk of them reads most of the mailbox's text).
constexpr std::string_view kReadChainMessages = R"sql(
  SELECT account, thread_id, subject, received_at, from_email, to_emails, rowid
  FROM messages INDEXED BY messages_chain_read ORDER BY rowid
)sql";

// The previous chain ids, from the chain index alone (it holds the rowid).
constexpr std::string_view kPreviousChainIds =
    "SELECT rowid, chain_id FROM messages WHERE chain_id IS NOT NULL";

// The outbound rows, from the index of sent mail alone (it holds the rowid).
constexpr std::string_view kOutboundRowids =
    "SELECT rowid FROM messages WHERE direction IN ('out', 'outbound')";

constexpr std::string_view kCountMessages = "SELECT COUNT(*) FROM messages";

constexpr std::string_view kStoredWords =
    "SELECT word, message_rowid FROM chain_words ORDER BY word, message_rowid";
constexpr std::string_view kStoredWordUses =
    "SELECT word, uses FROM chain_word_counts ORDER BY word";
constexpr std::string_view kDeleteWord =
    "DELETE FROM chain_words WHERE word = ?1 AND message_rowid = ?2";
constexpr std::string_view kDeleteWordAnyUses =
    "DELETE FROM chain_word_counts WHERE word = ?1 AND uses = ?2";

// Makes a table of (text, integer) rows, read in key order by `stored`, hold the `size` rows that
// `wanted(i)` gives in the same order: rows it lacks are inserted with `insert_head`, rows it holds
// in excess deleted one by one with `remove`.
template <class Wanted>
Result<void> write_differences(store::StoreLock& lock, std::string_view stored,
                               std::string_view remove, std::string_view insert_head,
                               std::size_t size, Wanted&& wanted) {
  std::vector<std::pair<std::string, std::int64_t>> excess;
  std::vector<std::size_t> missing;
  {
    KELM_TRY(auto statement, lock->prepare(stored));
    std::size_t next = 0;
    while (true) {
      KELM_TRY(const bool more, statement.step());
      if (!more) break;
      const store::Row row(statement);
      KELM_TRY(const std::string_view text, row.text_view(0));
      KELM_TRY(const std::int64_t number, row.integer(1));
      const std::pair<std::string_view, std::int64_t> held(text, number);
      while (next < size && wanted(next) < held) missing.push_back(next++);
      if (next < size && wanted(next) == held) {
        ++next;
      } else {
        excess.emplace_back(std::string(text), number);
      }
    }
    while (next < size) missing.push_back(next++);
  }
  KELM_TRY(auto delete_row, lock->prepare(remove));
  for (const auto& [text, number] : excess) {
    KELM_TRY_VOID(run_prepared(delete_row, {text, number}));
  }
  return insert_pairs(lock, insert_head, missing.size(),
                      [&](std::size_t i, std::vector<store::Param>& params) {
                        const auto [text, number] = wanted(missing[i]);
                        params.emplace_back(text);
                        params.emplace_back(number);
                      });
}

Result<ChainStats> assign_all(store::StoreLock& lock, const std::string& counted) {
  TextArena arena;

  // The chains as they stood, each known by number; a message's previous chain is found by its
  // id among them (an id without a row gets a number without a row).
  std::vector<std::string_view> previous_ids;
  std::vector<std::optional<PreviousChain>> previous_rows;
  std::unordered_map<std::string_view, std::uint32_t> previous_number;
  {
    KELM_TRY(auto statement, lock->prepare(kExistingChains));
    while (true) {
      KELM_TRY(const bool more, statement.step());
      if (!more) break;
      KELM_TRY(auto read, previous_chain_from_row(store::Row(statement)));
      const std::string_view id = arena.keep(read.first);
      if (!previous_number.try_emplace(id, static_cast<std::uint32_t>(previous_ids.size()))
               .second) {
        continue;
      }
      previous_ids.push_back(id);
      previous_rows.emplace_back(std::move(read.second));
    }
  }
  const auto previous_of = [&](std::string_view id) -> std::uint32_t {
    const auto found = previous_number.find(id);
    if (found != previous_number.end()) return found->second;
    const std::string_view kept = arena.keep(id);
    const auto number = static_cast<std::uint32_t>(previous_ids.size());
    previous_ids.push_back(kept);
    previous_rows.emplace_back(std::nullopt);
    previous_number.emplace(kept, number);
    return number;
  };
  // The messages come in rowid order: walking the sorted outbound rowids and previous chains
  // beside them answers each message's without a lookup.
  std::vector<std::pair<std::int64_t, std::uint32_t>> previous_by_rowid;
  {
    KELM_TRY(auto statement, lock->prepare(kPreviousChainIds));
    while (true) {
      KELM_TRY(const bool more, statement.step());
      if (!more) break;
      const store::Row row(statement);
      KELM_TRY(const auto rowid, row.integer(0));
      KELM_TRY(const auto id, row.text(1));
      previous_by_rowid.emplace_back(rowid, previous_of(id));
    }
  }
  std::sort(previous_by_rowid.begin(), previous_by_rowid.end());
  KELM_TRY(auto outbound, read_rows(lock, kOutboundRowids, {}, store::integer_column()));
  std::sort(outbound.begin(), outbound.end());
  KELM_TRY(const auto expected, store::read_row(lock, kCountMessages, {}, store::integer_column()));

  std::vector<ReadMessage> messages;
  messages.reserve(static_cast<std::size_t>(expected));
  // Each subject text is normalised once; its topic words serve both the counts and the key.
  std::vector<SubjectEntry> subjects;
  std::unordered_map<std::string_view, std::uint32_t> subject_number;
  std::vector<std::uint32_t> subject_words;  // word places, by the entries' ranges
  std::vector<std::string_view> words;       // by place
  std::vector<std::uint64_t> word_uses;      // messages whose topic words hold it, by place
  std::unordered_map<std::string_view, std::uint32_t> word_number;
  // Each thread (account and thread id) is numbered once, with the best offer of its party.
  std::vector<ThreadName> threads;
  std::vector<ThreadParty> parties;
  std::unordered_map<ThreadName, std::uint32_t, ThreadNameHash> thread_number;
  // A mailbox has far fewer correspondents than messages: each address text is reduced once. The
  // reduction trims first, so an untrimmed recipient line gives what its trimmed text would.
  std::unordered_map<std::string_view, std::string_view> party_of;
  const auto party = [&](std::string_view address) -> std::string_view {
    const auto found = party_of.find(address);
    if (found != party_of.end()) return found->second;
    const std::string_view kept = arena.keep(address_party(address));
    party_of.emplace(arena.keep(address), kept);
    return kept;
  };
  {
    auto next_outbound = outbound.cbegin();
    auto next_previous = previous_by_rowid.cbegin();
    KELM_TRY(auto statement, lock->prepare(kReadChainMessages));
    while (true) {
      KELM_TRY(const bool more, statement.step());
      if (!more) break;
      const store::Row row(statement);
      ReadMessage message;
      KELM_TRY(message.rowid, row.integer(6));
      // Read in place; what the run keeps of them goes into the arena.
      KELM_TRY(const std::string_view account, row.text_view(0));
      KELM_TRY(const std::string_view thread_id, row.text_view(1));
      KELM_TRY(const auto subject_text, row.optional_text_view(2));
      KELM_TRY(const std::string_view received_at, row.text_view(3));
      KELM_TRY(const std::string_view from_email, row.text_view(4));
      KELM_TRY(const auto to_emails, row.optional_text_view(5));
      const std::string_view subject = subject_text.value_or(std::string_view());
      message.received_at = arena.keep(received_at);

      while (next_outbound != outbound.cend() && *next_outbound < message.rowid) ++next_outbound;
      const bool is_outbound = next_outbound != outbound.cend() && *next_outbound == message.rowid;
      while (next_previous != previous_by_rowid.cend() && next_previous->first < message.rowid) {
        ++next_previous;
      }
      if (next_previous != previous_by_rowid.cend() && next_previous->first == message.rowid) {
        message.previous = next_previous->second;
      }

      // An absent and an empty subject both give the thread's key and no title.
      auto entry = subject_number.find(subject);
      if (entry == subject_number.end()) {
        SubjectEntry fresh;
        fresh.text = arena.keep(subject);
        fresh.words_begin = static_cast<std::uint32_t>(subject_words.size());
        for (const auto& word : topic_words(normalise_subject(subject))) {
          auto known = word_number.find(word);
          if (known == word_number.end()) {
            const std::string_view kept = arena.keep(word);
            known = word_number.emplace(kept, static_cast<std::uint32_t>(words.size())).first;
            words.push_back(kept);
            word_uses.push_back(0);
          }
          subject_words.push_back(known->second);
        }
        fresh.words_end = static_cast<std::uint32_t>(subject_words.size());
        entry =
            subject_number.emplace(fresh.text, static_cast<std::uint32_t>(subjects.size())).first;
        subjects.push_back(fresh);
      }
      message.subject = entry->second;
      const SubjectEntry& used = subjects[entry->second];
      for (std::uint32_t w = used.words_begin; w < used.words_end; ++w)
        ++word_uses[subject_words[w]];

      auto thread = thread_number.find(ThreadName{account, thread_id});
      const PartyOffer offer = party_offer(is_outbound, from_email, to_emails);
      const std::string_view offered = party(offer.address);
      if (thread == thread_number.end()) {
        const ThreadName kept{arena.keep(account), arena.keep(thread_id)};
        thread = thread_number.emplace(kept, static_cast<std::uint32_t>(threads.size())).first;
        threads.push_back(kept);
        parties.push_back(ThreadParty{offer.rank, message.received_at, offered});
      } else {
        ThreadParty& best = parties[thread->second];
        if (party_offer_beats(offer.rank, message.received_at, offered, best.rank, best.received_at,
                              best.party)) {
          best = ThreadParty{offer.rank, message.received_at, offered};
        }
      }
      message.thread = thread->second;
      messages.push_back(message);
    }
  }
  const auto total = static_cast<std::uint64_t>(messages.size());

  // The word a subject gives its key depends on the counts alone: chosen once per subject text.
  const auto cap = frequency_cap(total);
  for (auto& entry : subjects) {
    const std::uint32_t* places = subject_words.data() + entry.words_begin;
    const auto chosen = chosen_word_place(
        entry.words_end - entry.words_begin, [&](std::size_t i) { return words[places[i]]; },
        [&](std::size_t i) { return word_uses[places[i]]; }, cap);
    if (chosen) entry.chosen = places[*chosen];
  }

  // A message's key follows from its thread and its subject's entry alone: each pair of them is
  // keyed once.
  ChainStats stats;
  std::deque<std::string> ids;  // by chain number; a deque, so the map's views stay valid
  std::vector<std::string_view> accounts;
  std::vector<bool> thread_keys;
  std::vector<ChainTally> tallies;
  std::unordered_map<std::string_view, std::uint32_t> chain_number;
  std::unordered_map<std::uint64_t, std::uint32_t> chain_of_pair;
  chain_of_pair.reserve(threads.size());
  for (auto& message : messages) {
    const std::uint64_t pair = (std::uint64_t{message.thread} << 32) | message.subject;
    auto [known, fresh] = chain_of_pair.try_emplace(pair, 0);
    if (fresh) {
      const SubjectEntry& subject = subjects[message.subject];
      std::string chosen;
      if (subject.chosen != kNone) chosen = std::string(words[subject.chosen]);
      const ThreadName& thread = threads[message.thread];
      const std::string key = chain_key_of_word(true, subject.chosen != kNone ? &chosen : nullptr,
                                                thread.thread_id, parties[message.thread].party);
      std::string id = std::string(thread.account) + "|" + key;
      const auto found = chain_number.find(id);
      if (found != chain_number.end()) {
        known->second = found->second;
      } else {
        known->second = static_cast<std::uint32_t>(ids.size());
        ids.push_back(std::move(id));
        chain_number.emplace(ids.back(), known->second);
        accounts.push_back(thread.account);
        thread_keys.push_back(key.starts_with("thread:"));
        const auto before = previous_number.find(ids.back());
        const PreviousChain* row = nullptr;
        if (before != previous_number.end() && previous_rows[before->second]) {
          row = &*previous_rows[before->second];
        }
        tallies.emplace_back(row);
      }
    }
    message.chain = known->second;
    if (thread_keys[message.chain]) ++stats.thread_fallbacks;
    const PreviousChain* was_in = nullptr;
    if (message.previous != kNone && previous_rows[message.previous]) {
      was_in = &*previous_rows[message.previous];
    }
    tallies[message.chain].add(message.received_at, message.rowid, was_in,
                               message.previous != kNone);
  }

  std::vector<std::pair<std::int64_t, std::string_view>> changed;
  for (const auto& message : messages) {
    const std::string_view now_in = ids[message.chain];
    if (message.previous == kNone || previous_ids[message.previous] != now_in) {
      changed.emplace_back(message.rowid, now_in);
    }
  }

  KELM_TRY(auto transaction, store::Transaction::begin(lock.connection()));
  KELM_TRY_VOID(lock->exec(kRunWrites));
  // A failure anywhere below rolls the drops back with everything else.
  KELM_TRY_VOID(write_chain_ids(lock, changed, static_cast<std::int64_t>(messages.size())));
  {
    KELM_TRY(auto delete_chain, lock->prepare(kDeleteChain));
    for (std::uint32_t p = 0; p < previous_ids.size(); ++p) {
      if (!previous_rows[p]) continue;
      if (!chain_number.contains(previous_ids[p])) {
        KELM_TRY_VOID(run_prepared(delete_chain, {previous_ids[p]}));
      }
    }
  }

  // Most rows new or changed (the first run over a mailbox, a shift of the word counts): the
  // chains' own indexes are built once afterwards rather than kept current row by row.
  std::size_t kept_rows = 0;
  for (const auto& id : ids) {
    const auto before = previous_number.find(id);
    kept_rows += before != previous_number.end() && previous_rows[before->second].has_value();
  }
  std::vector<DroppedIndex> dropped_chain_indexes;
  if ((ids.size() - kept_rows) * 2 > ids.size()) {
    KELM_TRY(dropped_chain_indexes, drop_indexes(lock, kChainsTableIndexes));
  }
  // The newest member of each chain, for its title.
  std::unordered_map<std::int64_t, std::uint32_t> newest_subject;
  newest_subject.reserve(ids.size());
  for (const auto& tally : tallies) newest_subject.emplace(tally.newest_rowid(), kNone);
  for (const auto& message : messages) {
    const auto found = newest_subject.find(message.rowid);
    if (found != newest_subject.end()) found->second = message.subject;
  }
  // The chains' id index is written in order.
  std::vector<std::uint32_t> chain_order(ids.size());
  for (std::uint32_t c = 0; c < ids.size(); ++c) chain_order[c] = c;
  std::sort(chain_order.begin(), chain_order.end(),
            [&ids](std::uint32_t a, std::uint32_t b) { return ids[a] < ids[b]; });
  KELM_TRY(auto writes, prepare_chain_writes(lock));
  for (const std::uint32_t number : chain_order) {
    const ChainTally& tally = tallies[number];
    const std::string_view subject = subjects[newest_subject.at(tally.newest_rowid())].text;
    KELM_TRY(const bool reset,
             write_chain(writes, ids[number], accounts[number], tally, std::string(subject)));
    stats.summaries_invalidated += reset;
    stats.largest =
        std::max<std::uint64_t>(stats.largest, static_cast<std::uint64_t>(tally.size()));
    if (tally.size() == 1) ++stats.singletons;
  }
  stats.chains = ids.size();
  KELM_TRY_VOID(rebuild_indexes(lock, dropped_chain_indexes));

  // The words of every message, each with its count, in the tables' key order. Most of a table
  // usually holds already what the run finds (a run over every message seldom follows a change of
  // most subjects): only what differs is written.
  std::vector<std::uint32_t> word_order(words.size());
  for (std::uint32_t w = 0; w < words.size(); ++w) word_order[w] = w;
  std::sort(word_order.begin(), word_order.end(),
            [&words](std::uint32_t a, std::uint32_t b) { return words[a] < words[b]; });
  std::vector<std::uint32_t> rank(words.size());
  for (std::uint32_t r = 0; r < word_order.size(); ++r) rank[word_order[r]] = r;
  std::vector<std::pair<std::uint32_t, std::int64_t>> entries;  // (word rank, rowid)
  for (const auto& message : messages) {
    const SubjectEntry& subject = subjects[message.subject];
    for (std::uint32_t w = subject.words_begin; w < subject.words_end; ++w) {
      entries.emplace_back(rank[subject_words[w]], message.rowid);
    }
  }
  std::sort(entries.begin(), entries.end());
  KELM_TRY_VOID(write_differences(
      lock, kStoredWords, kDeleteWord, kInsertWordsHead, entries.size(), [&](std::size_t i) {
        return std::pair(words[word_order[entries[i].first]], entries[i].second);
      }));
  KELM_TRY_VOID(write_differences(
      lock, kStoredWordUses, kDeleteWordAnyUses, kInsertCountsHead, word_order.size(),
      [&](std::size_t i) {
        return std::pair(words[word_order[i]], static_cast<std::int64_t>(word_uses[word_order[i]]));
      }));

  KELM_TRY_VOID(finish_run(lock, counted));
  KELM_TRY_VOID(transaction.commit());
  return stats;
}

// --- Deriving what the writes since the last run touched ----------------------------------------

// A message as it stands now, with what its chain is made of.
struct StoredMessage {
  std::int64_t rowid = 0;
  std::string account;
  std::string thread_id;
  std::optional<std::string> subject;
  std::string received_at;
  std::string from_email;
  std::optional<std::string> to_emails;
  bool outbound = false;
  std::optional<std::string> chain_id;
};

#define KELM_STORED_MESSAGE_COLUMNS                                                 \
  "SELECT rowid, account, thread_id, subject, received_at, from_email, to_emails, " \
  "COALESCE(direction IN ('out', 'outbound'), 0), chain_id FROM messages "

constexpr std::string_view kStoredMessage = KELM_STORED_MESSAGE_COLUMNS "WHERE rowid = ?1";

#undef KELM_STORED_MESSAGE_COLUMNS

Result<StoredMessage> stored_message_from_row(const store::Row& row) {
  StoredMessage m;
  KELM_TRY(m.rowid, row.integer(0));
  KELM_TRY(m.account, row.text(1));
  KELM_TRY(m.thread_id, row.text(2));
  KELM_TRY(m.subject, row.optional_text(3));
  KELM_TRY(m.received_at, row.text(4));
  KELM_TRY(m.from_email, row.text(5));
  KELM_TRY(m.to_emails, row.optional_text(6));
  KELM_TRY(m.outbound, row.flag(7));
  KELM_TRY(m.chain_id, row.optional_text(8));
  return m;
}

// A message written since the last run, with what that run saw of it (`listed`: it was there).
struct LoggedMessage {
  std::int64_t rowid = 0;
  bool listed = false;
  std::string account;
  std::string thread_id;
  std::optional<std::string> subject;
  std::optional<std::string> chain_id;
  std::string from_email;
  std::optional<std::string> to_emails;
  std::string received_at;
  bool outbound = false;
};

constexpr std::string_view kCountLogged = "SELECT COUNT(*) FROM chain_inputs_changed";
constexpr std::string_view kLoggedMessages = R"sql(
  SELECT message_rowid, listed, account, thread_id, subject, chain_id, from_email, to_emails,
         received_at, COALESCE(direction IN ('out', 'outbound'), 0)
  FROM chain_inputs_changed
)sql";
// What each message of a thread offers as its party, from the thread index alone; the recipients
// of the founder's mail are read from its rows.
constexpr std::string_view kThreadOffers = R"sql(
  SELECT rowid, received_at, COALESCE(direction IN ('out', 'outbound'), 0), from_email
  FROM messages WHERE thread_id = ?1 AND account = ?2
)sql";
constexpr std::string_view kRecipientsOf = "SELECT to_emails FROM messages WHERE rowid = ?1";
constexpr std::string_view kLoggedChains = "SELECT id FROM chains_changed WHERE id <> ''";
constexpr std::string_view kWordUses = "SELECT uses FROM chain_word_counts WHERE word = ?1";
constexpr std::string_view kMessagesWithWord =
    "SELECT message_rowid FROM chain_words WHERE word = ?1";
constexpr std::string_view kChainMembers =
    "SELECT rowid, received_at FROM messages WHERE chain_id = ?1";
constexpr std::string_view kSubjectOf = "SELECT subject FROM messages WHERE rowid = ?1";
constexpr std::string_view kAccountOf = "SELECT account FROM messages WHERE rowid = ?1";
constexpr std::string_view kInsertWord =
    "INSERT OR IGNORE INTO chain_words (word, message_rowid) VALUES (?1, ?2)";
constexpr std::string_view kSetWordUses = R"sql(
  INSERT INTO chain_word_counts (word, uses) VALUES (?1, ?2)
  ON CONFLICT(word) DO UPDATE SET uses = excluded.uses
)sql";
constexpr std::string_view kDeleteWordUses = "DELETE FROM chain_word_counts WHERE word = ?1";

using ThreadKey = std::pair<std::string, std::string>;  // account, thread id

// The key of a chain id whose account is given: none when the id is not that account's.
std::optional<std::string_view> key_of(std::string_view chain_id, std::string_view account) {
  if (chain_id.size() <= account.size() || !chain_id.starts_with(account) ||
      chain_id[account.size()] != '|') {
    return std::nullopt;
  }
  return chain_id.substr(account.size() + 1);
}

// Answers none when the writes since the last run are not for this kind of run: the cap moved,
// or so much was written that deriving every chain costs less.
Result<std::optional<ChainStats>> assign_changed(store::StoreLock& lock,
                                                 const std::string& counted) {
  KELM_TRY(const auto total, store::read_row(lock, kCountMessages, {}, store::integer_column()));
  KELM_TRY(const auto written, store::read_row(lock, kCountLogged, {}, store::integer_column()));
  if (written * 2 > total) return std::optional<ChainStats>();
  KELM_TRY(const auto logged,
           read_rows(lock, kLoggedMessages, {}, [](const store::Row& row) -> Result<LoggedMessage> {
             LoggedMessage m;
             KELM_TRY(m.rowid, row.integer(0));
             KELM_TRY(m.listed, row.flag(1));
             if (m.listed) {
               KELM_TRY(m.account, row.text(2));
               KELM_TRY(m.thread_id, row.text(3));
               KELM_TRY(m.subject, row.optional_text(4));
               KELM_TRY(m.chain_id, row.optional_text(5));
               KELM_TRY(m.from_email, row.text(6));
               KELM_TRY(m.to_emails, row.optional_text(7));
               KELM_TRY(m.received_at, row.text(8));
               KELM_TRY(m.outbound, row.flag(9));
             }
             return m;
           }));
  KELM_TRY(const auto logged_chains, read_rows(lock, kLoggedChains, {}, store::text_column()));

  // What is to be keyed again, by rowid: every logged message still there, first.
  std::map<std::int64_t, StoredMessage> affected;
  std::unordered_set<std::int64_t> logged_rowids;
  std::int64_t before_total = total;
  {
    KELM_TRY(auto read, lock->prepare_cached(kStoredMessage));
    for (const auto& entry : logged) {
      logged_rowids.insert(entry.rowid);
      KELM_TRY(auto now, store::read_optional_row(read, {entry.rowid}, stored_message_from_row));
      if (now) affected.emplace(entry.rowid, std::move(*now));
      if (now && !entry.listed) --before_total;
      if (!now && entry.listed) ++before_total;
    }
  }
  const auto cap = frequency_cap(static_cast<std::uint64_t>(total));
  if (cap != frequency_cap(static_cast<std::uint64_t>(before_total))) {
    return std::optional<ChainStats>();
  }

  // How the count of each word moved, and the counts as they stand.
  std::map<std::string, std::int64_t> moved;
  std::unordered_map<std::int64_t, std::vector<std::string>> old_words;
  for (const auto& entry : logged) {
    if (!entry.listed) continue;
    auto& list = old_words[entry.rowid];
    list = words_of(entry.subject);
    for (const auto& word : list) --moved[word];
  }
  std::unordered_map<std::int64_t, std::vector<std::string>> new_words;
  for (const auto& [rowid, message] : affected) {
    auto& list = new_words[rowid];
    list = words_of(message.subject);
    for (const auto& word : list) ++moved[word];
  }
  std::unordered_map<std::string, std::uint64_t> uses_before;
  KELM_TRY(auto read_uses, lock->prepare_cached(kWordUses));
  const auto before_of = [&](const std::string& word) -> Result<std::uint64_t> {
    const auto found = uses_before.find(word);
    if (found != uses_before.end()) return found->second;
    KELM_TRY(auto uses, store::read_optional_row(read_uses, {word}, store::integer_column()));
    const auto n = static_cast<std::uint64_t>(uses.value_or(0));
    uses_before.emplace(word, n);
    return n;
  };
  const auto after_of = [&](const std::string& word) -> Result<std::uint64_t> {
    KELM_TRY(const auto n, before_of(word));
    const auto change = moved.find(word);
    return change == moved.end()
               ? n
               : static_cast<std::uint64_t>(static_cast<std::int64_t>(n) + change->second);
  };
  std::erase_if(moved, [](const auto& entry) { return entry.second == 0; });
  const auto allowed = [&](std::uint64_t n) { return !cap || n <= *cap; };

  // Other messages whose subject holds a word whose count moved may now take another word. A
  // word too common before and after names no chain either time.
  std::set<std::int64_t> candidates;
  {
    KELM_TRY(auto with_word, lock->prepare_cached(kMessagesWithWord));
    for (const auto& [word, change] : moved) {
      KELM_TRY(const auto before, before_of(word));
      KELM_TRY(const auto after, after_of(word));
      if (!allowed(before) && !allowed(after)) continue;
      KELM_TRY_VOID(with_word.bind(1, word));
      KELM_TRY(auto rowids, collect_rows(with_word, store::integer_column()));
      (void)with_word.reset();
      for (const auto rowid : rowids) {
        if (!logged_rowids.contains(rowid)) candidates.insert(rowid);
      }
    }
  }
  // Whether such a message's word can change: the word its chain is named by moved, or a moved
  // word of its subject is allowed now and outranks it (or the chain was named by none).
  const auto may_move = [&](const StoredMessage& message,
                            const std::vector<std::string>& subject) -> Result<bool> {
    if (!message.chain_id) return true;
    const auto key = key_of(*message.chain_id, message.account);
    if (!key) return true;
    std::optional<std::string> named;
    std::uint64_t named_uses = 0;
    if (key->starts_with("topic:")) {
      const std::string_view rest = key->substr(6);
      named = std::string(rest.substr(0, rest.find('@')));
      if (std::find(subject.begin(), subject.end(), *named) == subject.end()) return true;
      if (moved.contains(*named)) return true;
      KELM_TRY(named_uses, after_of(*named));
      if (!allowed(named_uses)) return true;
    } else if (!key->starts_with("thread:")) {
      return true;
    }
    for (const auto& word : subject) {
      if (!moved.contains(word)) continue;
      KELM_TRY(const auto n, after_of(word));
      if (!allowed(n)) continue;
      if (!named || n > named_uses || (n == named_uses && word < *named)) return true;
    }
    return false;
  };
  // Those that may move, with the party their thread had (their thread's mail did not change).
  std::unordered_map<std::int64_t, std::string> known_party;
  std::set<ThreadKey> party_threads;
  {
    KELM_TRY(auto read, lock->prepare_cached(kStoredMessage));
    for (const auto rowid : candidates) {
      KELM_TRY(auto now, store::read_optional_row(read, {rowid}, stored_message_from_row));
      // A word of a message that is gone: what was kept no longer tells the truth.
      if (!now) return std::optional<ChainStats>();
      auto subject = words_of(now->subject);
      KELM_TRY(const bool moves, may_move(*now, subject));
      if (!moves) continue;
      const auto key = now->chain_id ? key_of(*now->chain_id, now->account) : std::nullopt;
      if (key && key->starts_with("topic:")) {
        const auto at = key->find('@');
        known_party.emplace(
            rowid, at == std::string_view::npos ? std::string() : std::string(key->substr(at + 1)));
      } else {
        party_threads.emplace(now->account, now->thread_id);
      }
      new_words.emplace(rowid, std::move(subject));
      affected.emplace(rowid, std::move(*now));
    }
  }

  // A thread whose mail changed may have another party now: it is worked out from what each
  // message offers as the thread stands and as the last run saw it (its unchanged messages and
  // the logged ones as they were). Where it moved, every message of the thread is keyed again.
  std::map<ThreadKey, std::vector<const LoggedMessage*>> was_in_thread;
  std::set<ThreadKey> changed_threads;
  for (const auto& entry : logged) {
    if (entry.listed) {
      changed_threads.emplace(entry.account, entry.thread_id);
      was_in_thread[ThreadKey{entry.account, entry.thread_id}].push_back(&entry);
    }
    const auto now = affected.find(entry.rowid);
    if (now != affected.end()) changed_threads.emplace(now->second.account, now->second.thread_id);
  }
  std::map<ThreadKey, std::string> parties;
  {
    KELM_TRY(auto offers_of, lock->prepare_cached(kThreadOffers));
    KELM_TRY(auto recipients_of, lock->prepare_cached(kRecipientsOf));
    KELM_TRY(auto read, lock->prepare_cached(kStoredMessage));
    struct Offer {
      std::int64_t rowid = 0;
      std::string received_at;
      bool outbound = false;
      std::string from_email;
    };
    // The party of a list of offers, and the thread's offers as they stand.
    const auto party_of = [](const std::vector<ChainMessage>& offers) {
      const std::vector<std::uint32_t> one(offers.size(), 0);
      return numbered_thread_parties(offers, one, 1).front();
    };
    // Each message's rowid beside its offer.
    using Offers = std::vector<std::pair<std::int64_t, ChainMessage>>;
    const auto party_of_offers = [&](const Offers& offers) {
      std::vector<ChainMessage> bare;
      for (const auto& [rowid, offer] : offers) bare.push_back(offer);
      return party_of(bare);
    };
    const auto offers_now = [&](const ThreadKey& thread) -> Result<Offers> {
      KELM_TRY_VOID(offers_of.bind(1, thread.second));
      KELM_TRY_VOID(offers_of.bind(2, thread.first));
      auto members = collect_rows(offers_of, [](const store::Row& row) -> Result<Offer> {
        Offer offer;
        KELM_TRY(offer.rowid, row.integer(0));
        KELM_TRY(offer.received_at, row.text(1));
        KELM_TRY(offer.outbound, row.flag(2));
        KELM_TRY(offer.from_email, row.text(3));
        return offer;
      });
      (void)offers_of.reset();
      KELM_TRY_VOID(members);
      Offers offers;
      for (auto& member : *members) {
        ChainMessage offer;
        offer.received_at = std::move(member.received_at);
        offer.from_email = std::move(member.from_email);
        offer.outbound = member.outbound;
        if (member.outbound) {
          KELM_TRY(auto to, store::read_optional_row(recipients_of, {member.rowid},
                                                     store::optional_text_column()));
          if (to) offer.to_emails = std::move(*to);
        }
        offers.emplace_back(member.rowid, std::move(offer));
      }
      return offers;
    };
    for (const auto& thread : changed_threads) {
      KELM_TRY(auto now, offers_now(thread));
      std::vector<ChainMessage> before;
      for (const auto& [rowid, offer] : now) {
        if (!logged_rowids.contains(rowid)) before.push_back(offer);
      }
      for (const LoggedMessage* entry : was_in_thread[thread]) {
        ChainMessage offer;
        offer.received_at = entry->received_at;
        offer.from_email = entry->from_email;
        offer.to_emails = entry->to_emails;
        offer.outbound = entry->outbound;
        before.push_back(std::move(offer));
      }
      if (now.empty()) continue;
      const std::string party = party_of_offers(now);
      const bool moved_party = before.empty() || party_of(before) != party;
      parties[thread] = party;
      if (!moved_party) continue;
      for (const auto& [rowid, offer] : now) {
        if (affected.contains(rowid)) continue;
        KELM_TRY(auto member, store::read_optional_row(read, {rowid}, stored_message_from_row));
        if (!member) continue;
        new_words.emplace(rowid, words_of(member->subject));
        affected.emplace(rowid, std::move(*member));
      }
    }
    for (const auto& thread : party_threads) {
      if (parties.contains(thread)) continue;
      KELM_TRY(auto now, offers_now(thread));
      if (!now.empty()) parties[thread] = party_of_offers(now);
    }
  }

  // Each affected message's chain now, by the counts as they stand.
  std::unordered_map<std::int64_t, std::string> chain_now;
  for (const auto& [rowid, message] : affected) {
    const auto words_found = new_words.find(rowid);
    if (words_found == new_words.end()) return std::optional<ChainStats>();
    const auto& subject = words_found->second;
    std::vector<std::uint64_t> uses;
    for (const auto& word : subject) {
      KELM_TRY(const auto n, after_of(word));
      uses.push_back(n);
    }
    const auto chosen = chosen_word_place(
        subject.size(), [&](std::size_t i) -> const std::string& { return subject[i]; },
        [&](std::size_t i) { return uses[i]; }, cap);
    std::string party;
    const auto thread = parties.find(ThreadKey{message.account, message.thread_id});
    const auto known = known_party.find(rowid);
    if (thread != parties.end()) {
      party = thread->second;
    } else if (known != known_party.end()) {
      party = known->second;
    } else {
      return std::optional<ChainStats>();
    }
    const std::string key =
        chain_key_of_word(true, chosen ? &subject[*chosen] : nullptr, message.thread_id, party);
    chain_now.emplace(rowid, message.account + "|" + key);
  }

  // The chains whose members or rows changed: every one an affected message was in or is in now,
  // the ones deleted messages were in, and those whose rows were written by others.
  std::set<std::string> touched(logged_chains.begin(), logged_chains.end());
  for (const auto& [rowid, message] : affected) {
    if (message.chain_id) touched.insert(*message.chain_id);
    touched.insert(chain_now.at(rowid));
  }
  for (const auto& entry : logged) {
    if (entry.listed && entry.chain_id) touched.insert(*entry.chain_id);
  }
  std::map<std::string, PreviousChain, std::less<>> before;
  {
    KELM_TRY(auto read, lock->prepare_cached(kChainRow));
    for (const auto& id : touched) {
      KELM_TRY(auto row, store::read_optional_row(read, {id}, previous_chain_from_row));
      if (row) before.emplace(std::move(row->first), std::move(row->second));
    }
  }
  const auto row_of = [&](const std::optional<std::string>& id) -> const PreviousChain* {
    if (!id) return nullptr;
    const auto found = before.find(*id);
    return found == before.end() ? nullptr : &found->second;
  };
  std::vector<std::pair<std::int64_t, std::string_view>> changed;
  for (const auto& [rowid, message] : affected) {
    const std::string& id = chain_now.at(rowid);
    if (message.chain_id != id) changed.emplace_back(rowid, id);
  }

  KELM_TRY(auto transaction, store::Transaction::begin(lock.connection()));
  KELM_TRY_VOID(lock->exec(kRunWrites));
  KELM_TRY_VOID(write_chain_ids(lock, changed, total));

  ChainStats stats;
  KELM_TRY(auto writes, prepare_chain_writes(lock));
  KELM_TRY(auto members_of, lock->prepare_cached(kChainMembers));
  KELM_TRY(auto subject_of, lock->prepare_cached(kSubjectOf));
  for (const auto& id : touched) {
    const PreviousChain* was = row_of(id);
    ChainTally tally(was);
    // The members that stay where they were: they are read from the chain index, which the
    // writes above kept current, so those that moved out are no longer among them.
    struct Stayed {
      std::int64_t rowid;
      std::string received_at;
    };
    KELM_TRY_VOID(members_of.bind(1, id));
    auto stayed = collect_rows(members_of, [](const store::Row& row) -> Result<Stayed> {
      Stayed s;
      KELM_TRY(s.rowid, row.integer(0));
      KELM_TRY(s.received_at, row.text(1));
      return s;
    });
    (void)members_of.reset();
    KELM_TRY_VOID(stayed);
    std::int64_t first_rowid = 0;
    for (const auto& member : *stayed) {
      const auto moved_in = affected.find(member.rowid);
      if (moved_in != affected.end()) {
        tally.add(member.received_at, member.rowid, row_of(moved_in->second.chain_id),
                  moved_in->second.chain_id.has_value());
      } else {
        tally.add(member.received_at, member.rowid, was, true);
      }
      if (tally.size() == 1 || member.rowid < first_rowid) first_rowid = member.rowid;
    }
    if (tally.size() == 0) {
      if (was) KELM_TRY_VOID(run_prepared(writes.remove, {id}));
      continue;
    }
    // A new row takes the account of its first member; a row there keeps its own.
    std::string account;
    if (!was) {
      const auto first = affected.find(first_rowid);
      if (first != affected.end()) {
        account = first->second.account;
      } else {
        KELM_TRY(account, store::read_row(lock, kAccountOf, {first_rowid}, store::text_column()));
      }
    }
    std::optional<std::string> newest_subject;
    const auto newest = affected.find(tally.newest_rowid());
    if (newest != affected.end()) {
      newest_subject = newest->second.subject;
    } else {
      KELM_TRY(auto subject, store::read_optional_row(subject_of, {tally.newest_rowid()},
                                                      store::optional_text_column()));
      if (subject) newest_subject = std::move(*subject);
    }
    KELM_TRY(const bool reset, write_chain(writes, id, account, tally, newest_subject));
    stats.summaries_invalidated += reset;
  }

  // The words of the messages written since, as they stand now.
  {
    KELM_TRY(auto remove_word, lock->prepare_cached(kDeleteWord));
    KELM_TRY(auto insert_word, lock->prepare_cached(kInsertWord));
    for (const auto& [rowid, list] : old_words) {
      for (const auto& word : list) KELM_TRY_VOID(run_prepared(remove_word, {word, rowid}));
    }
    for (const auto rowid : logged_rowids) {
      const auto now = new_words.find(rowid);
      if (now == new_words.end()) continue;
      for (const auto& word : now->second) KELM_TRY_VOID(run_prepared(insert_word, {word, rowid}));
    }
    KELM_TRY(auto set_uses, lock->prepare_cached(kSetWordUses));
    KELM_TRY(auto delete_uses, lock->prepare_cached(kDeleteWordUses));
    for (const auto& [word, change] : moved) {
      KELM_TRY(const auto n, after_of(word));
      if (n == 0) {
        KELM_TRY_VOID(run_prepared(delete_uses, {word}));
      } else {
        KELM_TRY_VOID(run_prepared(set_uses, {word, static_cast<std::int64_t>(n)}));
      }
    }
  }

  KELM_TRY_VOID(finish_run(lock, counted));
  KELM_TRY_VOID(transaction.commit());
  KELM_TRY(auto stored, stats_of_stored_chains(lock));
  stored.summaries_invalidated = stats.summaries_invalidated;
  return std::optional<ChainStats>(stored);
}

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
  // The kept words and logs vouch for the last run only where it was this build's and wrote them.
  KELM_TRY(const auto words_through, store::query_setting(lock, store::kChainWordsThrough));
  if (assigned_through && words_through == assigned_through) {
    KELM_TRY(auto stats, assign_changed(lock, counted));
    if (stats) return *stats;
  }
  return assign_all(lock, counted);
}

}  // namespace kelm::index
