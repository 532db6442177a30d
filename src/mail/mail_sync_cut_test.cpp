// A mail server that breaks off the download of message texts: the read keeps what came before
// the cut, fails with a sentence that says so, how much was read and that the rest comes at the
// next check, and the next read fetches the rest. In process against a scripted server (its
// silence needs a short step deadline), and through the built program.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_writer.h"
#include "index/accounts.h"
#include "ingest/imap_client.h"
#include "ingest/imap_connect.h"
#include "ingest/imap_session.h"
#include "mail/commands.h"
#include "platform/keychain.h"
#include "platform/keychain_memory.h"
#include "runtime/runtime.h"
#include "store/settings.h"
#include "store/store.h"
#include "support/kelm_process.h"
#include "support/recording_host.h"
#include "support/scripted_imap.h"
#include "support/secret_service.h"
#include "support/temp_dir.h"
#include "support/test_store.h"

namespace kelm::mail {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using support::ImapRule;
using CutThen = support::ImapRule::Then;

constexpr std::string_view kCutAddress = "founder@acme.example";

std::string cut_envelope_reply(std::uint32_t uid) {
  const std::string headers = fmt::format("Message-ID: <m{}@client.example>\r\n\r\n", uid);
  return fmt::format(
      "* {0} FETCH (UID {0} FLAGS () INTERNALDATE \"0{0}-Mar-2026 09:15:00 +0000\" ENVELOPE "
      "(\"Mon, 2 Mar 2026 09:15:00 +0000\" \"Message {0}\" ((\"Dana\" NIL \"dana\" "
      "\"client.example\")) NIL NIL ((\"Founder\" NIL \"founder\" \"acme.example\")) NIL NIL NIL "
      "\"<m{0}@client.example>\") BODY[HEADER.FIELDS (MESSAGE-ID REFERENCES IN-REPLY-TO "
      "LIST-UNSUBSCRIBE LIST-ID PRECEDENCE)] {{{1}}}\r\n{2})\r\n",
      uid, headers.size(), headers);
}

std::string cut_body_reply(std::uint32_t uid) {
  const std::string raw = fmt::format(
      "From: dana@client.example\r\nTo: founder@acme.example\r\nSubject: Message {0}\r\n\r\n"
      "The text of message {0}.\r\n",
      uid);
  return fmt::format("* {0} FETCH (UID {0} BODY[] {{{1}}}\r\n{2})\r\n{{TAG}} OK done\r\n", uid,
                     raw.size(), raw);
}

// INBOX holds UIDs 1 to 4 (UIDVALIDITY 7), the newest last, so the texts are fetched 4, 3, 2, 1.
// The first fetch of UID 3's text ends as `cut` says; every later one is answered.
std::vector<ImapRule> cut_rules(CutThen cut) {
  std::string envelopes;
  for (std::uint32_t uid = 1; uid <= 4; ++uid) envelopes += cut_envelope_reply(uid);
  std::vector<ImapRule> rules = {
      {"LOGIN .*", "{TAG} OK signed in\r\n"},
      {"LOGOUT", "* BYE bye\r\n{TAG} OK done\r\n", false, CutThen::kClose},
      {"CAPABILITY", "* CAPABILITY IMAP4rev1\r\n{TAG} OK done\r\n"},
      {"LIST .*", "* LIST (\\HasNoChildren) \"/\" \"INBOX\"\r\n{TAG} OK done\r\n"},
      {"EXAMINE \"INBOX\"",
       "* 4 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\n* OK [UIDNEXT 5] ok\r\n{TAG} OK [READ-ONLY] done\r\n"},
      {"UID SEARCH .*", "* SEARCH 1 2 3 4\r\n{TAG} OK done\r\n"},
      {"UID FETCH [0-9,]+ \\(ENVELOPE .*", envelopes + "{TAG} OK done\r\n"},
      {"UID FETCH 3 \\(BODY\\.PEEK\\[\\]\\)", "", true, cut},
      {"UID FETCH [0-9:]+ \\(FLAGS\\)", "{TAG} OK done\r\n"},
      {"UID FETCH [0-9:]+ \\(BODY\\.PEEK\\[HEADER\\.FIELDS .*", "{TAG} OK done\r\n"},
  };
  for (std::uint32_t uid = 1; uid <= 4; ++uid) {
    rules.push_back({fmt::format("UID FETCH {} \\(BODY\\.PEEK\\[\\]\\)", uid), cut_body_reply(uid)});
  }
  return rules;
}

// The sentence of a read cut at UID 3's text; "{id}" in the cause stands for that message's id.
std::string cut_sentence(std::string_view account, std::string_view cause) {
  std::string said(cause);
  const std::string id = fmt::format("imap:{}:INBOX:7:3", account);
  if (const auto at = said.find("{id}"); at != std::string::npos) said.replace(at, 4, id);
  return fmt::format(
      "{}: the mail server broke off the download of message texts after 1 of 4: {}. The other 3 "
      "are tried again at the next check for new mail.",
      kCutAddress, said);
}

struct CutCase {
  std::string_view name;
  CutThen cut;
  std::string_view cause;  // "{id}" stands for the message's id
};
const CutCase kCutCases[] = {
    {"closed", CutThen::kClose, "lost the connection fetching '{id}': the server closed the connection"},
    {"reset", CutThen::kReset, "lost the connection fetching '{id}': Connection reset by peer"},
    {"silent", CutThen::kSilent,
     "the mail server did not answer (read the reply for '{id}') within 60s"},
};

class MailSyncCut : public ::testing::Test {
 protected:
  // The silent server is given up on at this deadline; the sentence still names the real one.
  void SetUp() override { ingest::set_imap_step_deadline_for_tests(std::chrono::seconds(3)); }
  void TearDown() override {
    ingest::set_imap_step_deadline_for_tests(ingest::kImapStepDeadline);
    ingest::set_imap_trust_file_for_tests(std::nullopt);
  }

