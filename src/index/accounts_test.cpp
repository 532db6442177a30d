/*
 * Exercises the mailbox namespace, mailboxes removed and found again, consent rows, download
 * progress, synced rows and index statistics against a SQLite store. The fixture supplies that
 * store with helpers to build messages and run SQL. The steps of a test build on each other: rows
 * written by one are what the next one reads, so their order is part of what is checked. Direct
 * SQL brings about states or reads columns beside the index functions. Tables of cases run in a
 * loop over one store, and such a loop either clears what the previous case left or relies on it.
 */
#include "index/accounts.h"

#include <gtest/gtest.h>

#include <functional>
#include <tuple>

#include <nlohmann/json.hpp>

#include "core/json_writer.h"
#include "core/time.h"
#include "index/forget.h"
#include "index/messages.h"
#include "index/progress.h"
#include "index/search.h"
#include "index/sync_rows.h"
#include "store/settings.h"
#include "support/index_fixture.h"

namespace kelm::index {
namespace {

using testing::IndexTest;
using AccountsTest = IndexTest;

// The sources are added from the weakest to the strongest, because a stronger one hides those
// below it. Set up the other way round, the fallbacks would never show.
TEST_F(AccountsTest, TheNamespaceFallsFromMailboxToSettingToNewestMessage) {
  EXPECT_EQ(mail_account(store()).value(), std::nullopt);
  auto blank = message("m0", "2026-01-01T00:00:00.000Z");
  // A message with an empty account cannot name the namespace, so one stored message still gives
  // none.
  blank.account = "";
  upsert({blank});
  EXPECT_EQ(mail_account(store()).value(), std::nullopt);
  auto cloud = message("m1", "2026-01-01T00:00:00.000Z");
  cloud.account = "cloud-account";
  // The blank message goes in again beside the new one, and the answer must still be the account
  // that is not empty.
  upsert({cloud, blank});
  EXPECT_EQ(mail_account(store()).value(), "cloud-account");
  // A setting that is present but empty still counts: the namespace becomes the empty text and
  // does not fall through to cloud-account.
  exec("INSERT INTO sync_state (key, value, updated_at) VALUES ('account.id', '', 'x')");
  EXPECT_EQ(mail_account(store()).value(), "");
  auto b = new_mail_account("bbb", "imap", "b@x.org", "mail.bbb");
  auto a = new_mail_account("aaa", "graph", "a@x.org", "mail.aaa");
  // Equal creation instants leave the id to decide. Though bbb is inserted first, aaa is the
  // namespace, and it also outranks the account.id setting still in place.
  a.created_at = b.created_at = "2026-01-01T00:00:00.000Z";
  ASSERT_TRUE(insert_mail_account(store(), b));
  ASSERT_TRUE(insert_mail_account(store(), a));
  EXPECT_EQ(mail_account(store()).value(), "aaa");
  // The second insert breaks on the id, while the message names the address and then gives
  // SQLite's own cause.
  auto again = insert_mail_account(store(), a);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(),
            "cannot store mail account a@x.org: UNIQUE constraint failed: mail_accounts.id");
  // Writing to an id without a row succeeds and must not create one, which the count of two
  // afterwards confirms.
  EXPECT_TRUE(save_mail_cursor(store(), "gone", "{}"));
  EXPECT_TRUE(touch_mail_account(store(), "gone", "2026-01-01T00:00:00.000Z"));
  EXPECT_EQ(list_mail_accounts(store())->size(), 2u);
}

// Walks the founder's account through its sources: newest message, then the account the first
// chief of staff was made for, then the signed-in account.
TEST_F(AccountsTest, TheFoundersAccountStaysWithTheFirstChiefOfStaffWhenAnotherMailboxFills) {
  EXPECT_EQ(founder_account(store()).value(), std::nullopt);
  auto first = message("m1", "2026-01-01T00:00:00.000Z");
  first.account = "mailbox-1";
  upsert({first});
  EXPECT_EQ(founder_account(store()).value(), "mailbox-1");
  // From here the answer no longer depends on which message was stored last.
  ASSERT_TRUE(store::save_setting(store(), store::kAgentsCosLocalAccount, "mailbox-1"));
  // The second mailbox's mail is newer and stored later: the namespace's fallback follows it, the
  // founder's account does not.
  auto second = message("m2", "2026-02-01T00:00:00.000Z");
  second.account = "mailbox-2";
  upsert({second});
  EXPECT_EQ(account_fallback(store()).value(), "mailbox-2");
  EXPECT_EQ(founder_account(store()).value(), "mailbox-1");
  // Once a sign-in has moved the rows, they are the signed-in account's.
  ASSERT_TRUE(store::save_setting(store(), store::kAgentsCosLocalAccount, ""));
  // An empty local account counts as none here, unlike an empty account.id in the namespace. With
  // no account.id set yet, the answer falls to the account of the message stored last, mailbox-2.
  EXPECT_EQ(founder_account(store()).value(), "mailbox-2");
  ASSERT_TRUE(store::save_setting(store(), store::kAccountId, "user-1"));
  // The signed-in account comes first, ahead of mailbox-2, whose message is still the latest.
  EXPECT_EQ(founder_account(store()).value(), "user-1");
}

// The namespace stands for every connected mailbox; any other account, connected or not, for
// itself alone; and the reads that take one account or all take all once nothing else is held.
TEST_F(AccountsTest, TheNamespaceCoversEveryConnectedMailboxAndNoOtherAccount) {
  using List = std::vector<std::string>;
  EXPECT_EQ(accounts_read_under(store(), std::nullopt).value(), List{});
  // The account needs no mailbox row to cover itself. Only a missing account covers nothing.
  EXPECT_EQ(accounts_read_under(store(), "cloud").value(), List{"cloud"});
  auto later = new_mail_account("later", "imap", "b@x.org", "mail.later");
  auto first = new_mail_account("first", "imap", "a@x.org", "mail.first");
  auto third = new_mail_account("third", "graph", "c@x.org", "mail.third");
  first.created_at = "2026-01-01T00:00:00.000Z";
  later.created_at = "2026-02-01T00:00:00.000Z";
  third.created_at = "2026-03-01T00:00:00.000Z";
  // Inserted newest first, so the expected order first, later, third can come only from sorting
  // and not from the order of insertion.
  ASSERT_TRUE(insert_mail_account(store(), third));
  ASSERT_TRUE(insert_mail_account(store(), later));
  ASSERT_TRUE(insert_mail_account(store(), first));
  struct Case {
    std::optional<std::string> account;
    List covered;
  };
  // Only first, the oldest, stands for the others. Naming later or third must not widen the read
  // to the mailboxes beside it.
  const Case cases[] = {
      {"first", {"first", "later", "third"}},
      {"later", {"later"}},
      {"third", {"third"}},
      {"cloud", {"cloud"}},
      {std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account.value_or("(none)"));
    EXPECT_EQ(accounts_read_under(store(), c.account).value(), c.covered);
  }

  // With mail in connected mailboxes alone, the reads that bind their accounts take every
  // account; beside another account's mail, every mailbox and not that account.
  EXPECT_EQ(reading_accounts(store()).value(), std::nullopt);
  auto a = message("m1", "2026-03-01T00:00:00.000Z");
  a.account = "first";
  auto b = message("m2", "2026-03-02T00:00:00.000Z");
  b.account = "third";
  upsert({a, b});
  // The mail lies in first and third, both covered by the namespace, so no condition on the
  // account is needed and none is answered. That later holds no mail makes no difference.
  EXPECT_EQ(reading_accounts(store()).value(), std::nullopt);
  auto c = message("m3", "2026-03-03T00:00:00.000Z");
  c.account = "cloud";
  upsert({c});
  // One message in cloud, which is not a connected mailbox, is enough to make the read name its
  // accounts. The list holds later too, although it has no mail.
  EXPECT_EQ(reading_accounts(store()).value(), (List{"first", "later", "third"}));
  // With one mailbox left, the namespace covers that one alone, and the read is bound to it so
  // that mail stored under the other accounts stays out.
  exec("DELETE FROM mail_accounts WHERE id <> 'first'");
  EXPECT_EQ(accounts_read_under(store(), "first").value(), List{"first"});
  EXPECT_EQ(reading_accounts(store()).value(), List{"first"});
}

// A mailbox removed with its mail kept is found again, whole, until it is connected again or its
// mail is forgotten; a connected one is found before it, and a removal with the mail keeps nothing.
TEST_F(AccountsTest, AMailboxRemovedWithItsMailIsFoundAgainUntilItsMailIsForgotten) {
  // What happens between the removal that keeps the mail and the search, and whether the mailbox
  // should still be found after it.
  struct Case {
    std::string name;
    std::function<Result<void>(store::Store&)> after_removal;
    bool found;
  };
  const Case cases[] = {
      {"nothing more", [](store::Store&) { return ok(); }, true},
      {"its mail forgotten",
       [](store::Store& s) -> Result<void> {
         KELM_TRY_VOID(forget_account(s, "kept"));
         return ok();
       },
       false},
      {"everything forgotten",
       [](store::Store& s) -> Result<void> {
         KELM_TRY_VOID(forget_everything(s));
         return ok();
       },
       false},
  };
  // Tests the address alone, so that any choice by provider has to come from find_mail_account
  // itself.
  auto any = [](const MailAccountRow& row) { return row.address == "me@x.org"; };
  // Ties the fields into a tuple of references, so two rows compare as a whole without an equality
  // operator on the type. The row passed in must outlive the comparison, as both do below.
  auto whole = [](const MailAccountRow& r) {
    return std::tie(r.id, r.provider, r.address, r.display_name, r.auth_ref, r.cursor_json,
                    r.created_at, r.last_sync_at, r.imap_server);
  };
  // Each round connects the same id in the same store, so a round must leave neither a mailbox nor
  // a kept record behind: the forgetting cases do it through their step, the first case through
  // the removal at its end.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto row = new_mail_account("kept", "imap", "me@x.org", "mail.kept");
    row.created_at = "2026-01-01T00:00:00.000Z";
    // Cursor, sync time and server are filled in because a new row has none of them, and a field
    // lost on the way through the kept record would otherwise go unnoticed.
    row.cursor_json = R"({"INBOX":{"uidvalidity":7,"last_uid":9}})";
    row.last_sync_at = "2026-01-02T00:00:00.000Z";
    row.imap_server = R"({"host":"mail.x.org","port":993,"username":"me"})";
    ASSERT_TRUE(insert_mail_account(store(), row));
    ASSERT_TRUE(store::save_setting(store(), left_out_key("kept"), R"({"m1":"sender"})"));
    // With false the mail is kept. The row and the list of left-out messages go into the kept
    // record, so the separate left-out setting must be gone afterwards.
    ASSERT_TRUE(delete_mail_account(store(), "kept", false));
    EXPECT_EQ(store::load_setting(store(), left_out_key("kept")).value(), std::nullopt);
    ASSERT_TRUE(c.after_removal(store()));

    auto found = find_mail_account(store(), "imap", any);
    ASSERT_TRUE(found) << found.error();
    ASSERT_EQ(found->has_value(), c.found);
    // The address test would accept the kept record, but its provider is imap, so a search for
    // graph passes it over.
    EXPECT_FALSE(find_mail_account(store(), "graph", any).value());
    // After forgetting there is no record to restore, and reading the empty result below would be
    // invalid.
    if (!c.found) continue;
    EXPECT_TRUE((*found)->removed);
    EXPECT_TRUE(whole((*found)->row) == whole(row));
    // Restoring must undo the whole removal: the same row under the same id, the left-out list
    // back in its setting, and the kept record ended.
    ASSERT_TRUE(restore_mail_account(store(), (*found)->row));
    auto listed = list_mail_accounts(store());
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_TRUE(whole(listed->front()) == whole(row));
    EXPECT_EQ(store::load_setting(store(), left_out_key("kept")).value(), R"({"m1":"sender"})");
    auto connected = find_mail_account(store(), "imap", any);
    ASSERT_TRUE(connected && *connected);
    // The same search now answers the connected row, which a caller tells from a kept one by this
    // flag.
    EXPECT_FALSE((*connected)->removed);
    EXPECT_EQ(store::load_setting(store(), store::mailbox_kept_key("kept")).value(), std::nullopt);
    // With true the mail goes as well, so there is nothing to take up again and no record is kept.
    ASSERT_TRUE(delete_mail_account(store(), "kept", true));
    EXPECT_FALSE(find_mail_account(store(), "imap", any).value());
  }
}

