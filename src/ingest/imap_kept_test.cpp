#include "ingest/imap_kept.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "runtime/runtime.h"
#include "support/child_process.h"
#include "support/scripted_imap.h"

namespace kelm::ingest {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Whether the server sees every connection closed, soon.
bool all_closed(const support::ScriptedImap& server) {
  return support::eventually([&] { return server.open_connections() == 0; }, 10s);
}

class KeptImapSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    support::ImapScript script;
    script.rules = {{"LOGIN .*", "{TAG} OK signed in\r\n"}, {"NOOP", "{TAG} OK still here\r\n"}};
    auto started = support::ScriptedImap::start(std::move(script));
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
    set_imap_trust_file_for_tests(server_->certificate().string());
  }
  void TearDown() override { set_imap_trust_file_for_tests(std::nullopt); }

  ImapLogin login(std::string password = "app-password") const {
    return ImapLogin{ImapServer{"localhost", server_->port(), std::nullopt}, "alice@example.com",
                     std::move(password)};
  }

  // A session signed in with the login, as a pass's first operation opens it.
  ImapSessionPtr signed_in(const ImapLogin& with) {
    ImapSessionPtr session(nullptr, nullptr);
    auto opened = runtime_.spawn_future(open(session, with)).get();
    EXPECT_TRUE(opened) << opened.error();
    return session;
  }
  static asio::awaitable<Result<ImapSession*>> open(ImapSessionPtr& session, ImapLogin with) {
    co_return co_await imap_session(session, with);
  }

  runtime::Runtime runtime_;  // first in, last out: the sessions' sockets live on it
  std::unique_ptr<support::ScriptedImap> server_;
};

// A kept session is taken up only by the mailbox it was kept for and with the login it was signed
// in with; one asked for with another password, server or user name is closed instead.
TEST_F(KeptImapSessions, ASessionIsTakenUpOnlyWithTheLoginItWasSignedInWith) {
  ImapSessionKeeping keeping(runtime_.executor(), 1h);
  struct Case {
    const char* what;
    std::string account;
    ImapLogin asked;
    bool taken;
  };
  ImapLogin other_user = login();
  other_user.server.username = "bob";
  ImapLogin other_port = login();
  other_port.server.port = static_cast<std::uint16_t>(other_port.server.port + 1);
  const Case cases[] = {
      {"the same login", "acct", login(), true},
      {"another password", "acct", login("new-password"), false},
      {"another user name", "acct", other_user, false},
      {"another port", "acct", other_port, false},
      {"another mailbox", "other", login(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    keep_imap_session("acct", login(), signed_in(login()));
    EXPECT_EQ(server_->open_connections(), 1u);
    ImapSessionPtr taken = take_kept_imap_session(c.account, c.asked);
    EXPECT_EQ(static_cast<bool>(taken), c.taken);
    if (c.taken) {
      EXPECT_EQ(server_->open_connections(), 1u);
    } else {
      // Asked for by another login, the mailbox's session is closed; by another mailbox, it stays
      // kept for its own.
      const bool still_kept = static_cast<bool>(take_kept_imap_session("acct", login()));
      EXPECT_EQ(still_kept, c.account != "acct");
    }
    taken.reset();
    EXPECT_TRUE(all_closed(*server_));
  }
}

TEST_F(KeptImapSessions, ASessionIsClosedOnceIdleAndWhenNothingKeepsSessions) {
  {
    ImapSessionKeeping keeping(runtime_.executor(), 50ms);
    keep_imap_session("acct", login(), signed_in(login()));
    EXPECT_TRUE(all_closed(*server_));
    EXPECT_FALSE(take_kept_imap_session("acct", login()));

    keep_imap_session("acct", login(), signed_in(login()));
  }
  // The keeping ended with its session.
  EXPECT_TRUE(all_closed(*server_));
  keep_imap_session("acct", login(), signed_in(login()));
  EXPECT_TRUE(all_closed(*server_));
  EXPECT_FALSE(take_kept_imap_session("acct", login()));
  EXPECT_EQ(server_->connections(), 3u);
}

}  // namespace
}  // namespace kelm::ingest
