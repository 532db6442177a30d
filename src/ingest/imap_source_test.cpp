/*
 * Runs the IMAP reader against a scripted server on localhost and checks both its results and the
 * exact commands it sends. A test builds a list of rules, start serves them and points source_ at
 * the server, and run drives each operation to its end. The first matching rule answers, so a rule
 * put in front overrides the shared ones, and one marked true answers once and then gives way.
 * Tests on the base fixture call the imap_* functions directly, where a refused request can leave
 * the session in place; the derived fixture goes through make_imap_source, which drops it after
 * any failure.
 */
#include "ingest/imap_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "index/accounts.h"
#include "ingest/imap_connect.h"
#include "ingest/imap_fetch.h"
#include "ingest/imap_session.h"
#include "platform/keychain.h"
#include "platform/keychain_memory.h"
#include "runtime/runtime.h"
#include "store/store.h"
#include "support/scripted_imap.h"
#include "support/temp_dir.h"

namespace kelm::ingest {
namespace {

namespace asio = boost::asio;
using support::ImapRule;

// One envelope reply as Gmail sends it, its header section as a literal.
std::string envelope_reply(int sequence, std::uint32_t uid, std::string_view headers) {
  // The count in braces has to equal the byte length of the header section, because the reader
  // takes exactly that many bytes before it expects the closing parenthesis. UID 1 with the 60
  // bytes of headers from gmail_rules gives thread 9001, subject "Message 1" and the literal mark
  // {60}. The tagged line that ends a command is left to the caller, so several replies can be
  // joined.
  return fmt::format(
      "* {0} FETCH (UID {1} FLAGS () INTERNALDATE \"02-Mar-2026 09:15:00 +0000\" X-GM-THRID "
      "{2} ENVELOPE (\"Mon, 2 Mar 2026 09:15:00 +0000\" \"Message {1}\" ((\"Bob\" NIL \"bob\" "
      "\"example.org\")) NIL NIL ((\"Alice\" NIL \"alice\" \"example.com\")) NIL NIL NIL "
      "\"<m{1}@example.org>\") BODY[HEADER.FIELDS (MESSAGE-ID REFERENCES IN-REPLY-TO "
      "LIST-UNSUBSCRIBE LIST-ID PRECEDENCE)] {{{3}}}\r\n{4})\r\n",
      sequence, uid, 9000 + uid, headers.size(), headers);
}

// Sign-in and sign-out are the same for every script, so tests start from these and add the
// folders and replies they need. The LOGOUT rule closes the connection after its answer.
std::vector<ImapRule> signed_in_rules() {
  return {
      {"LOGIN .*", "{TAG} OK signed in\r\n"},
      {"LOGOUT", "* BYE bye\r\n{TAG} OK done\r\n", false, ImapRule::Then::kClose},
  };
}

// A Gmail INBOX holding UIDs 1 and 2 (UIDVALIDITY 7), a Sent folder without UIDVALIDITY and an
// empty Spam folder; `spam_status` is the Spam folder's EXAMINE answer.
std::vector<ImapRule> gmail_rules(std::string spam_status) {
  // The sign-in rules match none of the commands added below, so their place at the front hides
  // nothing.
  std::vector<ImapRule> rules = signed_in_rules();
  // List-Id is the one list header here, so the level that the first test expects for these
  // messages rests on it alone.
  const std::string headers = "Message-ID: <m@example.org>\r\nList-Id: <team.example.org>\r\n\r\n";
  // Order matters: the two exact EXAMINE rules come before the catch-all, which then answers for
  // the Sent folder without a UIDVALIDITY, and the updates search comes before the pattern for the
  // other categories. The searches list UID 2 before UID 1 on purpose, so the tests can see that
  // the reader puts them in ascending order.
  const std::vector<ImapRule> more = {
      {"CAPABILITY", "* CAPABILITY IMAP4rev1 X-GM-EXT-1\r\n{TAG} OK done\r\n"},
      {"LIST .*",
       "* LIST (\\HasNoChildren) \"/\" \"INBOX\"\r\n"
       "* LIST (\\HasNoChildren \\Sent) \"/\" \"[Gmail]/Sent Mail\"\r\n"
       "* LIST (\\HasNoChildren \\Junk) \"/\" \"[Gmail]/Spam\"\r\n{TAG} OK done\r\n"},
      {"EXAMINE \"INBOX\"", "* 2 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\n{TAG} OK [READ-ONLY] done\r\n"},
      {"EXAMINE \"\\[Gmail\\]/Spam\"", std::move(spam_status)},
      {"EXAMINE .*", "* 0 EXISTS\r\n{TAG} OK [READ-ONLY] done\r\n"},
      {"UID SEARCH UID 1:\\*", "* SEARCH 2 1\r\n{TAG} OK done\r\n"},
      {"UID FETCH 1,2 .*",
       envelope_reply(1, 1, headers) + envelope_reply(2, 2, headers) + "{TAG} OK done\r\n"},
      // The first listing is INBOX's, for the tabs; the next one the Spam folder's.
      {"UID SEARCH ALL", "* SEARCH 2 1\r\n{TAG} OK done\r\n", true},
      {"UID SEARCH ALL", "* SEARCH\r\n{TAG} OK done\r\n"},
      {"UID SEARCH X-GM-RAW \"category:updates\"", "* SEARCH 2\r\n{TAG} OK done\r\n"},
      {"UID SEARCH X-GM-RAW \"category:.*\"", "* SEARCH\r\n{TAG} OK done\r\n"},
  };
  rules.insert(rules.end(), more.begin(), more.end());
  return rules;
}

// The Spam folder opens normally and holds nothing. Its UIDVALIDITY of 9 differs from INBOX's 7,
// so a mix-up of the two folders would show in the ids.
const std::string kSpamOpens = "* 0 EXISTS\r\n* OK [UIDVALIDITY 9] ok\r\n{TAG} OK done\r\n";

// Owns the server, the runtime and one ImapSource for a test. The source's session field is what
// carries a signed-in connection from one call to the next, so resetting it by hand stands for the
// end of a pass.
class ScriptedSourceTest : public ::testing::Test {
 protected:
  // Returns void because a fatal GoogleTest assertion can only be used in a function without a
  // result. A test may call it again for a fresh server, whose command log and connection count
  // then start empty.
  void start(std::vector<ImapRule> rules) {
    support::ImapScript script;
    script.rules = std::move(rules);
    auto started = support::ScriptedImap::start(std::move(script));
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
    // This has to follow the start of the server, since both the certificate to trust and the port
    // below come from the running instance. The setting belongs to the process and not to source_,
    // which is why TearDown takes it back.
    set_imap_trust_file_for_tests(server_->certificate().string());
    source_.account = "acct";
    source_.address = "alice@example.com";
    source_.app_password = "app-password";
    source_.server = ImapServer{"localhost", server_->port(), std::nullopt};
  }