TEST_F(AccountsTest, TheMailboxViewHidesTheDefaultAndUnreadableServers) {
  struct Case {
    std::optional<std::string> imap_server;
    std::optional<std::string> want;
  };
  // The default server is recognised whatever its letter case and shown as none. An unknown member
  // such as extra does not spoil a server, but text that is not JSON or lacks the port gives no
  // host and no error.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {R"({"host":"IMAP.GMAIL.COM","port":993})", std::nullopt},
      {R"({"host":"mail.acme.com","port":993,"username":"me","extra":1})", "mail.acme.com"},
      {"not json", std::nullopt},
      {R"({"host":"mail.acme.com"})", std::nullopt},  // no port: not an ImapServer
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.imap_server.value_or("(none)"));
    auto row = new_mail_account("id", "imap", "me@acme.com", "mail.id");
    row.imap_server = c.imap_server;
    EXPECT_EQ(mail_account_view(row).imap_host, c.want);
  }
  auto row = new_mail_account("id", "imap", "me@acme.com", "mail.id");
  // Pins the exact text: absent values are written as null, not left out, and neither auth_ref nor
  // the cursor is part of the view.
  EXPECT_EQ(to_value(mail_account_view(row)).value(),
            R"({"id":"id","provider":"imap","address":"me@acme.com","lastSyncAt":null,"imapHost":null})");
}

