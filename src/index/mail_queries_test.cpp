/*
 * Checks the read queries of the mail index by storing small sets of rows and comparing each
 * answer with a value worked out by hand. Rows go in as plain SQL, through exec or the fixture's
 * message, and are read back through the query functions. Tables of name, reader and expected text
 * go to check; a reader there works on a StoreLock and returns its answer as text, so counts,
 * absent values and errors compare in the same way. Queries that take the store itself are called
 * without a held lock. Rows build up within a test, so the order of writes and expectations
 * matters.
 */
#include "index/mail_queries.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "index/messages.h"
#include "support/test_store.h"

namespace kelm::index {
namespace {

using store::StoreLock;
using store::fixture::show;
using store::fixture::TestStore;

// One chain coverage as "chains with text/waiting".
std::function<std::string(StoreLock&)> coverage_of(std::string account, Coverage coverage) {
  // The account is moved into the closure because the returned function runs later, after this
  // call's parameter is gone. An error becomes text too, so a failed query shows up as a mismatch
  // with its reason.
  return [account = std::move(account), coverage](StoreLock& lock) {
    const auto counted = chain_coverage(lock, account, coverage);
    return counted ? std::to_string(counted->chains_with_text) + "/" +
                         std::to_string(counted->waiting)
                   : "error: " + counted.error();
  };
}

// The fixture adds a single row writer to the test store. It writes raw SQL, so a test can set up
// any column directly, including states such as a purged body.
class MailQueries : public TestStore {
 protected:
  // A message row: the required columns with defaults, overridden or extended by columns (SQL
  // literals by column name).
  void message(std::string_view id, std::string_view account,
               std::map<std::string, std::string> columns = {}) {
    // try_emplace leaves a column the caller has set alone and fills in the rest. The map is taken
    // by value, so the defaults do not reach the caller's copy.
    columns.try_emplace("thread_id", "'t'");
    columns.try_emplace("from_email", "'Ann@Acme.com'");
    columns.try_emplace("received_at", "'2026-03-01T09:00:00.000Z'");
    columns.try_emplace("first_seen_at", "'2026-03-01T09:00:00.000Z'");
    std::string names = "id, account";
    std::string values = "'" + std::string(id) + "', '" + std::string(account) + "'";
    // Names and values grow in the same pass, which keeps the two lists paired. Values are pasted
    // in as SQL, so text must bring its own quotes: 'hi' with quotes is text, while 1 or NULL goes
    // in bare.
    for (const auto& [name, value] : columns) {
      names += ", " + name;
      values += ", " + value;
    }
    exec("INSERT INTO messages (" + names + ") VALUES (" + values + ")");
  }
};

// Every reader must tell "nothing there" from "failed" on an index without rows: lookups give
// none, existence and enabled give no, and counts give 0. An error would appear as other text and
// fail the comparison.
TEST_F(MailQueries, LookupsAndAggregatesOfAnEmptyIndex) {
  check({
      {"namespace without accounts", [](StoreLock& l) { return show(oldest_mail_account_id(l)); },
       "none"},
      {"fallback without messages", [](StoreLock& l) { return show(newest_message_account(l)); },
       "none"},
      {"account exists", [](StoreLock& l) { return show(mail_account_exists(l, "imap-1")); }, "no"},
      {"account address", [](StoreLock& l) { return show(mail_account_address(l, "imap-1")); },
       "none"},
      {"opted in without row",
       [](StoreLock& l) { return show(integration_opted_in_at(l, "whatsapp")); }, "none"},
      {"enabled without row", [](StoreLock& l) { return show(integration_enabled(l, "whatsapp")); },
       "no"},
      {"spam count", [](StoreLock& l) { return show(count_spam(l, "acc")); }, "0"},
      {"wa watermark", [](StoreLock& l) { return show(latest_wa_sent_at(l)); }, "none"},
      {"purged watermark", [](StoreLock& l) { return show(latest_purged_received_at(l)); }, "none"},
      {"chain messages", [](StoreLock& l) { return show(count_chain_messages(l, "c1")); }, "0"},
      {"noise class", [](StoreLock& l) { return show(message_noise_class(l, "m1")); }, "none"},
      {"messages", [](StoreLock& l) { return show(count_messages(l, std::nullopt)); }, "0"},
      {"oldest", [](StoreLock& l) { return show(oldest_message_at(l)); }, "none"},
      {"newest", [](StoreLock& l) { return show(newest_message_at(l)); }, "none"},
  });
  auto lock = lock_store(store());
  ASSERT_TRUE(lock);
  // Two layers are checked here. The outer result says whether the read worked, the inner optional
  // whether a row was found, so a missing id is a success that holds nothing.
  auto message = message_by_id(*lock, "m1");
  ASSERT_TRUE(message) << message.error();
  EXPECT_FALSE(message->has_value());
  auto doc = load_generated_doc(*lock, "brief", "2026-03-01");
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_FALSE(doc->has_value());

  auto counts = index_counts(*lock);
  ASSERT_TRUE(counts) << counts.error();
  // One sum stands for the six totals: as counts are not negative, it is 0 just when each of them
  // is 0.
  EXPECT_EQ(counts->messages + counts->with_body + counts->purged_with_body + counts->chains +
                counts->summarised_chains + counts->extracted_chains,
            0);
  auto size = database_size_bytes(*lock);
  ASSERT_TRUE(size) << size.error();
  // The expected size is worked out from SQLite's own figures, page count times page size, so the
  // test does not depend on a fixed page size. The schema alone takes up pages, hence a size above
  // 0 without any rows.
  auto pages =
      read_row(*lock, "SELECT page_count FROM pragma_page_count()", {}, store::integer_column());
  auto page_size =
      read_row(*lock, "SELECT page_size FROM pragma_page_size()", {}, store::integer_column());
  ASSERT_TRUE(pages && page_size);
  EXPECT_GT(*size, 0);
  EXPECT_EQ(*size, *pages * *page_size);
}

TEST_F(MailQueries, TheOldestAccountNamesTheNamespaceAndTiesGoToTheSmallerId) {
  // The rows separate the two sort keys. imap-a and imap-b share a creation time and b is inserted
  // first, so neither time nor insertion order alone gives imap-a. graph-0 has the smallest id but
  // was created a day later, so the id alone would give the wrong account.
  exec(R"sql(
    INSERT INTO mail_accounts (id, provider, address, auth_ref, created_at)
    VALUES ('imap-b', 'imap', 'b@x.com', 'mail.b', '2026-03-01T00:00:00.000Z'),
           ('imap-a', 'imap', 'a@x.com', 'mail.a', '2026-03-01T00:00:00.000Z'),
           ('graph-0', 'graph', 'c@x.com', 'mail.c', '2026-03-02T00:00:00.000Z');
  )sql");
  // All three messages carry the same default times, so the time does not tell them apart. The
  // answer expected is the account of m2, the later of the two rows that name one; m3 comes after
  // it but has an empty account and is passed over.
  message("m1", "older");
  message("m2", "newest");
  message("m3", "");
  check({
      {"namespace", [](StoreLock& l) { return show(oldest_mail_account_id(l)); }, "imap-a"},
      {"fallback skips empty accounts",
       [](StoreLock& l) { return show(newest_message_account(l)); }, "newest"},
      {"account exists", [](StoreLock& l) { return show(mail_account_exists(l, "graph-0")); },
       "yes"},
      {"account address", [](StoreLock& l) { return show(mail_account_address(l, "imap-b")); },
       "b@x.com"},
  });
}

// A row that is switched off must read like a row that is absent: NULL gives none and 0 gives no,
// the same answers the empty index gives. The second row shows that a stored time comes back
// unchanged.
TEST_F(MailQueries, IntegrationReadsTreatNullAndZeroAsNotSet) {
  exec(R"sql(
    INSERT INTO integrations (id, enabled, opted_in_at) VALUES ('whatsapp', 0, NULL), ('other', 1, '2026-03-01T00:00:00.000Z');
  )sql");
  check({
      {"NULL opted in", [](StoreLock& l) { return show(integration_opted_in_at(l, "whatsapp")); },
       "none"},
      {"opted in", [](StoreLock& l) { return show(integration_opted_in_at(l, "other")); },
       "2026-03-01T00:00:00.000Z"},
      {"enabled 0", [](StoreLock& l) { return show(integration_enabled(l, "whatsapp")); }, "no"},
      {"enabled 1", [](StoreLock& l) { return show(integration_enabled(l, "other")); }, "yes"},
  });
}

// A mailbox that holds every message is counted from the whole table; any other mail beside it,
// stored under another account or under an account of another type, is left out of its count.
// The same from the total the store keeps and, in a file without it, from the rows.
TEST_F(MailQueries, AMailboxCountsItsOwnMessagesWhateverElseIsStored) {
  message("m1", "acc", {});
  message("m2", "acc", {});
  const std::optional<std::string> acc = "acc";
  // The lock lives only as long as one call, so it is released again before the next exec writes
  // to the store.
  auto count = [&] {
    auto lock = store::lock_store(store());
    EXPECT_TRUE(lock) << lock.error();
    return show(count_messages(*lock, acc));
  };
  // The account is an SQL literal rather than a string because its type is part of the case: a
  // number and a blob stand beside the text accounts.
  struct Beside {
    std::string account;  // as SQL
    std::string want;
  };
  // 'ab' sorts just before acc and 'acd' just after it, so a count that reads too wide a range
  // would give 3 instead of 2. The last case stores a third message under acc itself and must
  // raise the count to 3.
  const Beside cases[] = {
      {"'ab'", "2"}, {"'acd'", "2"}, {"7", "2"}, {"X'616363'", "2"}, {"'acc'", "3"}};
  // Ids go on from m1 and m2 and are not reused: the first round stores x3 to x7, the second x8 to
  // x12.
  int n = 3;
  // The round with the kept total has to come first, because the drops below cannot be undone
  // within the test.
  for (const bool kept : {true, false}) {
    SCOPED_TRACE(kept ? "kept total" : "no kept total");
    if (!kept) {
      // The triggers are dropped by name along with the table, since dropping a table does not
      // remove triggers that sit on other tables. One left behind that still wrote to index_totals
      // would make the next write to messages or chains fail.
      exec(
          "DROP TRIGGER index_totals_message_insert; DROP TRIGGER index_totals_message_delete; "
          "DROP TRIGGER index_totals_message_update; DROP TRIGGER index_totals_chain_insert; "
          "DROP TRIGGER index_totals_chain_delete; DROP TRIGGER index_totals_chain_update; "
          "DROP TABLE index_totals");
    }
    // The first round ends with x7 stored under acc. Without this delete the second round would
    // start from 3 instead of 2.
    exec("DELETE FROM messages WHERE id LIKE 'x%'");
    EXPECT_EQ(count(), "2");
    for (const auto& beside : cases) {
      SCOPED_TRACE(beside.account);
      exec("DELETE FROM messages WHERE id LIKE 'x%'");
      const std::string id = "x" + std::to_string(n++);
      message(id, "acc", {});
      // message puts its account in quotes, so a number or a blob can only be set afterwards. This
      // also makes the row change its account after it was first counted under acc, which the
      // count has to follow.
      exec("UPDATE messages SET account = " + beside.account + " WHERE id = '" + id + "'");
      EXPECT_EQ(count(), beside.want);
    }
  }
}

TEST_F(MailQueries, AccountFiltersAndWindowsFollowTheConventions) {
  // m1, m2 and m5 belong to acc and m3 and m4 to other, which gives the 3, 2 and 5 below. The
  // account b sorts between the two and has no mail, so its count must be 0.
  message("m1", "acc", {{"has_attachments", "1"}, {"received_at", "'2026-03-01T00:00:00.000Z'"}});
  message("m2", "acc",
          {{"has_attachments", "1"},
           {"direction", "'out'"},
           {"received_at", "'2026-03-02T00:00:00.000Z'"}});
  message("m3", "other",
          {{"has_attachments", "1"},
           {"direction", "'in'"},
           {"received_at", "'2026-03-03T00:00:00.000Z'"}});
  message("m4", "other", {{"direction", "'draft'"}, {"received_at", "'2026-03-02T12:00:00.000Z'"}});
  message("m5", "acc",
          {{"direction", "'outbound'"}, {"received_at", "'2026-03-02T13:00:00.000Z'"}});
  const std::optional<std::string> acc = "acc";
  check({
      {"all accounts", [](StoreLock& l) { return show(count_messages(l, std::nullopt)); }, "5"},
      {"one account", [&](StoreLock& l) { return show(count_messages(l, acc)); }, "3"},
      {"the other account",
       [](StoreLock& l) { return show(count_messages(l, std::string("other"))); }, "2"},
      {"an account with no mail",
       [](StoreLock& l) { return show(count_messages(l, std::string("b"))); }, "0"},
  });
  // The mail answers' counts read the same windows in the mailbox's account (here "acc", the
  // account of the newest mail): a sender in another case, a window's start counted and its end
  // not; in and no direction inbound, out, outbound and draft never.
  message("m6", "acc", {{"direction", "'in'"}, {"received_at", "'2026-03-03T00:00:00.000Z'"}});
  const auto total = [](const Result<CountedMessages>& r) {
    return r ? std::to_string(r->total) : "error: " + r.error();
  };
  // These queries take the store instead of a held lock, so they do not fit the readers that check
  // runs. They are all run while the array is built; the loop below only compares. With the window
  // from 2 to 3 March only m2 has attachments and lies inside. Inbound mail up to 3 March is m1
  // alone, and moving the end to 4 March adds m6.
  const struct {
    std::string name;
    Result<CountedMessages> counted;
    std::string want;
  } cases[] = {
      {"attachments, no filter", messages_with_attachments(store(), std::nullopt, std::nullopt, 10),
       "2"},
      {"attachments, sender in another case",
       messages_with_attachments(store(), std::string("ANN@acme.COM"), std::nullopt, 10), "2"},
      {"attachments, window",
       messages_with_attachments(store(), std::nullopt,
                                 Window{"2026-03-02T00:00:00.000Z", "2026-03-03T00:00:00.000Z"}, 10),
       "1"},
      {"inbound window",
       inbound_in_window(store(), "2026-03-01T00:00:00.000Z", "2026-03-03T00:00:00.000Z", 10), "1"},
      {"inbound, direction in counts",
       inbound_in_window(store(), "2026-03-01T00:00:00.000Z", "2026-03-04T00:00:00.000Z", 10), "2"},
  };
  for (const auto& c : cases) EXPECT_EQ(total(c.counted), c.want) << c.name;
}

TEST_F(MailQueries, FacetCountsAndThePerFolderUnreadCount) {
  // UIDs must compare as numbers: as text "9" sorts after "10", so a count from 10 would wrongly
  // take in UID 9. From 10 only message 10 is left, because 12 is read; from 0 it is 9 and 10. The
  // Archive folder, the INBOX ids with 8 and the account oth do not match the prefix.
  message("imap:acc:INBOX:7:10", "acc");
  message("imap:acc:INBOX:7:9", "acc");
  message("imap:acc:INBOX:7:12", "acc", {{"is_read", "1"}});
  message("imap:acc:Archive:7:50", "acc");
  message("imap:acc:INBOX:8:11", "acc");
  message("graph:acc:1", "acc", {{"is_starred", "1"}, {"has_attachments", "1"}});
  message("imap:oth:INBOX:7:10", "oth");
  const std::optional<std::string> acc = "acc";
  check({
      {"attachments", [&](StoreLock& l) { return show(count_attachment_messages(l, acc)); }, "1"},
      {"folder from UID 10",
       [](StoreLock& l) { return show(count_unread_in_folder(l, "acc", "imap:acc:INBOX:7:", 10)); },
       "1"},
      {"folder from UID 0",
       [](StoreLock& l) { return show(count_unread_in_folder(l, "acc", "imap:acc:INBOX:7:", 0)); },
       "2"},
  });
}

// The folder count reads the folder's ids as a range of the unread index and spares reading the
// UID of most of them; it must count what the plain test of every unread message counts, whatever
// follows the prefix: white space, signs, letters, a NUL, no UID at all, a huge one, or a blob.
TEST_F(MailQueries, TheFolderCountEqualsTheTestOfEveryUnreadMessage) {
  const std::string prefix = "imap:acc:INBOX:7:";
  int n = 0;
  // SQLite's cast to INTEGER reads the longest leading number and gives 0 if there is none:
  // "12abc" is 12, "1e5" is 1, " -5" is -5, "+-5" and "abc" are 0. The 22 digits are cut down to
  // the largest 64-bit value and so pass every threshold. 499, 500 and 501 lie around the
  // threshold 500.
  for (const char* rest :
       {"",    "0",  "5",        "10",   "499", "500", "501", "9999999999999999999999",
        "-0",  "-5", " -5",      "\t-3", " 7",  "+5",  "+-5", "12abc",
        "abc", ":9", "\xc3\xa9", "1e5",  "-",   " "}) {
    const std::string literal = "'" + prefix + rest + "'";
    message("m" + std::to_string(++n), "acc");
    exec("UPDATE messages SET id = " + literal + " WHERE id = 'm" + std::to_string(n) + "'");
  }
  // A blob id, a NUL after the prefix, another account, another generation and a near miss.
  for (const std::string& id :
       {"CAST('" + prefix + "-9' AS BLOB)", "'" + prefix + "' || char(0) || '-4'",
        std::string("'imap:acc:INBOX:70:1'"), std::string("'imap:acc:INBOX:7;1'")}) {
    message("m" + std::to_string(++n), "acc");
    exec("UPDATE messages SET id = " + id + " WHERE id = 'm" + std::to_string(n) + "'");
  }
  // Two rows that match the prefix and a threshold of 500 but must not count: one belongs to
  // another account, the other, 501, is marked as read.
  message(prefix + "600", "oth");
  exec("UPDATE messages SET is_read = 1 WHERE id = '" + prefix + "501'");
  // The last folder has a NUL in the middle. It is appended as a single character because a string
  // built from a literal would end there.
  for (const std::string& folder :
       {prefix, std::string("imap:acc:INBOX:70:"), std::string("imap:acc:INBOX:") + '\0' + "7:"}) {
    // 4000000000 does not fit a signed 32-bit integer, so a threshold narrowed on its way to SQL
    // would turn negative and let in far too many messages.
    for (const std::uint32_t threshold : {0u, 1u, 5u, 500u, 4000000000u}) {
      SCOPED_TRACE(folder + " from " + std::to_string(threshold));
      auto lock = store::lock_store(store());
      ASSERT_TRUE(lock) << lock.error();
      // This is the plain test the query is measured against. substr counts from 1, so with the 17
      // characters of "imap:acc:INBOX:7:" the UID starts at character 18. A blob id drops out
      // because substr of a blob is a blob, which does not equal text in SQLite.
      auto statement = (*lock)->prepare(
          "SELECT COUNT(*) FROM messages WHERE is_read = 0 AND account = ?1 "
          "AND substr(id, 1, length(?2)) = ?2 "
          "AND CAST(substr(id, length(?2) + 1) AS INTEGER) >= ?3");
      ASSERT_TRUE(statement) << statement.error();
      ASSERT_TRUE(statement->bind_all(std::string_view("acc"), std::string_view(folder),
                                      static_cast<std::int64_t>(threshold)));
      auto row = statement->step();
      ASSERT_TRUE(row && *row);
      const std::int64_t want = statement->int64(0);
      EXPECT_EQ(show(count_unread_in_folder(*lock, "acc", folder, threshold)),
                std::to_string(want));
    }
  }
}

TEST_F(MailQueries, SpamCountsChooseTheirStatementByAccount) {
  // s1 and s3 are unread and s2 is read: acc has 2 messages with 1 unread, and all accounts
  // together have 3 with 2 unread. An account without spam must give 0/0 and not an error.
  exec(R"sql(
    INSERT INTO spam_messages (id, account, from_email, received_at, is_read)
    VALUES ('s1', 'acc', 'x@spam.com', '2026-03-01T00:00:00.000Z', 0),
           ('s2', 'acc', 'x@spam.com', '2026-03-01T00:00:00.000Z', 1),
           ('s3', 'oth', 'x@spam.com', '2026-03-01T00:00:00.000Z', 0);
  )sql");
  const auto show_spam = [](const Result<SpamCounts>& r) {
    return r ? std::to_string(r->total) + "/" + std::to_string(r->unread) : "error: " + r.error();
  };
  check({
      {"one account", [&](StoreLock& l) { return show_spam(spam_counts(l, std::string("acc"))); },
       "2/1"},
      {"every account", [&](StoreLock& l) { return show_spam(spam_counts(l, std::nullopt)); },
       "3/2"},
      {"empty account",
       [&](StoreLock& l) { return show_spam(spam_counts(l, std::string("none"))); }, "0/0"},
      {"replace_spam count", [](StoreLock& l) { return show(count_spam(l, "acc")); }, "2"},
  });
}

TEST_F(MailQueries, ChainCoverageCountsChainsWithTextAndTheirWatermarks) {
  // Each chain stands for one state: a is extracted but not summarised, b has a summary watermark
  // older than its mail, c has no text, and d has a summary watermark newer than its mail with
  // text. Timestamps share one fixed format, so their text order is their time order.
  exec(R"sql(
    INSERT INTO chains (id, account, key, summary_through_at, extracted_through_at)
    VALUES ('acc|a', 'acc', 'a', NULL, '2026-03-05T00:00:00.000Z'),
           ('acc|b', 'acc', 'b', '2026-03-01T00:00:00.000Z', NULL),
           ('acc|c', 'acc', 'c', NULL, NULL),
           ('acc|d', 'acc', 'd', '2026-03-09T00:00:00.000Z', NULL);
  )sql");
  message("a1", "acc",
          {{"chain_id", "'acc|a'"},
           {"body", "'hi'"},
           {"noise_class", "'human'"},
           {"received_at", "'2026-03-02T00:00:00.000Z'"}});
  // b1 has a snippet and no body, which still counts as text. Its class keeps the chain out of the
  // extraction count but not out of the summary count.
  message("b1", "acc",
          {{"chain_id", "'acc|b'"},
           {"snippet", "'hi'"},
           {"noise_class", "'newsletter'"},
           {"received_at", "'2026-03-02T00:00:00.000Z'"}});
  message("c1", "acc",
          {{"chain_id", "'acc|c'"}, {"received_at", "'2026-03-02T00:00:00.000Z'"}});  // no text
  message("d1", "acc",
          {{"chain_id", "'acc|d'"},
           {"body", "'hi'"},
           {"noise_class", "'transactional'"},
           {"received_at", "'2026-03-02T00:00:00.000Z'"}});
  // Newer than d's watermark, but without any text: nothing of d waits for it.
  message("d2", "acc",
          {{"chain_id", "'acc|d'"},
           {"noise_class", "'human'"},
           {"received_at", "'2026-03-10T00:00:00.000Z'"}});
  check({
      // Extraction: a (covered) and d (NULL watermark) are human or transactional; b is not
      // counted.
      {"extraction", coverage_of("acc", Coverage::kExtraction), "2/1"},
      // Summary: a (NULL) waits, b (older than its message) waits, d is covered; c has no text.
      {"summary", coverage_of("acc", Coverage::kSummary), "3/2"},
      {"through the watermark",
       [](StoreLock& l) {
         // The bound is inclusive: a1 was received at exactly this time and counts.
         return show(count_chain_messages_through(l, "acc|a", "2026-03-02T00:00:00.000Z"));
       },
       "1"},
      {"before the message",
       [](StoreLock& l) {
         return show(count_chain_messages_through(l, "acc|a", "2026-03-01T00:00:00.000Z"));
       },
       "0"},
  });
}

// The walk meets the chains of every account in id order and finds the account's own among them:
// chains of other accounts before, between and after, a chain of the account without messages,
// and messages naming a chain that has no row are all passed over.
TEST_F(MailQueries, ChainCoverageFindsTheAccountsChainsAmongOthers) {
  // acc|d belongs to the account oth although its id begins with acc, so the account column has to
  // decide and not the id. acc|e has no messages, and acb|a and acd|a sort before and after the
  // account's own chains.
  exec(R"sql(
    INSERT INTO chains (id, account, key, summary_through_at, extracted_through_at)
    VALUES ('acb|a', 'acb', 'a', NULL, NULL),
           ('acc|a', 'acc', 'a', NULL, NULL),
           ('acc|c', 'acc', 'c', '2026-03-05T00:00:00.000Z', '2026-03-05T00:00:00.000Z'),
           ('acc|d', 'oth', 'd', NULL, NULL),
           ('acc|e', 'acc', 'e', NULL, NULL),
           ('acc|g', 'acc', 'g', '2026-03-01T00:00:00.000Z', NULL),
           ('acd|a', 'acd', 'a', NULL, NULL);
  )sql");
  struct Member {
    const char* id;
    const char* account;
    const char* chain;
    const char* noise_class;
    const char* received_at;
  };
  // c carries two messages around its watermark of 5 March. The transactional one of the 4th is
  // covered, while the marketing one of the 6th is newer but matters to the summary only, so the
  // same chain is done for extraction and waiting for the summary.
  for (const Member& m : {Member{"m1", "acb", "acb|a", "human", "2026-03-02"},
                          Member{"m2", "acc", "acc|a", "human", "2026-03-02"},
                          Member{"m3", "acc", "acc|b", "human", "2026-03-02"},  // no chain row
                          Member{"m4", "acc", "acc|c", "transactional", "2026-03-04"},
                          Member{"m5", "acc", "acc|c", "marketing", "2026-03-06"},
                          Member{"m6", "oth", "acc|d", "human", "2026-03-02"},
                          Member{"m7", "acc", "acc|g", "newsletter", "2026-03-02"},
                          Member{"m8", "acd", "acd|a", "human", "2026-03-02"}}) {
    message(m.id, m.account,
            {{"chain_id", "'" + std::string(m.chain) + "'"},
             {"snippet", "'hi'"},
             {"noise_class", "'" + std::string(m.noise_class) + "'"},
             {"received_at", "'" + std::string(m.received_at) + "T00:00:00.000Z'"}});
  }
  check({
      // a waits (no watermark); c's newest transactional message is under its watermark.
      {"extraction", coverage_of("acc", Coverage::kExtraction), "2/1"},
      // a (no watermark), c (marketing mail after it) and g (mail after it) all wait.
      {"summary", coverage_of("acc", Coverage::kSummary), "3/3"},
      {"another account", coverage_of("oth", Coverage::kSummary), "1/1"},
  });
}

TEST_F(MailQueries, SingleMessagesDocumentsAndClasses) {
  // m1 has a class and m2 has none, so a NULL class must read as none, just as a missing message
  // does in the empty index.
  message("m1", "acc", {{"subject", "'Budget'"}, {"noise_class", "'human'"}, {"body", "'text'"}});
  message("m2", "acc");
  exec(R"sql(
    INSERT INTO generated_docs (kind, id, for_date, data, generated_at, updated_at)
    VALUES ('narrative', 'founder', NULL, '{}', '2026-03-01T00:00:00.000Z', '2026-03-02T00:00:00.000Z');
  )sql");
  check({
      {"class", [](StoreLock& l) { return show(message_noise_class(l, "m1")); }, "human"},
      {"no class", [](StoreLock& l) { return show(message_noise_class(l, "m2")); }, "none"},
      {"message by id",
       [](StoreLock& l) {
         // Three outcomes stay apart in the text: an error, no such message, and the message.
         // Subject and body are joined without a space, which gives "Budgettext".
         auto m = message_by_id(l, "m1");
         return m ? (*m ? (*m)->subject.value_or("-") + (*m)->body.value_or("-") : "none")
                  : "error: " + m.error();
       },
       "Budgettext"},
      {"document",
       [](StoreLock& l) {
         auto d = load_generated_doc(l, "narrative", "founder");
         // The document has a NULL for_date, which must come back as an empty optional and not as
         // an empty date.
         return d && *d
                    ? (*d)->data + ((*d)->for_date ? "dated" : " undated") + " " + (*d)->updated_at
                    : "missing";
       },
       "{} undated 2026-03-02T00:00:00.000Z"},
  });
}

TEST_F(MailQueries, ProgressAndStatisticsCounts) {
  // The window starts at 09:00, so m1, fetched at 09:30, is inside it and m2, fetched at 07:00, is
  // not. m2 keeps its body although its state is purged, and has a snippet as well.
  message("m1", "acc",
          {{"detail_fetched_at", "'2026-03-01T09:30:00.000Z'"},
           {"body", "'b'"},
           {"received_at", "'2026-02-01T00:00:00.000Z'"}});
  message("m2", "acc",
          {{"detail_fetched_at", "'2026-03-01T07:00:00.000Z'"},
           {"snippet", "'s'"},
           {"server_body_state", "'purged'"},
           {"body", "'kept'"}});
  message("m3", "acc");
  exec(R"sql(
    INSERT INTO chains (id, account, key, extracted_at, summary_updated_at, summary, extracted_through_at)
    VALUES ('acc|a', 'acc', 'a', '2026-03-01T09:10:00.000Z', '2026-03-01T07:00:00.000Z', 'sum', 'x'),
           ('acc|b', 'acc', 'b', NULL, NULL, NULL, NULL);
  )sql");
  auto lock = lock_store(store());
  ASSERT_TRUE(lock);
  auto detail = account_detail_counts(*lock, "acc", "2026-03-01T09:00:00.000Z");
  ASSERT_TRUE(detail) << detail.error();
  EXPECT_EQ(detail->downloaded, 3);
  EXPECT_EQ(detail->with_detail, 2);
  EXPECT_EQ(detail->fetched_in_window, 1);
  EXPECT_EQ(detail->newest_fetch, std::optional<std::string>("2026-03-01T09:30:00.000Z"));
  auto coverage = text_coverage(*lock, "acc");
  ASSERT_TRUE(coverage) << coverage.error();
  // m2 has both a body and a snippet but counts once, and m3 has neither.
  EXPECT_EQ(coverage->with_text, 2);

  auto totals = account_chain_totals(*lock, "acc", "2026-03-01T09:00:00.000Z");
  ASSERT_TRUE(totals) << totals.error();
  EXPECT_EQ(totals->extracted_in_window, 1);
  EXPECT_EQ(totals->newest_extraction, std::optional<std::string>("2026-03-01T09:10:00.000Z"));
  // The summary of 07:00 lies before the window, so it does not count there. The newest summary is
  // not bound to the window and still reports that time.
  EXPECT_EQ(totals->summarised_in_window, 0);
  EXPECT_EQ(totals->newest_summary, std::optional<std::string>("2026-03-01T07:00:00.000Z"));
  EXPECT_EQ(totals->with_summary, 1);

  auto counts = index_counts(*lock);
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(counts->messages, 3);
  EXPECT_EQ(counts->with_body, 2);
  EXPECT_EQ(counts->purged_with_body, 1);
  EXPECT_EQ(counts->chains, 2);
  EXPECT_EQ(counts->summarised_chains, 1);
  // The watermark of chain a is just 'x': this total asks whether a watermark is set, not what it
  // says.
  EXPECT_EQ(counts->extracted_chains, 1);
  EXPECT_EQ(show(oldest_message_at(*lock)), "2026-02-01T00:00:00.000Z");
  // m2 is the only purged message and did not set a time, so this is the default received_at of
  // the fixture.
  EXPECT_EQ(show(latest_purged_received_at(*lock)), "2026-03-01T09:00:00.000Z");

  auto backlog = analysis_backlog(*lock, std::nullopt);
  ASSERT_TRUE(backlog) << backlog.error();
  EXPECT_EQ(backlog->messages, 3);
  EXPECT_EQ(backlog->unanalysed, 3);
  // Only m3 has neither body nor detail yet: a search cannot find it by its words.
  EXPECT_EQ(backlog->without_text, 1);
}

// The six totals the store keeps, as the statistics would count them over the two tables after
// each kind of write, whoever writes.
TEST_F(MailQueries, TheKeptTotalsAreTheCountsOfMessagesAndChainsAfterEveryWrite) {
  // Counts the rows directly, in the same order and with the same spaces as kept below, so both
  // can be compared with a single expected string.
  const std::string counted =
      "SELECT (SELECT COUNT(*) FROM messages) || ' ' || "
      "(SELECT COUNT(*) FROM messages WHERE body IS NOT NULL) || ' ' || "
      "(SELECT COUNT(*) FROM messages WHERE body IS NOT NULL AND server_body_state = 'purged') "
      "|| ' ' || (SELECT COUNT(*) FROM chains) || ' ' || "
      "(SELECT COUNT(*) FROM chains WHERE summary IS NOT NULL) || ' ' || "
      "(SELECT COUNT(*) FROM chains WHERE extracted_through_at IS NOT NULL)";
  auto kept = [&] {
    auto lock = lock_store(store());
    if (!lock) return "error: " + lock.error();
    auto counts = index_counts(*lock);
    if (!counts) return "error: " + counts.error();
    return std::to_string(counts->messages) + " " + std::to_string(counts->with_body) + " " +
           std::to_string(counts->purged_with_body) + " " + std::to_string(counts->chains) + " " +
           std::to_string(counts->summarised_chains) + " " +
           std::to_string(counts->extracted_chains);
  };
  struct Case {
    const char* what;
    std::string sql;
    const char* want;
  };
  // The cases build on each other and must stay in this order. After the first insert m1 and m3
  // have a body, and m1 alone is also purged: 3 2 1. Giving m2 a body makes that 3 3 2, since m2
  // was purged already. The update that changes nothing must leave the totals as they are, which
  // catches a trigger that adds without taking the old row away.
  const Case cases[] = {
      {"empty", "SELECT 1", "0 0 0 0 0 0"},
      {"messages with and without a body",
       "INSERT INTO messages (id, account, thread_id, from_email, received_at, first_seen_at, "
       "body, server_body_state) VALUES ('m1', 'a', 't', 'x', 'r', 'f', 'b', 'purged'), "
       "('m2', 'a', 't', 'x', 'r', 'f', NULL, 'purged'), ('m3', 'a', 't', 'x', 'r', 'f', 'b', "
       "NULL)",
       "3 2 1 0 0 0"},
      {"a body stored", "UPDATE messages SET body = 'late' WHERE id = 'm2'", "3 3 2 0 0 0"},
      {"a state changed", "UPDATE messages SET server_body_state = 'available' WHERE id = 'm1'",
       "3 3 1 0 0 0"},
      {"the same values again",
       "UPDATE messages SET body = body, server_body_state = "
       "server_body_state",
       "3 3 1 0 0 0"},
      {"a body dropped", "UPDATE messages SET body = NULL WHERE id = 'm2'", "3 2 0 0 0 0"},
      {"chains",
       "INSERT INTO chains (id, account, key, summary, extracted_through_at) VALUES "
       "('c1', 'a', 'k1', 's', NULL), ('c2', 'a', 'k2', NULL, 'x'), "
       "('c3', 'a', 'k3', 's', 'x')",
       "3 2 0 3 2 2"},
      {"a summary reset and a watermark set",
       "UPDATE chains SET summary = NULL WHERE id = 'c1'; "
       "UPDATE chains SET extracted_through_at = 'y' WHERE id = 'c1'",
       "3 2 0 3 1 3"},
      {"a chain and a message deleted",
       "DELETE FROM chains WHERE id = 'c3'; DELETE FROM messages WHERE id = 'm3'", "2 1 0 2 0 2"},
      {"everything deleted", "DELETE FROM chains; DELETE FROM messages", "0 0 0 0 0 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    exec(c.sql);
    // The two checks tell apart what went wrong: if only the first fails, the kept totals have
    // drifted from the rows; if both fail, the write did not do what the case expects.
    EXPECT_EQ(kept(), c.want);
    EXPECT_EQ(scalar(counted), c.want);
  }
}

TEST_F(MailQueries, AnyBodyMissingLooksOnlyAtConnectedMailboxesAndNeverFails) {
  message("m1", "cloud");  // no body, but not a connected mailbox
  EXPECT_FALSE(any_body_missing(store()));
  exec(
      "INSERT INTO mail_accounts (id, provider, address, auth_ref, created_at) "
      "VALUES ('imap-1', 'imap', 'me@x.com', 'mail.imap-1', '2026-03-01T00:00:00.000Z')");
  // m2 has no body either, but its account now has a row in mail_accounts, and that alone turns
  // the answer to true.
  message("m2", "imap-1");
  EXPECT_TRUE(any_body_missing(store()));
  // m2 still lacks its body, yet the answer expected after this is false. The function returns a
  // plain bool, so a caller cannot tell this false from "nothing is missing".
  poison();
  EXPECT_FALSE(any_body_missing(store()));
}

}  // namespace
}  // namespace kelm::index
