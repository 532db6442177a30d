/*
 * Runs imap_connect against a real Dovecot server started for each test, with an in-memory keyring
 * and a SQLite index in a temporary directory. The fixture's connect() drives one attempt to its
 * end and returns the answer as JSON, while rows() and secrets() show what the attempt left in the
 * index and in the keyring. The tests compare those three views: success leaves one row and one
 * keyring entry joined by auth_ref, and the failures check that nothing is left half saved. The
 * last test needs no server and checks only how imap_account_row builds a row.
 */
#include "ingest/imap_connect.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_writer.h"
#include "index/accounts.h"
#include "ingest/imap_session.h"
#include "platform/keychain.h"
#include "platform/keychain_memory.h"
#include "runtime/runtime.h"
#include "store/store.h"
#include "support/dovecot.h"
#include "support/temp_dir.h"

namespace kelm::ingest {
namespace {

namespace asio = boost::asio;

class ImapConnectTest : public ::testing::Test {
 protected:
  // A failed ASSERT here ends SetUp and googletest then skips the test body, so the tests may use
  // dovecot_ and index_ without checking them. The password has a space at both ends so that
  // trimming it anywhere on the way would make the sign-in fail.
  void SetUp() override {
    auto started = support::Dovecot::start({{"alice", " two words "}});
    ASSERT_TRUE(started) << started.error();
    dovecot_ = std::move(*started);
    set_imap_trust_file_for_tests(dovecot_->certificate().string());
    auto opened = store::open_store(dir_ / "index.sqlite3");
    ASSERT_TRUE(opened) << opened.error();
    index_ = std::make_shared<store::Index>(std::move(*opened));
  }

  // googletest runs this even after a failed SetUp, so the trust file set for one server does not
  // carry over to a later test.
  void TearDown() override { set_imap_trust_file_for_tests(std::nullopt); }

  // The answer as the page receives it.
  Result<nlohmann::ordered_json> connect(std::string address, std::string password,
                                         std::optional<ImapServerInput> server) {
    // get() blocks the test thread until the spawned work has finished, so the rows and keyring
    // entries read afterwards are final.
    auto answer = runtime_
                      .spawn_future(imap_connect(index_, std::move(address), std::move(password),
                                                 std::move(server)))
                      .get();
    if (!answer) return fail(answer.error());
    return write_json(*answer);
  }

  ImapServerInput dovecot_server() const {
    return ImapServerInput{"localhost", dovecot_->imaps_port(), "alice"};
  }

  // The ASSERT macros only work in functions returning void, hence EXPECT. A listing that fails
  // gives an empty vector, but the test has already been marked as failed by then.
  std::vector<index::MailAccountRow> rows() {
    auto store = index_->get();
    EXPECT_TRUE(store) << store.error();
    auto listed = index::list_mail_accounts(store->get());
    EXPECT_TRUE(listed) << listed.error();
    return listed ? *listed : std::vector<index::MailAccountRow>{};
  }

  // The names of the entries kept under the mail service, not the passwords themselves. A test
  // that needs a password asks keychain_get for it.
  std::vector<std::string> secrets() const {
    return keychain_.accounts(platform::keychain_mail_service());
  }

  runtime::Runtime runtime_;
  support::TempDir dir_;
  std::unique_ptr<support::Dovecot> dovecot_;
  std::shared_ptr<store::Index> index_;
  platform::MemoryKeychain keychain_;
  // Declared after keychain_ because members are destroyed in reverse order: the scope ends while
  // the keychain it refers to still exists.
  platform::KeychainBackendScope keychain_scope_{keychain_};
};

TEST_F(ImapConnectTest, KeepsThePasswordAndTheRowOfAMailboxThatSignsIn) {
  // The address is trimmed; the app password is used and kept exactly as typed.
  auto answer = connect("  alice@example.com \t", " two words ", dovecot_server());
  ASSERT_TRUE(answer) << answer.error();

  const auto accounts = rows();
  // ASSERT rather than EXPECT, since accounts[0] below must exist.
  ASSERT_EQ(accounts.size(), 1u);
  const index::MailAccountRow& row = accounts[0];
  EXPECT_EQ(row.provider, "imap");
  EXPECT_EQ(row.address, "alice@example.com");
  // The row holds the name of the keyring entry and not the password, so this name has to match
  // what secrets() lists below.
  EXPECT_EQ(row.auth_ref, "mail." + row.id);
  ASSERT_TRUE(row.imap_server);
  auto saved = read_imap_server(*row.imap_server);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->host, "localhost");
  EXPECT_EQ(saved->port, dovecot_->imaps_port());
  EXPECT_EQ(saved->username, "alice");

  EXPECT_EQ(secrets(), std::vector<std::string>{row.auth_ref});
  auto secret = platform::keychain_get(platform::keychain_mail_service(), row.auth_ref);
  ASSERT_TRUE(secret) << secret.error();
  EXPECT_EQ(*secret, " two words ");

