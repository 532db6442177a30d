/*
 * Checks what each kind of forgetting deletes and, just as much, what it must leave. SetUp builds
 * the same set of rows before each test: mail of two accounts, WhatsApp data, derived rows and
 * settings. A test then forgets one scope or removes the mailbox, and compares the remaining ids
 * as comma-joined text, so a row too many and a row too few both show. The last tests cover the
 * removal of a mailbox, which is one transaction, unlike the forgetting calls.
 */
#include "index/forget.h"

#include <gtest/gtest.h>

#include "index/accounts.h"
#include "index/chains.h"
#include "index/flags.h"
#include "index/sync_rows.h"
#include "support/index_fixture.h"

namespace kelm::index {
namespace {

using testing::IndexTest;

// Two accounts, each with chained mail and everything derived from it, plus WhatsApp rows and
// reading state.
class ForgetTest : public IndexTest {
 protected:
  void SetUp() override {
    IndexTest::SetUp();
    ASSERT_TRUE(insert_mail_account(store(), new_mail_account("acct", "imap", "me@x.org", "r")));
    // Both columns are filled so that the reset by forget_everything can be seen. The account
    // "other" has mail but no mailbox row, so this touches one row.
    exec("UPDATE mail_accounts SET cursor_json = '{\"INBOX\":{}}', last_sync_at = 'x'");
    auto a1 = message("a1", "2026-01-01T00:00:00.000Z", "alpha");
    auto a2 = message("a2", "2026-01-02T00:00:00.000Z", "beta");
    auto b1 = message("b1", "2026-01-01T00:00:00.000Z", "alpha");
    b1.account = "other";
    upsert({a1, a2, b1});
    // The chain rows and the messages' chain ids come from this call, so it has to follow the
    // upsert. The ids written out below must equal the ones it derives, or forgetting by chain id
    // would find no messages.
    ASSERT_TRUE(assign_chains(store()));
    // Each obligation gets one decision, one extraction and one draft under the same chain. o4
    // carries the account acct but a WhatsApp chain, and its evidence w1 is no mail message, so
    // forgetting the mailbox must not take it. o3 has the same topic as o1 and differs only by its
    // account.
    for (const auto& [obligation, chain, message, account] :
         std::vector<std::tuple<std::string, std::string, std::string, std::string>>{
             {"o1", "acct|topic:alpha@example.org", "a1", "acct"},
             {"o2", "acct|topic:beta@example.org", "a2", "acct"},
             {"o3", "other|topic:alpha@example.org", "b1", "other"},
             {"o4", "wa:123@s.whatsapp.net", "w1", "acct"}}) {
      exec("INSERT INTO obligations (id, account, chain_id, action_text, evidence_quote, "
           "evidence_message_id, owed_by, ball_in_court, confidence, first_seen_at, last_seen_at) "
           "VALUES ('" + obligation + "', '" + account + "', '" + chain + "', 'do', 'quote', '" +
           message + "', 'me', 'me', 0.5, 'x', 'x')");
      exec("INSERT INTO obligation_decisions (obligation_id, verdict, source, at) VALUES ('" +
           obligation + "', 'confirmed', 'person', 'x')");
      exec("INSERT INTO extractions (account, chain_id, accepted, model, at) VALUES ('" + account +
           "', '" + chain + "', 1, 'm', 'x')");
      exec("INSERT INTO prepared_drafts (obligation_id, account, chain_id, evidence_message_id, "
           "revision, state, created_at, updated_at) VALUES ('" + obligation + "', '" + account +
           "', '" + chain + "', '" + message + "', 'r', 'ready', 'x', 'x')");
    }
    ASSERT_TRUE(save_chain_summary(store(), "acct|topic:alpha@example.org", "sum", "z", "m"));
    // Each account has one era, linked to its own alpha chain, so a deletion that is too wide
    // shows up as a missing e2.
    exec("INSERT INTO eras (id, account, kind, subject, title, created_at) VALUES "
         "('e1', 'acct', 'k', 's', 't', 'x'), ('e2', 'other', 'k', 's', 't', 'x')");
    exec("INSERT INTO era_evidence (chain_id, era_id, linked_at) VALUES "
         "('acct|topic:alpha@example.org', 'e1', 'x'), ('other|topic:alpha@example.org', 'e2', 'x')");
    WaMessage wa{"w1",
                 "123@s.whatsapp.net",
                 WaSessionKind::kDm,
                 std::nullopt,
                 "wa:123@s.whatsapp.net",
                 std::nullopt,
                 std::nullopt,
                 false,
                 "2026-01-01T00:00:00.000Z",
                 0,
                 "hi"};
    ASSERT_TRUE(upsert_wa_messages(store(), {wa}));
    ASSERT_TRUE(replace_spam(store(), "acct", {SpamMessage{"s1", "acct", {}, {}, "x@y.z", {},
                                                            "2026-01-01T00:00:00.000Z", {}, false,
                                                            false}}));
    // The first five keys hold reading state and match the patterns that forget_everything
    // deletes. global_route and owner.aliases match none of them and have to survive.
    exec("INSERT INTO sync_state (key, value, updated_at) VALUES "
         "('mail.flags.acct', '{}', 'x'), ('noise.human_swept', '1:done', 'x'), "
         "('emails.last_pass_at', 'x', 'x'), ('gensync.pull.since', 'x', 'x'), "
         "('notify.seen_through', '3', 'x'), ('global_route', 'claude', 'x'), "
         "('owner.aliases', 'a@b.c', 'x')");
  }

