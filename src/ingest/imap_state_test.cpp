/*
 * Pins the exact results of the IMAP state functions: the normalised server, the sentence for each
 * refusal, the JSON text and the message id strings. The server checks run from tables of cases,
 * while the JSON tests write a record, read it back, and also feed in hand-written text with
 * shuffled, unknown, null or missing keys. Error texts are compared whole, so rewording a message
 * or changing how the JSON reader describes a fault means updating the expectations here. The
 * tests share no state and need no server.
 */
#include "ingest/imap_state.h"

#include <gtest/gtest.h>

namespace kelm::ingest {
namespace {

TEST(ParseImapServer, NormalisesWhatTheFounderTyped) {
  struct Case {
    std::string_view host;
    std::optional<std::uint16_t> port;
    std::optional<std::string> username;
    std::string_view want_host;
    std::uint16_t want_port;
    std::optional<std::string> want_username;
  };
  // The rows cover trailing dots behind spaces, a leading em space (E2 80 83) that byte-wise ASCII
  // trimming would miss, the highest port, a blank user name that becomes none, and a user name
  // that is trimmed but keeps its capitals.
  const Case cases[] = {
      {"  Mail.Example.COM..  ", std::nullopt, std::nullopt, "mail.example.com", 993, std::nullopt},
      {"\xe2\x80\x83imap.fastmail.com.\t", std::nullopt, std::nullopt, "imap.fastmail.com", 993,
       std::nullopt},
      {"192.168.1.20", 65535, std::nullopt, "192.168.1.20", 65535, std::nullopt},
      {"localhost", 143, std::string("   "), "localhost", 143, std::nullopt},
      {"mx-1.example.org", std::nullopt, std::string("  Founder.Name@Example.com "),
       "mx-1.example.org", 993, std::string("Founder.Name@Example.com")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const auto server = parse_imap_server(c.host, c.port, c.username);
    // An ASSERT, because the lines below dereference the result; it leaves the test at the first
    // refused row and prints the reason.
    ASSERT_TRUE(server) << server.error();
    EXPECT_EQ(server->host, c.want_host);
    EXPECT_EQ(server->port, c.want_port);
    EXPECT_EQ(server->username, c.want_username);
  }
}

TEST(ParseImapServer, RefusesWithTheSentenceForEachFault) {
  struct Case {
    std::string_view host;
    std::optional<std::uint16_t> port;
    std::string_view error;
  };
  const std::string plain = " — no imaps://, port or path";
  // Quoted names appear trimmed and lower-cased, since the message is made after those steps. The
  // no-break space row splits its literal because a hex escape takes in every hex digit that
  // follows, so \xa0 would swallow the "e" of "example". The first three rows all end up empty and
  // share one sentence, and "10.0.0" fails both ways, with too few parts for an address and an
  // all-digit last label for a name.
  const Case cases[] = {
      {"...", std::nullopt, "enter the IMAP server's address, like imap.gmail.com"},
      {"   ", std::nullopt, "enter the IMAP server's address, like imap.gmail.com"},
      {"", std::nullopt, "enter the IMAP server's address, like imap.gmail.com"},
      {" IMAPS://Mail.Example.com ", std::nullopt,
       "'imaps://mail.example.com' should be just the server name, like imap.gmail.com — no "
       "imaps://, port or path"},
      {"mail.example.com:993", std::nullopt,
       "'mail.example.com:993' should be just the server name, like imap.gmail.com — no "
       "imaps://, port or path"},
      {"mail.example.com/inbox", std::nullopt,
       "'mail.example.com/inbox' should be just the server name, like imap.gmail.com — no "
       "imaps://, port or path"},
      {"mail example.com", std::nullopt,
       "'mail example.com' should be just the server name, like imap.gmail.com — no imaps://, "
       "port or path"},
      {"mail\xc2\xa0"
       "example.com",
       std::nullopt,
       "'mail\xc2\xa0"
       "example.com' should be just the server name, like imap.gmail.com — no "
       "imaps://, port or path"},
      {"mail_box.example.com", std::nullopt,
       "'mail_box.example.com' is not a server name this app can connect to"},
      {"-mail.example.com", std::nullopt,
       "'-mail.example.com' is not a server name this app can connect to"},
      {"mail..example.com", std::nullopt,
       "'mail..example.com' is not a server name this app can connect to"},
      {"256.1.1.1", std::nullopt, "'256.1.1.1' is not a server name this app can connect to"},
      {"10.0.0", std::nullopt, "'10.0.0' is not a server name this app can connect to"},
      {"m\xc3\xa4il.example.com", std::nullopt,
       "'m\xc3\xa4il.example.com' is not a server name this app can connect to"},
      {"mail.example.com", 0, "the port must be between 1 and 65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const auto server = parse_imap_server(c.host, c.port, std::nullopt);
    ASSERT_FALSE(server);
    // The whole sentence is compared, so a row also proves which check refused it when several
    // would have.
    EXPECT_EQ(server.error(), c.error);
  }
}

TEST(ParseImapServer, RefusesALabelLongerThanDnsAllows) {
  // One byte over the limit of 63 for a label, while the full name stays far below 253 and so
  // cannot be the cause of the refusal.
  const std::string label(64, 'a');
  const auto server = parse_imap_server(label + ".example.com", std::nullopt, std::nullopt);
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error(),
            "'" + label + ".example.com' is not a server name this app can connect to");
  // The longest label allowed, which pins the other side of the limit.
  EXPECT_TRUE(parse_imap_server(std::string(63, 'a') + ".example.com", std::nullopt, std::nullopt));
}

TEST(ImapServerJson, WritesCompactKeysInOrderAndUsernameOnlyWhenPresent) {
  // An exact string comparison, so key order and the absence of spaces are part of what is tested.
  EXPECT_EQ(to_json_text(ImapServer{.host = "mail.example.com", .port = 993, .username = {}}),
            R"({"host":"mail.example.com","port":993})");
  EXPECT_EQ(to_json_text(ImapServer{.host = "h.example", .port = 1993, .username = "me"}),
            R"({"host":"h.example","port":1993,"username":"me"})");
}

TEST(ImapServerJson, SavedColumnReadsBackOrFallsBackToGmail) {
  // No saved record at all, as opposed to a saved text that fails to read.
  const auto gmail = imap_server_or_default(std::nullopt);
  ASSERT_TRUE(gmail);
  EXPECT_EQ(gmail->host, "imap.gmail.com");
  EXPECT_EQ(gmail->port, 993);
  EXPECT_EQ(gmail->username, std::nullopt);

  // Keys in another order, plus an unknown one holding nested values, which the reader has to skip
  // as a whole.
  const auto reordered = imap_server_or_default(
      std::string(R"({"extra":[1,{"x":2}],"username":"ops","port":1143,"host":"a.example"})"));
  ASSERT_TRUE(reordered) << reordered.error();
  EXPECT_EQ(reordered->host, "a.example");
  EXPECT_EQ(reordered->port, 1143);
  EXPECT_EQ(reordered->username, "ops");

  // An explicit null reads the same as a missing user name.
  const auto null_user =
      imap_server_or_default(std::string(R"({"host":"b","port":2,"username":null})"));
  ASSERT_TRUE(null_user) << null_user.error();
  EXPECT_EQ(null_user->username, std::nullopt);

  // Writes the record that came from the shuffled text and reads it again, to show that the user
  // name survives the writer as well.
  const auto round = read_imap_server(to_json_text(*reordered));
  ASSERT_TRUE(round);
  EXPECT_EQ(round->username, "ops");
}

TEST(ImapServerJson, UnreadableSavedServerNamesTheFault) {
  // A missing field is reported where the object ends: the closing brace is character 20 of this
  // text.
  const auto no_port = imap_server_or_default(std::string(R"({"host":"a.example"})"));
  ASSERT_FALSE(no_port);
  EXPECT_EQ(no_port.error(),
            "could not read the saved IMAP server: missing field `port` at line 1 column 20");

  // 70000 does not fit the 16-bit port and must be refused, not wrapped to 4464. Column 24 is the
  // last digit of the number.
  const auto wide_port = imap_server_or_default(std::string(R"({"host":"a","port":70000})"));
  ASSERT_FALSE(wide_port);
  EXPECT_EQ(wide_port.error(),
            "could not read the saved IMAP server: invalid value: integer `70000`, expected an "
            "integer from 0 to 65535 at "
            "line 1 column 24");
}

TEST(ImapCursorJson, RoundTripsInByteOrderWithTheCeilingOnlyWhenPresent) {
  // Listed out of order on purpose. In bytes "I" is 0x49, "[" is 0x5B and "a" is 0x61, so INBOX
  // comes first in the text and "a:b" last. The largest 32-bit uidvalidity and a last_uid of 0 are
  // both written as plain numbers.
  const ImapCursor cursor = {
      {"a:b", FolderCursor{.uidvalidity = 3, .last_uid = 0, .backfill_ceiling = {}}},
      {"INBOX", FolderCursor{.uidvalidity = 7, .last_uid = 42, .backfill_ceiling = 10}},
      {"[Gmail]/Spam",
       FolderCursor{.uidvalidity = 4294967295u, .last_uid = 1, .backfill_ceiling = {}}},
  };
  const std::string text = encode_cursor(cursor);
  EXPECT_EQ(text, R"({"INBOX":{"uidvalidity":7,"last_uid":42,"backfill_ceiling":10},)"
                  R"("[Gmail]/Spam":{"uidvalidity":4294967295,"last_uid":1},)"
                  R"("a:b":{"uidvalidity":3,"last_uid":0}})");
  const auto back = decode_cursor(text);
  ASSERT_TRUE(back) << back.error();
  // Checked with ASSERT before the lookups, since at() throws for a missing folder.
  ASSERT_EQ(back->size(), 3u);
  EXPECT_EQ(back->at("INBOX").backfill_ceiling, 10u);
  EXPECT_EQ(back->at("a:b").backfill_ceiling, std::nullopt);
  EXPECT_EQ(back->at("[Gmail]/Spam").uidvalidity, 4294967295u);
  // An empty cursor is still an object, never null or empty text, so it can be read back.
  EXPECT_EQ(encode_cursor({}), "{}");
}

TEST(ImapCursorJson, ReadsAnyKeyOrderAndRefusesMissingFields) {
  // Covers an unknown key, a null ceiling and reversed field order in one record.
  const auto read = decode_cursor(
      R"({"INBOX":{"note":"x","backfill_ceiling":null,"last_uid":5,"uidvalidity":9}})");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->at("INBOX").uidvalidity, 9u);
  EXPECT_EQ(read->at("INBOX").last_uid, 5u);
  EXPECT_EQ(read->at("INBOX").backfill_ceiling, std::nullopt);

  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // Faults inside a record name their folder and have no position. Those of the outer text do not
  // name one, and only the syntax error has a position: column 9 is the colon where the text
  // stops. The -1 must be refused, not wrapped to 4294967295.
  const Case cases[] = {
      {R"({"INBOX":{"uidvalidity":9}})", "folder 'INBOX': missing field `last_uid`"},
      {R"({"INBOX":{"uidvalidity":-1,"last_uid":1}})",
       "folder 'INBOX': invalid value: integer `-1`, expected an integer from 0 to 4294967295"},
      {R"([1,2])", "invalid type: sequence, expected an object"},
      {R"({"INBOX":)", "EOF while parsing a value at line 1 column 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto cursor = decode_cursor(c.text);
    ASSERT_FALSE(cursor);
    EXPECT_EQ(cursor.error(), c.error);
  }
}

TEST(SweepStateJson, RoundTripsWithSweptAtOnlyWhenPresent) {
  // Sent has no swept_at, so its text must end after "below".
  const SweepState state = {
      {"INBOX",
       FolderSweep{
           .uidvalidity = 7, .top = 12000, .below = 1, .swept_at = "2026-03-02T09:15:00.000Z"}},
      {"Sent", FolderSweep{.uidvalidity = 2, .top = 30, .below = 31, .swept_at = {}}},
  };
  const std::string text = encode_sweep_state(state);
  EXPECT_EQ(
      text,
      R"({"INBOX":{"uidvalidity":7,"top":12000,"below":1,"swept_at":"2026-03-02T09:15:00.000Z"},)"
      R"("Sent":{"uidvalidity":2,"top":30,"below":31}})");
  // The same state written by hand with folders and keys shuffled and an unknown "x" added, so the
  // reader cannot depend on the order the writer uses.
  const auto back = decode_sweep_state(
      R"({"Sent":{"below":31,"x":true,"top":30,"uidvalidity":2},)"
      R"("INBOX":{"swept_at":"2026-03-02T09:15:00.000Z","below":1,"top":12000,"uidvalidity":7}})");
  ASSERT_TRUE(back) << back.error();
  // Compared through the writer because the records define no equality; this also shows that the
  // output returns to the fixed order.
  EXPECT_EQ(encode_sweep_state(*back), text);

  // swept_at is missing here as well, but only "below" is reported, as swept_at is optional.
  const auto missing = decode_sweep_state(R"({"INBOX":{"uidvalidity":7,"top":1}})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "folder 'INBOX': missing field `below`");
}

TEST(ImapMessageId, JoinsAccountFolderGenerationAndUid) {
  // The folder holds a colon itself and goes in unescaped, so an id cannot be taken apart simply
  // by splitting at colons.
  EXPECT_EQ(imap_message_id("acct-1", "Work:2024", 7, 42), "imap:acct-1:Work:2024:7:42");
  // The largest uidvalidity prints in full as an unsigned number, and the prefix keeps its closing
  // colon.
  EXPECT_EQ(imap_generation_prefix("acct-1", "INBOX", 4294967295u),
            "imap:acct-1:INBOX:4294967295:");
}

}  // namespace
}  // namespace kelm::ingest