  // The session goes first, while the server it is connected to still exists, because the
  // fixture's members are destroyed only after TearDown. Clearing the trust file keeps this
  // server's certificate from reaching later tests in the same process.
  void TearDown() override {
    source_.session.reset();
    set_imap_trust_file_for_tests(std::nullopt);
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    // Blocks the test thread until the task has finished, so operations on source_ follow one
    // another and never share its session at the same moment.
    return runtime_.spawn_future(std::move(task)).get();
  }

  // Compares a plain prefix, unlike the rules, whose text is a pattern. Matches keep the order in
  // which the server logged them, without tags and across all its connections, so a count taken
  // after a new sign-in includes the commands sent before it.
  std::vector<std::string> commands_like(std::string_view start) const {
    std::vector<std::string> found;
    for (const auto& command : server_->commands()) {
      if (command.starts_with(start)) found.push_back(command);
    }
    return found;
  }

  // Declared first and so destroyed last: source_ and then server_ are gone before the runtime
  // that ran their tasks.
  runtime::Runtime runtime_;
  std::unique_ptr<support::ScriptedImap> server_;
  ImapSource source_;
};

TEST_F(ScriptedSourceTest, AGmailServerGivesThreadsTabsAndTheSpamList) {
  start(gmail_rules(kSpamOpens));
  auto mail = run(imap_sync_folders(source_, std::nullopt));
  ASSERT_TRUE(mail) << mail.error();

  // An id joins the account, the folder, its UIDVALIDITY and the UID, so UID 1 of INBOX under
  // generation 7 becomes imap:acct:INBOX:7:1. The thread comes from the reply's X-GM-THRID, 9000 +
  // 1.
  ASSERT_EQ(mail->messages.size(), 2u);
  EXPECT_EQ(mail->messages[0].id, "imap:acct:INBOX:7:1");
  EXPECT_EQ(mail->messages[0].thread_id, "gmthrid:9001");
  EXPECT_EQ(mail->list_marks[0].level, 2);
  // Both messages have to travel in one request, and only a server that announced X-GM-EXT-1 is
  // asked for X-GM-THRID. BODY.PEEK reads the headers without setting the \Seen flag.
  const auto fetches = commands_like("UID FETCH");
  ASSERT_EQ(fetches.size(), 1u);
  EXPECT_EQ(fetches[0],
            "UID FETCH 1,2 (ENVELOPE INTERNALDATE FLAGS X-GM-THRID BODY.PEEK[HEADER.FIELDS "
            "(FROM MESSAGE-ID REFERENCES IN-REPLY-TO LIST-UNSUBSCRIBE LIST-ID PRECEDENCE)])");

  // The comparison covers order as well as content: the four categories are searched one by one in
  // this fixed sequence.
  EXPECT_EQ(commands_like("UID SEARCH X-GM-RAW"),
            (std::vector<std::string>{"UID SEARCH X-GM-RAW \"category:updates\"",
                                      "UID SEARCH X-GM-RAW \"category:forums\"",
                                      "UID SEARCH X-GM-RAW \"category:promotions\"",
                                      "UID SEARCH X-GM-RAW \"category:social\""}));
  ASSERT_TRUE(mail->gmail_tabs);
  EXPECT_EQ(mail->gmail_tabs->id_prefix, "imap:acct:INBOX:7:");
  EXPECT_EQ(mail->gmail_tabs->inbox_uids, (std::vector<std::uint32_t>{1, 2}));
  using Tabs = std::vector<std::pair<std::string, std::vector<std::uint32_t>>>;
  // A category without messages still gets an entry with an empty list, so a tab that was read and
  // is empty can be told from tabs that were not read, where gmail_tabs as a whole is unset.
  EXPECT_EQ(mail->gmail_tabs->tabs,
            (Tabs{{"updates", {2}}, {"forums", {}}, {"promotions", {}}, {"social", {}}}));

  // An empty Spam folder is an empty list, not a list that could not be read.
  ASSERT_TRUE(mail->spam);
  EXPECT_TRUE(mail->spam->empty());
  // The Sent folder without UIDVALIDITY was skipped without a cursor entry.
  auto cursor = decode_cursor(mail->cursor_json);
  // Spam did open with a UIDVALIDITY, yet it has no entry either: the single one is INBOX's, with
  // 2 as the highest UID read.
  ASSERT_TRUE(cursor) << cursor.error();
  EXPECT_EQ(cursor->size(), 1u);
  EXPECT_EQ(cursor->at("INBOX").last_uid, 2u);
}

TEST_F(ScriptedSourceTest, ASpamFolderWithoutUidValidityIsOneLineOnStandardError) {
  // The folder opens with OK but gives no UIDVALIDITY, so this is a successful command with an
  // unusable answer and not a refusal.
  start(gmail_rules("* 0 EXISTS\r\n{TAG} OK done\r\n"));
  ::testing::internal::CaptureStderr();
  auto mail = run(imap_sync_folders(source_, std::nullopt));
  // The capture is ended before any assertion that could leave the test. The whole text is then
  // compared, which also proves that skipping the Sent folder, which has no UIDVALIDITY either,
  // prints nothing.
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(mail) << mail.error();
  EXPECT_EQ(err, "mail: Spam not read this pass for acct: '[Gmail]/Spam' has no UIDVALIDITY\n");
  // An unset list means that Spam was not read, whereas an empty one would say that it holds no
  // messages. The INBOX messages and the tabs of the same pass are kept.
  EXPECT_FALSE(mail->spam);
  EXPECT_EQ(mail->messages.size(), 2u);
  EXPECT_TRUE(mail->gmail_tabs);
}

TEST_F(ScriptedSourceTest, AFailedTabSearchLeavesTheTabsUnreadAndTheRestGoesOn) {
  auto rules = gmail_rules(kSpamOpens);
  // Placed in front so that it wins over the general category pattern. The updates search before
  // it still succeeds, so the test shows that one failed category discards all the tabs and not
  // just its own.
  rules.insert(rules.begin(),
               ImapRule{"UID SEARCH X-GM-RAW \"category:forums\"", "{TAG} NO try later\r\n"});
  start(std::move(rules));
  ::testing::internal::CaptureStderr();
  auto mail = run(imap_sync_folders(source_, std::nullopt));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(mail) << mail.error();
  EXPECT_TRUE(err.starts_with("mail: Gmail tabs not read this pass for acct: could not search "
                              "INBOX for forums: "))
      << err;
  EXPECT_FALSE(mail->gmail_tabs);
  EXPECT_TRUE(mail->spam);
}

TEST_F(ScriptedSourceTest, ServerWithoutGmailExtensionsGetsThePlainFetch) {
  auto rules = gmail_rules(kSpamOpens);
  // A refused CAPABILITY counts as a server without extensions and does not fail the pass. Both
  // rules go to the front because the shared script would otherwise announce X-GM-EXT-1 and answer
  // the fetch with envelopes.
  rules.insert(rules.begin(), ImapRule{"CAPABILITY", "{TAG} BAD not today\r\n"});
  rules.insert(rules.begin(), ImapRule{"UID FETCH 1,2 \\(ENVELOPE INTERNALDATE FLAGS BODY.*",
                                       "{TAG} OK nothing\r\n"});
  start(std::move(rules));
  auto mail = run(imap_sync_folders(source_, std::nullopt));
  ASSERT_TRUE(mail) << mail.error();
  EXPECT_EQ(commands_like("UID FETCH"),
            std::vector<std::string>{
                "UID FETCH 1,2 (ENVELOPE INTERNALDATE FLAGS BODY.PEEK[HEADER.FIELDS (FROM "
                "MESSAGE-ID REFERENCES IN-REPLY-TO LIST-UNSUBSCRIBE LIST-ID PRECEDENCE)])"});
  // Without the extension no category is searched, and Spam stays unset even though the LIST
  // answer names a folder marked \Junk.
  EXPECT_TRUE(commands_like("UID SEARCH X-GM-RAW").empty());
  EXPECT_FALSE(mail->gmail_tabs);
  EXPECT_FALSE(mail->spam);
}

TEST_F(ScriptedSourceTest, TheFlagReaderRefusesOnNoAndDropsRepliesOutsideItsRange) {
  auto rules = signed_in_rules();
  // Three replies for the range 1:2: UID 1 lies inside it, UID 5 lies outside, and the last has no
  // UID and so can't be tied to a message. Only the first may come through. The rule is used up by
  // the first call, which leaves the refusal below for the second.
  rules.push_back({"UID FETCH 1:2 \\(FLAGS\\)",
                   "* 1 FETCH (UID 1 FLAGS (\\Seen))\r\n* 2 FETCH (UID 5 FLAGS (\\Flagged))\r\n"
                   "* 3 FETCH (FLAGS (\\Flagged))\r\n{TAG} OK done\r\n",
                   true});
  rules.push_back({"UID FETCH 1:2 \\(FLAGS\\)", "{TAG} NO not allowed\r\n"});
  start(std::move(rules));
  // An empty cache leaves imap_session nothing to reuse, so it has to sign in. The result is
  // dereferenced twice below, once for the Result and once for the pointer in it.
  ImapSessionPtr cached{nullptr, [](ImapSession*) {}};
  const ImapLogin login{source_.server, source_.address, source_.app_password};
  auto session = run(imap_session(cached, login));
  ASSERT_TRUE(session) << session.error();

  auto flags = run(imap_fetch_flags(**session, 1, 2));
  ASSERT_TRUE(flags) << flags.error();
  ASSERT_EQ(flags->size(), 1u);
  EXPECT_EQ((*flags)[0].uid, 1u);
  EXPECT_TRUE((*flags)[0].seen);
  EXPECT_FALSE((*flags)[0].flagged);

  auto refused = run(imap_fetch_flags(**session, 1, 2));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the mail server refused the flags request (No)");
}

TEST_F(ScriptedSourceTest, AFolderWhoseUidValidityIsNoUsableNumberIsRefused) {
  using namespace std::string_literals;
  // The first two hold a NUL byte and need the s suffix, since a plain literal would end at it.
  // The 20-digit value is too large even for 64 bits, and 4294967296 is 2^32, one more than 32
  // bits can hold. Zero is a number but not an allowed UIDVALIDITY.
  const std::string values[] = {
      "1\0"s, "\0"s, "99999999999999999999", "4294967296", "0", "-1", "seven", "",
  };
  for (const auto& value : values) {
    SCOPED_TRACE(testing::PrintToString(value));
    auto rules = signed_in_rules();
    const std::vector<ImapRule> more = {
        {"CAPABILITY", "* CAPABILITY IMAP4rev1\r\n{TAG} OK done\r\n"},
        {"LIST .*", "* LIST (\\HasNoChildren) \"/\" \"INBOX\"\r\n{TAG} OK done\r\n"},
        {"EXAMINE \"INBOX\"",
         "* 2 EXISTS\r\n* OK [UIDVALIDITY " + value + "] ok\r\n{TAG} OK done\r\n"},
        {"UID SEARCH UID 1:\\*", "* SEARCH 1 2\r\n{TAG} OK done\r\n"},
    };
    rules.insert(rules.end(), more.begin(), more.end());
    start(std::move(rules));
    auto mail = run(imap_sync_folders(source_, std::nullopt));
    ASSERT_FALSE(mail);
    EXPECT_EQ(mail.error(),
              "could not open 'INBOX': the server's UIDVALIDITY for it is not a non-zero 32-bit "
              "unsigned number");
    // The refusal comes before any search, so no UID is ever read under a generation that can't be
    // trusted to name it.
    EXPECT_TRUE(commands_like("UID SEARCH").empty());
    // Each value gets its own server, so a session left from this round must not be reused in the
    // next.
    source_.session.reset();
  }
}

// Bodies of one folder share one EXAMINE until a fetch fails or the pass ends; the next pass opens
// the folder again, finds that its generation ended, and asks for no body of the old one.
TEST_F(ScriptedSourceTest, ANewPassOpensTheFolderAgainAndSeesANewUidValidity) {
  const std::string text = "From: a@example.org\r\nSubject: one\r\n\r\nMessage one.\r\n";
  auto rules = signed_in_rules();
  // The first two EXAMINE rules answer once each: one for the first body, one for the reopening
  // after the refused fetch. The third opening, in the next pass, then finds UIDVALIDITY 8.
  const std::vector<ImapRule> more = {
      {"EXAMINE \"INBOX\"", "* 3 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\n{TAG} OK done\r\n", true},
      {"EXAMINE \"INBOX\"", "* 3 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\n{TAG} OK done\r\n", true},
      {"EXAMINE \"INBOX\"", "* 3 EXISTS\r\n* OK [UIDVALIDITY 8] ok\r\n{TAG} OK done\r\n"},
      {"UID FETCH 3 \\(BODY\\.PEEK\\[\\]\\)", "{TAG} NO try again later\r\n"},
      {"UID FETCH 1 \\(BODY\\.PEEK\\[\\]\\)",
       fmt::format("* 1 FETCH (UID 1 BODY[] {{{}}}\r\n{})\r\n", text.size(), text) +
           "{TAG} OK done\r\n"},
      {"UID FETCH 2 \\(BODY\\.PEEK\\[\\]\\)",
       fmt::format("* 2 FETCH (UID 2 BODY[] {{{}}}\r\n{})\r\n", text.size(), text) +
           "{TAG} OK done\r\n"},
  };
  rules.insert(rules.end(), more.begin(), more.end());
  start(std::move(rules));

  auto first = run(imap_fetch_bodies(source_, "imap:acct:INBOX:7:1"));
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(*first);
  // The next body of the same pass: the folder stays open under UIDVALIDITY 7.
  auto same_pass = run(imap_fetch_bodies(source_, "imap:acct:INBOX:7:2"));
  ASSERT_TRUE(same_pass) << same_pass.error();
  EXPECT_TRUE(*same_pass);
  EXPECT_EQ(commands_like("EXAMINE").size(), 1u);

  // A refused fetch: the next body opens the folder again, on the same connection.
  EXPECT_FALSE(run(imap_fetch_bodies(source_, "imap:acct:INBOX:7:3")));
  auto after_failure = run(imap_fetch_bodies(source_, "imap:acct:INBOX:7:1"));
  ASSERT_TRUE(after_failure) << after_failure.error();
  EXPECT_TRUE(*after_failure);
  EXPECT_EQ(commands_like("EXAMINE").size(), 2u);

  source_.session.reset();  // the pass ends; the next one signs in anew
  auto next_pass = run(imap_fetch_bodies(source_, "imap:acct:INBOX:7:1"));
  ASSERT_TRUE(next_pass) << next_pass.error();
  // The id names generation 7 and the folder is now at 8, so UID 1 may be a different message. The
  // answer is a success without a body, and the list below shows no fetch for it: four requests,
  // all from the first pass.
  EXPECT_FALSE(*next_pass);
  EXPECT_EQ(commands_like("EXAMINE").size(), 3u);
  EXPECT_EQ(commands_like("UID FETCH"),
            (std::vector<std::string>{"UID FETCH 1 (BODY.PEEK[])", "UID FETCH 2 (BODY.PEEK[])",
                                      "UID FETCH 3 (BODY.PEEK[])", "UID FETCH 1 (BODY.PEEK[])"}));
  // One connection for the first pass, kept through the refused fetch, and one for the pass after
  // the reset.
  EXPECT_EQ(server_->connections(), 2u);
}

// A message whose reply is larger than the reader takes in is set aside as too large, whatever the
// server then sends; the connection, out of step with the server, is dropped, and the next
// message is read on a new one.
TEST_F(ScriptedSourceTest, AMessageTooLargeToReadIsSetAsideAndTheNextIsReadOnANewConnection) {
  const std::string text = "From: a@example.org\r\nSubject: older\r\n\r\nAn older message.\r\n";
  struct Case {
    const char* what;
    std::string reply;
    ImapRule::Then then;
  };
  // 73400320 is 70 * 1024 * 1024, 4294967296 is 2^32, and the 20-digit count exceeds 64 bits. None
  // of the replies carries the announced bytes or a tagged last line, so a reader that waited for
  // the end of the message would never get there.
  const Case cases[] = {
      {"70 MiB announced, the first bytes sent", "* 1 FETCH (UID 3 BODY[] {73400320}\r\nFrom: big@example.org\r\n",
       ImapRule::Then::kStay},
      {"4 GB announced, then silence", "* 1 FETCH (UID 3 BODY[] {4294967296}\r\n", ImapRule::Then::kSilent},
      {"a literal of 20 digits", "* 1 FETCH (UID 3 BODY[] {99999999999999999999}\r\n", ImapRule::Then::kStay},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The session of the case before belongs to that case's server; without it this one has to
    // sign in to its own.
    source_.session.reset();
    auto rules = signed_in_rules();
    const std::vector<ImapRule> more = {
        {"EXAMINE \"INBOX\"", "* 3 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\n{TAG} OK done\r\n"},
        {"UID FETCH 3 \\(BODY\\.PEEK\\[\\]\\)", c.reply, false, c.then},
        {"UID FETCH 2 \\(BODY\\.PEEK\\[\\]\\)",
         fmt::format("* 2 FETCH (UID 2 BODY[] {{{}}}\r\n{})\r\n", text.size(), text) + "{TAG} OK done\r\n"},
    };
    rules.insert(rules.end(), more.begin(), more.end());
    start(std::move(rules));

    auto large = run(imap_fetch_bodies(source_, "imap:acct:INBOX:7:3"));
    // Three outcomes are kept apart here: a failed Result is an error, an empty value means the
    // message is gone, and a value with set_aside says that it exists but was not read.
    ASSERT_TRUE(large) << large.error();
    ASSERT_TRUE(*large);
    EXPECT_EQ((*large)->set_aside, SetAside::kTooLarge);
    EXPECT_EQ((*large)->text, std::nullopt);
    // No MailSource is involved in this test, so it is imap_fetch_bodies itself that dropped the
    // session.
    EXPECT_FALSE(source_.session) << "the connection out of step was kept";

    auto older = run(imap_fetch_bodies(source_, "imap:acct:INBOX:7:2"));
    ASSERT_TRUE(older) << older.error();
    ASSERT_TRUE(*older);
    EXPECT_EQ((*older)->set_aside, std::nullopt);
    EXPECT_EQ((*older)->text.value_or(""), "An older message.\r\n");
    EXPECT_EQ(server_->connections(), 2u);
    EXPECT_EQ(commands_like("LOGIN").size(), 2u);
    server_.reset();
  }
}

// A plain server that answers each UID FETCH with a reply for a UID it was never asked about.
TEST_F(ScriptedSourceTest, RepliesForUidsNeverAskedForAreDropped) {
  const std::string headers = "Message-ID: <m@example.org>\r\n\r\n";
  const std::string asked = "From: a@example.org\r\nSubject: asked\r\n\r\nThe asked message.\r\n";
  const std::string other = "From: a@example.org\r\nSubject: other\r\n\r\nAnother message.\r\n";
  auto body_reply = [](int sequence, std::uint32_t uid, const std::string& text) {
    return fmt::format("* {} FETCH (UID {} BODY[] {{{}}}\r\n{})\r\n", sequence, uid, text.size(),
                       text);
  };
  auto rules = signed_in_rules();
  // The foreign replies stand between and before the wanted ones, so taking replies by position
  // would give wrong messages. For UID 2 the body of 100002 arrives first, and for UID 3 nothing
  // but a foreign body arrives. The literal count of 18 is the length of "List-Id: <x.org>" with
  // its line end.
  const std::vector<ImapRule> more = {
      {"CAPABILITY", "* CAPABILITY IMAP4rev1\r\n{TAG} OK done\r\n"},
      {"LIST .*", "* LIST (\\HasNoChildren) \"/\" \"INBOX\"\r\n{TAG} OK done\r\n"},
      {"EXAMINE \"INBOX\"", "* 2 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\n{TAG} OK done\r\n"},
      {"UID SEARCH UID 1:\\*", "* SEARCH 1 2\r\n{TAG} OK done\r\n"},
      {"UID FETCH 1,2 \\(ENVELOPE .*",
       envelope_reply(1, 1, headers) + envelope_reply(3, 100001, headers) +
           envelope_reply(2, 2, headers) + envelope_reply(4, 100002, headers) +
           "{TAG} OK done\r\n"},
      {"UID FETCH 2 \\(BODY\\.PEEK\\[\\]\\)",
       body_reply(5, 100002, other) + body_reply(2, 2, asked) + "{TAG} OK done\r\n"},
      {"UID FETCH 3 \\(BODY\\.PEEK\\[\\]\\)", body_reply(5, 100003, other) + "{TAG} OK done\r\n"},
      {"UID FETCH 1:2 \\(FLAGS\\)",
       "* 3 FETCH (UID 100001 FLAGS (\\Seen))\r\n* 1 FETCH (UID 2 FLAGS (\\Flagged))\r\n"
       "{TAG} OK done\r\n"},
      {"UID FETCH 1:2 \\(BODY\\.PEEK\\[HEADER\\.FIELDS .*",
       "* 3 FETCH (UID 100001 BODY[HEADER.FIELDS (LIST-ID)] {18}\r\nList-Id: <x.org>\r\n)\r\n"
       "* 1 FETCH (UID 1 BODY[HEADER.FIELDS (LIST-ID)] {18}\r\nList-Id: <y.org>\r\n)\r\n"
       "{TAG} OK done\r\n"},
  };
  rules.insert(rules.end(), more.begin(), more.end());
  start(std::move(rules));

  auto mail = run(imap_sync_folders(source_, std::nullopt));
  ASSERT_TRUE(mail) << mail.error();
  std::vector<std::string> ids;
  for (const auto& record : mail->messages) ids.push_back(record.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"imap:acct:INBOX:7:1", "imap:acct:INBOX:7:2"}));
  // The list marks are built from the same replies, so they have to leave out the foreign UIDs too
  // and stay in step with the messages.
  std::vector<std::string> marked;
  for (const auto& mark : mail->list_marks) marked.push_back(mark.id);
  EXPECT_EQ(marked, ids);

