/*
 * Carries out single-row reads on SQLite: it checks and binds the parameters, steps the statement
 * once and hands out column values through Row. Row refuses a value of the wrong storage class,
 * where SQLite itself would convert it silently. Text is also checked to be valid UTF-8 before it
 * leaves. The prepared-statement path differs in that the statement is reused, so step_prepared
 * must be followed by reset_after_read before the next read.
 */
#include "store/queries.h"

#include <sqlite3.h>

#include <limits>

namespace kelm::store {
namespace {

std::string storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  while (i < text.size()) {
    unsigned char lead = byte(i);
    // The lead byte gives the sequence length and the first bits of the code point. For C3 A9,
    // 0xC3 & 0x1F is 3, and 3 << 6 | 0x29 gives U+00E9.
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    std::uint32_t point = 0;
    if ((lead & 0xE0) == 0xC0) {
      length = 2;
      point = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      point = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      point = lead & 0x07;
    } else {
      return false;
    }
    // This must come before the loop below, which would otherwise read past the end when the text
    // stops in the middle of a sequence.
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      unsigned char next = byte(i + k);
      if ((next & 0xC0) != 0x80) return false;
      point = (point << 6) | (next & 0x3F);
    }
    // Indexed by length: the smallest code point that needs that many bytes. C1 BF decodes to
    // 0x7F, below 0x80, so it is refused as overlong.
    static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < kSmallest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
      return false;
    i += length;
  }
  return true;
}

}  // namespace

Result<void> Param::bind_to(Statement& statement, int index) const {
  if (const auto* text = std::get_if<std::string_view>(&value_))
    return statement.bind(index, *text);
  if (const auto* number = std::get_if<std::int64_t>(&value_))
    return statement.bind(index, *number);
  // The empty alternative of the variant, left by nullopt or an empty optional, binds as NULL.
  return statement.bind(index, std::nullopt);
}

Result<void> Row::check_index(int column) const {
  // Checked before the column is touched, because SQLite leaves reads of a column out of range
  // undefined.
  if (column < 0 || column >= statement_->column_count()) {
    return fail("Invalid column index: " + std::to_string(column));
  }
  return ok();
}

std::string Row::type_error(int column) const {
  return "Invalid column type " + storage_class_name(statement_->column_type(column)) +
         " at index: " + std::to_string(column) + ", name: " + statement_->column_name(column);
}

std::string Row::conversion_error(int column, std::string_view cause) const {
  return "Conversion error from type " + storage_class_name(statement_->column_type(column)) +
         " at index: " + std::to_string(column) + ", " + std::string(cause);
}

Result<std::string> Row::text(int column) const {
  KELM_TRY_VOID(check_index(column));
  // The type is tested before the value is fetched, since asking SQLite for text would turn a
  // number into text instead of failing.
  if (statement_->column_type(column) != SQLITE_TEXT) return fail(type_error(column));
  std::string value = statement_->text(column);
  if (!valid_utf8(value)) return fail(conversion_error(column, "invalid UTF-8 text"));
  return value;
}

Result<std::string_view> Row::text_view(int column) const {
  KELM_TRY_VOID(check_index(column));
  if (statement_->column_type(column) != SQLITE_TEXT) return fail(type_error(column));
  // The view points into memory the statement holds, so the caller must copy it if it is to
  // outlive the current row.
  const std::string_view value = statement_->text_view(column);
  if (!valid_utf8(value)) return fail(conversion_error(column, "invalid UTF-8 text"));
  return value;
}

Result<std::optional<std::string_view>> Row::optional_text_view(int column) const {
  KELM_TRY_VOID(check_index(column));
  // Only NULL becomes the empty answer; a number or blob still fails in text_view.
  if (statement_->column_type(column) == SQLITE_NULL) return std::optional<std::string_view>();
  KELM_TRY(auto value, text_view(column));
  return std::optional<std::string_view>(value);
}

Result<std::optional<std::string>> Row::optional_text(int column) const {
  KELM_TRY_VOID(check_index(column));
  if (statement_->column_type(column) == SQLITE_NULL) return std::optional<std::string>();
  KELM_TRY(auto value, text(column));
  return std::optional<std::string>(std::move(value));
}

Result<std::int64_t> Row::integer(int column) const {
  KELM_TRY_VOID(check_index(column));
  if (statement_->column_type(column) != SQLITE_INTEGER) return fail(type_error(column));
  return statement_->int64(column);
}

Result<std::optional<std::int64_t>> Row::optional_integer(int column) const {
  KELM_TRY_VOID(check_index(column));
  if (statement_->column_type(column) == SQLITE_NULL) return std::optional<std::int64_t>();
  KELM_TRY(auto value, integer(column));
  return std::optional<std::int64_t>(value);
}

Result<bool> Row::flag(int column) const {
  KELM_TRY(auto value, integer(column));
  return value != 0;
}

