// The age pass end to end: the built program runs `pass_now` for "age" over a real store file, and
// the ledger commands show what the sweep retired, kept, re-attributed and scrubbed.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/time.h"
#include "platform/keychain.h"
#include "store/store.h"
#include "support/kelm_process.h"
#include "support/store_file.h"
#include "support/temp_dir.h"

namespace kelm::scheduler {
namespace {

using json = nlohmann::ordered_json;

// An instant `days` before now (negative: ahead), as the store holds instants.
std::string days_ago(int days) {
  return format_rfc3339(now() - std::chrono::hours(24) * days);
}

class AgeProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    environment_ = support::kelm_environment(dir_.path());
    environment_["KELM_LOCAL_ONLY"] = "1";
    environment_["OLLAMA_HOST"] = "http://127.0.0.2:9";
    call("pass_status");  // creates and migrates the store file
  }

  std::filesystem::path database() const {
    return dir_.path() / "home/.local/share" / std::string(platform::keychain_service()) /
           "index.sqlite3";
  }

  json call(const std::string& name, const json& args = json::object()) {
    auto ran = support::run_kelm({"--call", name, args.dump()}, environment_);
    EXPECT_TRUE(ran) << ran.error();
    if (!ran || ran->lines.empty()) return nullptr;
    return json::parse(ran->lines.back().dump());
  }
  json value(const std::string& name, const json& args = json::object()) {
    auto answer = call(name, args);
    EXPECT_EQ(answer["ok"], true) << name << " " << answer.dump();
    return answer["value"];
  }

  void exec(std::string_view sql) { test::exec_on_file(database(), sql); }
  std::vector<std::string> column(std::string_view sql) { return test::column_of_file(database(), sql); }

  // The assistant's housekeeping notes of one obligation, oldest first.
  std::vector<std::string> notes(const std::string& id) {
    return column("SELECT note FROM obligation_decisions WHERE obligation_id = '" + id +
                  "' AND source = 'kelm' AND housekeeping = 1 ORDER BY rowid");
  }

  // Every obligation of the account as the page lists it, by id.
  std::map<std::string, json> listed(const std::string& account) {
    std::map<std::string, json> out;
    for (const auto& row : value("ledger_list", {{"account", account}, {"includeSettled", true}})) {
      out[row["id"].get<std::string>()] = row;
    }
    return out;
  }

  support::TempDir dir_;
  support::Environment environment_;
};

