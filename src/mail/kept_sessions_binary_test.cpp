// A mailbox's IMAP session in the running program (serve mode, its passes asked for over the page
// bridge): the next pass takes up the session of the one before instead of signing in again; it
// is closed once idle, at shutdown and after a failure; and a pass after the server restarted
// signs in again without failing.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/time.h"
#include "store/settings.h"
#include "support/child_process.h"
#include "support/dovecot.h"
#include "support/imap_program.h"
#include "support/kelm_process.h"
#include "support/scripted_imap.h"
#include "support/secret_service.h"
#include "support/store_file.h"
#include "support/temp_dir.h"

namespace kelm::mail {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
using support::ImapRule;

// Long enough that passes asked for one after another always find the session kept, and short
// enough that a test waits for it to run out.
constexpr std::string_view kIdleMs = "3000";

std::string message(std::string_view subject) {
  return fmt::format(
      "From: Dana <dana@client.example>\r\nTo: founder@acme.example\r\nSubject: {}\r\n\r\n"
      "Hello.\r\n",
      subject);
}

// Whether `done` holds within a minute; only a safety net, as nothing here depends on how long
// the program takes.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
  return support::eventually(done, limit);
}

class KeptSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    auto service = support::ensure_secret_service();
    ASSERT_TRUE(service) << service.error();
    bus_ = service.value()->bus_address;
  }

  // The program's environment with `certificate` trusted for IMAP, then the mailbox connected.
  void connect(const std::filesystem::path& certificate, const json& args) {
    const auto endpoints = dir_.write_file(
        "endpoints.json", json{{"imap_ca", certificate.string()}}.dump());
    environment_ = support::kelm_environment(dir_.path());
    environment_["KELM_TEST_ENDPOINTS"] = endpoints.string();
    environment_["DBUS_SESSION_BUS_ADDRESS"] = bus_;
    environment_["KELM_LOCAL_ONLY"] = "1";
    environment_["OLLAMA_HOST"] = "http://127.0.0.1:9";
    std::string err;
    const ordered_json connected = support::call_kelm(environment_, "mail_connect_imap", args, err);
    ASSERT_EQ(connected.value("ok", false), true) << connected.dump() << err;
    // The scheduler's own mail pass is not due while the test asks for passes itself.
    const std::string at = now_rfc3339();
    test::exec_on_file(test::program_database(dir_.path()),
                       fmt::format("INSERT INTO sync_state (key, value, updated_at) VALUES ('{}', "
                                   "'{}', '{}')",
                                   store::pass_at_key("mail"), at, at));
  }

  void start_serve() {
    auto served =
        support::serve_kelm(environment_, dir_.path(), {"--imap-idle-ms", std::string(kIdleMs)});
    ASSERT_TRUE(served) << served.error();
    served_ = std::make_unique<support::ServedKelm>(std::move(*served));
  }

  // Asks the program to end, as the desktop does at logout, and waits for it.
  Result<support::ProgramRun> stop_serve() {
    if (::kill(served_->program.pid(), SIGTERM) != 0) return fail("serve mode could not be asked to end");
    return served_->program.wait(30s);
  }

  // One mail pass of the running program; what it said.
  std::string pass() {
    auto ran = support::page_call(served_->page, ++calls_, "pass_now", {{"key", "mail"}});
    if (!ran) {
      ADD_FAILURE() << ran.error();
      return {};
    }
    EXPECT_EQ(ran->value("ok", false), true) << ran->dump();
    return ran->value("value", ordered_json()).is_string() ? (*ran)["value"].get<std::string>()
                                                           : ran->dump();
  }

  std::string bus_;
  support::TempDir dir_;
  support::Environment environment_;
  std::unique_ptr<support::ServedKelm> served_;
  int calls_ = 0;
};

class KeptDovecotSessions : public KeptSessions {
 protected:
  void SetUp() override {
    KeptSessions::SetUp();
    auto started = support::Dovecot::start();
    ASSERT_TRUE(started) << started.error();
    dovecot_ = std::move(*started);
    const auto at = std::chrono::system_clock::now() - 24h;
    ASSERT_TRUE(dovecot_->seed_many("alice", {{.content = message("Budget"), .received = at},
                                              {.content = message("Plan"), .received = at + 1h}}));
    connect(dovecot_->certificate(), support::imap_connect_args(*dovecot_));
  }

  std::size_t signed_in() {
    auto sessions = dovecot_->sessions();
    EXPECT_TRUE(sessions) << sessions.error();
    return sessions.value_or(0);
  }
  std::size_t connected() {
    auto now = dovecot_->connected("alice");
    EXPECT_TRUE(now) << now.error();
    return now.value_or(99);
  }

  std::unique_ptr<support::Dovecot> dovecot_;
};

TEST_F(KeptDovecotSessions, ThePassesShareOneSessionWhichClosesOnceIdleAndAtShutdown) {
  const std::size_t before = signed_in();  // the connection check's own
  start_serve();
  EXPECT_EQ(pass(), "2 new from your mailboxes");
  EXPECT_EQ(pass(), "0 new from your mailboxes");
  EXPECT_EQ(signed_in(), before + 1) << "each pass signed in";
  EXPECT_EQ(connected(), 1u);

  // Idle, it is closed; the next pass signs in again.
  EXPECT_TRUE(eventually([&] { return connected() == 0; })) << "the idle session stayed open";
  ASSERT_TRUE(served_->program.running());
  EXPECT_EQ(pass(), "0 new from your mailboxes");
  EXPECT_EQ(signed_in(), before + 2);
  EXPECT_EQ(connected(), 1u);

  // Ending the program closes it, and the program ends as it should.
  auto ended = stop_serve();
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_EQ(ended->exit_code, 0) << support::read_text_file(dir_ / "serve.err").value_or("");
  EXPECT_TRUE(eventually([&] { return connected() == 0; }, 30s));
}