TEST_F(AccountsTest, ConsentKeepsTheFirstOptInAndTheLastRevocation) {
  set_test_now(*parse_rfc3339("2026-01-01T00:00:00.000Z"));
  // A row may begin with a switch-off. It must not count as an opt-in, so the first opt-in of
  // other is the switch-on a day later.
  ASSERT_TRUE(upsert_integration(store(), "other", false));
  ASSERT_TRUE(upsert_integration(store(), "whatsapp", true));
  set_test_now(*parse_rfc3339("2026-01-02T00:00:00.000Z"));
  ASSERT_TRUE(upsert_integration(store(), "whatsapp", false));
  ASSERT_TRUE(upsert_integration(store(), "other", true));
  set_test_now(*parse_rfc3339("2026-01-03T00:00:00.000Z"));
  ASSERT_TRUE(upsert_integration(store(), "whatsapp", true));
  // The clock is set by a free function and not through the fixture, so it is cleared here for the
  // tests that follow.
  clear_test_now();
  // Switched on on the 1st, off on the 2nd and on again on the 3rd: the row is enabled, keeps the
  // 1st as its opt-in and still holds the 2nd as its revocation.
  EXPECT_EQ(scalar("SELECT enabled || ' ' || opted_in_at || ' ' || revoked_at FROM integrations "
                   "WHERE id = 'whatsapp'"),
            "1 2026-01-01T00:00:00.000Z 2026-01-02T00:00:00.000Z");
  EXPECT_EQ(integration_opted_in_at(store(), "other").value(), "2026-01-02T00:00:00.000Z");
  EXPECT_FALSE(integration_enabled(store(), "none").value());
}

