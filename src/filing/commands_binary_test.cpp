// The ledger, filing-kind and own-address commands end to end: the built kelm program driven with
// `kelm --call` over a real store file.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/keychain.h"
#include "store/store.h"
#include "support/kelm_process.h"
#include "support/store_file.h"
#include "support/temp_dir.h"

namespace kelm::filing {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Seven obligations of one account, one of each standing the views tell apart: the founder's
// correspondent's ask, a failed payment, a security notice (hidden by default), the other side's
// move, a shared one, one the assistant filed and one the founder settled.
constexpr std::string_view kLedger = R"sql(
  INSERT INTO sync_state (key, value, updated_at) VALUES ('owner.emails', 'founder@acme.io', 't');
  INSERT INTO chains (id, account, key, title, last_message_at) VALUES
    ('acc|c1', 'acc', 'topic:deck', 'Deck', '2026-03-01T10:00:00.000Z'),
    ('acc|c2', 'acc', 'topic:pay', 'Payment', '2026-03-01T09:00:00.000Z'),
    ('acc|c3', 'acc', 'topic:signin', 'Sign-in', '2026-03-01T08:00:00.000Z');
  INSERT INTO messages (id, account, thread_id, chain_id, subject, from_email, from_name, to_emails,
                        received_at, first_seen_at, direction, noise_class) VALUES
    ('m1', 'acc', 'th1', 'acc|c1', 'Deck', 'dana@client.example', 'Dana', 'founder@acme.io',
     '2026-03-01T10:00:00.000Z', 't', 'in', 'human'),
    ('m2', 'acc', 'th2', 'acc|c2', 'Your payment failed', 'billing@shop.example', NULL,
     'founder@acme.io', '2026-03-01T09:00:00.000Z', 't', 'in', 'transactional'),
    ('m3', 'acc', 'th3', 'acc|c3', 'New sign-in to your account', 'alerts@bank.example', NULL,
     'founder@acme.io', '2026-03-01T08:00:00.000Z', 't', 'in', 'notification'),
    ('m4', 'acc', 'th1', 'acc|c1', 'Re: Deck', 'founder@acme.io', NULL, 'Dana <dana@client.example>',
     '2026-02-28T10:00:00.000Z', 't', 'out', 'human');
  INSERT INTO obligations (id, account, chain_id, action_text, evidence_quote, evidence_message_id,
                           owed_by, ball_in_court, due_at, confidence, first_seen_at, last_seen_at,
                           promoted_task_id) VALUES
    ('o1', 'acc', 'acc|c1', 'send the deck', 'Could you send the deck?', 'm1', 'founder@acme.io',
     'me', '2026-03-05T00:00:00.000Z', 0.95, 't1', 't1', NULL),
    ('o2', 'acc', 'acc|c2', 'update the card', 'Your payment failed, update your card', 'm2',
     'founder@acme.io', 'me', NULL, 0.9, 't2', 't2', NULL),
    ('o3', 'acc', 'acc|c3', 'check the sign-in', 'We noticed a new sign-in', 'm3',
     'founder@acme.io', 'me', NULL, 0.9, 't3', 't3', NULL),
    ('o4', 'acc', 'acc|c1', 'send notes', 'I will send my notes', 'm1', 'dana@client.example',
     'them', NULL, 0.9, 't4', 't4', NULL),
    ('o5', 'acc', 'acc|c1', 'meet', 'Let us meet', 'm1', 'both', 'shared', NULL, 0.9, 't5', 't5', NULL),
    ('o6', 'acc', 'acc|c2', 'pay the invoice', 'Pay the invoice', 'm2', 'founder@acme.io', 'me',
     NULL, 0.9, 't6', 't6', 'task-9'),
    ('o7', 'acc', 'acc|c1', 'review', 'Please review', 'm1', 'founder@acme.io', 'me', NULL, 0.9,
     't7', 't7', NULL);
  INSERT INTO task_filings (task_id, obligation_id, filed_by, filed_version, at) VALUES
    ('task-9', 'o6', 'kelm', 'v1', '2026-03-01T11:00:00.000Z');
  INSERT INTO obligation_decisions (obligation_id, verdict, source, note, housekeeping, at) VALUES
    ('o7', 'done', 'person', NULL, 0, '2026-03-02T00:00:00.000Z'),
    ('o2', 'open', 'kelm', NULL, 0, '2026-03-01T00:00:00.000Z');
  INSERT INTO extractions (account, chain_id, action_text, evidence_quote, accepted, guard, model, at)
  VALUES ('acc', 'acc|c1', 'a', 'q', 1, NULL, 'qwen', '2000-01-01T00:00:00.000Z'),
         ('acc', 'acc|c1', 'a', 'q', 0, 'anchor', 'qwen', '2000-01-01T00:00:00.000Z'),
         ('acc', 'acc|c1', 'a', 'q', 0, 'secret', 'qwen', '2000-01-01T00:00:00.000Z'),
         ('acc', 'acc|c1', 'a', 'q', 0, 'secret', 'qwen', '2000-01-01T00:00:00.000Z');
)sql";