  const nlohmann::ordered_json want = {{"id", row.id},
                                       {"provider", "imap"},
                                       {"address", "alice@example.com"},
                                       {"lastSyncAt", nullptr},
                                       {"imapHost", "localhost"}};
  EXPECT_EQ(*answer, want);
  EXPECT_EQ(answer->dump(), want.dump());  // the page's member order
}

// A mailbox is one account: connecting its address again (in any letter case) on the same server
// keeps the account and its cursor and replaces the password the keyring held; the same address on
// another server is another mailbox.
TEST_F(ImapConnectTest, ConnectingAConnectedMailboxAgainKeepsItsAccountAndReplacesItsPassword) {
  auto first = connect("alice@example.com", " two words ", dovecot_server());
  ASSERT_TRUE(first) << first.error();
  const std::string id = (*first)["id"];
  auto store = index_->get();
  ASSERT_TRUE(store) << store.error();
  // A cursor is planted so that a second connect which made a new row, or reset the old one, would
  // be noticed.
  ASSERT_TRUE(index::save_mail_cursor(store->get(), id, R"({"INBOX":{"uidvalidity":7}})"));
  // Both connects use the same password, so without this overwrite the test could not tell a
  // replaced password from one left alone.
  ASSERT_TRUE(platform::keychain_set(platform::keychain_mail_service(), "mail." + id, "stale"));

  auto again = connect("  Alice@Example.COM ", " two words ", dovecot_server());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["id"], id);
  // The spelling from the first connect stays; the new letter case is used only to find the
  // account.
  EXPECT_EQ((*again)["address"], "alice@example.com");
  auto accounts = rows();
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0].cursor_json, std::optional<std::string>(R"({"INBOX":{"uidvalidity":7}})"));
  EXPECT_EQ(secrets(), std::vector<std::string>{"mail." + id});
  auto secret = platform::keychain_get(platform::keychain_mail_service(), "mail." + id);
  ASSERT_TRUE(secret) << secret.error();
  EXPECT_EQ(*secret, " two words ");

  // The server's other name is another server as far as the mailbox's identity goes.
  auto elsewhere =
      connect("alice@example.com", " two words ", ImapServerInput{"127.0.0.1", dovecot_->imaps_port(), "alice"});
  ASSERT_TRUE(elsewhere) << elsewhere.error();
  // The port, user and address are the same and only the host text differs, so identity follows
  // the host as written and not the machine it leads to.
  EXPECT_NE((*elsewhere)["id"], id);
  EXPECT_EQ(rows().size(), 2u);
}

TEST_F(ImapConnectTest, AWrongPasswordKeepsNothing) {
  // The same words without the outer spaces: together with the first test this shows that the
  // spaces count as part of the password.
  auto answer = connect("alice@example.com", "two words", dovecot_server());
  ASSERT_FALSE(answer);
  // Only the start is compared, which leaves the wording after the colon free.
  EXPECT_TRUE(answer.error().starts_with("localhost rejected this password: ")) << answer.error();
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(secrets().empty());
}

TEST_F(ImapConnectTest, WithoutAUserNameTheTrimmedAddressSignsIn) {
  // Dovecot knows "alice", not the address: the refusal shows the address was the login name.
  ImapServerInput server = dovecot_server();
  server.username.reset();
  // " alice " becomes "alice", the one user Dovecot has, so a successful sign-in shows that the
  // trimmed address was used as the login name.
  auto answer = connect(" alice ", " two words ", server);
  ASSERT_TRUE(answer) << answer.error();
  const auto accounts = rows();
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0].address, "alice");
}

TEST_F(ImapConnectTest, AClosedStoreAnswersItsErrorBeforeAnyServerIsAsked) {
  // An Index built from a string stands for a store that failed to open, and that string must come
  // back unchanged.
  index_ = std::make_shared<store::Index>(std::string("cannot open index: disk full"));
  dovecot_->stop();  // a sign-in attempt would answer "could not reach …" instead
  auto answer = connect("alice@example.com", " two words ", dovecot_server());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "cannot open index: disk full");
  EXPECT_TRUE(secrets().empty());

  // A default Index was never given a store or an error, and answers with a message of its own.
  index_ = std::make_shared<store::Index>();
  auto never = connect("alice@example.com", " two words ", dovecot_server());
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error(), "the local index was never opened");
}

TEST_F(ImapConnectTest, AServerThatFailsItsCheckIsTheAnswer) {
  // The expected text is taken from parse_imap_server itself, so this test holds when the wording
  // changes and still proves that the error is passed on as it is.
  auto refused = parse_imap_server("", std::nullopt, std::nullopt);
  ASSERT_FALSE(refused);
  auto answer = connect("alice@example.com", " two words ", ImapServerInput{"", {}, {}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), refused.error());
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(secrets().empty());
}

TEST_F(ImapConnectTest, AKeyringThatWillNotSaveLeavesNoRow) {
  // The server accepts this sign-in; only the write to the keyring fails. A row saved regardless
  // would name a keyring entry that does not exist.
  keychain_.fail(platform::MemoryKeychain::Operation::kWrite, "the keyring is locked");
  auto answer = connect("alice@example.com", " two words ", dovecot_server());
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("could not save to the system keyring: ")) << answer.error();
  EXPECT_TRUE(rows().empty());
}

TEST(ImapAccountRow, KeepsNoServerRecordForGmailInAnyLetterCase) {
  struct Case {
    std::string host;
    bool record;
  };
  // The third host begins with the Gmail name but belongs to another domain, so a prefix match
  // would wrongly drop its server record.
  const Case cases[] = {{"imap.gmail.com", false},
                        {"IMAP.Gmail.COM", false},
                        {"imap.gmail.com.example.org", true},
                        {"mail.example.org", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const auto row = imap_account_row("abc", "a@example.org", ImapServer{c.host, 993, {}});
    EXPECT_EQ(row.id, "abc");
    EXPECT_EQ(row.auth_ref, "mail.abc");
    EXPECT_EQ(row.imap_server.has_value(), c.record);
    // The optional may only be read when a record is expected; for the Gmail hosts it is empty.
    if (c.record) {
      EXPECT_EQ(*row.imap_server, to_json_text(ImapServer{c.host, 993, {}}));
    }
  }
}

}  // namespace
}  // namespace kelm::ingest
