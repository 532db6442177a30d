#pragma once
// Multi-row reads for the index's operations: prepare, bind by position, map every row with a
// reader, stopping at the first failure. Runs on a guard the operation already holds.

#include <sqlite3.h>

#include <algorithm>
#include <span>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "store/queries.h"
#include "store/store.h"

namespace kelm::index {

// Binds every parameter to ?1..?n of a prepared statement; their number must be the statement's.
inline Result<void> bind_params(store::Statement& statement, std::span<const store::Param> params) {
  const auto needed = static_cast<std::size_t>(sqlite3_bind_parameter_count(statement.raw()));
  if (params.size() != needed) {
    const std::size_t got = std::min(params.size(), needed + 1);
    return fail("Wrong number of parameters passed to query. Got " + std::to_string(got) +
                ", needed " + std::to_string(needed));
  }
  int index = 0;
  for (const auto& param : params) KELM_TRY_VOID(param.bind_to(statement, ++index));
  return ok();
}

using store::collect_rows;

template <class Reader>
Result<std::vector<store::ReadValue<Reader>>> read_rows(store::StoreLock& lock,
                                                        std::string_view sql,
                                                        std::span<const store::Param> params,
                                                        Reader&& reader) {
  KELM_TRY(auto statement, lock->prepare(sql));
  KELM_TRY_VOID(bind_params(statement, params));
  return collect_rows(statement, std::forward<Reader>(reader));
}

template <class Reader>
Result<std::vector<store::ReadValue<Reader>>> read_rows(store::StoreLock& lock,
                                                        std::string_view sql,
                                                        store::Params params, Reader&& reader) {
  return read_rows(lock, sql, std::span<const store::Param>(params.begin(), params.size()),
                   std::forward<Reader>(reader));
}

// The same through the connection's kept statements, for a query asked again and again.
template <class Reader>
Result<std::vector<store::ReadValue<Reader>>> read_kept_rows(store::StoreLock& lock,
                                                             std::string_view sql,
                                                             store::Params params,
                                                             Reader&& reader) {
  KELM_TRY(auto statement, lock->prepare_cached(sql));
  KELM_TRY_VOID(bind_params(statement, std::span<const store::Param>(params.begin(), params.size())));
  return collect_rows(statement, std::forward<Reader>(reader));
}

// Runs one statement that returns no rows; answers the rows it changed.
inline Result<std::int64_t> run_statement(store::StoreLock& lock, std::string_view sql,
                                          store::Params params) {
  KELM_TRY(auto statement, lock->prepare(sql));
  KELM_TRY_VOID(bind_params(statement, std::span<const store::Param>(params.begin(), params.size())));
  KELM_TRY_VOID(statement.run());
  return lock->changes();
}

}  // namespace kelm::index