// Conversations of every age, each obligation placed so that one reason (or none) applies.
std::string ledger_fixture() {
  const std::string d22 = days_ago(22), d20 = days_ago(20), d64 = days_ago(64), d1 = days_ago(1),
                    d2 = days_ago(2), d3 = days_ago(3), ahead = days_ago(-5), d121 = days_ago(121);
  return fmt::format(R"sql(
  INSERT INTO sync_state (key, value, updated_at) VALUES ('owner.emails', 'founder@acme.io', 't');
  INSERT INTO chains (id, account, key, title, last_message_at) VALUES
    ('c22', 'acc', 'topic:a', 'Contract', '{d22}'),
    ('c20', 'acc', 'topic:b', 'Budget', '{d20}'),
    ('cact', 'acc', 'topic:c', 'Launch', '{d1}'),
    ('cdue', 'acc', 'topic:d', 'Deadline', '{d3}'),
    ('other', 'acc2', 'topic:e', 'Elsewhere', '{d22}');
  INSERT INTO messages (id, account, thread_id, chain_id, subject, from_email, to_emails, cc_emails,
                        received_at, first_seen_at, direction, noise_class, bulk) VALUES
    ('m22', 'acc', 't1', 'c22', 'Contract', 'dana@client.example', 'founder@acme.io', NULL,
     '{d22}', 't', 'in', 'human', 0),
    ('m20', 'acc', 't2', 'c20', 'Budget', 'dana@client.example', 'founder@acme.io', NULL,
     '{d20}', 't', 'in', 'human', 0),
    ('mold', 'acc', 't3', 'cact', 'Launch', 'dana@client.example', 'founder@acme.io', NULL,
     '{d64}', 't', 'in', 'human', 0),
    ('mact', 'acc', 't3', 'cact', 'Re: Launch', 'dana@client.example',
     'Founder <founder@acme.io>', 'Sam <sam@acme.io>', '{d1}', 't', 'in', 'human', 0),
    ('mdue', 'acc', 't4', 'cdue', 'Deadline', 'dana@client.example', 'founder@acme.io', NULL,
     '{d3}', 't', 'in', 'human', 0),
    ('mtest', 'acc', 't3', 'cact', '[TEST] Launch checklist', 'dana@client.example',
     'founder@acme.io', NULL, '{d2}', 't', 'in', 'human', 0),
    ('mreceipt', 'acc', 't5', 'cact', 'Your receipt from Shop', 'billing@shop.example',
     'founder@acme.io', NULL, '{d2}', 't', 'in', 'transactional', 0),
    ('mbulk', 'acc', 't6', 'cact', 'Attendance', 'events@tickets.example', 'founder@acme.io',
     NULL, '{d2}', 't', 'in', 'human', 2),
    ('mout', 'acc', 't3', 'cact', 'Re: Launch', 'founder@acme.io', 'dana@client.example', NULL,
     '{d2}', 't', 'out', 'human', 0),
    ('mnoreply', 'acc', 't7', 'cact', 'Statement', 'no-reply@bank.example', 'founder@acme.io',
     NULL, '{d2}', 't', 'in', 'human', 0),
    ('melse', 'acc2', 't8', 'other', 'Elsewhere', 'lee@else.example', 'founder@acme.io', NULL,
     '{d22}', 't', 'in', 'human', 0);
  INSERT INTO obligations (id, account, chain_id, action_text, evidence_quote, evidence_message_id,
                           owed_by, ball_in_court, due_at, confidence, first_seen_at, last_seen_at,
                           promoted_task_id) VALUES
    ('silent22', 'acc', 'c22', 'send the signed contract', 'Could you send the signed contract?',
     'm22', 'founder@acme.io', 'me', NULL, 0.9, '{d22}', '{d22}', NULL),
    ('silent20', 'acc', 'c20', 'send the budget', 'Could you send the budget?', 'm20',
     'founder@acme.io', 'me', NULL, 0.9, '{d20}', '{d20}', NULL),
    ('oldask', 'acc', 'cact', 'book the venue', 'Could you book the venue?', 'mold',
     'founder@acme.io', 'me', NULL, 0.9, '{d64}', '{d64}', NULL),
    ('oldahead', 'acc', 'cact', 'order the banners', 'Could you order the banners?', 'mold',
     'founder@acme.io', 'me', '{ahead}', 0.9, '{d64}', '{d64}', NULL),
    ('deadline', 'acc', 'cdue', 'file the report', 'Could you file the report?', 'mdue',
     'founder@acme.io', 'me', '{d1}', 0.9, '{d3}', '{d3}', NULL),
    ('deadline121', 'acc', 'cact', 'renew the lease', 'Could you renew the lease?', 'mact',
     'founder@acme.io', 'me', '{d121}', 0.9, '{d1}', '{d1}', NULL),
    ('test', 'acc', 'cact', 'tick the checklist', 'Could you tick the checklist?', 'mtest',
     'founder@acme.io', 'me', NULL, 0.9, '{d2}', '{d2}', NULL),
    ('code', 'acc', 'cact', 'confirm the login',
     'Your verification code is 482913, could you confirm the login?', 'mact',
     'founder@acme.io', 'me', NULL, 0.9, '{d1}', '{d1}', NULL),
    ('receipt', 'acc', 'cact', 'keep the receipt', 'Thanks for your order, the receipt is attached',
     'mreceipt', 'founder@acme.io', 'me', NULL, 0.9, '{d2}', '{d2}', NULL),
    ('bulk', 'acc', 'cact', 'confirm attendance', 'Could you confirm your attendance?', 'mbulk',
     'founder@acme.io', 'me', NULL, 0.9, '{d2}', '{d2}', NULL),
    ('keptopen', 'acc', 'c22', 'sign the lease', 'Could you sign the lease?', 'm22',
     'founder@acme.io', 'me', NULL, 0.9, '{d22}', '{d22}', NULL),
    ('done', 'acc', 'c22', 'pay the deposit', 'Could you pay the deposit?', 'm22',
     'founder@acme.io', 'me', NULL, 0.9, '{d22}', '{d22}', NULL),
    ('filed', 'acc', 'c22', 'call the bank', 'Could you call the bank?', 'm22',
     'founder@acme.io', 'me', NULL, 0.9, '{d22}', '{d22}', 'task-1'),
    ('nochain', 'acc', 'gone', 'water the plants', 'Could you water the plants?', 'm22',
     'founder@acme.io', 'me', NULL, 0.9, '{d22}', '{d22}', NULL),
    ('request', 'acc', 'cact', 'send the contract', 'Could you send me the contract by Friday?',
     'mact', 'dana@client.example', 'them', NULL, 0.9, '{d1}', '{d1}', NULL),
    ('colleague', 'acc', 'cact', 'send the pricing sheet', 'Could you send me the pricing sheet?',
     'mact', 'sam@acme.io', 'them', NULL, 0.9, '{d1}', '{d1}', NULL),
    ('ruled', 'acc', 'cact', 'send the invoice', 'Could you send me the invoice?', 'mact',
     'dana@client.example', 'them', NULL, 0.9, '{d1}', '{d1}', NULL),
    ('clientpromise', 'acc', 'cact', 'send the slides', 'I will send the slides tomorrow.', 'mact',
     'founder@acme.io', 'me', NULL, 0.9, '{d1}', '{d1}', NULL),
    ('founderpromise', 'acc', 'cact', 'send the revised budget',
     'I will send the revised budget on Monday.', 'mout', 'dana@client.example', 'them', NULL, 0.9,
     '{d2}', '{d2}', NULL),
    ('machinepromise', 'acc', 'cact', 'send the statement', 'I will send your statement tomorrow.',
     'mnoreply', 'founder@acme.io', 'me', NULL, 0.9, '{d2}', '{d2}', NULL),
    ('elsewhere', 'acc2', 'other', 'send the plan', 'Could you send the plan?', 'melse',
     'founder@acme.io', 'me', NULL, 0.9, '{d22}', '{d22}', NULL);
  INSERT INTO obligation_decisions (obligation_id, verdict, source, note, housekeeping, at) VALUES
    ('keptopen', 'open', 'person', 'keep this, password: hunter22', 0, '{d2}'),
    ('done', 'done', 'kelm', NULL, 0, '{d2}'),
    ('ruled', 'open', 'person', NULL, 0, '{d1}');
  INSERT INTO extractions (account, chain_id, action_text, evidence_quote, accepted, guard, model, at)
  VALUES ('acc', 'cact', 'confirm the login', 'Your one-time code: 771204', 1, NULL, 'm', '{d1}'),
         ('acc', 'cact', 'book the venue', 'Could you book the venue?', 1, NULL, 'm', '{d1}');
)sql",
                     fmt::arg("d22", d22), fmt::arg("d20", d20), fmt::arg("d64", d64),
                     fmt::arg("d1", d1), fmt::arg("d2", d2), fmt::arg("d3", d3),
                     fmt::arg("ahead", ahead), fmt::arg("d121", d121));
}

