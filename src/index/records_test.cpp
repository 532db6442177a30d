/*
 * Checks how stored mail data becomes records and how a mailbox row becomes JSON. The two text
 * helpers run over tables of literal cases. The row readers are run on a fixture store: raw SQL
 * inserts the rows, then the store is locked and a query hands one row to the reader under test.
 * The JSON tests start from a shared minimal row, set a few fields and mostly compare the dumped
 * text, so member names, member order and nulls are all part of what is pinned.
 */
#include "index/records.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/json_writer.h"
#include "support/test_store.h"

namespace kelm::index {
namespace {

using store::fixture::TestStore;

TEST(SplitNewlineList, KeepsNonEmptyPiecesUnchanged) {
  struct Case {
    std::optional<std::string> text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {std::nullopt, {}},
      {"", {}},
      {"\n", {}},
      {"a@x.com\n\nb@y.com", {"a@x.com", "b@y.com"}},
      {"a@x.com\r\nb@y.com\n", {"a@x.com\r", "b@y.com"}},
      {" a@x.com ", {" a@x.com "}},
  };
  for (const auto& c : cases) {
    // The label tells the null case from the empty string in a failure message.
    SCOPED_TRACE(c.text.value_or("(NULL)"));
    EXPECT_EQ(split_newline_list(c.text), c.want);
  }
}

TEST(BareAddress, TakesTheBracketedAddressTrimmedAndLowerCased) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      {"Ada Lovelace <Ada.Lovelace@Example.COM>", "ada.lovelace@example.com"},
      {"  Bob@Example.com\t", "bob@example.com"},
      {"> Odd <Name@X.com", "> odd <name@x.com"},
      {"Broken <Name@X.com", "broken <name@x.com"},
      {"<  Spaced@X.com  >", "spaced@x.com"},
      {"Émile <ÉMILE@X.COM>", "Émile@x.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(bare_address(c.text), c.want);
  }
}

class RowReaders : public TestStore {};

TEST_F(RowReaders, MessageRowReadsEveryColumnAndTellsABodyFromNone) {
  // char(10) puts real line feeds into to_emails, two in a row so that an empty piece has to be
  // dropped. The second row leaves out the optional columns, to be read as unknown.
  exec(R"sql(
    INSERT INTO messages (id, account, thread_id, chain_id, subject, from_email, from_name, to_emails,
                          received_at, snippet, body, server_body_state, intent, urgency, needs_reply,
                          first_seen_at)
    VALUES ('m1', 'acc', 't1', 'c1', 'Budget', 'ann@acme.com', 'Ann', 'me@x.com' || char(10) || char(10) || 'you@x.com',
            '2026-03-01T09:00:00.000Z', 'snip', '', 'purged', 'ask', 'high', 0, '2026-03-01T09:00:00.000Z');
    INSERT INTO messages (id, account, thread_id, from_email, received_at, first_seen_at)
    VALUES ('m2', 'acc', 't2', 'bob@acme.com', '2026-03-02T09:00:00.000Z', '2026-03-02T09:00:00.000Z');
  )sql");
  auto lock = lock_store(store());
  ASSERT_TRUE(lock);
  const std::string_view sql = R"sql(
    SELECT id, chain_id, thread_id, subject, from_email, from_name, to_emails, received_at, snippet,
           body, server_body_state, intent, urgency, needs_reply FROM messages WHERE id = ?1)sql";

  auto full = store::read_row(*lock, sql, {"m1"}, message_from_row);
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->chain_id, std::optional<std::string>("c1"));
  EXPECT_EQ(full->to_emails, (std::vector<std::string>{"me@x.com", "you@x.com"}));
  // An empty body still counts as a body; has_body is false only for m2, which was given none.
  EXPECT_EQ(full->body, std::optional<std::string>(""));
  EXPECT_TRUE(full->has_body);
  EXPECT_EQ(full->server_body_state, std::optional<std::string>("purged"));
  // Compared as an optional because a stored 0 is a known "no", while m2's missing value must stay
  // unknown.
  EXPECT_EQ(full->needs_reply, std::optional<bool>(false));

  auto bare = store::read_row(*lock, sql, {"m2"}, message_from_row);
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->chain_id, std::nullopt);
  EXPECT_TRUE(bare->to_emails.empty());
  EXPECT_FALSE(bare->has_body);
  EXPECT_EQ(bare->needs_reply, std::nullopt);
}

