#pragma once
// Long reads and writes of the store, cut into batches so that no single hold of the store lock
// keeps another command waiting long on a large store. Between batches other writers may change
// rows, so a batched writer names the value it read as a condition of its update.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/result.h"
#include "store/store.h"

namespace kelm::store {

// Rows read per hold of the lock, and rows written per transaction.
inline constexpr std::int64_t kRowsPerBatch = 500;
inline constexpr std::size_t kWritesPerBatch = 200;
// Rows a filtering scan looks at per hold of the lock.
inline constexpr std::int64_t kRowsPerRange = 5000;

// Runs a query keyed by rowid a batch at a time: its ?1 is the last rowid read (0 at first), its ?2
// the batch size, ?3 on the further arguments, and its first column the rowid, in ascending order.
// `read` takes each row's statement.
template <class Read, class... Args>
Result<void> read_in_batches(store::Store& store, std::string_view sql, Read&& read,
                             const Args&... args) {
  std::int64_t after = 0;
  while (true) {
    std::int64_t rows = 0;
    KELM_TRY(auto lock, store::lock_store(store));
    KELM_TRY(auto statement, lock->prepare(sql));
    KELM_TRY_VOID(statement.bind_all(after, kRowsPerBatch, args...));
    while (true) {
      KELM_TRY(bool row, statement.step());
      if (!row) break;
      ++rows;
      after = statement.int64(0);
      read(statement);
    }
    if (rows < kRowsPerBatch) return ok();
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
    KELM_TRY(auto statement, lock->prepare(last_rowid_sql));
    KELM_TRY(bool row, statement.step());
    if (row) last = statement.int64(0);
  }
  for (std::int64_t from = 0; from < last; from += kRowsPerRange) {
    KELM_TRY(auto lock, store::lock_store(store));
    KELM_TRY(auto statement, lock->prepare(sql));
    KELM_TRY_VOID(statement.bind_all(from, from + kRowsPerRange, args...));
    while (true) {
      KELM_TRY(bool row, statement.step());
      if (!row) break;
      read(statement);
    }
  }
  return ok();
}

// Calls `write(lock, item)` for every item, each batch in one transaction under one hold of the
// lock; `write` answers the rows it changed. The first failure rolls back its own batch and ends
// the run; earlier batches stay. Answers the rows changed.
template <class T, class Write>
Result<std::uint64_t> write_in_batches(store::Store& store, std::span<T> items,
                                       Write&& write) {
  std::uint64_t changed = 0;
  for (std::size_t at = 0; at < items.size(); at += kWritesPerBatch) {
    const std::size_t end = std::min(items.size(), at + kWritesPerBatch);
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
  return changed;
}

}  // namespace kelm::store
