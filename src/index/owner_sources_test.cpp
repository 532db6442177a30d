/*
 * Runs the two address queries against a real store file in a temporary directory, so SQL filter,
 * normalising and sorting are tested together. SetUp opens the store, exec writes rows, and the
 * function under test then reads them back. Both exec and the queries take the store lock
 * themselves, so a test must not hold it across either call.
 */
#include "index/owner_sources.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "store/store.h"
#include "support/temp_dir.h"

namespace kelm::index {
namespace {

class OwnerSourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::open_store(dir_ / "index.sqlite3");
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test dereferences a null
    // store_.
    ASSERT_TRUE(opened) << opened.error();
    store_ = std::move(*opened);
  }

  void exec(std::string_view sql) {
    auto lock = store::lock_store(*store_);
    // ASSERT_TRUE leaves only this helper; the calling test records the failure and runs on.
    ASSERT_TRUE(lock) << lock.error();
    auto done = (*lock)->exec(sql);
    ASSERT_TRUE(done) << done.error();
  }

  // Declared before store_ because members are destroyed in reverse order: the store goes first,
  // then the directory that holds its file.
  support::TempDir dir_;
  std::unique_ptr<store::Store> store_;
};

TEST_F(OwnerSourcesTest, MailAccountAddressesAreNormalisedDistinctAndSorted) {
  // A newly opened store already has the table, so no rows means an empty list and not an error.
  EXPECT_EQ(mail_account_addresses(*store_).value(), std::vector<std::string>{});
  // U+00A0 and U+3000 are Unicode white space; "É" lower-cases beyond ASCII.
  exec(R"sql(
    INSERT INTO mail_accounts (id, provider, address, auth_ref, created_at) VALUES
      ('a', 'imap', ' Zed@Example.com ', 'ref-a', '2026-01-01T00:00:00.000Z'),
      ('b', 'imap', 'zed@example.com', 'ref-b', '2026-01-02T00:00:00.000Z'),
      ('c', 'graph', char(160) || 'ÉLISE@example.com' || char(12288), 'ref-c', '2026-01-03T00:00:00.000Z'),
      ('d', 'imap', '   ', 'ref-d', '2026-01-04T00:00:00.000Z'),
      ('e', 'imap', 'amy@example.com', 'ref-e', '2026-01-05T00:00:00.000Z');
  )sql");
  // Five rows give three addresses: the two spellings of zed merge and the blank one is dropped.
  // "é" starts with byte 0xC3, above "z" (0x7A), so élise sorts last.
  EXPECT_EQ(mail_account_addresses(*store_).value(),
            (std::vector<std::string>{"amy@example.com", "zed@example.com", "élise@example.com"}));
}

TEST_F(OwnerSourcesTest, SentFromAddressesComeFromOutboundMailOnly) {
  exec(R"sql(
    INSERT INTO messages (id, account, thread_id, from_email, received_at, first_seen_at, direction) VALUES
      ('1', 'a', 't', 'Me@Example.com', '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z', 'out'),
      ('2', 'a', 't', ' me@example.com', '2026-01-02T00:00:00.000Z', '2026-01-02T00:00:00.000Z', 'outbound'),
      ('3', 'a', 't', 'alt@example.com', '2026-01-03T00:00:00.000Z', '2026-01-03T00:00:00.000Z', 'out'),
      ('4', 'a', 't', 'them@example.com', '2026-01-04T00:00:00.000Z', '2026-01-04T00:00:00.000Z', 'in'),
      ('5', 'a', 't', 'draft@example.com', '2026-01-05T00:00:00.000Z', '2026-01-05T00:00:00.000Z', 'draft'),
      ('6', 'a', 't', 'none@example.com', '2026-01-06T00:00:00.000Z', '2026-01-06T00:00:00.000Z', NULL),
      ('7', 'a', 't', '', '2026-01-07T00:00:00.000Z', '2026-01-07T00:00:00.000Z', 'out'),
      ('8', 'a', 't', '  ', '2026-01-08T00:00:00.000Z', '2026-01-08T00:00:00.000Z', 'out');
  )sql");
  // Rows 1 and 2 merge only after normalising. Row 7 is stopped by the SQL, while row 8 passes it
  // and is dropped once trimmed. Row 6 fails because NULL IN (...) is not true.
  EXPECT_EQ(sent_from_addresses(*store_).value(),
            (std::vector<std::string>{"alt@example.com", "me@example.com"}));
}

TEST_F(OwnerSourcesTest, AStoreErrorIsAnsweredUnchanged) {
  // With the table gone the statement cannot be prepared, so the error comes before any row is
  // read.
  exec("DROP TABLE mail_accounts");
  auto addresses = mail_account_addresses(*store_);
  ASSERT_FALSE(addresses);
  EXPECT_EQ(addresses.error(), "no such table: mail_accounts");
}

}  // namespace
}  // namespace kelm::index