// The ledger's instants moved so that its 4 March is today: the lists and counts retire asks gone
// quiet for three weeks as they read them, and these are a few days old.
constexpr std::string_view kLedgerToday = R"sql(
  CREATE TEMP TABLE shift AS SELECT printf('%+.6f days', julianday('now') -
                                               julianday('2026-03-04T00:00:00.000Z')) AS by;
  UPDATE chains SET last_message_at = strftime('%Y-%m-%dT%H:%M:%fZ', last_message_at,
                                               (SELECT by FROM shift));
  UPDATE messages SET received_at = strftime('%Y-%m-%dT%H:%M:%fZ', received_at,
                                             (SELECT by FROM shift));
  UPDATE obligations SET due_at = strftime('%Y-%m-%dT%H:%M:%fZ', due_at, (SELECT by FROM shift))
  WHERE due_at IS NOT NULL;
)sql";

// Gives each test its own home directory, and so its own store file, filled with the ledger above.
// Tests act through the program's commands, and use exec and scalar on the same file to set up or
// read what the commands do not expose.
class FilingCommandsBinary : public ::testing::Test {
 protected:
  FilingCommandsBinary() : env_(support::kelm_environment(dir_.path())) {}

  // Must match the place where the program keeps its store under env_; otherwise the SQL helpers
  // and the commands would work on different files.
  std::filesystem::path database() const {
    return dir_ / "home/.local/share" / std::string(platform::keychain_service()) / "index.sqlite3";
  }

  ordered_json call(const std::string& name, const json& args = json::object()) {
    return support::call_kelm(env_, name, args, last_err_);
  }
  // EXPECT_EQ does not stop the test, so after a refused call the caller goes on with whatever
  // "value" holds, and the printed answer tells why.
  ordered_json value(const std::string& name, const json& args = json::object()) {
    auto answer = call(name, args);
    EXPECT_EQ(answer["ok"], true) << name << " " << answer.dump();
    return answer["value"];
  }
  // An error that is not a plain string is dumped as JSON text, so callers can search either form
  // for words such as "invalid args".
  std::string error(const std::string& name, const json& args) {
    auto answer = call(name, args);
    EXPECT_EQ(answer["ok"], false) << name << " " << answer.dump();
    return answer["error"].is_string() ? answer["error"].get<std::string>() : answer["error"].dump();
  }

  void exec(std::string_view sql) { test::exec_on_file(database(), sql); }
  // Folds every outcome into text so that one EXPECT_EQ can show it: an error's message when
  // opening or preparing fails, "none" for no row or a failed step, "NULL" for a null column, and
  // otherwise the first column.
  std::string scalar(std::string_view sql) {
    auto store = store::open_store(database());
    if (!store) return store.error();
    auto lock = store::lock_store(**store);
    auto statement = (*lock)->prepare(sql);
    if (!statement) return statement.error();
    auto row = statement->step();
    if (!row || !*row) return "none";
    return statement->is_null(0) ? "NULL" : statement->text(0);
  }

  // The order matters: the first command creates the tables, the inserts fill them, and the shift
  // then updates those rows. After it, a chain last active on 1 March at 10:00 is two days and 14
  // hours old, and o1 is due in one day. Decisions, filings and extractions keep their written
  // dates.
  void SetUp() override {
    value("owner_addresses");  // opens and migrates the store file
    exec(kLedger);
    exec(kLedgerToday);
  }

  // Keeps the rows' order, so comparing with an Ids list checks the sorting as well as the
  // membership.
  static std::vector<std::string> ids(const ordered_json& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(row["id"]);
    return out;
  }

  // Must stay declared before env_, because members are initialised in declaration order and env_
  // is built from dir_.path().
  support::TempDir dir_;
  support::Environment env_;
  std::string last_err_;
};

