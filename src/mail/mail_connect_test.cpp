/*
 * Checks connecting an IMAP mailbox at two levels, with a Dovecot server on the other end. The
 * fixture tests call mail_connect_imap in-process with an in-memory keychain and check the answer,
 * the account rows and the keychain entries, above all that a refused attempt leaves neither. The
 * last test runs the built program against a real Secret Service, then synchronises to show that
 * the saved password works. In both, the server's certificate has to be made known before the
 * first connection: by a setter in-process, by the endpoints file for the program.
 */
#include "mail/commands.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_writer.h"
#include "index/accounts.h"
#include "ingest/imap_session.h"
#include "ingest/imap_state.h"
#include "platform/keychain.h"
#include "platform/keychain_memory.h"
#include "runtime/runtime.h"
#include "store/store.h"
#include "support/dovecot.h"
#include "support/kelm_process.h"
#include "support/secret_service.h"
#include "support/store_file.h"
#include "support/temp_dir.h"

namespace kelm::mail {
namespace {

using nlohmann::json;

// Each test gets its own server, index and keychain, so the counts of rows and entries start from
// zero. If SetUp stops at a failed ASSERT, GoogleTest skips the test body but still runs TearDown.
class MailConnectImapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = support::Dovecot::start();
    ASSERT_TRUE(started) << started.error();
    dovecot_ = std::move(*started);
    ingest::set_imap_trust_file_for_tests(dovecot_->certificate().string());
    auto opened = store::open_store(dir_ / "index.sqlite3");
    ASSERT_TRUE(opened) << opened.error();
    index_ = std::make_shared<store::Index>(std::move(*opened));
  }

  // The trust file is set through a free function and isn't owned by the fixture, so it has to be
  // cleared by hand; otherwise it would go on naming the certificate of a server that has gone.
  void TearDown() override { ingest::set_imap_trust_file_for_tests(std::nullopt); }

  // The answer as the page receives it.
  Result<json> connect(json server) {
    // The address and password are fixed to a pair the server accepts, so the server argument
    // alone decides the outcome. Tests that need other credentials call mail_connect_imap
    // themselves.
    auto answer = runtime_
                      .spawn_future(mail_connect_imap(runtime_, index_, "alice@example.com",
                                                      "secret123", std::move(server)))
                      .get();
    if (!answer) return fail(answer.error());
    // This json type sorts its keys, so callers look fields up by name; the order of the keys is
    // checked in the program test below.
    return json(write_json(*answer));
  }

  // Gives 0 when the listing fails, but the failed EXPECT has been recorded by then, so an
  // expected count of zero can't hide an error.
  std::size_t row_count() {
    auto store = index_->get();
    EXPECT_TRUE(store) << store.error();
    auto listed = index::list_mail_accounts(store->get());
    EXPECT_TRUE(listed) << listed.error();
    return listed ? listed->size() : 0;
  }

  runtime::Runtime runtime_;
  support::TempDir dir_;
  std::unique_ptr<support::Dovecot> dovecot_;
  std::shared_ptr<store::Index> index_;
  platform::MemoryKeychain keychain_;
  // Declared after the keychain it refers to, so it is destroyed first and the backend is never
  // left pointing at a dead object.
  platform::KeychainBackendScope keychain_scope_{keychain_};
};