  // Rows are joined in the order the query gives them, so a query that can return several rows
  // needs an ORDER BY for a stable comparison.
  std::string ids(std::string_view sql) {
    std::string joined;
    for (const auto& id : column(sql)) joined += (joined.empty() ? "" : ",") + id;
    return joined;
  }
  // What is left of everything derived, as one line per table.
  std::string derived() {
    return "obligations=" + ids("SELECT id FROM obligations ORDER BY id") +
           " decisions=" + ids("SELECT obligation_id FROM obligation_decisions ORDER BY 1") +
           " extractions=" + ids("SELECT chain_id FROM extractions ORDER BY 1") +
           " drafts=" + ids("SELECT obligation_id FROM prepared_drafts ORDER BY 1");
  }
};

TEST_F(ForgetTest, ForgettingAChainForgetsItsDerivedRowsAndNothingElse) {
  // Only a1 is in this chain. Its decision can be found only through its obligation, so the
  // decisions have to be deleted before the obligations; in the other order o1 would still be
  // listed under decisions.
  auto forgotten = forget_index(store(), "chain", std::string("acct|topic:alpha@example.org"));
  ASSERT_TRUE(forgotten) << forgotten.error();
  EXPECT_EQ(*forgotten, 1);
  expect_fts_consistent();
  EXPECT_EQ(ids("SELECT id FROM messages ORDER BY id"), "a2,b1");
  EXPECT_EQ(ids("SELECT id FROM chains ORDER BY id"),
            "acct|topic:beta@example.org,other|topic:alpha@example.org");
  EXPECT_EQ(derived(),
            "obligations=o2,o3,o4 decisions=o2,o3,o4 extractions=acct|topic:beta@example.org,"
            "other|topic:alpha@example.org,wa:123@s.whatsapp.net drafts=o2,o3,o4");
  // Forgetting a chain cuts its link to the era but has no statement that deletes the era itself.
  EXPECT_EQ(ids("SELECT era_id FROM era_evidence"), "e2");
  // An unknown chain is no error: the statements run, match nothing and the answer is 0.
  EXPECT_EQ(forget_chain(store(), "unknown").value(), 0);
}

TEST_F(ForgetTest, ForgettingAnAccountLeavesOtherAccountsWhole) {
  auto forgotten = forget_index(store(), "account", std::string("acct"));
  ASSERT_TRUE(forgotten) << forgotten.error();
  EXPECT_EQ(*forgotten, 2);
  expect_fts_consistent();
  EXPECT_EQ(ids("SELECT id FROM messages"), "b1");
  EXPECT_EQ(ids("SELECT id FROM chains"), "other|topic:alpha@example.org");
  // o4 stays although its account column says acct, because the obligations are selected by the
  // chain id's "acct|" beginning or by an evidence message of the account, not by that column.
  EXPECT_EQ(derived(),
            "obligations=o3,o4 decisions=o3,o4 extractions=other|topic:alpha@example.org,"
            "wa:123@s.whatsapp.net drafts=o3,o4");
  EXPECT_EQ(ids("SELECT id FROM eras"), "e2");
  EXPECT_EQ(count("spam_messages"), 0);
  EXPECT_EQ(count("mail_accounts"), 1);  // the mailbox stays connected
}

TEST_F(ForgetTest, ForgettingEverythingResetsReadingStateAndKeepsOtherSettings) {
  auto forgotten = forget_index(store(), "all", std::nullopt);
  ASSERT_TRUE(forgotten) << forgotten.error();
  // The answer counts mail messages only: a1, a2 and b1, without the WhatsApp row that is deleted
  // as well.
  EXPECT_EQ(*forgotten, 3);
  expect_fts_consistent();
  for (auto table : {"messages", "chains", "wa_messages", "sync_items", "eras", "era_evidence",
                     "obligations", "obligation_decisions", "extractions", "prepared_drafts",
                     "spam_messages"}) {
    EXPECT_EQ(count(table), 0) << table;
  }
  // COALESCE reaches 'reset' only when both the cursor and the last sync time are NULL.
  EXPECT_EQ(scalar("SELECT COALESCE(cursor_json, last_sync_at, 'reset') FROM mail_accounts"),
            "reset");
  // routes_freed is not inserted by SetUp above; it stays because it matches none of the deleted
  // key patterns.
  EXPECT_EQ(ids("SELECT key FROM sync_state ORDER BY key"), "global_route,owner.aliases,routes_freed");
  EXPECT_EQ(forget_everything(store()).value(), 0);
}

// Forgetting every message empties what is kept from them in one go; the triggers that keep them
// are back for the mail that comes next.
TEST_F(ForgetTest, ForgettingEverythingEmptiesTheKeptSummariesAndKeepsThemKept) {
  const std::string triggers =
      ids("SELECT name FROM sqlite_master WHERE type = 'trigger' ORDER BY name");
  // Without this check the zeros below would prove little, since totals that were never kept would
  // read the same.
  ASSERT_EQ(scalar("SELECT messages FROM index_totals"), "3");
  ASSERT_TRUE(forget_index(store(), "all", std::nullopt));
  EXPECT_EQ(ids("SELECT name FROM sqlite_master WHERE type = 'trigger' ORDER BY name"), triggers);
  for (auto table : {"thread_summary", "sender_counts", "sender_names"}) {
    EXPECT_EQ(count(table), 0) << table;
  }
  EXPECT_EQ(scalar("SELECT messages || ',' || with_body || ',' || purged_with_body || ',' || "
                   "chains FROM index_totals"),
            "0,0,0,0");

  // Equal trigger names do not show that the triggers work, so a new message has to be counted
  // again, and exactly once, in each summary.
  upsert({message("c1", "2026-02-01T00:00:00.000Z", "gamma")});
  EXPECT_EQ(scalar("SELECT n || ',' || newest_id FROM thread_summary"), "1,c1");
  EXPECT_EQ(scalar("SELECT SUM(message_count) FROM sender_counts"), "1");
  EXPECT_EQ(scalar("SELECT messages FROM index_totals"), "1");
}

TEST_F(ForgetTest, ForgettingWhatsappRemovesItsRowsAndDerivedObligations) {
  // The consent row is written first so that its survival can be checked after the WhatsApp rows
  // are gone.
  ASSERT_TRUE(upsert_integration(store(), "whatsapp", true));
  EXPECT_EQ(forget_whatsapp(store()).value(), 1);
  EXPECT_EQ(derived(),
            "obligations=o1,o2,o3 decisions=o1,o2,o3 extractions=acct|topic:alpha@example.org,"
            "acct|topic:beta@example.org,other|topic:alpha@example.org drafts=o1,o2,o3");
  EXPECT_TRUE(integration_enabled(store(), "whatsapp").value());
  EXPECT_EQ(latest_wa_sent_at(store()).value(), std::nullopt);
}

TEST_F(ForgetTest, ScopesAreCheckedBeforeTheStoreIsTouched) {
  EXPECT_EQ(forget_index(store(), "account", std::nullopt).error(), "which account?");
  EXPECT_EQ(forget_index(store(), "chain", std::nullopt).error(), "which chain?");
  // Scope names are compared exactly, so a capital letter makes the scope unknown even with a
  // valid id.
  EXPECT_EQ(forget_index(store(), "Account", std::string("acct")).error(),
            "unknown scope `Account`");
  EXPECT_EQ(count("messages"), 3);
}

TEST_F(ForgetTest, RemovingAMailboxKeepsItsMessagesUnlessAsked) {
  EXPECT_EQ(delete_mail_account(store(), "acct", false).value(), 0);
  EXPECT_EQ(count("messages"), 3);
  EXPECT_EQ(count("spam_messages"), 0);
  EXPECT_EQ(count("mail_accounts"), 0);
  // The mailbox row is already gone, yet its mail is still found by the account name: a1 and a2
  // are deleted, and deleting the absent row is no error.
  EXPECT_EQ(delete_mail_account(store(), "acct", true).value(), 2);
  expect_fts_consistent();
}

TEST_F(ForgetTest, RemovingAMailboxWithItsMailTakesWhatWasDerivedFromItOnly) {
  // Filings are reached only through their obligation and notifications only through their
  // message. Each table gets one row per account, so t3 and b1 show that the other account's rows
  // stay.
  exec("INSERT INTO task_filings (task_id, obligation_id, filed_by, at) VALUES "
       "('t1', 'o1', 'kelm', 'x'), ('t3', 'o3', 'kelm', 'x')");
  exec("INSERT INTO notifications (at, kind, title, body, why, urgent, delivery, target, "
       "message_id) VALUES ('x', 'ask', 't', 'b', 'w', 0, 'shown', 'thread:a', 'a1'), "
       "('x', 'ask', 't', 'b', 'w', 0, 'shown', 'thread:b', 'b1')");
  EXPECT_EQ(delete_mail_account(store(), "acct", true).value(), 2);
  EXPECT_EQ(derived(), "obligations=o3,o4 decisions=o3,o4 extractions=other|topic:alpha@example.org,"
                       "wa:123@s.whatsapp.net drafts=o3,o4");
  EXPECT_EQ(ids("SELECT task_id FROM task_filings ORDER BY 1"), "t3");
  EXPECT_EQ(ids("SELECT message_id FROM notifications ORDER BY 1"), "b1");
  EXPECT_EQ(ids("SELECT id FROM chains ORDER BY 1"), "other|topic:alpha@example.org");
  EXPECT_EQ(ids("SELECT id FROM eras ORDER BY 1"), "e2");
  EXPECT_EQ(count("mail_accounts"), 0);
  // The words of the removed mail leave the full-text index's segments, not only its matches.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages_fts_data WHERE instr(block, CAST('beta' AS BLOB)) > 0"), "0");
  // b1 of the other account also has the subject alpha, so this word must remain. It also shows
  // that the search in the raw blocks can find a word at all, which gives the zero for beta its
  // meaning.
  EXPECT_NE(scalar("SELECT COUNT(*) FROM messages_fts_data WHERE instr(block, CAST('alpha' AS BLOB)) > 0"), "0");
  expect_fts_consistent();
}

TEST_F(ForgetTest, ARemovalThatFailsPartWayRemovesNothing) {
  // The trigger aborts the deletion of the mailbox row, which comes after the mail and everything
  // derived from it were deleted. The transaction is then never committed, so all those earlier
  // deletions have to be undone, and the trigger's text is answered unchanged.
  exec("CREATE TRIGGER keep_mailboxes BEFORE DELETE ON mail_accounts "
       "BEGIN SELECT RAISE(ABORT, 'the mailbox is held'); END");
  EXPECT_EQ(delete_mail_account(store(), "acct", true).error(), "the mailbox is held");
  EXPECT_EQ(count("messages"), 3);
  EXPECT_EQ(count("mail_accounts"), 1);
  EXPECT_EQ(count("spam_messages"), 1);
  EXPECT_EQ(derived(), "obligations=o1,o2,o3,o4 decisions=o1,o2,o3,o4 extractions=acct|topic:alpha@"
                       "example.org,acct|topic:beta@example.org,other|topic:alpha@example.org,"
                       "wa:123@s.whatsapp.net drafts=o1,o2,o3,o4");
  expect_fts_consistent();
}

}  // namespace
}  // namespace kelm::index
