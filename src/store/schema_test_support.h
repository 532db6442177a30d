#pragma once
// Helpers shared by the store's open-path, schema and re-keying tests: fixture files built from the
// SQL scripts in testdata/, small readers of a connection, and a file's schema as lines to compare
// with a new file's, in private temporary folders.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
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

// Whitespace and case never matter to SQLite; an older program may have laid its statements out
// differently from ours.
inline std::string normalise_sql(std::string_view sql) {
  std::string out;
  bool pending_space = false;
  auto is_tight = [](char c) { return c == '(' || c == ')' || c == ',' || c == ';' || c == '='; };
  for (char c : sql) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      pending_space = true;
      continue;
    }
    if (pending_space && !out.empty() && !is_tight(out.back()) && !is_tight(c)) out += ' ';
    pending_space = false;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// One line per schema object: tables by their columns in order (name, type, not null, default,
// key), every other object by its normalised creation text.
inline std::vector<std::string> schema_of(Connection& connection) {
  std::vector<std::string> lines;
  auto objects =
      connection.prepare("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name");
  EXPECT_TRUE(objects) << objects.error();
  while (objects && *objects->step()) {
    std::string type = objects->text(0);
    std::string name = objects->text(1);
    std::string sql = objects->text(3);
    std::string line = type + " " + name + " on " + objects->text(2) + ":";
    if (type == "table") {
      auto columns = connection.prepare(
          "SELECT name, type, \"notnull\", COALESCE(dflt_value, '-'), pk FROM "
          "pragma_table_info(?1)");
      EXPECT_TRUE(columns) << columns.error();
      EXPECT_TRUE(columns->bind(1, name));
      while (*columns->step()) {
        line += " " + columns->text(0) + " " + columns->text(1) + " " + columns->text(2) + " " +
                columns->text(3) + " " + columns->text(4) + ";";
      }
      if (sql.starts_with("CREATE VIRTUAL")) line += " " + normalise_sql(sql);
    } else {
      line += " " + (objects->is_null(3) ? std::string("(automatic)") : normalise_sql(sql));
    }
    lines.push_back(line);
  }
  return lines;
}

inline std::vector<std::string> without(std::vector<std::string> lines,
                                 const std::set<std::string>& names) {
  std::erase_if(lines, [&](const std::string& line) {
    for (const auto& name : names) {
      if (line.starts_with("index " + name + " ")) return true;
    }
    return false;
  });
  return lines;
}

inline void expect_same_schema(std::vector<std::string> got, std::vector<std::string> want) {
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  std::vector<std::string> missing;
  std::vector<std::string> extra;
  std::set_difference(want.begin(), want.end(), got.begin(), got.end(),
                      std::back_inserter(missing));
  std::set_difference(got.begin(), got.end(), want.begin(), want.end(), std::back_inserter(extra));
  for (const auto& line : missing) ADD_FAILURE() << "missing or different: " << line;
  for (const auto& line : extra) ADD_FAILURE() << "unexpected: " << line;
}

inline std::vector<std::string> new_file_schema() {
  TempFolder folder;
  auto store = open_or_fail(folder / "index.sqlite3");
  auto lock = lock_store(*store);
  return schema_of(lock->connection());
}

inline void expect_fts_consistent(Connection& connection) {
  // With rank 1 the check also compares the index with its content table, messages.
  auto checked =
      connection.exec("INSERT INTO messages_fts(messages_fts, rank) VALUES ('integrity-check', 1)");
  EXPECT_TRUE(checked) << checked.error();
}

inline std::string user_version(Connection& connection) {
  return value(connection, "PRAGMA user_version");
}

}  // namespace kelm::store::testing