TEST_F(AgeProgram, RetiresWhatAgedOutKeepsRulingsReattributesAndScrubs) {
  exec(ledger_fixture());
  auto ran = value("pass_now", {{"key", "age"}});
  EXPECT_EQ(ran, "9 retired across 2 mailboxes");

  const std::string silence = "[stale] the conversation has been silent for more than 21 days";
  const std::string notification =
      "[noise] the message it came from is a notification or a promotion, not mail from a person";
  struct Case {
    std::string id;
    std::vector<std::string> notes;  // the assistant's housekeeping notes; none: still open
  };
  const Case cases[] = {
      {"silent22", {silence}},
      {"silent20", {}},
      {"oldask", {"[stale] the ask itself is more than 63 days old and names no deadline still ahead"}},
      {"oldahead", {}},
      {"deadline", {"[stale] its deadline passed and the conversation has not mentioned it since"}},
      {"deadline121", {}},
      {"test", {"[simulation] the message it came from was marked by its sender as a test or "
                "sandbox message"}},
      {"code", {"[secret] its evidence carried a one-time code, which is not kept"}},
      {"receipt", {"[noise] it came from a machine's message that risks nothing if ignored, is owed "
                   "by a machine, or is Kelm's own brief"}},
      // Its message is re-judged as a notification first, then screened as one.
      {"bulk", {notification}},
      {"keptopen", {}},
      {"done", {}},
      {"filed", {}},
      {"nochain", {}},
      {"request", {}},
      {"colleague", {}},
      {"ruled", {}},
      {"clientpromise", {}},
      {"founderpromise", {}},
      // Mail from a no-reply address is re-judged as a notification, then screened as one.
      {"machinepromise", {notification}},
      {"elsewhere", {silence}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(notes(c.id), c.notes);
  }
  EXPECT_EQ(column("SELECT noise_class FROM messages WHERE id = 'mbulk'"),
            std::vector<std::string>{"notification"});

  // Who owes what, as the page lists it.
  auto rows = listed("acc");
  struct Owed {
    std::string id, owed_by, ball;
  };
  const Owed owed[] = {
      {"request", "founder@acme.io", "me"},            // the sender asked the founder
      {"colleague", "sam@acme.io", "them"},            // a colleague on the copy line
      {"ruled", "dana@client.example", "them"},        // the founder ruled on it
      {"clientpromise", "dana@client.example", "them"},  // the client promised it
      {"founderpromise", "founder@acme.io", "me"},     // the founder promised it
      {"machinepromise", "founder@acme.io", "me"},     // never given to a no-reply address
  };
  for (const auto& o : owed) {
    SCOPED_TRACE(o.id);
    ASSERT_TRUE(rows.contains(o.id));
    EXPECT_EQ(rows[o.id]["owedBy"], o.owed_by);
    EXPECT_EQ(rows[o.id]["ballInCourt"], o.ball);
  }
  EXPECT_EQ(rows["silent22"]["standing"]["verdict"], "not_owed");
  EXPECT_EQ(rows["silent22"]["standing"]["housekeeping"], true);
  EXPECT_EQ(rows["keptopen"]["standing"]["source"], "person");
  for (const char* id : {"request", "clientpromise", "founderpromise"}) {
    EXPECT_TRUE(rows[id]["standing"].is_null()) << id;
  }

  // The scrub rewrote every stored text that held a code or a password, and nothing else.
  EXPECT_EQ(rows["code"]["evidenceQuote"],
            "Your verification code is [code removed], could you confirm the login?");
  EXPECT_EQ(column("SELECT note FROM obligation_decisions WHERE obligation_id = 'keptopen'"),
            std::vector<std::string>{"keep this, password: [code removed]"});
  EXPECT_EQ(column("SELECT evidence_quote FROM extractions ORDER BY rowid"),
            (std::vector<std::string>{"Your one-time code: [code removed]",
                                      "Could you book the venue?"}));

  // A second run finds the retired ones closed and writes no second decision.
  EXPECT_EQ(value("pass_now", {{"key", "age"}}), "0 retired across 2 mailboxes");
  EXPECT_EQ(column("SELECT COUNT(*) FROM obligation_decisions WHERE source = 'kelm' AND "
                   "housekeeping = 1"),
            std::vector<std::string>{"9"});
  // The page's own sweep of one account counts the same rows as already closed, except the one
  // retired for its code: once scrubbed, nothing about it is a reason any more.
  auto report = value("ledger_age", {{"account", "acc"}});
  EXPECT_EQ(report["retired"], 0);
  EXPECT_EQ(report["alreadyClosed"], 8);
  EXPECT_EQ(report["keptByPerson"], 1);
}

TEST_F(AgeProgram, NothingToAgeWithoutObligationsOrAnAccount) {
  EXPECT_EQ(value("pass_now", {{"key", "age"}}), "no obligations indexed yet");
  auto status = value("pass_status");
  EXPECT_EQ(status[4]["key"], "age");
  EXPECT_EQ(status[4]["lastOk"], false);
}

TEST_F(AgeProgram, MoreHumanMailThanOneRunReReadsAsksForAnotherRunSoon) {
  exec(fmt::format(R"sql(
    INSERT INTO chains (id, account, key, title, last_message_at) VALUES
      ('c1', 'acc', 'topic:a', 'Plans', '{d22}');
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5001)
    INSERT INTO messages (id, account, thread_id, chain_id, subject, from_email, to_emails,
                          received_at, first_seen_at, direction, noise_class, bulk)
    SELECT 'm' || i, 'acc', 't1', 'c1', 'Plans', 'dana@client.example', 'founder@acme.io',
           '{d22}', 't', 'in', 'human', CASE WHEN i = 7 THEN 2 ELSE 0 END FROM n;
    INSERT INTO obligations (id, account, chain_id, action_text, evidence_quote,
                             evidence_message_id, owed_by, ball_in_court, confidence,
                             first_seen_at, last_seen_at) VALUES
      ('o1', 'acc', 'c1', 'send the plan', 'Could you send the plan?', 'm1', 'founder@acme.io',
       'me', 0.9, '{d22}', '{d22}');
  )sql",
                   fmt::arg("d22", days_ago(22))));
  EXPECT_EQ(value("pass_now", {{"key", "age"}}), "1 retired, 1 re-filed, more to re-read");
  EXPECT_EQ(value("pass_now", {{"key", "age"}}), "0 retired");
  EXPECT_EQ(column("SELECT noise_class FROM messages WHERE id = 'm7'"),
            std::vector<std::string>{"notification"});
}

}  // namespace
}  // namespace kelm::scheduler
