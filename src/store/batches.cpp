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
      sql += std::to_string(k * columns + c + 1);
    }
    sql += ')';
  }
  sql += tail;
  return sql;
}

}  // namespace kelm::store