  auto body = run(imap_fetch_bodies(source_, "imap:acct:INBOX:7:2"));
  ASSERT_TRUE(body) << body.error();
  ASSERT_TRUE(*body);
  EXPECT_EQ((*body)->text.value_or(""), "The asked message.\r\n");
  // Only another message came back: the asked one is gone from the server.
  auto gone = run(imap_fetch_bodies(source_, "imap:acct:INBOX:7:3"));
  ASSERT_TRUE(gone) << gone.error();
  EXPECT_FALSE(*gone);

  // The two range readers below take a session and no folder, so they work on the one the calls
  // above left signed in, with INBOX open.
  ASSERT_TRUE(source_.session);
  auto flags = run(imap_fetch_flags(*source_.session, 1, 2));
  ASSERT_TRUE(flags) << flags.error();
  ASSERT_EQ(flags->size(), 1u);
  EXPECT_EQ((*flags)[0].uid, 2u);
  auto levels = run(imap_fetch_list_headers(*source_.session, 1, 2));
  ASSERT_TRUE(levels) << levels.error();
  // UID 2 was in the range but got no reply, so it is simply absent from the result and not
  // reported with a default level.
  ASSERT_EQ(levels->size(), 1u);
  EXPECT_EQ((*levels)[0].uid, 1u);
  EXPECT_EQ((*levels)[0].level, 2);
}