TEST_F(AccountsTest, ProgressCountsOneAccountAndRefusesANonInstant) {
  // Finding the text at position 0 checks only how the error begins; the cause after the colon is
  // left open.
  EXPECT_EQ(account_progress(store(), "yesterday").error().rfind("not an instant: yesterday: ", 0),
            0u);
  auto empty = account_progress(store(), "2026-01-01T01:00:00.000Z");
  ASSERT_TRUE(empty) << empty.error();
  // An index with no account still gives a full answer, with zeros and nulls in place of missing
  // keys. The comparison pins the order of the keys as well.
  EXPECT_EQ(write_json(*empty).dump(),
            R"({"account":null,"address":null,"downloaded":{"done":0,"total":0,"lastHour":0,)"
            R"("lastAt":null,"firstInHour":null},"totalFromServer":false,"withText":0,)"
            R"("read":{"done":0,"total":0,)"
            R"("lastHour":0,"lastAt":null,"firstInHour":null},"summarised":{"done":0,"total":0,)"
            R"("lastHour":0,"lastAt":null,"firstInHour":null},"withSummary":0,)"
            R"("waitingForUnlock":false,"measuredAt":"2026-01-01T01:00:00.000Z"})");
  ASSERT_TRUE(insert_mail_account(store(), new_mail_account("acct", "imap", "me@x.org", "r")));
  upsert({message("m1", "2026-01-01T00:00:00.000Z"), message("m2", "2026-01-01T00:00:00.000Z")});
  exec("UPDATE messages SET detail_fetched_at = '2026-01-01T00:00:00.000Z' WHERE id = 'm1'");
  exec("INSERT INTO sync_state (key, value, updated_at) VALUES ('mailboxes.last_trouble_kinds', "
       "'Keyring', 'x')");
  auto progress = account_progress(store(), "2026-01-01T01:00:00.000Z");
  ASSERT_TRUE(progress) << progress.error();
  EXPECT_EQ(progress->downloaded.done, 1);
  EXPECT_EQ(progress->downloaded.total, 2);
  EXPECT_EQ(progress->downloaded.last_hour, 1);  // exactly one hour before counts
  EXPECT_TRUE(progress->waiting_for_unlock);
  EXPECT_EQ(progress->address, "me@x.org");

  // The pace's window starts at the first one done within the hour.
  exec("UPDATE messages SET detail_fetched_at = '2026-01-01T00:40:00.000Z' WHERE id = 'm2'");
  struct Case {
    std::string measured_at;
    std::int64_t last_hour;
    std::optional<std::string> first_in_hour;
  };
  // The window moves with the measuring instant. At 01:20 it opens at 00:20, so m1 from 00:00
  // drops out and m2 from 00:40 is the first. At 03:00 both are too old.
  const Case cases[] = {
      {"2026-01-01T01:00:00.000Z", 2, "2026-01-01T00:00:00.000Z"},
      {"2026-01-01T01:20:00.000Z", 1, "2026-01-01T00:40:00.000Z"},
      {"2026-01-01T03:00:00.000Z", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.measured_at);
    auto later = account_progress(store(), c.measured_at);
    ASSERT_TRUE(later) << later.error();
    EXPECT_EQ(later->downloaded.last_hour, c.last_hour);
    EXPECT_EQ(later->downloaded.first_in_hour, c.first_in_hour);
    // The last download is not bound to the window: it stays known at 03:00, when nothing falls
    // within the hour.
    EXPECT_EQ(later->downloaded.last_at, "2026-01-01T00:40:00.000Z");
  }
}