using Ids = std::vector<std::string>;

TEST_F(FilingCommandsBinary, ListsAndViewsFollowLedgerOrderAndLeaveHiddenAsksOutOfTheViews) {
  // Dated first; then the chain's newest message first; then id.
  EXPECT_EQ(ids(value("ledger_list", {{"account", "acc"}})), (Ids{"o1", "o4", "o5", "o2", "o6", "o3"}));
  // With settled asks included, o7 would come fourth, after o5 in the same chain by id, so a limit
  // of 3 ends just before it.
  EXPECT_EQ(ids(value("ledger_list", {{"account", "acc"}, {"includeSettled", true}, {"limit", 3}})),
            (Ids{"o1", "o4", "o5"}));
  // A limit of 0 means no rows, not an absent limit.
  EXPECT_EQ(value("ledger_list", {{"account", "acc"}, {"limit", 0}}).size(), 0u);

  struct Case {
    std::string view;
    json offset;
    json limit;
    Ids want;
  };
  // The "mine" view lacks three of the founder's asks: o3 is hidden, o6 is on a task and o7 is
  // settled, and the last two show under "decided". A null offset or limit acts as if it were not
  // given. From o1, o4, o5, o2, offset 1 with limit 2 gives o4 and o5, and offset 4 is just past
  // the end and gives an empty page, not an error.
  const Case cases[] = {
      {"mine", nullptr, nullptr, {"o1", "o2"}},
      {"theirs", nullptr, nullptr, {"o4"}},
      {"all", nullptr, nullptr, {"o1", "o4", "o5", "o2"}},
      {"all", 1, 2, {"o4", "o5"}},
      {"all", 4, nullptr, {}},
      {"decided", nullptr, nullptr, {"o7", "o6"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.view);
    EXPECT_EQ(ids(value("ledger_page", {{"account", "acc"}, {"view", c.view}, {"offset", c.offset},
                                        {"limit", c.limit}})),
              c.want);
  }
  // View names are matched with their case, and both this and a negative offset are refused as bad
  // arguments instead of being read as some default.
  EXPECT_NE(error("ledger_page", {{"account", "acc"}, {"view", "Mine"}}).find("invalid args"),
            std::string::npos);
  EXPECT_NE(error("ledger_page", {{"account", "acc"}, {"view", "all"}, {"offset", -1}})
                .find("invalid args"),
            std::string::npos);

  // Once the founder files the hidden security notice, it shows under decided.
  exec("UPDATE obligations SET promoted_task_id = 'task-3' WHERE id = 'o3'");
  // Being on a task outweighs the hidden kind: o3 appears although security is still set to hide.
  // It comes last because its chain has the oldest newest message.
  EXPECT_EQ(ids(value("ledger_page", {{"account", "acc"}, {"view", "decided"}})),
            (Ids{"o7", "o6", "o3"}));
}

TEST_F(FilingCommandsBinary, CountsHoldTheirInvariantsAndFollowTheFoundersChoices) {
  auto counts = value("ledger_counts", {{"account", "acc"}});
  // Comparing the dump fixes the key order too. Of the seven, o7 is settled and six are open: o6
  // on the task list, o3 hidden, and o1, o2, o4 and o5 suggested. "mine" is 4 because it counts
  // o1, o2, o3 and o6, whether hidden or filed, while "suggestedMine" is only o1 and o2.
  EXPECT_EQ(counts.dump(),
            R"({"total":7,"open":6,"settled":1,"mine":4,"suggested":4,"suggestedMine":2,)"
            R"("suggestedTheirs":1,"suggestedShared":1,"onTaskList":1,"decided":2,"kelmAdded":1,)"
            R"("hidden":1,"tooOld":0})");

  // Unhiding security notices moves the ask from hidden to suggested; the sums still hold.
  EXPECT_TRUE(value("set_filing_choice", {{"kind", "security"}, {"choice", "suggest"}}).is_null());
  // Counted again to show that a saved choice acts on asks already in the ledger: o3 joins o1 and
  // o2 in suggestedMine.
  counts = value("ledger_counts", {{"account", "acc"}});
  EXPECT_EQ(counts["hidden"], 0);
  EXPECT_EQ(counts["suggestedMine"], 3);
  // With the new counts the sums are 6 + 1 = 7 in total, 1 + 0 + 5 = 6 open, and 3 + 1 + 1 = 5
  // suggested. An ask counted in two groups, or in none, breaks one of them.
  for (const auto& c : {counts}) {
    EXPECT_EQ(c["open"].get<int>() + c["settled"].get<int>(), c["total"].get<int>());
    EXPECT_EQ(c["onTaskList"].get<int>() + c["hidden"].get<int>() + c["suggested"].get<int>(),
              c["open"].get<int>());
    EXPECT_EQ(c["suggestedMine"].get<int>() + c["suggestedTheirs"].get<int>() +
                  c["suggestedShared"].get<int>(),
              c["suggested"].get<int>());
  }

  // An unknown account is answered with zeros and not with an error.
  EXPECT_EQ(value("ledger_counts", {{"account", "nobody"}}).dump(),
            R"({"total":0,"open":0,"settled":0,"mine":0,"suggested":0,"suggestedMine":0,)"
            R"("suggestedTheirs":0,"suggestedShared":0,"onTaskList":0,"decided":0,"kelmAdded":0,)"
            R"("hidden":0,"tooOld":0})");
}

TEST_F(FilingCommandsBinary, FilingKindsCountOpenAsksPerKindAndRefuseUnknownNames) {
  auto view = value("filing_kinds", {{"account", "acc"}});
  ASSERT_EQ(view["kinds"].size(), 7u);
  // The one open correspondent ask is o1: m4, the founder's own message to Dana, makes her someone
  // written to. o7 has the same sender but is settled, so it is not counted.
  EXPECT_EQ(view["kinds"][0].dump(),
            R"({"kind":"correspondent","choice":"add","defaultChoice":"add",)"
            R"("offers":["add","suggest","hide"],"open":1,"added":0})");
  EXPECT_EQ(view["kinds"][2]["kind"], "money_or_expiry");
  // Both o2 and o6 rest on the failed-payment message. o6 is on a task filed by Kelm, so it counts
  // as added and leaves one open.
  EXPECT_EQ(view["kinds"][2]["open"], 1);
  EXPECT_EQ(view["kinds"][2]["added"], 1);
  EXPECT_EQ(view["kinds"][4]["kind"], "security");
  EXPECT_EQ(view["kinds"][4]["choice"], "hide");
  EXPECT_EQ(view["kinds"][4]["open"], 1);
  EXPECT_EQ(view["kinds"][6].dump(),
            R"({"kind":"theirs","choice":"suggest","defaultChoice":"suggest",)"
            R"("offers":["suggest","hide"],"open":1,"added":0})");
  EXPECT_EQ(view["unplaced"], 1);  // the shared one

  // Both names are unknown here, and the kind is the one reported.
  EXPECT_EQ(error("set_filing_choice", {{"kind", "Theirs"}, {"choice", "x"}}),
            "not a kind this build knows: Theirs");
  EXPECT_EQ(error("set_filing_choice", {{"kind", "theirs"}, {"choice", "Add"}}),
            "not a choice this build knows: Add");
  EXPECT_TRUE(value("set_filing_choice", {{"kind", "new_person"}, {"choice", "suggest"}}).is_null());
  // This is already the default choice, yet it is stored, as the last check of this test shows.
  EXPECT_TRUE(value("set_filing_choice", {{"kind", "correspondent"}, {"choice", "add"}}).is_null());
  // Both names are known, but "theirs" offers only suggest and hide, so the refusal has a sentence
  // of its own.
  EXPECT_EQ(error("set_filing_choice", {{"kind", "theirs"}, {"choice", "add"}}),
            "That choice is not offered for this kind of ask.");
  // The refused choice left no entry, and correspondent comes before new_person although it was
  // saved after it, so the text does not follow the order of saving.
  EXPECT_EQ(scalar("SELECT value FROM sync_state WHERE key = 'filing.choices'"),
            R"({"correspondent":"add","new_person":"suggest"})");
}

TEST_F(FilingCommandsBinary, EvidenceTallyAndRulingsAnswerThePartsOrTheirSentences) {
  auto evidence = value("ledger_evidence", {{"id", "o7"}, {"limit", 1}});
  EXPECT_EQ(evidence["entry"]["standing"]["verdict"], "done");
  EXPECT_EQ(evidence["decisions"].size(), 1u);
  EXPECT_EQ(evidence["chain"]["id"], "acc|c1");
  ASSERT_EQ(evidence["messages"].size(), 1u);
  EXPECT_EQ(evidence["messages"][0]["id"], "m4");  // oldest first
  // An id that is not in the ledger gives a successful null answer, unlike ledger_rule below,
  // which refuses it.
  EXPECT_TRUE(value("ledger_evidence", {{"id", "gone"}}).is_null());
  auto bare = value("ledger_evidence", {{"id", "o1"}});
  EXPECT_EQ(bare["decisions"], json::array());
  EXPECT_TRUE(bare["entry"]["standing"].is_null());

  // Drops are grouped by guard with the largest count first, so "secret" leads although "anchor"
  // was inserted before it.
  EXPECT_EQ(value("ledger_tally", {{"account", "acc"}}).dump(),
            R"({"accepted":1,"dropped":[["secret",2],["anchor",1]]})");
  EXPECT_EQ(value("ledger_tally", {{"account", "none"}}).dump(), R"({"accepted":0,"dropped":[]})");
  // The rows are from 2000: no window the page can ask for reaches them.
  EXPECT_EQ(value("ledger_guard_window", {{"account", "acc"}, {"days", 100000}}), json::array());
  // Moves all four rows to two days ago, inside the default window but outside a window of one
  // day.
  exec("UPDATE extractions SET at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-2 days')");
  auto window = value("ledger_guard_window", {{"account", "acc"}, {"days", 0}});
  EXPECT_EQ(window, json::array());  // a day at least, and the rows are two days old
  window = value("ledger_guard_window", {{"account", "acc"}});
  // An ASSERT, because window[0] below needs an entry to exist. The rows share one model and so
  // make a single entry.
  ASSERT_EQ(window.size(), 1u);
  EXPECT_EQ(window[0].dump(),
            R"({"model":"qwen","accepted":1,"judged":3,"dropped":[["secret",2],["anchor",1]]})");

  // Verdicts are matched with their case, so "Done" is refused although "done" is a verdict.
  EXPECT_EQ(error("ledger_rule", {{"id", "o1"}, {"verdict", "Done"}}),
            "not a verdict this build understands: Done");
  EXPECT_EQ(error("ledger_rule", {{"id", "gone"}, {"verdict", "done"}}),
            "that obligation is no longer in the ledger — refresh and rule again");
  // Other spellings are accepted but stored in one form: "completed" becomes done, and "not owed"
  // becomes not_owed.
  EXPECT_TRUE(value("ledger_rule", {{"id", "o1"}, {"verdict", "completed"}, {"note", ""}}).is_null());
  EXPECT_TRUE(value("ledger_rule", {{"id", "o4"}, {"verdict", "not owed"}}).is_null());
  // In SQL, joining text with a NULL gives NULL, so quote() turns the note into text first. It
  // also tells the empty note given for o1, stored as '', from the note left out for o4, stored as
  // NULL.
  EXPECT_EQ(scalar("SELECT verdict || '|' || source || '|' || quote(note) FROM obligation_decisions "
                   "WHERE obligation_id = 'o1'"),
            "done|person|''");
  EXPECT_EQ(scalar("SELECT verdict || '|' || quote(note) FROM obligation_decisions "
                   "WHERE obligation_id = 'o4'"),
            "not_owed|NULL");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM facts WHERE event = 'ruled'"), "3");
  // o1 and o4 join o7, which the fixture had already settled.
  EXPECT_EQ(value("ledger_counts", {{"account", "acc"}})["settled"], 3);
}

TEST_F(FilingCommandsBinary, TheAgeSweepRetiresQuietAsksAndLeavesTheFoundersRulings) {
  // The fixture's conversations went quiet ten days ago; a silence of a week retires every open
  // ask on no task except the one the founder keeps open.
  exec("UPDATE chains SET last_message_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-10 days')");
  // Only a person's "open" ruling shields an ask from the sweep. The fixture's "open" decision on
  // o2 comes from Kelm, and o2 is retired all the same.
  exec("INSERT INTO obligation_decisions (obligation_id, verdict, source, note, housekeeping, at) "
       "VALUES ('o5', 'open', 'person', NULL, 0, '2026-03-03T00:00:00.000Z')");
  // The examined six split into one kept by the founder (o5), one already closed (o7) and four
  // retired (o1, o2, o3 and o4). notAPerson is no further share of the six, since the security
  // notice o3 is among the retired.
  auto report = value("ledger_age", {{"account", "acc"}, {"silentDays", 7}});
  EXPECT_EQ(report["namespaces"], 1);
  EXPECT_EQ(report["keptByPerson"], 1);
  EXPECT_EQ(report["alreadyClosed"], 1);  // o7
  EXPECT_EQ(report["examined"], 6);       // o6 is on a task
  EXPECT_EQ(report["retired"], 4);
  EXPECT_EQ(report["notAPerson"], 1);     // the security notice
  EXPECT_EQ(scalar("SELECT note FROM obligation_decisions WHERE obligation_id = 'o4' AND "
                   "source = 'kelm'"),
            "[stale] the conversation has been silent for more than 7 days");
  // A negative silence is accepted, not refused. The four asks retired above now count as closed
  // beside o7, o5 is still kept and o6 is still on its task, so nothing is left to retire.
  auto again = value("ledger_age", {{"account", "acc"}, {"silentDays", -5}});
  EXPECT_EQ(again["retired"], 0);
  EXPECT_EQ(again["alreadyClosed"], 5);
  // Still four after two sweeps, so the second one added no rows. Kelm's earlier decision on o2
  // was inserted with housekeeping 0, which is why the filter asks for 1.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM obligation_decisions WHERE source = 'kelm' "
                   "AND housekeeping = 1"),
            "4");
}