TEST_F(MailConnectImapTest, RefusesAMalformedServerBeforeAnythingRuns) {
  struct Case {
    const char* name;
    json server;
    std::string want;
  };
  const std::string prefix = "invalid args `server` for command `mail_connect_imap`: ";
  // The array form needs all three elements, although the object form can do without a user name.
  // The port must fit 16 bits: 70000 is above 65535 and is refused by name instead of being cut
  // down.
  const Case cases[] = {
      {"no host", json{{"port", 993}}, prefix + "missing field `host` of struct ImapServerInput"},
      {"two elements", json::array({"localhost", 993}),
       prefix + "invalid length 2, expected struct ImapServerInput with 3 elements"},
      {"port beyond 16 bits", json{{"host", "localhost"}, {"port", 70000}},
       prefix +
           "invalid value: integer `70000` for field `port` of struct ImapServerInput, expected an "
           "integer from 0 to 65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = connect(c.server);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.want);
  }
  // Checked once after the loop, so it covers all the cases: none may leave a row or a keychain
  // entry.
  EXPECT_EQ(row_count(), 0u);
  EXPECT_TRUE(keychain_.accounts(platform::keychain_mail_service()).empty());
}

TEST_F(MailConnectImapTest, ReadsTheServerFromAnObjectOrAThreeElementArray) {
  const std::uint16_t port = dovecot_->imaps_port();
  auto from_object = connect(json{{"host", "localhost"}, {"port", port}, {"username", "alice"},
                                  {"note", "other keys are ignored"}});
  ASSERT_TRUE(from_object) << from_object.error();
  EXPECT_EQ((*from_object)["imapHost"], "localhost");

  // The array names the same server for the same address: the mailbox connected above, which
  // keeps its one account and its one keyring entry.
  auto from_array = connect(json::array({"localhost", port, "alice"}));
  ASSERT_TRUE(from_array) << from_array.error();
  EXPECT_EQ((*from_array)["provider"], "imap");
  EXPECT_EQ((*from_array)["imapHost"], "localhost");
  // The same id shows that the second connect found the existing account. The two counts below
  // would catch a duplicate row or a leftover keychain entry.
  EXPECT_EQ((*from_array)["id"], (*from_object)["id"]);
  EXPECT_EQ(row_count(), 1u);
  EXPECT_EQ(keychain_.accounts(platform::keychain_mail_service()).size(), 1u);
}

// Host, port and user name are the ones that work elsewhere in these tests, so the password is the
// one thing the server can object to.
TEST_F(MailConnectImapTest, ARejectedSignInStoresNothing) {
  auto answer = runtime_
                    .spawn_future(mail_connect_imap(
                        runtime_, index_, "alice@example.com", "wrong",
                        json{{"host", "localhost"}, {"port", dovecot_->imaps_port()},
                             {"username", "alice"}}))
                    .get();
  ASSERT_FALSE(answer);
  // The text after the colon isn't compared, just the part before it; the full message is printed
  // if the check fails.
  EXPECT_TRUE(answer.error().starts_with("localhost rejected this password: ")) << answer.error();
  EXPECT_EQ(row_count(), 0u);
  EXPECT_TRUE(keychain_.accounts(platform::keychain_mail_service()).empty());
}

TEST_F(MailConnectImapTest, ALineBreakInTheCredentialsIsNamedForWhatItIsAndStoresNothing) {
  const std::uint16_t port = dovecot_->imaps_port();
  struct Case {
    std::string address;
    std::string password;
    json server;
    std::string want;
  };
  // Host and port are those of the running server, so a refusal can't come from an unreachable
  // one. The sentence has to name the field at fault, not claim that the server rejected the
  // password. The cases cover a trailing CR LF, a lone LF and a lone CR.
  const Case cases[] = {
      {"alice@example.com", "secret123\r\n", json{{"host", "localhost"}, {"port", port}, {"username", "alice"}},
       "the password for localhost cannot hold line breaks or NUL characters"},
      {"alice@example.com", "secret123", json{{"host", "localhost"}, {"port", port}, {"username", "al\nice"}},
       "the user name for localhost cannot hold line breaks or NUL characters"},
      // Without a user name the address is the login name.
      {"alice\r@example.com", "secret123", json{{"host", "localhost"}, {"port", port}},
       "the user name for localhost cannot hold line breaks or NUL characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto answer = runtime_.spawn_future(mail_connect_imap(runtime_, index_, c.address, c.password, c.server)).get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.want);
  }
  EXPECT_EQ(row_count(), 0u);
  EXPECT_TRUE(keychain_.accounts(platform::keychain_mail_service()).empty());
}

// The real program, its command table and the system keyring (a private Secret Service).
TEST(MailConnectImapProgram, ConnectsAMailboxThroughTheCommandLine) {
  auto service = support::ensure_secret_service();
  ASSERT_TRUE(service) << service.error();
  auto started = support::Dovecot::start();
  ASSERT_TRUE(started) << started.error();
  auto& dovecot = **started;
  // Seeded before the connect so that the later synchronisation has one message with a known
  // subject to find.
  auto seeded = dovecot.seed("alice", {.content = "From: Bob <bob@example.org>\r\n"
                                                  "Subject: Welcome\r\n\r\nHello.\r\n"});
  ASSERT_TRUE(seeded) << seeded.error();

  support::TempDir dir;
  const auto endpoints = dir.write_file(
      "endpoints.json", json{{"imap_ca", dovecot.certificate().string()}}.dump());
  support::Environment environment = support::kelm_environment(dir.path());
  // The endpoints file carries the certificate path under imap_ca, the program's counterpart of
  // the setter used by the fixture.
  environment["KELM_TEST_ENDPOINTS"] = endpoints.string();
  environment["DBUS_SESSION_BUS_ADDRESS"] = service.value()->bus_address;

  // The address has a space at both ends, and the answer below is expected without them.
  const json args = {{"address", " alice@example.com "},
                     {"appPassword", "secret123"},
                     {"server", {{"host", "localhost"}, {"port", dovecot.imaps_port()},
                                 {"username", "alice"}}}};
  auto run = support::run_kelm({"--call", "mail_connect_imap", args.dump()}, environment);
  ASSERT_TRUE(run) << run.error();
  ASSERT_EQ(run->exit_code, 0) << run->err;
  ASSERT_FALSE(run->lines.empty());
  // The answer is the last line of output; earlier lines are not looked at.
  const auto& result = run->lines.back();
  ASSERT_EQ(result["ok"], true) << result.dump();
  const auto& account = result["value"];
  std::vector<std::string> keys;
  for (const auto& [key, value] : account.items()) keys.push_back(key);
  // Compares the names and their order, so a field added, dropped or moved in the answer fails
  // here.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "provider", "address", "lastSyncAt", "imapHost"}));
  EXPECT_EQ(account["address"], "alice@example.com");
  EXPECT_EQ(account["imapHost"], "localhost");
  EXPECT_TRUE(account["lastSyncAt"].is_null());
  const std::string id = account["id"];

  // The password is in the system keyring under the row's entry name.
  auto secret = platform::keychain_get(platform::keychain_mail_service(), "mail." + id);
  ASSERT_TRUE(secret) << secret.error();
  EXPECT_EQ(*secret, "secret123");
  {
    // The inner block closes the database again before the program is started a second time on the
    // same file.
    auto store = store::open_store(test::program_database(dir.path()));
    ASSERT_TRUE(store) << store.error();
    auto rows = index::list_mail_accounts(**store);
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].id, id);
    EXPECT_EQ((*rows)[0].auth_ref, "mail." + id);
  }

  // The connected mailbox is read by the next synchronisation with the kept password.
  auto synced = support::run_kelm(
      {"--call", "mail_sync_local", R"({"onEvent":{"$channel":1}})"}, environment);
  ASSERT_TRUE(synced) << synced.error();
  ASSERT_EQ(synced->exit_code, 0) << synced->err;
  ASSERT_FALSE(synced->lines.empty());
  ASSERT_EQ(synced->lines.back()["ok"], true) << synced->lines.back().dump();
  {
    auto store = store::open_store(test::program_database(dir.path()));
    ASSERT_TRUE(store) << store.error();
    auto lock = store::lock_store(**store);
    ASSERT_TRUE(lock) << lock.error();
    auto statement = (*lock)->prepare("SELECT subject FROM messages WHERE account = ?1");
    ASSERT_TRUE(statement) << statement.error();
    // Parameters count from 1 and result columns from 0, as in SQLite, hence bind(1) here and
    // text(0) below.
    ASSERT_TRUE(statement->bind(1, id));
    auto row = statement->step();
    ASSERT_TRUE(row) << row.error();
    // The outer result says that the step ran without error, the inner value that it produced a
    // row. Without this check an empty table would reach the read below.
    ASSERT_TRUE(*row);
    EXPECT_EQ(statement->text(0), "Welcome");
  }

  // Both appPassword and server are left out, and the error names appPassword. A refused call ends
  // with exit code 1 and still prints its error on the last line.
  auto missing = support::run_kelm(
      {"--call", "mail_connect_imap", json{{"address", "alice@example.com"}}.dump()},
      environment);
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(missing->exit_code, 1);
  ASSERT_FALSE(missing->lines.empty());
  EXPECT_EQ(missing->lines.back()["error"],
            "invalid args `appPassword` for command `mail_connect_imap`: missing field "
            "`appPassword`");
}

}  // namespace
}  // namespace kelm::mail
