#pragma once
// The single-row read of the store: a fresh statement per read, parameters bound by position, one
// step. read_row fails with "Query returned no rows"; read_optional_row answers none instead. The
// error texts (parameter count, column index, column type, range, conversion) are the operation's
// error texts unchanged. Also the store core's own single-row read: the write-ahead log
// checkpoint.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/result.h"
#include "store/sqlite.h"
#include "store/store.h"

namespace kelm::store {

// One value bound to a positional parameter. Holds views: the values must outlive the read, which
// they do when the parameter list is written at the call.
class Param {
 public:
  Param(std::nullopt_t) {}
  Param(std::string_view text) : value_(text) {}
  Param(const std::string& text) : value_(std::string_view(text)) {}
  Param(const char* text) : value_(std::string_view(text)) {}
  Param(const std::optional<std::string>& text) {
    if (text) value_ = std::string_view(*text);
  }
  Param(const std::optional<std::string_view>& text) {
    if (text) value_ = *text;
  }
  Param(std::int64_t number) : value_(number) {}
  Param(int number) : value_(static_cast<std::int64_t>(number)) {}
  Param(std::uint32_t number) : value_(static_cast<std::int64_t>(number)) {}
  Param(bool flag) : value_(static_cast<std::int64_t>(flag ? 1 : 0)) {}

  Result<void> bind_to(Statement& statement, int index) const;

 private:
  std::variant<std::monostate, std::string_view, std::int64_t> value_;
};

using Params = std::initializer_list<Param>;

// The row a statement stands on, read by column position. Every accessor checks the storage class
// and fails with the read error texts; readers stop at the first failing column.
class Row {
 public:
  explicit Row(Statement& statement) : statement_(&statement) {}

  Result<std::string> text(int column) const;                          // TEXT
  Result<std::optional<std::string>> optional_text(int column) const;  // NULL or TEXT
  // The same checks without a copy: valid until the statement steps or is reset.
  Result<std::string_view> text_view(int column) const;
  Result<std::optional<std::string_view>> optional_text_view(int column) const;
  Result<std::int64_t> integer(int column) const;                      // INTEGER
  Result<std::optional<std::int64_t>> optional_integer(int column) const;
  Result<bool> flag(int column) const;  // INTEGER, true when not 0
  Result<std::optional<bool>> optional_flag(int column) const;
  Result<std::int32_t> int32(int column) const;    // INTEGER within 32 bits
  Result<std::uint32_t> uint32(int column) const;  // INTEGER from 0 to 2^32 - 1
  Result<double> real(int column) const;           // REAL or INTEGER
  Result<std::optional<double>> optional_real(int column) const;

  // The conversion error of a reader that refuses the column's text ("unknown model route `x`").
  std::string conversion_error(int column, std::string_view cause) const;

 private:
  Result<void> check_index(int column) const;
  std::string type_error(int column) const;
  Statement* statement_;
};

// Prepares sql, binds params to ?1..?n (their number must equal the statement's) and steps once:
// the statement standing on its first row, or none when there is no row.
Result<std::optional<Statement>> first_row(Connection& connection, std::string_view sql,
                                           Params params);
// The same on a statement prepared once for many reads: binds, steps once; the caller reads the
// row and resets the statement (reset_after_read) before the next read.
Result<bool> step_prepared(Statement& statement, Params params);
void reset_after_read(Statement& statement);

template <class Reader>
using ReadValue = typename std::invoke_result_t<Reader&, const Row&>::value_type;

// Steps the statement to its end, mapping each row; the statement is left at its end.
template <class Reader>
Result<std::vector<ReadValue<Reader>>> collect_rows(Statement& statement, Reader&& reader) {
  std::vector<ReadValue<Reader>> rows;
  while (true) {
    KELM_TRY(const bool more, statement.step());
    if (!more) break;
    KELM_TRY(auto value, reader(Row(statement)));
    rows.push_back(std::move(value));
  }
  return rows;
}

// The required single-row read: no row is the error "Query returned no rows".
template <class Reader>
Result<ReadValue<Reader>> read_row(Connection& connection, std::string_view sql, Params params,
                                   Reader&& reader) {
  KELM_TRY(auto statement, first_row(connection, sql, params));
  if (!statement) return fail("Query returned no rows");
  return reader(Row(*statement));
}

// The optional single-row read: none exactly when the statement yields no row.
template <class Reader>
Result<std::optional<ReadValue<Reader>>> read_optional_row(Connection& connection,
                                                           std::string_view sql, Params params,
                                                           Reader&& reader) {
  KELM_TRY(auto statement, first_row(connection, sql, params));
  if (!statement) return std::optional<ReadValue<Reader>>();
  KELM_TRY(auto value, reader(Row(*statement)));
  return std::optional<ReadValue<Reader>>(std::move(value));
}

template <class Reader>
Result<ReadValue<Reader>> read_row(StoreLock& lock, std::string_view sql, Params params,
                                   Reader&& reader) {
  return read_row(lock.connection(), sql, params, std::forward<Reader>(reader));
}

template <class Reader>
Result<std::optional<ReadValue<Reader>>> read_optional_row(StoreLock& lock, std::string_view sql,
                                                           Params params, Reader&& reader) {
  return read_optional_row(lock.connection(), sql, params, std::forward<Reader>(reader));
}

// The optional read on a statement prepared once; the statement is reset on every path.
template <class Reader>
Result<std::optional<ReadValue<Reader>>> read_optional_row(Statement& prepared, Params params,
                                                           Reader&& reader) {
  auto stepped = step_prepared(prepared, params);
  if (!stepped || !*stepped) {
    reset_after_read(prepared);
    if (!stepped) return std::unexpected(std::move(stepped).error());
    return std::optional<ReadValue<Reader>>();
  }
  auto value = reader(Row(prepared));
  reset_after_read(prepared);
  if (!value) return std::unexpected(std::move(value).error());
  return std::optional<ReadValue<Reader>>(std::move(*value));
}

// Readers of one column, for the many reads whose answer is a single value.
inline auto text_column(int column = 0) {
  return [column](const Row& row) { return row.text(column); };
}
inline auto optional_text_column(int column = 0) {
  return [column](const Row& row) { return row.optional_text(column); };
}
inline auto integer_column(int column = 0) {
  return [column](const Row& row) { return row.integer(column); };
}
inline auto flag_column(int column = 0) {
  return [column](const Row& row) { return row.flag(column); };
}
// Reads nothing: the row's presence is the answer.
inline auto presence() {
  return [](const Row&) -> Result<bool> { return true; };
}

// Escapes '%', '_' and '\' for a LIKE pattern whose statement says ESCAPE '\'.
std::string like_escape(std::string_view text);

// --- The store core's own reads ---------------------------------------------------------------

// PRAGMA wal_checkpoint(TRUNCATE): busy is 1 when another connection kept it from completing.
struct WalCheckpoint {
  std::int64_t busy = 0;
  std::int64_t log_frames = 0;
  std::int64_t checkpointed_frames = 0;
};
Result<WalCheckpoint> wal_checkpoint_truncate(StoreLock& lock);
// PRAGMA wal_checkpoint(PASSIVE): copies what it can without waiting for other connections.
Result<WalCheckpoint> wal_checkpoint_passive(StoreLock& lock);

}  // namespace kelm::store