TEST_F(AccountsTest, TheDownloadTotalIsTheServersCountLessWhatIsLeftOutAndNeverBelowWhatIsStored) {
  ASSERT_TRUE(insert_mail_account(store(), new_mail_account("acct", "imap", "me@x.org", "r")));
  upsert({message("m1", "2026-01-01T00:00:00.000Z"), message("m2", "2026-01-01T00:00:00.000Z")});
  // Gives the total together with whether it came from the server. It checks with EXPECT because
  // ASSERT returns without a value, which a lambda with a result does not allow.
  const auto total = [&]() -> std::pair<std::int64_t, bool> {
    auto progress = account_progress(store(), "2026-01-01T01:00:00.000Z", std::string("acct"));
    EXPECT_TRUE(progress) << progress.error();
    return {progress->downloaded.total, progress->total_from_server};
  };
  // Without a count from the server, the total is what is stored.
  EXPECT_EQ(total(), std::make_pair(std::int64_t{2}, false));
  ASSERT_TRUE(record_server_total(store(), "acct", 40));
  EXPECT_EQ(total(), std::make_pair(std::int64_t{40}, true));
  const LeftOutMessage left_out[] = {{"imap:acct:INBOX:1:9", LeftOutWhy::kNoSender}};
  ASSERT_TRUE(record_left_out(store(), "acct", {}, left_out));
  // One message left out lowers the server's 40 to 39, since it will never be stored.
  EXPECT_EQ(total(), std::make_pair(std::int64_t{39}, true));
  // Mail stored that the server no longer holds still counts.
  ASSERT_TRUE(record_server_total(store(), "acct", 1));
  // The server's 1 less the one left out is 0, so the total is raised to the 2 stored. It still
  // counts as coming from the server.
  EXPECT_EQ(total(), std::make_pair(std::int64_t{2}, true));
  // A stored count that is not a number is treated like no count and does not fail the answer.
  exec("UPDATE sync_state SET value = 'many' WHERE key = 'mail.total.acct'");
  EXPECT_EQ(total(), std::make_pair(std::int64_t{2}, false));
  // A readable count is put back first, so that the next step has something to clear; otherwise
  // the unreadable text could give the same result.
  ASSERT_TRUE(record_server_total(store(), "acct", 40));
  ASSERT_TRUE(record_server_total(store(), "acct", std::nullopt));
  EXPECT_EQ(total(), std::make_pair(std::int64_t{2}, false));
}

