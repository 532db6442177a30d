#pragma once
// What the two kinds of chain assignment run share: the whole derivation (chain_assign_all.cpp)
// and the run over what was written since the last one (chain_assign_changed.cpp). The settings
// and statements both use, a chain's row as it stood before the run, the tally of one chain from
// its members, and the writes of chain ids and chain rows. Internal to the chain assignment (only
// its files include it); every function runs on the caller's lock and transaction.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "index/chain_assignment.h"
#include "index/rows_query.h"
#include "store/batches.h"
#include "store/store.h"

namespace kelm::index::chain_run {

// The writes of chain inputs counted so far, and the count the last complete run of
// assign_chains saw: the two equal means that run's outcome still stands.
inline constexpr std::string_view kChainInputWrites = "chains.input_writes";
inline constexpr std::string_view kChainsAssignedThrough = "chains.assigned_through";

inline constexpr std::string_view kCountChainInputWrite = R"sql(
  INSERT INTO sync_state (key, value, updated_at) VALUES (?1, '1', ?2)
  ON CONFLICT(key) DO UPDATE SET value = CAST(CAST(value AS INTEGER) + 1 AS TEXT), updated_at = ?2
)sql";

// A message of the founder's whose thread has no other kind of message: the one case in which
// its recipients give the thread its correspondent (thread parties, chain_keys).
inline constexpr std::string_view kRecipientsNameAParty = R"sql(
  SELECT 1 FROM messages m
  WHERE m.id = ?1 AND m.direction IN ('out', 'outbound')
    AND NOT EXISTS (SELECT 1 FROM messages o
                    WHERE o.thread_id = m.thread_id AND o.account = m.account
                      AND (o.direction IS NULL OR o.direction NOT IN ('out', 'outbound')))
)sql";

// By rowid: the id's index is not walked for each of what may be every message.
inline constexpr std::string_view kSetChainId = "UPDATE messages SET chain_id = ?2 WHERE rowid = ?1";

// The same for a few dozen rows at once, (rowid, chain id) pairs of a VALUES list: one statement
// for many rows spares each its own run. The table is named unindexed so that each row is found by
// its rowid alone, not through an index that holds the rowid too.
inline constexpr std::size_t kChainIdsPerStatement = 64;
inline constexpr std::string_view kSetChainIdsHead =
    "UPDATE messages NOT INDEXED SET chain_id = v.column2 FROM (VALUES ";
inline constexpr std::string_view kSetChainIdsTail = ") AS v WHERE messages.rowid = v.column1";

inline constexpr std::string_view kExistingChains = R"sql(
  SELECT id, extracted_through_at, summary_through_at, summarised_count, title, message_count,
         first_message_at, last_message_at
  FROM chains
)sql";

inline constexpr std::string_view kChainRow = R"sql(
  SELECT id, extracted_through_at, summary_through_at, summarised_count, title, message_count,
         first_message_at, last_message_at
  FROM chains WHERE id = ?1
)sql";

inline constexpr std::string_view kDeleteChain = "DELETE FROM chains WHERE id = ?1";

inline constexpr std::string_view kUpsertChain = R"sql(
  INSERT INTO chains (id, account, key, title, message_count, first_message_at, last_message_at)
  VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)
  ON CONFLICT(id) DO UPDATE SET
    title = excluded.title, message_count = excluded.message_count,
    first_message_at = excluded.first_message_at, last_message_at = excluded.last_message_at
)sql";

inline constexpr std::string_view kResetSummary = R"sql(
  UPDATE chains SET summary = NULL, summary_through_at = NULL, summary_model = NULL,
                    summary_updated_at = NULL, summarised_count = NULL
  WHERE id = ?1
)sql";

