#pragma once
// Read-change-write on the store. The store's lock orders the threads of one process only; the
// program's other processes (a headless driver beside the running program, a second driver) write
// the same file through connections of their own. A change that reads what it then rewrites (a
// list kept in a setting, a row added when none is there, a status moved on from the one read, a
// decision appended because of the standing read) runs here, so that nothing another connection
// commits can fall between its reads and its writes and be overwritten.

#include <type_traits>
#include <utility>

#include "core/result.h"
#include "store/sqlite.h"
#include "store/store.h"

namespace kelm::store {

// Runs change(lock) on a lock the caller holds, inside one transaction that takes the file's write
// lock as it begins (another connection's write is waited for through the busy timeout, so every
// read of change sees the file as its writes will leave it). Commits when change answers a value;
// an error of change rolls back everything it wrote and is answered unchanged, as is a failure to
// begin or commit. Inside a transaction the connection already has, change runs in that one.
template <class Change>
auto in_write_transaction(StoreLock& lock, Change&& change)
    -> std::invoke_result_t<Change&, StoreLock&> {
  if (in_transaction(lock.connection())) return change(lock);
  KELM_TRY(auto transaction, Transaction::begin(lock.connection()));
  auto result = change(lock);
  if (!result) return result;
  KELM_TRY_VOID(transaction.commit());
  return result;
}

// The same in a hold of the store's lock of its own. change must not take the lock again.
template <class Change>
auto in_write_transaction(Store& store, Change&& change)
    -> std::invoke_result_t<Change&, StoreLock&> {
  KELM_TRY(auto lock, lock_store(store));
  return in_write_transaction(lock, std::forward<Change>(change));
}

}  // namespace kelm::store