// The last mail attempt's troubles are told by the kinds stored beside them: the words of a
// keyring's sentence under another kind, or with no kind stored, wait for nothing.
TEST_F(AccountsTest, WaitingForTheKeyringIsToldByTheTroublesKindsNotTheirWords) {
  ASSERT_TRUE(insert_mail_account(store(), new_mail_account("acct", "imap", "me@x.org", "r")));
  struct Case {
    std::string_view name;
    std::optional<std::string_view> kinds;
    std::string_view trouble;
    bool waiting;
  };
  // The kinds are names separated by commas. Keyring counts at any place in the list, but only in
  // exactly this spelling.
  const Case cases[] = {
      {"the keyring, in other words", "Keyring", "the vault stayed closed", true},
      {"the keyring after another mailbox's failure", "Tls,Keyring", "x · y", true},
      {"the keyring's words of no kind", "Other",
       "the system keyring did not release the credential. If a prompt to unlock the keyring "
       "appeared, allow it; otherwise unlock the system keyring and try again.",
       false},
      {"the words and no kinds stored", std::nullopt,
       "macOS did not release the credential. If a keychain prompt appeared, allow it.", false},
      {"another kind", "ConnectTimeout", "the vault stayed closed", false},
      {"a name in another letter case", "keyring", "the vault stayed closed", false},
      {"no trouble", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store::save_setting(store(), store::kMailboxesLastTrouble, c.trouble));
    if (c.kinds) {
      ASSERT_TRUE(store::save_setting(store(), store::kMailboxesLastTroubleKinds, *c.kinds));
    } else {
      // The previous case left its kinds in the store, so the setting has to be deleted for this
      // one to be without any.
      ASSERT_TRUE(store::delete_setting(store(), store::kMailboxesLastTroubleKinds));
    }
    auto progress = account_progress(store(), "2026-01-01T01:00:00.000Z");
    ASSERT_TRUE(progress) << progress.error();
    EXPECT_EQ(progress->waiting_for_unlock, c.waiting);
  }
}