inline constexpr std::string_view kSetExtractionWatermark = R"sql(
  UPDATE chains SET extracted_through_at = ?2,
                    extracted_at = CASE WHEN ?2 IS NULL THEN NULL ELSE extracted_at END,
                    extracted_model = CASE WHEN ?2 IS NULL THEN NULL ELSE extracted_model END
  WHERE id = ?1 AND extracted_through_at IS NOT ?2
)sql";

// The words are written in their key order, a few hundred to a statement.
inline constexpr std::size_t kWordRowsPerStatement = 200;
inline constexpr std::string_view kInsertWordsHead =
    "INSERT OR IGNORE INTO chain_words (word, message_rowid) VALUES ";
inline constexpr std::string_view kInsertCountsHead = "INSERT INTO chain_word_counts (word, uses) VALUES ";
inline constexpr std::string_view kClearLogs =
    "DELETE FROM chain_inputs_changed; DELETE FROM chains_changed";
// While it holds, the logs' triggers leave the run's own writes out (schema.cpp).
inline constexpr std::string_view kRunWrites = "INSERT INTO chains_changed (id) VALUES ('')";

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

Result<std::pair<std::string, PreviousChain>> previous_chain_from_row(const store::Row& row);
Result<void> run_prepared(store::Statement& statement, store::Params params);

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

struct IndexStat {
  std::optional<std::string> table;
  std::optional<std::string> stat;
};

struct DroppedIndex {
  std::string name;
  std::string sql;
  std::vector<IndexStat> stats;
};

// The indexes of the chains table, with the text that made them (its primary key's is not one).
inline constexpr std::string_view kChainsTableIndexes = R"sql(
  SELECT name, sql FROM sqlite_master
  WHERE type = 'index' AND tbl_name = 'chains' AND sql IS NOT NULL
  ORDER BY name
)sql";

// Drops the indexes that `list` names on the caller's transaction, keeping what rebuilding them
// needs. Rewriting the chain of most messages costs about twice as much with them kept current
// row by row as with them built once afterwards from the sorted column; writing most chains'
// rows, likewise.
Result<std::vector<DroppedIndex>> drop_indexes(store::StoreLock& lock, std::string_view list);
// Runs the very text each index was made with, so the rebuilt ones cannot drift from the schema,
// and puts back the planner's statistics of them.
Result<void> rebuild_indexes(store::StoreLock& lock, const std::vector<DroppedIndex>& indexes);
// Writes the chain id of each (rowid, chain id) pair; most of all messages at once with the
// chain indexes built again afterwards.
Result<void> write_chain_ids(store::StoreLock& lock,
                             const std::vector<std::pair<std::int64_t, std::string_view>>& changed,
                             std::int64_t messages);
// The chains as the last complete run left them, in the terms of its stats.
Result<ChainStats> stats_of_stored_chains(store::StoreLock& lock);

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

Result<ChainWrites> prepare_chain_writes(store::StoreLock& lock);
// Writes one chain's row as its tally gives it; answers whether its summary was reset.
Result<bool> write_chain(ChainWrites& writes, std::string_view id, std::string_view account,
                         const ChainTally& tally,
                         const std::optional<std::string>& newest_subject);
Result<void> finish_run(store::StoreLock& lock, const std::string& counted);
// The topic words of a stored subject (an absent one has none).
std::vector<std::string> words_of(const std::optional<std::string>& subject);

inline constexpr std::string_view kCountMessages = "SELECT COUNT(*) FROM messages";
inline constexpr std::string_view kDeleteWord =
    "DELETE FROM chain_words WHERE word = ?1 AND message_rowid = ?2";

// Every chain derived again from every message, as the first run and any run that cannot trust
// what the last one kept does.
Result<ChainStats> assign_all(store::StoreLock& lock, const std::string& counted);
// Only the chains that the writes since the last run touched; none when the writes since the
// last run are not for this kind of run (see chain_assign_changed.cpp).
Result<std::optional<ChainStats>> assign_changed(store::StoreLock& lock, const std::string& counted);

}  // namespace kelm::index::chain_run
