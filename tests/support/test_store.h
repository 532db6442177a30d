#pragma once
// Test fixture of the store's tests and of the tests of the libraries whose queries run on it: a
// real database file opened with open_store in a private temporary folder, plus small helpers that
// run fixture SQL and read single values through the store's own connection.
// TODO: take the temporary folder from tests/support/temp_dir.h once it exists.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "store/queries.h"
#include "store/store.h"

namespace kelm::store::fixture {

// The first column of the first row `sql` answers on `store`, as text: "NULL" for NULL, "none"
// without a row, "error: " and the cause when it cannot be read.
inline std::string first_value(Store& store, std::string_view sql) {
  auto lock = lock_store(store);
  if (!lock) return "error: " + lock.error();
  auto statement = (*lock)->prepare(sql);
  if (!statement) return "error: " + statement.error();
  auto row = statement->step();
  if (!row) return "error: " + row.error();
  if (!*row) return "none";
  if (statement->is_null(0)) return "NULL";
  return statement->text(0);
}

class TestStore : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kelm-store-core-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr) << "cannot create a temporary folder";
    folder_ = pattern;
    auto opened = open_store(db_path());
    ASSERT_TRUE(opened) << opened.error();
    store_ = std::move(*opened);
  }

  void TearDown() override {
    store_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  std::filesystem::path db_path() const { return folder_ / "data" / "index.sqlite3"; }
  Store& store() { return *store_; }

  // Runs fixture statements on the store's connection.
  void exec(std::string_view sql) {
    auto lock = lock_store(*store_);
    ASSERT_TRUE(lock) << lock.error();
    auto done = (*lock)->exec(sql);
    ASSERT_TRUE(done) << done.error() << "\n" << sql;
  }

  // The first column of the first row as text ("NULL" for NULL, "none" without a row).
  std::string scalar(std::string_view sql) { return first_value(*store_, sql); }

  std::int64_t count(std::string_view table) {
    auto text = scalar("SELECT COUNT(*) FROM " + std::string(table));
    return std::stoll(text);
  }

  // One row of a table of reads: the read on the held lock, shown as text, and the text wanted.
  struct ReadCase {
    std::string_view name;
    std::function<std::string(StoreLock&)> read;
    std::string_view want;
  };

  // Runs every read of the table inside one hold of the lock.
  void check(const std::vector<ReadCase>& cases) {
    auto lock = lock_store(*store_);
    ASSERT_TRUE(lock) << lock.error();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(c.read(*lock), c.want);
    }
  }

  // Makes every later lock_store of the store fail with "index lock poisoned".
  void poison() {
    try {
      auto lock = lock_store(*store_);
      throw std::runtime_error("a holder failed hard");
    } catch (const std::runtime_error&) {
    }
  }

 private:
  std::filesystem::path folder_;
  std::unique_ptr<Store> store_;
};

// Text of a read's answer, so tables of cases can compare results of different types.
inline std::string show(const Result<std::int64_t>& r) {
  return r ? std::to_string(*r) : "error: " + r.error();
}
inline std::string show(const Result<bool>& r) {
  return r ? (*r ? "yes" : "no") : "error: " + r.error();
}
inline std::string show(const Result<std::string>& r) { return r ? *r : "error: " + r.error(); }
inline std::string show(const Result<std::optional<std::string>>& r) {
  if (!r) return "error: " + r.error();
  return r->value_or("none");
}
// "found" or "none" for an optional read of any record.
template <class T>
std::string presence_of(const Result<std::optional<T>>& r) {
  return r ? (r->has_value() ? "found" : "none") : "error: " + r.error();
}

}  // namespace kelm::store::fixture