// One reply nested past the reader's limit leaves out that message only: the folder's other
// messages are read in the same pass, and a body whose reply is so deep is none while the session
// reads the next one.
TEST_F(ScriptedSourceTest, AReplyNestedTooDeepLeavesOutThatMessageOnly) {
  const std::string headers = "Message-ID: <m@example.org>\r\n\r\n";
  // The parentheses are balanced, so the reply is well formed and only its depth of 100000 is the
  // problem.
  const std::string deep = " BODYSTRUCTURE " + std::string(100000, '(') + std::string(100000, ')');
  std::string nested = envelope_reply(2, 2, headers);
  // The searched text is 9 characters long, so the insertion lands right after the empty flag
  // list. The deep part brings its own leading space and so reads as one more item of the reply.
  nested.insert(nested.find(" FLAGS ()") + 9, deep);
  const std::string text = "From: a@example.org\r\nSubject: three\r\n\r\nThe third message.\r\n";
  auto rules = signed_in_rules();
  // The last rule passes through fmt::format as a whole, hence the doubled braces around TAG
  // there; in the other rules the tag stands outside the formatted part.
  const std::vector<ImapRule> more = {
      {"CAPABILITY", "* CAPABILITY IMAP4rev1\r\n{TAG} OK done\r\n"},
      {"LIST .*", "* LIST (\\HasNoChildren) \"/\" \"INBOX\"\r\n{TAG} OK done\r\n"},
      {"EXAMINE \"INBOX\"", "* 3 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\n{TAG} OK done\r\n"},
      {"UID SEARCH UID 1:\\*", "* SEARCH 1 2 3\r\n{TAG} OK done\r\n"},
      {"UID FETCH 1,2,3 \\(ENVELOPE .*",
       envelope_reply(1, 1, headers) + nested + envelope_reply(3, 3, headers) + "{TAG} OK done\r\n"},
      {"UID FETCH 2 \\(BODY\\.PEEK\\[\\]\\)", "* 2 FETCH (UID 2" + deep + " BODY[] {2}\r\nhi)\r\n{TAG} OK done\r\n"},
      {"UID FETCH 3 \\(BODY\\.PEEK\\[\\]\\)",
       fmt::format("* 3 FETCH (UID 3 BODY[] {{{}}}\r\n{})\r\n{{TAG}} OK done\r\n", text.size(), text)},
  };
  rules.insert(rules.end(), more.begin(), more.end());
  start(std::move(rules));

  auto mail = run(imap_sync_folders(source_, std::nullopt));
  ASSERT_TRUE(mail) << mail.error();
  std::vector<std::string> ids;
  for (const auto& record : mail->messages) ids.push_back(record.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"imap:acct:INBOX:7:1", "imap:acct:INBOX:7:3"}));

  auto deep_body = run(imap_fetch_bodies(source_, "imap:acct:INBOX:7:2"));
  ASSERT_TRUE(deep_body) << deep_body.error();
  // Unlike a refused fetch, the unreadable reply gives a success without a body, the same answer
  // as for a message that is gone.
  EXPECT_FALSE(*deep_body);
  auto body = run(imap_fetch_bodies(source_, "imap:acct:INBOX:7:3"));
  ASSERT_TRUE(body) << body.error();
  ASSERT_TRUE(*body);
  EXPECT_EQ((*body)->text.value_or(""), "The third message.\r\n");
  EXPECT_EQ(commands_like("LOGIN").size(), 1u) << "one session read it all";
}

