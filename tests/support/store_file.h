#pragma once
// Fixture SQL run on, and single columns read from, the database file of a program under test,
// each through a store opened for that one step, so the running program's own store is not held
// open between steps. Header only: the tests that use it already link the store.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/keychain.h"
#include "store/store.h"
#include "support/test_store.h"

namespace kelm::test {

// The database file of a program run with support::kelm_environment(folder): its data folder,
// named for the keyring service, under the private home there.
inline std::filesystem::path program_database(const std::filesystem::path& folder) {
  return folder / "home/.local/share" / std::string(platform::keychain_service()) / "index.sqlite3";
}

// The first column of the first row `sql` answers on that file, as store::fixture::first_value
// reads it; "error: " and the cause when the file cannot be opened.
inline std::string first_value_of_file(const std::filesystem::path& database, std::string_view sql) {
  auto store = store::open_store(database);
  if (!store) return "error: " + store.error();
  return store::fixture::first_value(**store, sql);
}

inline void exec_on_file(const std::filesystem::path& database, std::string_view sql) {
  auto store = store::open_store(database);
  ASSERT_TRUE(store) << store.error();
  auto lock = store::lock_store(**store);
  ASSERT_TRUE(lock);
  auto done = (*lock)->exec(sql);
  ASSERT_TRUE(done) << done.error() << "\n" << sql;
}

// The first column of every row as text ("NULL" for NULL); a failure gives its sentence as the
// only value.
inline std::vector<std::string> column_of_file(const std::filesystem::path& database,
                                               std::string_view sql) {
  std::vector<std::string> out;
  auto store = store::open_store(database);
  if (!store) return {store.error()};
  auto lock = store::lock_store(**store);
  if (!lock) return {lock.error()};
  auto statement = (*lock)->prepare(sql);
  if (!statement) return {statement.error()};
  while (true) {
    auto row = statement->step();
    if (!row || !*row) break;
    out.push_back(statement->is_null(0) ? "NULL" : statement->text(0));
  }
  return out;
}

}  // namespace kelm::test