  // A data folder of its own with the server's mailbox connected.
  void connect(const support::ScriptedImap& server) {
    dir_ = std::make_unique<support::TempDir>();
    auto opened = store::open_store(*dir_ / "index.sqlite3");
    ASSERT_TRUE(opened) << opened.error();
    index_ = std::make_shared<store::Index>(std::move(*opened));
    ingest::set_imap_trust_file_for_tests(server.certificate().string());
    const auto row = ingest::imap_account_row(
        "box-1", kCutAddress, ingest::ImapServer{"localhost", server.port(), std::nullopt});
    ASSERT_TRUE(index::insert_mail_account(store(), row));
    ASSERT_TRUE(platform::keychain_set(platform::keychain_mail_service(), row.auth_ref, "pw"));
  }

  store::Store& store() { return index_->get()->get(); }

  // The call's answer, and the kinds of the events it sent on its channel.
  Result<ordered_json> sync(std::vector<std::string>& kinds) {
    support::RecordingHost host;
    auto answer = runtime_
                      .spawn_future(mail_sync_local(runtime_, index_, command::Channel(&host, 4, 1),
                                                    LocalPhaseHooks{}))
                      .get();
    for (const auto& delivered : host.delivered()) {
      if (delivered.route == 4 && delivered.message.contains("data"))
        kinds.push_back(delivered.message["data"].value("kind", ""));
    }
    if (!answer) return fail(answer.error());
    return write_json(*answer);
  }

  std::string scalar(std::string_view sql) { return store::fixture::first_value(store(), sql); }