Result<std::optional<bool>> Row::optional_flag(int column) const {
  KELM_TRY(auto value, optional_integer(column));
  if (!value) return std::optional<bool>();
  return std::optional<bool>(*value != 0);
}

Result<std::int32_t> Row::int32(int column) const {
  KELM_TRY(auto value, integer(column));
  // The value is compared while still 64 bits wide, so 2147483648 is reported as out of range and
  // not wrapped to a negative number.
  if (value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    return fail("Integer " + std::to_string(value) + " out of range at index " +
                std::to_string(column));
  }
  return static_cast<std::int32_t>(value);
}

Result<std::uint32_t> Row::uint32(int column) const {
  KELM_TRY(auto value, integer(column));
  if (value < 0 || value > std::numeric_limits<std::uint32_t>::max()) {
    return fail("Integer " + std::to_string(value) + " out of range at index " +
                std::to_string(column));
  }
  return static_cast<std::uint32_t>(value);
}

Result<double> Row::real(int column) const {
  KELM_TRY_VOID(check_index(column));
  int type = statement_->column_type(column);
  // Integers are accepted too, because a whole number may be stored as INTEGER; text, blobs and
  // NULL are refused.
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return fail(type_error(column));
  return statement_->real(column);
}

Result<std::optional<double>> Row::optional_real(int column) const {
  KELM_TRY_VOID(check_index(column));
  if (statement_->column_type(column) == SQLITE_NULL) return std::optional<double>();
  KELM_TRY(auto value, real(column));
  return std::optional<double>(value);
}

namespace {

Result<void> bind_params(Statement& statement, Params params) {
  const auto needed = static_cast<std::size_t>(sqlite3_bind_parameter_count(statement.raw()));
  // SQLite reports the highest parameter position, so a ?1 used twice counts once. A parameter
  // left unbound would count as NULL and the query would still run, hence the exact match. With 2
  // needed, passing 5 reports "Got 3" and passing 1 reports "Got 1".
  if (params.size() != needed) {
    // Counting stops one past the positions the statement has.
    const std::size_t got = std::min(params.size(), needed + 1);
    return fail("Wrong number of parameters passed to query. Got " + std::to_string(got) +
                ", needed " + std::to_string(needed));
  }
  int index = 0;
  // Positions in SQLite start at 1, so the index is raised before it is used.
  for (const Param& param : params) KELM_TRY_VOID(param.bind_to(statement, ++index));
  return ok();
}

}  // namespace

Result<std::optional<Statement>> first_row(Connection& connection, std::string_view sql,
                                           Params params) {
  KELM_TRY(auto statement, connection.prepare(sql));
  KELM_TRY_VOID(bind_params(statement, params));
  KELM_TRY(bool has_row, statement.step());
  if (!has_row) return std::optional<Statement>();
  // The statement is handed over still standing on its row, because Row reads the columns from it.
  // It must live until the reader is done.
  return std::optional<Statement>(std::move(statement));
}

// Expects a statement that is fresh or has been reset, as SQLite refuses to bind to one in the
// middle of a run.
Result<bool> step_prepared(Statement& statement, Params params) {
  KELM_TRY_VOID(bind_params(statement, params));
  return statement.step();
}

void reset_after_read(Statement& statement) {
  // A failed step already carried its error; reset only reports that failure again.
  (void)statement.reset();
  // A reset keeps the bound values; clearing them sets the parameters back to NULL, so nothing
  // carries over to the next read.
  sqlite3_clear_bindings(statement.raw());
}

std::string like_escape(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    // The backslash is escaped as well, since it is the escape character itself: 50%_a becomes
    // 50\%\_a.
    if (c == '%' || c == '_' || c == '\\') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return escaped;
}

namespace {

constexpr std::string_view kWalCheckpointTruncate = "PRAGMA wal_checkpoint(TRUNCATE)";
constexpr std::string_view kWalCheckpointPassive = "PRAGMA wal_checkpoint(PASSIVE)";

// Both modes answer with one row of the same three integers, so they share this reader. A
// checkpoint held up by another connection can still be a successful read, so callers must look at
// busy.
Result<WalCheckpoint> wal_checkpoint(StoreLock& lock, std::string_view sql) {
  return read_row(lock, sql, {}, [](const Row& row) -> Result<WalCheckpoint> {
    KELM_TRY(auto busy, row.integer(0));
    KELM_TRY(auto log_frames, row.integer(1));
    KELM_TRY(auto checkpointed, row.integer(2));
    return WalCheckpoint{busy, log_frames, checkpointed};
  });
}

}  // namespace

Result<WalCheckpoint> wal_checkpoint_truncate(StoreLock& lock) {
  return wal_checkpoint(lock, kWalCheckpointTruncate);
}

Result<WalCheckpoint> wal_checkpoint_passive(StoreLock& lock) {
  return wal_checkpoint(lock, kWalCheckpointPassive);
}

}  // namespace kelm::store
