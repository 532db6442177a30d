// Two mailboxes read from a real Dovecot in a data file that also holds a signed-in account's
// cloud mailbox, through the built program: the later mailbox is triaged and summarised with the
// first, its asks are in the ledger under the first mailbox's id, and the answers that read
// conversations, senders and the message count cover both mailboxes, not the cloud mailbox.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "cloud/tokens.h"
#include "platform/keychain.h"
#include "standins/account_records.h"
#include "standins/account_service.h"
#include "standins/local_model_server.h"
#include "store/store.h"
#include "support/dovecot.h"
#include "support/imap_program.h"
#include "support/kelm_process.h"
#include "support/secret_service.h"
#include "support/store_file.h"
#include "support/temp_dir.h"
#include "support/test_store.h"

namespace kelm::mail {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::string_view kOwner = "founder@acme.example";

struct Ask {
  std::string word;    // in the subject and the summary
  std::string sender;  // "Name <address>"
  std::string subject;
  std::string ask;  // the sentence the model keeps as owed by the founder
  std::string action;
};

// The order matters: SetUp puts entry 0 in alice's mailbox, which is connected first, and entry 1
// in bob's.
const std::vector<Ask>& asks() {
  static const std::vector<Ask> all = {
      {"contract", "Ann <ann@client.example>", "Signed contract",
       "Could you send the signed contract back by Friday?", "Send the signed contract"},
      {"invoice", "Kim <kim@vendor.example>", "Invoice for March",
       "Could you approve the March retainer invoice by Monday?", "Approve the March invoice"},
  };
  return all;
}

std::string mail_of(const Ask& a) {
  return fmt::format(
      "From: {}\r\nTo: {}\r\nSubject: {}\r\nMessage-ID: <{}@example>\r\n\r\nHi,\r\n\r\nThanks for "
      "the call this morning, it was good to go through the open points with the whole team.\r\n"
      "{} Our accounts team closes the month soon and needs it before then.\r\n\r\nBest,\r\n{}\r\n",
      a.sender, kOwner, a.subject, a.word, a.ask, a.sender.substr(0, a.sender.find(' ')));
}

// Triage keeps each mail's ask, quoting the message id the prompt names; the summary pass writes
// a summary naming the conversation's word.
standins::ChatAnswer answer(const json& request) {
  // The whole request is searched as serialised JSON. The asks hold no quotes or line breaks, so
  // escaping leaves them unchanged and a plain find works.
  const std::string prompt = request.dump();
  for (const auto& a : asks()) {
    if (prompt.find(a.ask) == std::string::npos) continue;
    // This marker tells a summary request from a triage request; it is tested first because a
    // summary needs no message id.
    if (prompt.find("About:") != std::string::npos) {
      return {200, "About: the " + a.word + ".\nWaiting on: you.", "stop", 5000};
    }
    std::smatch id;
    // The group stops at a space or a bar, so "id: abc | Ann" gives "abc". Without a match the
    // loop ends and the answer is the empty list below.
    if (!std::regex_search(prompt, id, std::regex(R"(id: ([^ |]+) \|)"))) break;
    const json owed = json::array({{{"action", a.action},
                                    {"owedBy", std::string(kOwner)},
                                    {"quote", a.ask},
                                    {"messageId", id[1].str()},
                                    {"confidence", 0.9}}});
    return {200, owed.dump(), "stop", 5000};
  }
  // A prompt with none of the asks, such as one holding only the cloud mail, yields nothing owed.
  return {200, "[]", "stop", 5000};
}

// Sets up three sources around one data folder: a Dovecot with two users, an account service with
// one cloud mail, and a model server that replies through answer(). The tests reach them only by
// running the program with environment_, one process per call, so state carries over through the
// data folder and the keychain.
class MailboxesBesideCloudProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    auto secrets = support::ensure_secret_service();
    ASSERT_TRUE(secrets) << secrets.error();
    auto started = support::Dovecot::start({{"alice", "secret123"}, {"bob", "hunter22"}});
    ASSERT_TRUE(started) << started.error();
    dovecot_ = std::move(*started);
    // Four days old: recent enough to triage, old enough to be waiting on the founder.
    const auto at = std::chrono::system_clock::now() - 96h;
    ASSERT_TRUE(dovecot_->seed_many("alice", {{.content = mail_of(asks()[0]), .received = at}}));
    // One hour newer than alice's mail, which makes it about 95 hours old when the test starts.
    ASSERT_TRUE(dovecot_->seed_many("bob", {{.content = mail_of(asks()[1]), .received = at + 1h}}));

