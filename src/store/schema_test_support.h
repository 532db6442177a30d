#pragma once
// Helpers shared by the store's open-path, schema and re-keying tests: fixture files built from the
// SQL scripts in testdata/ and small readers of a connection, in private temporary folders.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "store/sqlite.h"
#include "store/store.h"
#include "support/temp_dir.h"

namespace kelm::store::testing {

using TempFolder = kelm::support::TempDir;

// From the build's own setting, not __FILE__: ccache's base_dir makes __FILE__ relative to the
// build folder, which is not where the tests run.
inline std::filesystem::path testdata(std::string_view name) {
  return std::filesystem::path(KELM_STORE_TESTDATA) / name;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Writes a database file the way an older program left it: the script run on a plain connection.
inline void build_fixture(const std::filesystem::path& database, std::string_view script_name) {
  auto connection = Connection::open(database.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(connection) << connection.error();
  std::string script = read_file(testdata(script_name));
  ASSERT_FALSE(script.empty()) << "missing fixture " << script_name;
  auto loaded = connection->exec(script);
  ASSERT_TRUE(loaded) << script_name << ": " << loaded.error();
}

inline Connection open_plain(const std::filesystem::path& database) {
  auto connection = Connection::open(database.string(), SQLITE_OPEN_READWRITE);
  EXPECT_TRUE(connection) << connection.error();
  return connection ? std::move(*connection) : Connection();
}

// Every row of the first column as text, NULL spelled "NULL".
inline std::vector<std::string> column(Connection& connection, std::string_view sql) {
  std::vector<std::string> values;
  auto statement = connection.prepare(sql);
  if (!statement) {
    ADD_FAILURE() << sql << ": " << statement.error();
    return values;
  }
  while (true) {
    auto row = statement->step();
    if (!row) {
      ADD_FAILURE() << sql << ": " << row.error();
      break;
    }
    if (!*row) break;
    values.push_back(statement->is_null(0) ? "NULL" : statement->text(0));
  }
  return values;
}

// The first column of the single row as text ("" when there is no row).
inline std::string value(Connection& connection, std::string_view sql) {
  auto values = column(connection, sql);
  return values.empty() ? std::string() : values.front();
}

inline std::unique_ptr<Store> open_or_fail(const std::filesystem::path& database) {
  auto store = open_store(database);
  EXPECT_TRUE(store) << store.error();
  return store ? std::move(*store) : nullptr;
}

}  // namespace kelm::store::testing