// What the reader keeps between answers (the coverage of the mail's text, the fetch totals) is
// read again after any commit: a change in between, which leaves the number of messages as it
// was, is still counted in the next answer.
TEST_F(AccountsTest, ProgressCountsWhatWasCommittedSinceItsLastAnswer) {
  ASSERT_TRUE(insert_mail_account(store(), new_mail_account("acct", "imap", "me@x.org", "r")));
  upsert({message("m1", "2026-01-01T00:00:00.000Z"), message("m2", "2026-01-01T00:00:00.000Z")});
  const std::string_view at = "2026-01-01T01:00:00.000Z";
  // The changes add up: m1 gains a snippet, m2 then a body and a download instant, and the last
  // step clears both messages. The empty steps ask again with nothing changed.
  const struct {
    const char* change;
    std::int64_t with_text;
    std::int64_t downloaded;
  } steps[] = {
      {"", 0, 0},
      {"UPDATE messages SET snippet = 'Hello there' WHERE id = 'm1'", 1, 0},
      {"", 1, 0},
      {"UPDATE messages SET body = 'Hello again', detail_fetched_at = '2026-01-01T00:30:00.000Z' "
       "WHERE id = 'm2'",
       2, 1},
      {"UPDATE messages SET snippet = NULL, body = NULL, detail_fetched_at = NULL", 0, 0},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.change);
    if (*step.change) exec(step.change);
    auto progress = account_progress(store(), at);
    ASSERT_TRUE(progress) << progress.error();
    // The total is 2 at every step, so the number of messages alone could not tell the reader that
    // its kept counts are out of date.
    EXPECT_EQ(progress->downloaded.total, 2);
    EXPECT_EQ(progress->downloaded.done, step.downloaded);
    // The one download is at 00:30, within the hour before 01:00, so both counts move together.
    EXPECT_EQ(progress->downloaded.last_hour, step.downloaded);
    EXPECT_EQ(progress->with_text, step.with_text);
  }
}

TEST_F(AccountsTest, SyncItemsLetOnlyANewerVersionWin) {
  PulledEnvelope item{"summary", "c1", std::nullopt, std::string("{\"a\":1}"), "g",
                      "2026-01-01T00:00:00.000Z", false, 1, std::nullopt, std::nullopt};
  EXPECT_TRUE(upsert_sync_item(store(), item).value());
  // The same updated_at is not newer, so the second write is refused, and that is an answer of
  // false rather than an error.
  EXPECT_FALSE(upsert_sync_item(store(), item).value());
  item.updated_at = "2026-01-02T00:00:00.000Z";
  // The item still carries its data here; storing it as deleted must drop that data, and the
  // counts must leave the row out.
  item.deleted = true;
  EXPECT_TRUE(upsert_sync_item(store(), item).value());
  EXPECT_EQ(scalar("SELECT COALESCE(data, 'null') FROM sync_items"), "null");
  EXPECT_TRUE(sync_item_counts(store())->empty());

  exec("INSERT INTO chains (id, account, key, message_count, summary, summary_through_at, "
       "summary_model, summary_updated_at) VALUES "
       "('b', 'a', 'k', 2, 's', 't', 'm', '2026-01-01'), ('a', 'a', 'k', 3, 's', 't', 'm', "
       "'2026-01-01'), ('c', 'a', 'k', 1, '', 't', 'm', '2026-01-01'), "
       "('d', 'a', 'k', 1, 's', 't', NULL, '2026-01-01')");
  // Only a and b qualify: c has an empty summary and d names no model. Both share one instant, so
  // the id orders them and a comes first although b was inserted first.
  auto rows = summaries_to_push(store(), "", "", 501);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(rows->front().id, "a");
  // The instant and id of the last row seen mark where to go on. With the instant alone, b would
  // be skipped or a repeated, as both have the same one.
  EXPECT_EQ(summaries_to_push(store(), "2026-01-01", "a", 501)->front().id, "b");
}