    models_ = std::make_unique<standins::LocalModelStandin>(
        standins::LocalModelScript{{"llama3.1:8b"}, standins::PullOutcome::kSuccess, 5ms, answer});
    // The signed-in account has the same address as the first mailbox, so an address alone cannot
    // tell the two apart; the cloud mail is stored under the organisation id, org-7.
    service_.set_account_json(
        R"({"user":{"id":"u","email":"founder@acme.example","emails":["founder@acme.example"]},)"
        R"("org":{"id":"org-7"},"scopes":["kelm.email.read"],"client_id":"kelm-desktop"})");
    standins::RecordData data;
    // The subject "Cloud hello" occurs in no other mail, so finding it in an answer shows that
    // cloud mail got in.
    data.emails = {{{"id", "c1"},
                    {"thread_id", "t-c1"},
                    {"from", {{"email", "dana@client.example"}, {"name", "Dana"}}},
                    {"subject", "Cloud hello"},
                    {"received_at", "2026-03-02T09:15:00.000Z"},
                    {"is_read", false},
                    {"is_starred", false},
                    {"has_attachments", false},
                    {"direction", "in"},
                    {"body_state", "available"},
                    {"body_text", "Hello from the cloud mailbox"}}};
    standins::serve_records(service_, std::move(data));
    const auto issued = service_.issue_session();
    // The expiry lies 3600 seconds ahead, so the access token is still current while the test
    // runs.
    ASSERT_TRUE(platform::keychain_set(
        platform::keychain_service(), cloud::kTokensAccount,
        cloud::tokens_json(
            {issued.access_token, issued.refresh_token, cloud::unix_now_secs() + 3600, {}})));

    environment_ = support::imap_program_environment(dir_, *dovecot_, secrets.value()->bus_address);
    // The service's endpoints and the mail server's certificate go into one file, because
    // KELM_TEST_ENDPOINTS names a single path.
    json endpoints = json::parse(service_.endpoints_json());
    endpoints["imap_ca"] = dovecot_->certificate().string();
    environment_["KELM_TEST_ENDPOINTS"] =
        dir_.write_file("endpoints.json", endpoints.dump()).string();
    environment_["OLLAMA_HOST"] = models_->base_url();
  }

  // The keychain entry lives outside the temporary folder, so removing the folder would not clear
  // it and a later test could find this session.
  void TearDown() override {
    (void)platform::keychain_delete(platform::keychain_service(), cloud::kTokensAccount);
  }

  // A program that did not run or printed nothing is turned into the same {"ok": false} shape as a
  // refused command, so callers check one field. The result is the last line of output.
  json call(const std::string& cmd, const json& args) {
    auto run = support::run_kelm({"--call", cmd, args.dump()}, environment_);
    if (!run) return {{"ok", false}, {"error", run.error()}};
    if (run->lines.empty()) return {{"ok", false}, {"error", "no output: " + run->err}};
    return json::parse(run->lines.back().dump());
  }

  std::string connect(const std::string& user, const std::string& password,
                      const std::string& address) {
    json args = support::imap_connect_args(*dovecot_);
    args["address"] = address;
    args["appPassword"] = password;
    args["server"]["username"] = user;
    const json connected = call("mail_connect_imap", args);
    EXPECT_EQ(connected["ok"], true) << connected.dump();
    if (!connected.contains("value")) return "";
    return connected["value"]["id"].get<std::string>();
  }

  // Returns the whole value as JSON text, so a phrase is found in whichever field holds it.
  std::string answer_text(const std::string& question) {
    const json answered = call("chat_local_answer", {{"text", question}});
    EXPECT_EQ(answered["ok"], true) << answered.dump();
    return answered["value"].dump();
  }

  // Reads the program's database file directly, between program runs.
  std::string scalar(const std::string& sql) { return test::first_value_of_file(test::program_database(dir_.path()), sql); }

  support::TempDir dir_;
  std::unique_ptr<support::Dovecot> dovecot_;
  std::unique_ptr<standins::LocalModelStandin> models_;
  standins::AccountService service_;
  support::Environment environment_;
};

