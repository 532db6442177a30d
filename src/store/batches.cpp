/*
 * Copies statement rows into plain values and builds SQL with numbered placeholders for multi-row
 * writes. ValuesListTexts makes its texts once through values_list_sql; a writer then asks
 * rows_for for a count and text for the matching statement, until no rows are left.
 */
#include "store/batches.h"

namespace kelm::store {

CopiedRow::CopiedRow(const Statement& statement) {
  const int columns = statement.column_count();
  values_.reserve(static_cast<std::size_t>(columns));
  for (int i = 0; i < columns; ++i) {
    Value value;
    value.null = statement.is_null(i);
    if (!value.null) {
      value.integer = statement.int64(i);
      value.real = statement.real(i);
      value.text = statement.text(i);
    }
    values_.push_back(std::move(value));
  }
}

std::string values_list_sql(std::string_view head, std::size_t rows, std::size_t columns,
                            std::string_view tail) {
  std::string sql(head);
  for (std::size_t k = 0; k < rows; ++k) {
    sql += k == 0 ? "(" : ", (";
    for (std::size_t c = 0; c < columns; ++c) {
      if (c > 0) sql += ", ";
      sql += '?';
      // With 3 columns the second row (k = 1) starts at 1 * 3 + 0 + 1, ?4.
      sql += std::to_string(k * columns + c + 1);
    }
    sql += ')';
  }
  sql += tail;
  return sql;
}

ValuesListTexts::ValuesListTexts(std::string_view head, std::size_t columns,
                                 std::string_view tail, std::size_t most) {
  for (std::size_t rows = 1; rows <= most; rows *= 2) {
    texts_.push_back(values_list_sql(head, rows, columns, tail));
  }
}

std::size_t ValuesListTexts::rows_for(std::size_t left) const {
  // With four texts this starts at 8, so 11 rows left are written as 8, 2 and 1.
  std::size_t rows = std::size_t{1} << (texts_.size() - 1);
  while (rows > left && rows > 1) rows /= 2;
  return rows;
}

const std::string& ValuesListTexts::text(std::size_t rows) const {
  std::size_t k = 0;
  while ((std::size_t{1} << k) < rows) ++k;
  return texts_.at(k);
}

}  // namespace kelm::store
