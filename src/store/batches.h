#pragma once
// Long reads and writes of the store, cut into batches so that no single hold of the store lock
// keeps another command waiting long on a large store. Between batches other writers may change
// rows, so a batched writer names the value it read as a condition of its update. A batched read
// copies its rows out under the lock and judges them after releasing it: a reader's judgment
// (patterns, text folding) costs far more than stepping SQLite, and other commands should not wait
// for it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "store/queries.h"
#include "store/store.h"

namespace kelm::store {

// One row copied out of a statement, read with the statement's own accessors and answering what
// they would have answered.
class CopiedRow {
 public:
  explicit CopiedRow(const Statement& statement);

  int column_count() const { return static_cast<int>(values_.size()); }
  bool is_null(int column) const { return at(column).null; }
  // NULL reads as "" and as 0, as from the statement.
  const std::string& text(int column) const { return at(column).text; }
  std::string_view text_view(int column) const { return at(column).text; }
  std::optional<std::string> optional_text(int column) const {
    if (is_null(column)) return std::nullopt;
    return text(column);
  }
  std::int64_t int64(int column) const { return at(column).integer; }
  std::optional<std::int64_t> optional_int64(int column) const {
    if (is_null(column)) return std::nullopt;
    return int64(column);
  }
  double real(int column) const { return at(column).real; }

 private:
  struct Value {
    bool null = true;
    std::int64_t integer = 0;
    double real = 0;
    std::string text;
  };
  const Value& at(int column) const { return values_.at(static_cast<std::size_t>(column)); }
  std::vector<Value> values_;
};

// Rows read per hold of the lock, and rows written per transaction.
inline constexpr std::int64_t kRowsPerBatch = 500;
inline constexpr std::size_t kWritesPerBatch = 200;
// Rows a filtering scan looks at per hold of the lock.
inline constexpr std::int64_t kRowsPerRange = 5000;

// The text of a statement writing `rows` rows of `columns` values each through a VALUES list:
// the head, then "(?1, ?2, …), (…)" numbered row by row, then the tail.
std::string values_list_sql(std::string_view head, std::size_t rows, std::size_t columns,
                            std::string_view tail);

// The texts of one statement over VALUES lists of 1, 2, 4, … up to `most` rows (a power of two),
// made once. A writer of many rows cuts them into statements of the most rows and a remainder of
// powers of two, so that a connection keeps at most a handful of them prepared; prepare_cached
// knows a text by where it lies, so an instance lives as long as the program (a static).
class ValuesListTexts {
 public:
  ValuesListTexts(std::string_view head, std::size_t columns, std::string_view tail,
                  std::size_t most);

  // The rows of the next statement for `left` rows still to write (at least 1): the most rows, or
  // the largest power of two that is not more than are left.
  std::size_t rows_for(std::size_t left) const;
  // The text for `rows` rows, a count rows_for answered.
  const std::string& text(std::size_t rows) const;

 private:
  std::vector<std::string> texts_;  // 1, 2, 4, … rows
};

// Runs a query keyed by rowid a batch at a time: its ?1 is the last rowid read (0 at first), its ?2
// the batch size, ?3 on the further arguments, and its first column the rowid, in ascending order.
// `read` takes each row, once the batch's hold has ended.
template <class Read, class... Args>
Result<void> read_in_batches(store::Store& store, std::string_view sql, Read&& read,
                             const Args&... args) {
  std::int64_t after = 0;
  std::vector<CopiedRow> rows;
  while (true) {
    rows.clear();
    {
      KELM_TRY(auto lock, store::lock_store(store));
      KELM_TRY(auto statement, lock->prepare_cached(sql));
      KELM_TRY_VOID(statement.bind_all(after, kRowsPerBatch, args...));
      while (true) {
        KELM_TRY(bool row, statement.step());
        if (!row) break;
        after = statement.int64(0);
        rows.emplace_back(statement);
      }
    }
    for (const auto& row : rows) read(row);
    if (static_cast<std::int64_t>(rows.size()) < kRowsPerBatch) return ok();
  }
}

// Runs a filtering query over a table a range of rowids at a time, so that a filter few rows pass
// never scans the whole table in one hold: `last_rowid_sql` answers the table's highest rowid, and
// the query's ?1 and ?2 bound the range (rowid > ?1 AND rowid <= ?2), ?3 on the further arguments.
template <class Read, class... Args>
Result<void> read_in_ranges(store::Store& store, std::string_view last_rowid_sql,
                            std::string_view sql, Read&& read, const Args&... args) {
  std::int64_t last = 0;
  {
    KELM_TRY(auto lock, store::lock_store(store));
    KELM_TRY(auto statement, lock->prepare_cached(last_rowid_sql));
    KELM_TRY(bool row, statement.step());
    if (row) last = statement.int64(0);
  }
  std::vector<CopiedRow> rows;
  for (std::int64_t from = 0; from < last; from += kRowsPerRange) {
    rows.clear();
    {
      KELM_TRY(auto lock, store::lock_store(store));
      KELM_TRY(auto statement, lock->prepare_cached(sql));
      KELM_TRY_VOID(statement.bind_all(from, from + kRowsPerRange, args...));
      while (true) {
        KELM_TRY(bool row, statement.step());
        if (!row) break;
        rows.emplace_back(statement);
      }
    }
    for (const auto& row : rows) read(row);
  }
  return ok();
}

// Calls `write(lock, item)` for every item, each batch in one transaction under one hold of the
// lock; `write` answers the rows it changed. The first failure rolls back its own batch and ends
// the run; earlier batches stay. Answers the rows changed.
//
// A run of several batches copies the write-ahead log into the database after each batch, in a
// hold of its own. Left to SQLite, that copy happens inside the commit that fills the log, so one
// batch in every few held the lock for the copy of all of them.
template <class T, class Write>
Result<std::uint64_t> write_in_batches(store::Store& store, std::span<T> items,
                                       Write&& write) {
  std::uint64_t changed = 0;
  for (std::size_t at = 0; at < items.size(); at += kWritesPerBatch) {
    const std::size_t end = std::min(items.size(), at + kWritesPerBatch);
    {
      KELM_TRY(auto lock, store::lock_store(store));
      KELM_TRY(auto transaction, store::Transaction::begin(lock.connection()));
      std::uint64_t batch = 0;
      for (std::size_t i = at; i < end; ++i) {
        KELM_TRY(std::uint64_t n, write(lock, items[i]));
        batch += n;
      }
      KELM_TRY_VOID(transaction.commit());
      changed += batch;
    }
    if (items.size() > kWritesPerBatch) {
      KELM_TRY(auto lock, store::lock_store(store));
      KELM_TRY_VOID(store::wal_checkpoint_passive(lock));
    }
  }
  return changed;
}

}  // namespace kelm::store