TEST_F(RowReaders, MailAccountRowReadsItsNineColumns) {
  exec(R"sql(
    INSERT INTO mail_accounts (id, provider, address, display_name, auth_ref, cursor_json, created_at,
                               last_sync_at, imap_server)
    VALUES ('imap-1', 'imap', 'me@x.com', NULL, 'mail.imap-1', '{"INBOX":[1,2]}', '2026-03-01T00:00:00.000Z',
            NULL, 'imap.x.com');
  )sql");
  auto lock = lock_store(store());
  ASSERT_TRUE(lock);
  // There is no WHERE clause, so the test relies on the account inserted above being the row it
  // meets.
  auto account = store::read_row(*lock, R"sql(
    SELECT id, provider, address, display_name, auth_ref, cursor_json, created_at, last_sync_at, imap_server
    FROM mail_accounts)sql",
                                 {}, mail_account_from_row);
  ASSERT_TRUE(account) << account.error();
  EXPECT_EQ(account->id, "imap-1");
  EXPECT_EQ(account->display_name, std::nullopt);
  EXPECT_EQ(account->auth_ref, "mail.imap-1");
  EXPECT_EQ(account->cursor_json, std::optional<std::string>("{\"INBOX\":[1,2]}"));
  EXPECT_EQ(account->last_sync_at, std::nullopt);
  EXPECT_EQ(account->imap_server, std::optional<std::string>("imap.x.com"));
}

// Sets the identifying fields alone. The JSON tests rely on everything else keeping its default,
// so filling in another field here changes their expected text.
MailboxRow plain_row() {
  MailboxRow row;
  row.id = "m1";
  row.thread_id = "t1";
  row.from_email = "ana@example.com";
  row.received_at = "2026-03-02T09:15:00.000Z";
  return row;
}

TEST(MailboxRowJson, WritesElevenMembersByNameWithNullsForTheUnknown) {
  MailboxRow row = plain_row();
  row.importance = 0.5;
  // The noise class appears nowhere in the expected JSON, and knowing it does not turn "analysis"
  // into an object.
  row.noise_class = "marketing";
  EXPECT_EQ(write_json(row).dump(),
            R"({"analysis":null,"from":{"email":"ana@example.com","name":null},"has_attachments":false,"id":"m1",)"
            R"("importance_score":0.5,"is_read":false,"is_starred":false,"received_at":"2026-03-02T09:15:00.000Z",)"
            R"("snippet":null,"subject":null,"thread_id":"t1"})");
}

TEST(MailboxRowJson, AnyKnownAnalysisFieldMakesTheAnalysisObjectWithMembersByName) {
  MailboxRow row = plain_row();
  // A known false is enough to produce the object.
  row.needs_reply = false;
  EXPECT_EQ(write_json(row)["analysis"].dump(),
            R"({"intent":null,"needs_reply":false,"summary":null,"urgency":null})");
  // With needs_reply unknown again, intent and urgency bring the object about, and needs_reply is
  // then written as false, whereas the unknown summary stays null.
  row.needs_reply.reset();
  row.intent = "ask";
  row.urgency = "high";
  EXPECT_EQ(write_json(row)["analysis"].dump(),
            R"({"intent":"ask","needs_reply":false,"summary":null,"urgency":"high"})");
}

TEST(MailboxRowJson, ANonFiniteImportanceIsNull) {
  for (double importance : {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
    MailboxRow row = plain_row();
    row.importance = importance;
    row.from_name = "Ana";
    row.subject = "Hi";
    row.snippet = "";
    const auto json = write_json(row);
    // Asks the value itself, since dump() prints a non-finite number as null too and would hide
    // the difference.
    EXPECT_TRUE(json["importance_score"].is_null());
    EXPECT_EQ(json["from"].dump(), R"({"email":"ana@example.com","name":"Ana"})");
    EXPECT_EQ(json["subject"], "Hi");
    // An empty snippet stays an empty string; null is kept for an unknown one.
    EXPECT_EQ(json["snippet"], "");
  }
}

}  // namespace
}  // namespace kelm::index
