#include "index/chain_run.h"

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

namespace kelm::index::chain_run {

namespace {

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

std::string quoted_name(std::string_view name) {
  std::string quoted = "\"";
  for (char c : name) {
    quoted += c;
    if (c == '"') quoted += c;
  }
  quoted += '"';
  return quoted;
}

// The chains as the last complete run left them, in the terms of its stats.
constexpr std::string_view kChainStats = R"sql(
  SELECT COUNT(*), COALESCE(MAX(message_count), 0), COALESCE(SUM(message_count = 1), 0),
         COALESCE(SUM(CASE WHEN substr(key, 1, 7) = 'thread:' THEN message_count ELSE 0 END), 0)
  FROM chains
)sql";

}  // namespace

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
  // The process's clock: the index's row writers run inside the ingest pipeline, the importer and
  // the reading passes' inner steps, which hand no clock down this far.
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

}  // namespace kelm::index::chain_run