  std::unique_ptr<support::TempDir> dir_;
  std::shared_ptr<store::Index> index_;
  runtime::Runtime runtime_;
  platform::MemoryKeychain keychain_;
  platform::KeychainBackendScope scope_{keychain_};
};

TEST_F(MailSyncCut, ACutDownloadOfTextsFailsTheReadWithWhatWasReadAndTheNextReadFetchesTheRest) {
  for (const auto& c : kCutCases) {
    SCOPED_TRACE(c.name);
    support::ImapScript script;
    script.rules = cut_rules(c.cut);
    auto server = support::ScriptedImap::start(std::move(script));
    ASSERT_TRUE(server) << server.error();
    connect(**server);

    std::vector<std::string> kinds;
    auto cut = sync(kinds);
    ASSERT_FALSE(cut) << cut->dump();
    EXPECT_EQ(cut.error(), cut_sentence("box-1", c.cause));
    // What was read is kept, and the rest of the read still ran.
    EXPECT_EQ(kinds, (std::vector<std::string>{"page", "body", "trouble", "chains", "done"}));
    EXPECT_EQ(scalar("SELECT group_concat(subject) FROM messages WHERE body IS NOT NULL"),
              "Message 4");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), "4");
    EXPECT_EQ(scalar("SELECT cursor_json IS NOT NULL FROM mail_accounts"), "1");
    EXPECT_EQ(scalar("SELECT value FROM sync_state WHERE key = 'mailboxes.last_trouble'"),
              cut_sentence("box-1", c.cause));

    kinds.clear();
    auto next = sync(kinds);
    ASSERT_TRUE(next) << next.error();
    ASSERT_EQ(next->size(), 1u);
    EXPECT_EQ((*next)[0]["bodiesFetched"], 3);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages WHERE body IS NOT NULL"), "4");
    EXPECT_EQ(scalar("SELECT value FROM sync_state WHERE key = 'mailboxes.last_trouble'"), "");
  }
}

// The built program against the same server, connected as the founder connects it: the call that
// read half the texts fails with the sentence, and index_stats keeps it as the last trouble.
TEST(MailSyncCutProgram, TheProgramSaysTheServerBrokeOffTheDownloadOfTexts) {
  auto service = support::ensure_secret_service();
  ASSERT_TRUE(service) << service.error();
  for (const auto& c : kCutCases) {
    if (c.cut == CutThen::kSilent) continue;  // a minute at the program's own deadline
    SCOPED_TRACE(c.name);
    support::ImapScript script;
    script.rules = cut_rules(c.cut);
    auto server = support::ScriptedImap::start(std::move(script));
    ASSERT_TRUE(server) << server.error();
    support::TempDir dir;
    const auto endpoints = dir.write_file(
        "endpoints.json", json{{"imap_ca", (*server)->certificate().string()}}.dump());
    auto environment = support::kelm_environment(dir.path());
    environment["KELM_TEST_ENDPOINTS"] = endpoints.string();
    environment["DBUS_SESSION_BUS_ADDRESS"] = service.value()->bus_address;

    std::string err;
    const json args = {{"address", kCutAddress},
                       {"appPassword", "pw"},
                       {"server", {{"host", "localhost"}, {"port", (*server)->port()}}}};
    const ordered_json connected = support::call_kelm(environment, "mail_connect_imap", args, err);
    ASSERT_EQ(connected["ok"], true) << connected.dump() << err;
    const std::string account = connected["value"]["id"];

    const ordered_json cut = support::call_kelm(environment, "mail_sync_local", json::object(), err);
    EXPECT_EQ(cut["ok"], false) << cut.dump() << err;
    EXPECT_EQ(cut["error"], cut_sentence(account, c.cause));
    const ordered_json stats = support::call_kelm(environment, "index_stats", json::object(), err);
    ASSERT_EQ(stats["ok"], true) << stats.dump() << err;
    EXPECT_EQ(stats["value"]["lastTrouble"], cut_sentence(account, c.cause));

    const ordered_json next = support::call_kelm(environment, "mail_sync_local", json::object(), err);
    ASSERT_EQ(next["ok"], true) << next.dump() << err;
    EXPECT_EQ(next["value"][0]["bodiesFetched"], 3);
  }
}

}  // namespace
}  // namespace kelm::mail