TEST_F(KeptDovecotSessions, APassAfterTheServerRestartedSignsInAgainWithoutFailing) {
  start_serve();
  EXPECT_EQ(pass(), "2 new from your mailboxes");
  const std::size_t kept = signed_in();
  ASSERT_TRUE(dovecot_->restart());
  ASSERT_TRUE(dovecot_->seed_many(
      "alice", {{.content = message("After the restart"), .received = std::chrono::system_clock::now()}}));

  EXPECT_EQ(pass(), "1 new from your mailboxes");
  EXPECT_EQ(signed_in(), kept + 1);
  EXPECT_EQ(pass(), "0 new from your mailboxes");
  EXPECT_EQ(signed_in(), kept + 1);
}

// A plain server with one message, whose folder list is refused once, on the third LIST it gets:
// the connection check lists nothing, so that is the second pass's.
std::vector<ImapRule> one_message_rules() {
  const std::string headers = "Message-ID: <m1@example.org>\r\n\r\n";
  const std::string text = message("Budget");
  return {
      {"LOGIN .*", "{TAG} OK signed in\r\n"},
      {"LOGOUT", "* BYE bye\r\n{TAG} OK done\r\n", false, ImapRule::Then::kClose},
      {"NOOP", "{TAG} OK nothing new\r\n"},
      {"CAPABILITY", "* CAPABILITY IMAP4rev1\r\n{TAG} OK done\r\n"},
      {"LIST .*", "* LIST (\\HasNoChildren) \"/\" \"INBOX\"\r\n{TAG} OK done\r\n", true},
      {"LIST .*", "{TAG} NO the folder list is busy\r\n", true},
      {"LIST .*", "* LIST (\\HasNoChildren) \"/\" \"INBOX\"\r\n{TAG} OK done\r\n"},
      {"EXAMINE \"INBOX\"", "* 1 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\n{TAG} OK [READ-ONLY] done\r\n"},
      {"UID SEARCH UID .*", "* SEARCH 1\r\n{TAG} OK done\r\n"},
      {"UID FETCH 1 \\(ENVELOPE.*",
       fmt::format("* 1 FETCH (UID 1 FLAGS () INTERNALDATE \"02-Mar-2026 09:15:00 +0000\" "
                   "ENVELOPE (\"Mon, 2 Mar 2026 09:15:00 +0000\" \"Budget\" ((\"Dana\" NIL "
                   "\"dana\" \"client.example\")) NIL NIL NIL NIL NIL NIL \"<m1@example.org>\") "
                   "BODY[HEADER.FIELDS (FROM MESSAGE-ID REFERENCES IN-REPLY-TO LIST-UNSUBSCRIBE "
                   "LIST-ID PRECEDENCE)] {{{}}}\r\n{})\r\n{{TAG}} OK done\r\n",
                   headers.size(), headers)},
      {"UID FETCH 1 \\(BODY\\.PEEK\\[\\]\\)",
       fmt::format("* 1 FETCH (UID 1 BODY[] {{{}}}\r\n{})\r\n{{TAG}} OK done\r\n", text.size(),
                   text)},
      {"UID FETCH 1:1 \\(FLAGS\\)", "* 1 FETCH (UID 1 FLAGS ())\r\n{TAG} OK done\r\n"},
      {"UID FETCH 1:1 \\(BODY\\.PEEK\\[HEADER.*",
       "* 1 FETCH (UID 1 BODY[HEADER.FIELDS (LIST-UNSUBSCRIBE LIST-ID PRECEDENCE)] {2}\r\n"
       "\r\n)\r\n{TAG} OK done\r\n"},
  };
}

TEST_F(KeptSessions, AFailedPassClosesItsSessionAndTheNextSignsInAgain) {
  support::ImapScript script;
  script.rules = one_message_rules();
  auto started = support::ScriptedImap::start(std::move(script));
  ASSERT_TRUE(started) << started.error();
  auto& server = **started;
  connect(server.certificate(),
          {{"address", "founder@acme.example"},
           {"appPassword", "app-password"},
           {"server", {{"host", "localhost"}, {"port", server.port()}}}});
  ASSERT_TRUE(eventually([&] { return server.open_connections() == 0; }));
  ASSERT_EQ(server.connections(), 1u);  // the connection check
  start_serve();

  EXPECT_EQ(pass(), "1 new from your mailboxes");
  EXPECT_EQ(server.open_connections(), 1u) << "the session was not kept";

  const std::string failed = pass();
  EXPECT_NE(failed.find("the folder list is busy"), std::string::npos) << failed;
  EXPECT_TRUE(eventually([&] { return server.open_connections() == 0; }))
      << "the session that failed was kept open";
  EXPECT_EQ(server.connections(), 2u);

  EXPECT_EQ(pass(), "0 new from your mailboxes");
  EXPECT_EQ(server.connections(), 3u);
  EXPECT_EQ(server.open_connections(), 1u);
}

}  // namespace
}  // namespace kelm::mail