// A source built for one mailbox pass, as the driver sees it.
class ScriptedMailSourceTest : public ScriptedSourceTest {
 protected:
  // Call it after start, as the port comes from the running server. The new source has no session
  // and shares nothing with source_, so its first operation signs in.
  std::unique_ptr<MailSource> make_source() {
    return make_imap_source("acct", "alice@example.com", "app-password",
                            ImapServer{"localhost", server_->port(), std::nullopt});
  }
};

TEST_F(ScriptedMailSourceTest, AFailedOperationDropsTheSessionAndTheNextSignsInAgain) {
  auto rules = gmail_rules(kSpamOpens);
  // The refusal of LIST answers once, so the first pass fails and the second reaches the working
  // rule behind it. The body rule can go last because no earlier rule matches its command.
  rules.insert(rules.begin(), ImapRule{"LIST .*", "{TAG} NO busy\r\n", true});
  rules.insert(rules.begin(), ImapRule{"UID FETCH 1:2 \\(FLAGS\\)", "{TAG} NO denied\r\n"});
  rules.push_back(
      {"UID FETCH 2 \\(BODY.PEEK\\[\\]\\)", "* 2 FETCH (UID 2 FLAGS ())\r\n{TAG} OK done\r\n"});
  start(std::move(rules));
  auto source = make_source();

  auto failed = run(source->fetch_new(std::nullopt));
  ASSERT_FALSE(failed);
  EXPECT_EQ(server_->connections(), 1u);

  auto mail = run(source->fetch_new(std::nullopt));
  ASSERT_TRUE(mail) << mail.error();
  // The second connection proves that the failed pass dropped its session. The count then rises
  // with the first operation after each failure: the sweep opens the third, the walk the fourth.
  EXPECT_EQ(server_->connections(), 2u);

  // A body of another generation is gone: nothing is fetched and the session stays.
  auto gone = run(source->fetch_bodies("imap:acct:INBOX:6:1"));
  ASSERT_TRUE(gone) << gone.error();
  EXPECT_FALSE(*gone);
  EXPECT_TRUE(commands_like("UID FETCH 1 (BODY").empty());
  EXPECT_EQ(server_->connections(), 2u);

  // A reply without a body is a failure of the operation.
  auto bodiless = run(source->fetch_bodies("imap:acct:INBOX:7:2"));
  ASSERT_FALSE(bodiless);
  EXPECT_EQ(bodiless.error(), "the mail server's reply for 'imap:acct:INBOX:7:2' carried no body");

  // The cursor of the good pass has 2 as INBOX's last UID, which makes the request cover 1:2 and
  // meet the refusing rule.
  auto swept = run(source->sweep_flags(mail->cursor_json, std::nullopt));
  ASSERT_FALSE(swept);
  EXPECT_EQ(swept.error(), "the mail server refused the flags request (No)");
  EXPECT_EQ(server_->connections(), 3u);

  // The walk signs in afresh after the failed sweep.
  auto walked = run(source->walk_lists(mail->cursor_json, std::nullopt));
  ASSERT_FALSE(walked);
  // The script has no rule for this request, and the server's answer to it surfaces as Bad.
  EXPECT_EQ(walked.error(), "the mail server refused the list-header request (Bad)");
  EXPECT_EQ(server_->connections(), 4u);
}