TEST_F(MailboxesBesideCloudProgram, TheLaterMailboxIsReadTriagedAndAnsweredBesideTheCloudMailbox) {
  const json synced_cloud = call("index_sync", {{"full", true}});
  ASSERT_EQ(synced_cloud["ok"], true) << synced_cloud.dump();
  // Guards the later checks: without a stored cloud message, its absence from the answers would
  // prove nothing.
  ASSERT_EQ(scalar("SELECT COUNT(*) FROM messages WHERE account = 'org-7'"), "1");

  const std::string first = connect("alice", "secret123", std::string(kOwner));
  const std::string second = connect("bob", "hunter22", "bob@acme.example");
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  const json synced = call("mail_sync_local", json::object());
  ASSERT_EQ(synced["ok"], true) << synced.dump();
  // Confirms that bob's mail arrived under its own mailbox id before triage and summary depend on
  // it.
  ASSERT_EQ(scalar("SELECT COUNT(*) FROM messages WHERE account = '" + second + "'"), "1");

  // The reading passes go to the local model stand-in.
  environment_["KELM_LOCAL_ONLY"] = "1";
  // The limit of 10 is above the three stored messages, so it cannot be what leaves one out.
  const json triaged = call("index_triage", {{"limit", 10}});
  ASSERT_EQ(triaged["ok"], true) << triaged.dump();
  const json summarised = call("index_summarise", {{"limit", 10}});
  ASSERT_EQ(summarised["ok"], true) << summarised.dump();
  EXPECT_EQ(scalar("SELECT summary FROM chains WHERE account = '" + second + "'"),
            "About: the invoice.\nWaiting on: you.");
  // The row itself is stored under the second mailbox's id. The ledger calls below ask with the
  // first id and must still return it.
  EXPECT_EQ(scalar("SELECT action_text FROM obligations WHERE account = '" + second + "'"),
            "Approve the March invoice");

  const json listed = call("ledger_list", {{"account", first}});
  ASSERT_EQ(listed["ok"], true) << listed.dump();
  std::vector<std::string> actions;
  for (const auto& row : listed["value"]) actions.push_back(row["actionText"]);
  // Sorted because the order of the ledger's rows is not under test.
  std::sort(actions.begin(), actions.end());
  EXPECT_EQ(actions,
            (std::vector<std::string>{"Approve the March invoice", "Send the signed contract"}));
  const json counts = call("ledger_counts", {{"account", first}});
  ASSERT_EQ(counts["ok"], true) << counts.dump();
  // One ask from each mailbox.
  EXPECT_EQ(counts["value"]["open"], 2);

  // The answers read the later mailbox's conversations and senders and count both mailboxes'
  // mail; the cloud mailbox's mail is another account's.
  struct Case {
    std::string question;
    std::vector<std::string> holds;
  };
  // The count of 2 is alice's mail plus bob's; with the cloud mail it would be 3, and with one
  // mailbox alone it would be 1. The other questions look for bob's subject, which an answer
  // limited to the first mailbox would lack.
  const Case cases[] = {
      {"emails from kim@vendor.example", {"Invoice for March", "Counted over 2 messages"}},
      {"who is waiting on me", {"Invoice for March", "Signed contract"}},
      {"threads with kim@vendor.example", {"Invoice for March"}},
      {"when did i first hear from kim@vendor.example", {"Invoice for March"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.question);
    const std::string text = answer_text(c.question);
    for (const auto& held : c.holds)
      EXPECT_NE(text.find(held), std::string::npos) << held << "\n" << text;
    // Checked for every question, since each goes through the same data file that holds the cloud
    // mail.
    EXPECT_EQ(text.find("Cloud hello"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace kelm::mail