TEST_F(AccountsTest, WhatsappRowsAndDocumentsKeepTheirFirstInstants) {
  WaMessage m{"s1",
              "j1",
              WaSessionKind::kDm,
              std::nullopt,
              "wa:j1",
              std::nullopt,
              std::nullopt,
              false,
              "2026-01-01T00:00:00.000Z",
              0,
              "hi"};
  // Differs from the first message only in its chat, and both are inserted, so the chat is part of
  // what tells messages apart.
  WaMessage other_chat = m;
  other_chat.session_jid = "j2";
  EXPECT_EQ(upsert_wa_messages(store(), {m, other_chat}).value().inserted, 2u);
  // A later version without text replaces the stored text with null. Given twice in one call, the
  // message counts as two updates.
  m.text.reset();
  auto again = upsert_wa_messages(store(), {m, m});
  EXPECT_EQ(again->updated, 2u);
  EXPECT_EQ(scalar("SELECT COALESCE(text, 'null') FROM wa_messages WHERE session_jid = 'j1'"),
            "null");
  ASSERT_TRUE(save_generated_doc(store(), {"brief", "d", "2026-01-01", "{}", "g1", "u1"}));
  // Saving under the same two keys replaces the date but keeps the first generated_at, g1.
  ASSERT_TRUE(save_generated_doc(store(), {"brief", "d", "2026-01-02", "{\"x\":1}", "g2", "u2"}));
  auto doc = load_generated_doc(store(), "brief", "d");
  ASSERT_TRUE(doc && *doc);
  EXPECT_EQ((*doc)->generated_at, "g1");
  EXPECT_EQ((*doc)->for_date, "2026-01-02");
  // A document that was never saved is an empty answer, not an error.
  EXPECT_EQ(load_generated_doc(store(), "brief", "never").value(), std::nullopt);
}

TEST_F(AccountsTest, WhatsappChatKindsAreStoredAsTheirWords) {
  const struct {
    WaSessionKind kind;
    std::string_view word;
  } cases[] = {{WaSessionKind::kDm, "dm"}, {WaSessionKind::kGroup, "group"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    // The word also serves as the chat's id, so each kind gets a row of its own and the query
    // below finds exactly that one.
    WaMessage m{"s1",
                std::string(c.word),
                c.kind,
                std::nullopt,
                "wa:" + std::string(c.word),
                std::nullopt,
                std::nullopt,
                false,
                "2026-01-01T00:00:00.000Z",
                0,
                "hi"};
    ASSERT_TRUE(upsert_wa_messages(store(), {m}));
    EXPECT_EQ(scalar("SELECT session_kind FROM wa_messages WHERE session_jid = '" +
                     std::string(c.word) + "'"),
              c.word);
  }
}

TEST_F(AccountsTest, StatisticsCountEveryAccount) {
  auto stats = index_statistics(store());
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ(stats->messages, 0);
  // The size is above zero even without a message, so it cannot serve as a sign that mail is
  // stored.
  EXPECT_GT(stats->bytes, 0);
  EXPECT_EQ(stats->oldest_message, std::nullopt);
  // An empty trouble text means that there was none and is reported like a missing setting.
  exec("INSERT INTO sync_state (key, value, updated_at) VALUES ('emails.last_trouble', '', 'x')");
  EXPECT_EQ(index_statistics(store())->last_trouble, std::nullopt);
}

TEST_F(AccountsTest, TheLastTroubleIsEitherReadingsOrBoth) {
  struct Case {
    const char* mailboxes;  // nullptr: the setting is absent
    const char* cloud;
    std::optional<std::string> want;
  };
  // Two troubles are joined by a middle dot with the mailboxes' first; a single one stands without
  // the dot.
  const Case cases[] = {
      {nullptr, nullptr, std::nullopt},
      {"", "", std::nullopt},
      {"imap.example.com refused the connection", nullptr,
       "imap.example.com refused the connection"},
      {"", "could not sync", "could not sync"},
      {"database or disk is full", "could not sync",
       "database or disk is full \u00b7 could not sync"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want.value_or("none"));
    // Clears what the previous case saved, since a null value below writes nothing and would leave
    // the old text standing.
    exec("DELETE FROM sync_state");
    for (auto [key, value] : {std::pair{"mailboxes.last_trouble", c.mailboxes},
                              std::pair{"emails.last_trouble", c.cloud}}) {
      if (value == nullptr) continue;
      ASSERT_TRUE(store::save_setting(store(), key, value));
    }
    auto stats = index_statistics(store());
    ASSERT_TRUE(stats) << stats.error();
    EXPECT_EQ(stats->last_trouble, c.want);
  }
}

}  // namespace
}  // namespace kelm::index