TEST_F(FilingCommandsBinary, OwnerAliasesAreCheckedStoredAndMakeTheirAsksTheFoundersMove) {
  // The signed-in address comes from the fixture's owner.emails row; aliases are kept apart from
  // it.
  EXPECT_EQ(value("owner_addresses").dump(),
            R"({"signedIn":["founder@acme.io"],"connected":[],"aliases":[]})");
  // Each entry breaks one rule of the address shape, among them a domain without a dot, a second
  // "@", an empty local part, an empty domain label, and a comma, space, bracket or quote mark.
  const char* refused[] = {"", "a@b", "a@b@c.io", "@b.io", "a@b..io", "a@.b.io", "a@b.io.",
                           "a,b@c.io", "a b@c.io", "<a@b.io>", "\"a\"@b.io"};
  for (const char* address : refused) {
    SCOPED_TRACE(address);
    EXPECT_EQ(error("owner_alias_add", {{"address", address}}),
              std::string("\u201c") + address + "\u201d is not an email address.");
  }
  // The refusal shows the address trimmed but with its capitals, so the founder sees what was
  // typed.
  EXPECT_EQ(error("owner_alias_add", {{"address", "  Not An@Address "}}),
            "\u201cNot An@Address\u201d is not an email address.");

  // Dana's promise becomes the founder's move once her address is one of the founder's.
  auto added = value("owner_alias_add", {{"address", "  Dana@Client.example "}});
  EXPECT_EQ(added["aliases"], json::array({"dana@client.example"}));
  // The move is rewritten in the obligations row itself and not just worked out when a view is
  // read.
  EXPECT_EQ(scalar("SELECT ball_in_court FROM obligations WHERE id = 'o4'"), "me");
  EXPECT_NE(last_err_.find("re-derived whose move for"), std::string::npos) << last_err_;
  // Adding an address that is already stored succeeds and leaves one entry.
  EXPECT_EQ(value("owner_alias_add", {{"address", "dana@client.example"}})["aliases"].size(), 1u);

  // Removal normalises its argument too; without that, the capitals and the leading space would
  // keep it from matching the stored alias.
  auto removed = value("owner_alias_remove", {{"address", " DANA@client.example"}});
  EXPECT_EQ(removed["aliases"], json::array());
  // Taking away the last alias deletes the row instead of storing an empty list.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sync_state WHERE key = 'owner.aliases'"), "0");
  // The change of move is undone along with the alias, so o4 is Dana's again.
  EXPECT_EQ(scalar("SELECT ball_in_court FROM obligations WHERE id = 'o4'"), "them");

  // Dana's alias is gone by now, so these twenty fill the list exactly to its limit.
  for (int i = 0; i < 20; ++i) value("owner_alias_add", {{"address", "a" + std::to_string(i) + "@x.io"}});
  EXPECT_EQ(error("owner_alias_add", {{"address", "one-more@x.io"}}),
            "Kelm keeps at most 20 extra addresses.");
  // A stored address is still accepted when the list is full, so the limit applies only to new
  // ones.
  EXPECT_EQ(value("owner_alias_add", {{"address", "a3@x.io"}})["aliases"].size(), 20u);
}

}  // namespace
}  // namespace kelm::filing