TEST_F(ScriptedSourceTest, AnInboxThatWillNotOpenStillLogsOutAndKeepsNothing) {
  auto rules = signed_in_rules();
  rules.push_back({"EXAMINE \"INBOX\"", "{TAG} NO no such mailbox\r\n"});
  start(std::move(rules));
  // The temporary directory is declared before the store and the keychain before its scope, so
  // each outlives what uses it.
  support::TempDir dir;
  auto opened = store::open_store(dir / "index.sqlite3");
  ASSERT_TRUE(opened) << opened.error();
  auto index = std::make_shared<store::Index>(std::move(*opened));
  platform::MemoryKeychain keychain;
  platform::KeychainBackendScope scope(keychain);

  // Connecting tries the mailbox before it records anything: the sign-in succeeds, INBOX is
  // refused, and the checks below find neither a keychain entry nor an account row.
  auto answer = run(imap_connect(index, "alice@example.com", "app-password",
                                 ImapServerInput{"localhost", server_->port(), std::nullopt}));
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("could not open 'INBOX': ")) << answer.error();
  const auto commands = server_->commands();
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(commands.back(), "LOGOUT");
  EXPECT_TRUE(keychain.accounts(platform::keychain_mail_service()).empty());
  auto store = index->get();
  ASSERT_TRUE(store) << store.error();
  auto rows = index::list_mail_accounts(store->get());
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_TRUE(rows->empty());
  // Exactly one sign-in: the refused folder must not lead to another attempt with the same
  // password.
  EXPECT_EQ(std::count_if(commands.begin(), commands.end(),
                          [](const std::string& c) { return c.starts_with("LOGIN "); }),
            1);
}

}  // namespace
}  // namespace kelm::ingest
