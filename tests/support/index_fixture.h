#pragma once
// Test fixture of the mail index, shared by the index's and the ingest's tests: a real database
// file migrated by open_store in a private temporary folder, fixture SQL run on the store's
// connection, single values read back, and the full-text index's own consistency check.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "index/messages.h"
#include "store/store.h"
#include "support/temp_dir.h"

namespace kelm::index::testing {

// A migrated store in a real database file of a private folder, with SQL run on its connection
// and values read back as text.
class IndexFile {
 public:
  // Opens (and on the first open makes and migrates) the file.
  void open_file() {
    auto opened = store::open_store(dir_ / "index.sqlite3");
    ASSERT_TRUE(opened) << opened.error();
    store_ = std::move(*opened);
  }

  store::Store& store() { return *store_; }

  void exec(std::string_view sql) {
    auto lock = store::lock_store(*store_);
    ASSERT_TRUE(lock) << lock.error();
    auto done = (*lock)->exec(sql);
    ASSERT_TRUE(done) << done.error() << "\n" << sql;
  }

  // Every row's first column as text ("NULL" for NULL).
  std::vector<std::string> column(std::string_view sql) {
    std::vector<std::string> values;
    auto lock = store::lock_store(*store_);
    if (!lock) return {"error: " + lock.error()};
    auto statement = (*lock)->prepare(sql);
    if (!statement) return {"error: " + statement.error()};
    while (true) {
      auto row = statement->step();
      if (!row) return {"error: " + row.error()};
      if (!*row) break;
      values.push_back(statement->is_null(0) ? "NULL" : statement->text(0));
    }
    return values;
  }

  std::string scalar(std::string_view sql) {
    auto values = column(sql);
    return values.empty() ? "none" : values.front();
  }

 protected:
  support::TempDir dir_;
  std::unique_ptr<store::Store> store_;
};

class IndexTest : public ::testing::Test, public IndexFile {
 protected:
  void SetUp() override { open_file(); }

  std::int64_t count(std::string_view table) {
    return std::stoll(scalar("SELECT COUNT(*) FROM " + std::string(table)));
  }

  // FTS5's own check that the external-content index matches messages.
  void expect_fts_consistent() {
    auto lock = store::lock_store(*store_);
    ASSERT_TRUE(lock) << lock.error();
    auto done = (*lock)->exec(
        "INSERT INTO messages_fts(messages_fts, rank) VALUES ('integrity-check', 1)");
    EXPECT_TRUE(done) << done.error();
  }

  // "m" + 7 -> "m7", written so that g++ 12's -Wrestrict false positive stays quiet at -O3.
  static std::string numbered(std::string_view prefix, int n) {
    std::string id(prefix);
    id += std::to_string(n);
    return id;
  }

  // A message of account "acct" with the fields the test cares about.
  static NewMessage message(std::string id, std::string received_at,
                            std::optional<std::string> subject = "Hello",
                            std::string from = "someone@example.org") {
    NewMessage m;
    m.id = std::move(id);
    m.account = "acct";
    m.thread_id = "t-" + m.id;
    m.subject = std::move(subject);
    m.from_email = std::move(from);
    m.received_at = std::move(received_at);
    return m;
  }

  void upsert(const std::vector<NewMessage>& batch) {
    auto stored = upsert_message(*store_, batch);
    ASSERT_TRUE(stored) << stored.error();
  }
};

}  // namespace kelm::index::testing
