/*
 * Drives the IMAP session functions against a real Dovecot server, then against a scripted server
 * with fixed replies, and ends with rules that need no server. Server tests start coroutines from
 * the test thread through run, which blocks until the shared runtime has finished them; open does
 * the sign-in and hands back the owned session for the commands that follow. The trust file and
 * the step deadline are settings shared by the whole program, so they are set before a connection
 * is opened and put back afterwards. Failure sentences are compared as text, so rewording one in
 * the implementation can fail a test here.
 */
#include "ingest/imap_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "runtime/runtime.h"
#include "support/http_standin.h"
#include "support/dovecot.h"
#include "support/scripted_imap.h"

namespace kelm::ingest {
namespace {

namespace asio = boost::asio;
using support::ImapRule;
using support::ImapScript;
using support::ScriptedImap;

// One runtime for the whole program: a session's socket belongs to the executor it was opened on.
runtime::Runtime& test_runtime() {
  // Built at the first call and destroyed at program exit, so it outlives the sessions that tests
  // hold in local variables.
  static runtime::Runtime runtime;
  return runtime;
}

// Spawns the coroutine on the shared runtime and blocks the calling thread on its future. Because
// the caller waits inside the same expression, references and temporaries passed to the coroutine
// stay alive until it ends. Call it from the test thread: a coroutine on the runtime would block
// the thread it runs on.
template <class T>
T run(asio::awaitable<T> task) {
  return test_runtime().spawn_future(std::move(task)).get();
}

// The name goes in as the address, which is what LOGIN sends when the server entry has no user
// name; the scripted tests see it arrive as "alice".
ImapLogin login_to(std::uint16_t port, std::string password, std::string host = "127.0.0.1") {
  return ImapLogin{ImapServer{std::move(host), port, std::nullopt}, "alice", std::move(password)};
}

// Takes the login by value so that this coroutine's frame owns it for as long as imap_session,
// which holds it by reference, is running.
asio::awaitable<Result<ImapSession*>> sign_in(ImapSessionPtr& cached, ImapLogin login) {
  co_return co_await imap_session(cached, login);
}

// Signs in and answers the session, or the sentence.
Result<ImapSessionPtr> open(const ImapLogin& login) {
  // A unique_ptr with a function pointer as deleter has no default constructor, so both nulls are
  // spelled out. The null deleter is harmless while the pointer is null, since a null pointer is
  // not deleted; signing in fills both.
  ImapSessionPtr cached(nullptr, nullptr);
  auto session = run(sign_in(cached, login));
  if (!session) return fail(session.error());
  // Ownership leaves through the returned pointer. The raw pointer in session is a plain view and
  // is dropped here.
  return cached;
}

// The subject also becomes the left part of the Message-ID, so different subjects give different
// ids. Line ends are CRLF because the body test compares the fetched text with this string byte
// for byte.
std::string message(std::string_view subject) {
  return "From: Ann <ann@example.com>\r\nTo: alice@example.com\r\nSubject: " +
         std::string(subject) + "\r\nMessage-ID: <" + std::string(subject) +
         "@example.com>\r\n\r\nHello there.\r\n";
}

// Gives each test a Dovecot of its own, started in SetUp. Tests rely on that: the first message
// seeded into INBOX has UID 1, the next 2, and so on, and some write those numbers out.
class ImapSessionDovecot : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = support::Dovecot::start();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use dovecot
    // without checking it for null.
    ASSERT_TRUE(started) << started.error();
    dovecot = std::move(*started);
    // Has to happen before the first sign-in: the server's certificate is self-signed, so the TLS
    // handshake fails unless that certificate is itself the trust anchor.
    set_imap_trust_file_for_tests(dovecot->certificate().string());
  }
  void TearDown() override { set_imap_trust_file_for_tests(std::nullopt); }

  ImapLogin login(std::string password = "secret123", std::string host = "127.0.0.1") const {
    return login_to(dovecot->imaps_port(), std::move(password), std::move(host));
  }
  // Stores one message for alice and answers its UID. ASSERT macros need a void function, so a
  // failure is recorded with EXPECT and answered as 0, which IMAP does not use as a UID.
  std::uint32_t seed(std::string folder, std::string_view subject) {
    auto uid = dovecot->seed("alice", {folder, message(subject), {}});
    EXPECT_TRUE(uid) << uid.error();
    return uid ? *uid : 0;
  }

  std::unique_ptr<support::Dovecot> dovecot;
};

TEST_F(ImapSessionDovecot, SignsInOnceAndExaminesReadOnly) {
  seed("INBOX", "one");
  seed("INBOX", "two");
  ImapSessionPtr cached(nullptr, nullptr);
  auto first = run(sign_in(cached, login()));
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(cached);
  auto again = run(sign_in(cached, login()));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *first);  // the cached session, no second sign-in

  auto status = run(imap_examine(*cached, "INBOX"));
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->uidvalidity.has_value());
  EXPECT_GT(status->uidvalidity.value_or(0), 0u);
  // The two seeded messages took UIDs 1 and 2, so the next one to be given out is 3, while EXISTS
  // counts the 2 messages present.
  EXPECT_EQ(status->uidnext, 3u);
  EXPECT_EQ(status->exists, 2u);
  EXPECT_NE(std::find(status->flags.begin(), status->flags.end(), "\\Seen"), status->flags.end());

  auto missing = run(imap_examine(*cached, "Nowhere"));
  ASSERT_FALSE(missing);
  // Dovecot ends its text with timings, which differ from run to run.
  EXPECT_TRUE(
      missing.error().starts_with("could not open 'Nowhere': Mailbox doesn't exist: Nowhere"))
      << missing.error();

  // Reachable by name too: the certificate names localhost as well as 127.0.0.1.
  EXPECT_TRUE(open(login("secret123", "localhost")));
}

TEST_F(ImapSessionDovecot, WrongPasswordIsRefusedWithTheServerText) {
  auto session = open(login("not-it"));
  ASSERT_FALSE(session);
  // The label is the host as saved, since it is not the Gmail host, and the server's own text
  // follows the colon with its bracketed code kept.
  EXPECT_EQ(session.error(),
            "127.0.0.1 rejected this password: [AUTHENTICATIONFAILED] Authentication failed.");
}

TEST_F(ImapSessionDovecot, APortWithoutTlsIsSaidToBeOneAndTheUsualPortIsNamed) {
  // This port starts in clear text, so the client's TLS handshake meets something that is not TLS.
  // The sentence must name the port actually tried, which is why it is formatted in below.
  const std::uint16_t plain = dovecot->imap_port();
  auto session = open(login_to(plain, "secret123"));
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(), fmt::format("could not start TLS with 127.0.0.1: port {} answers "
                                         "without TLS; IMAP over TLS is usually port 993",
                                         plain));
}

TEST_F(ImapSessionDovecot, SearchesAnswerUidSetsAndAnEmptySetIsNoError) {
  for (auto subject : {"a", "b", "c"}) seed("INBOX", subject);
  ASSERT_TRUE(dovecot->create_folder("alice", "Empty"));
  auto session = open(login());
  ASSERT_TRUE(session) << session.error();
  ImapSession& s = **session;
  // UID SEARCH works on the folder the connection has open, so the folder is examined before the
  // searches; the same goes for "Empty" further down.
  ASSERT_TRUE(run(imap_examine(s, "INBOX")));

  auto all = run(imap_search_all_inbox(s));
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(*all, (std::vector<std::uint32_t>{1, 2, 3}));
  // The start UID is included: from 2 on, UIDs 1, 2 and 3 leave 2 and 3.
  auto fresh = run(imap_search_new(s, "INBOX", 2));
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(*fresh, (std::vector<std::uint32_t>{2, 3}));
  // The ceiling is included as well, so 2 appears in this answer and in the one before it.
  auto older = run(imap_search_older(s, "INBOX", 2));
  ASSERT_TRUE(older) << older.error();
  EXPECT_EQ(*older, (std::vector<std::uint32_t>{1, 2}));

  ASSERT_TRUE(run(imap_examine(s, "Empty")));
  auto none = run(imap_search_all(s, "Empty"));
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());

  auto capabilities = run(imap_capabilities(s));
  ASSERT_TRUE(capabilities) << capabilities.error();
  // The IMAP version entry is matched without regard to case, unlike the extension names below it.
  EXPECT_TRUE(has_capability(*capabilities, "imap4REV1"));
  EXPECT_TRUE(has_capability(*capabilities, "UIDPLUS"));
  EXPECT_FALSE(has_capability(*capabilities, "X-GM-EXT-1"));
  EXPECT_TRUE(run(imap_logout(s)));
}

TEST_F(ImapSessionDovecot, ChoosesTheSentFolderByNameWithoutSpecialUse) {
  for (auto folder : {"Archive", "sent items", "Drafts"})
    ASSERT_TRUE(dovecot->create_folder("alice", folder));
  auto session = open(login());
  ASSERT_TRUE(session) << session.error();
  auto choice = run(imap_list_folders(**session));
  ASSERT_TRUE(choice) << choice.error();
  // The usual name is matched ignoring case, but the answer keeps the server's spelling, because
  // that is the name later commands must send.
  EXPECT_EQ(choice->sent, "sent items");
  // No folder of this name was created: spam is a plain string and is filled with this name even
  // when the listing lacks it, whereas sent can be empty.
  EXPECT_EQ(choice->spam, "[Gmail]/Spam");
}

TEST_F(ImapSessionDovecot, FetchesABodyWithoutMarkingItSeen) {
  const std::uint32_t uid = seed("INBOX", "body");
  seed("INBOX", "other");
  auto session = open(login());
  ASSERT_TRUE(session) << session.error();
  ImapSession& s = **session;
  ASSERT_TRUE(run(imap_examine(s, "INBOX")));

  // This sends the command and reads no message yet; each imap_next_fetch then takes one reply.
  // The id given to both is there for their error sentences.
  ASSERT_TRUE(run(imap_fetch_body(s, uid, "imap:acc:INBOX:1:1")));
  auto reply = run(imap_next_fetch(s, "imap:acc:INBOX:1:1"));
  ASSERT_TRUE(reply) << reply.error();
  ASSERT_TRUE(reply->has_value());
  // The request says BODY.PEEK[], but the server answers with BODY[], so the attribute is looked
  // up as BODY. The empty section stands for the whole message, headers included.
  const FetchAttribute* body = (*reply)->find("BODY");
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(body->section, "");
  EXPECT_EQ(body->value.text, message("body"));
  // One UID was asked for, so the second read meets the tagged completion and answers success with
  // no reply in it.
  auto end = run(imap_next_fetch(s, "imap:acc:INBOX:1:1"));
  ASSERT_TRUE(end) << end.error();
  EXPECT_FALSE(end->has_value());

  // A fetch whose replies were not read to the end does not confuse the next command.
  ASSERT_TRUE(run(imap_fetch_body(s, 2, "imap:acc:INBOX:1:2")));
  ASSERT_TRUE(run(imap_next_fetch(s, "imap:acc:INBOX:1:2")));
  // The completion line of the fetch above is still unread when this search is sent. The search
  // has to get past it and answer its own UIDs, not take the fetch's ending for its own.
  auto next = run(imap_search_all_inbox(s));
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(*next, (std::vector<std::uint32_t>{1, 2}));

  // Asks the server's side what is stored, not the session. Both messages were fetched above, so a
  // plain BODY[] in place of BODY.PEEK[] would show up here as \Seen.
  auto stored = dovecot->messages("alice", "INBOX");
  ASSERT_TRUE(stored) << stored.error();
  for (const auto& m : *stored) {
    SCOPED_TRACE(m.uid);
    EXPECT_EQ(std::find(m.flags.begin(), m.flags.end(), "\\Seen"), m.flags.end());
  }
}

TEST_F(ImapSessionDovecot, ConnectionAndTlsFailuresNameTheirStage) {
  // Started for its certificate alone: a well-formed trust anchor that did not sign the one
  // Dovecot presents.
  auto other = ScriptedImap::start({});
  ASSERT_TRUE(other) << other.error();
  set_imap_trust_file_for_tests((*other)->certificate().string());
  auto session = open(login());
  ASSERT_FALSE(session);
  EXPECT_TRUE(session.error().starts_with(
      "could not start TLS with 127.0.0.1: certificate verify failed: self-signed certificate. "
      "Kelm trusts the certificates this computer trusts: "))
      << session.error();

  // The server can be reached this time, so what fails is reading the anchor file, and the
  // sentence names TLS setup, not the handshake.
  set_imap_trust_file_for_tests("/nonexistent/anchors.pem");
  auto unconfigured = open(login());
  ASSERT_FALSE(unconfigured);
  EXPECT_EQ(unconfigured.error(),
            "could not configure TLS for 127.0.0.1: cannot read the trust anchor file "
            "\"/nonexistent/anchors.pem\"");

  (*other)->stop();
  const support::ClosedPort closed;
  // The trust file is still the unreadable one, yet the answer is about reaching the server: the
  // connection is tried before a bad trust file is reported.
  auto unreachable = open(login_to(closed.port(), "pw"));
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error(), "could not reach 127.0.0.1's mail server: Connection refused");
}

// ---- the scripted server -----------------------------------------------------------------

const ImapRule kLoginOk{"LOGIN .*", "{TAG} OK signed in\r\n"};

// Keeps the server alive next to the session that talks to it. Members are destroyed in reverse
// order, so the session closes its connection before the server goes away. The session starts as a
// failure, so an early return reads as a failed sign-in.
struct Scripted {
  std::unique_ptr<ScriptedImap> server;
  Result<ImapSessionPtr> session = fail(std::string("not signed in"));
};

// Starts a server with the script and tries to sign in; a refused sign-in is not a test failure
// here but is left in session for the caller to judge. If the server itself cannot start, that is
// recorded as a failure and server stays null.
Scripted start_scripted(ImapScript script, std::string password = "pw") {
  Scripted out;
  auto server = ScriptedImap::start(std::move(script));
  if (!server) {
    ADD_FAILURE() << server.error();
    return out;
  }
  out.server = std::move(*server);
  set_imap_trust_file_for_tests(out.server->certificate().string());
  out.session = open(login_to(out.server->port(), std::move(password)));
  // The anchor is needed for the handshake, which is over once open returns, so it can be cleared
  // while the session stays in use.
  set_imap_trust_file_for_tests(std::nullopt);
  return out;
}

class ImapSessionScripted : public ::testing::Test {
 protected:
  // Runs even when an ASSERT leaves the test early, so a shortened deadline or a leftover trust
  // file does not reach the next test.
  void TearDown() override {
    set_imap_trust_file_for_tests(std::nullopt);
    set_imap_step_deadline_for_tests(kImapStepDeadline);
  }
};

TEST_F(ImapSessionScripted, SignInFailuresReadAsTheirStep) {
  struct Case {
    std::string name;
    ImapScript script;
    std::string password;
    std::string want;
  };
  ImapScript closes;
  closes.close_before_greeting = true;
  // A BYE greeting does not end the sign-in: LOGIN is still sent, and when the server answers it,
  // that answer is the cause reported, not the BYE.
  ImapScript bye_then_refused;
  bye_then_refused.greeting = "* BYE busy right now\r\n";
  bye_then_refused.rules = {{"LOGIN .*", "{TAG} NO [AUTHENTICATIONFAILED] nope\r\n"}};
  // Here LOGIN gets no answer before the close, so the text of the earlier BYE is reported as the
  // cause.
  ImapScript bye_then_gone;
  bye_then_gone.greeting = "* BYE busy right now\r\n";
  bye_then_gone.rules = {{"LOGIN .*", "", false, ImapRule::Then::kClose}};
  // The greeting announces a literal of 20 bytes and sends 4 before closing, so the loss falls
  // inside the literal and is told apart from a close before any greeting.
  ImapScript cut_greeting;
  cut_greeting.greeting = "* OK [CAPABILITY IMAP4rev1] {20}\r\nhalf";
  cut_greeting.after_greeting = ImapRule::Then::kClose;
  // This server accepts any LOGIN, so the failure expected with it can come only from the check of
  // the password.
  ImapScript plain;
  plain.rules = {kLoginOk};
  ImapScript no_ip_name;
  no_ip_name.certificate_names = {"localhost"};
  // An answer to LOGIN that cannot be read says nothing about the password.
  ImapScript unreadable_answer;
  // The list opened after CAPABILITY is not closed. Sign-in fails on that line even though a
  // tagged OK follows it, and the sentence must not blame the password.
  unreadable_answer.rules = {{"LOGIN .*", "* CAPABILITY (IMAP4rev1\r\n{TAG} OK signed in\r\n"}};
  ImapScript cut_answer;
  cut_answer.rules = {{"LOGIN .*", "* OK [ALERT] {30}\r\nhalf", false, ImapRule::Then::kClose}};

  const Case cases[] = {
      {"closed after TLS", closes, "pw",
       "127.0.0.1 closed the connection before greeting this reader"},
      {"BYE greeting, then refused", bye_then_refused, "pw",
       "127.0.0.1 rejected this password: [AUTHENTICATIONFAILED] nope"},
      {"BYE greeting, then closed", bye_then_gone, "pw",
       "127.0.0.1 rejected this password: the server ended the session: busy right now"},
      {"greeting cut", cut_greeting, "pw",
       "lost the connection reading 127.0.0.1's greeting: the server closed the connection in the "
       "middle of a literal"},
      {"password with a line break", plain, "pw\r\nA2 DELETE INBOX",
       "the password for 127.0.0.1 cannot hold line breaks or NUL characters"},
      {"certificate without the address", no_ip_name, "pw",
       "could not start TLS with 127.0.0.1: certificate verify failed: IP address mismatch"},
      {"unreadable answer to LOGIN", unreadable_answer, "pw",
       "could not read 127.0.0.1's answer to signing in: the server sent a response this reader "
       "cannot parse (a parenthesised list is not closed)"},
      {"answer to LOGIN cut", cut_answer, "pw",
       "lost the connection signing in to 127.0.0.1: the server closed the connection in the "
       "middle of a literal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto scripted = start_scripted(c.script, c.password);
    ASSERT_FALSE(scripted.session);
    EXPECT_EQ(scripted.session.error(), c.want);
    // One password carries "A2 DELETE INBOX" after a line break. Sent unchecked, the server would
    // read that as a second command.
    for (const auto& command : scripted.server->commands())
      EXPECT_EQ(command.find("DELETE"), std::string::npos) << command;
  }
}

TEST_F(ImapSessionScripted, CredentialsThatCannotTravelAreRefusedBeforeAnythingIsSent) {
  const std::string user_sentence = "the user name for 127.0.0.1 cannot hold line breaks or NUL characters";
  const std::string password_sentence = "the password for 127.0.0.1 cannot hold line breaks or NUL characters";
  struct Case {
    std::string login;
    std::string password;
    std::string host;
    std::string want;
  };
  // The strings with a NUL pass their length explicitly, 6 and 4, because building them from the
  // literal alone would stop at the NUL and leave "ali" and "pw", which are valid.
  const Case cases[] = {
      {"alice\r\nA1 LOGOUT", "pw", "127.0.0.1", user_sentence},
      {"alice\n", "pw", "127.0.0.1", user_sentence},
      {std::string("ali\0ce", 6), "pw", "127.0.0.1", user_sentence},
      {"alice", "pw\n", "127.0.0.1", password_sentence},
      {"alice", "\rpw", "127.0.0.1", password_sentence},
      {"alice", std::string("pw\0x", 4), "127.0.0.1", password_sentence},
      // Said before any connection, so even a host that cannot be reached from here names it.
      {"alice", "abcd\nefgh", "imap.gmail.com", "the app password for Gmail cannot hold line breaks or NUL characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.login + "/" + c.password);
    ImapScript script;
    // LOGIN would succeed if it were sent, so a refusal has to come from the client.
    script.rules = {kLoginOk};
    auto server = ScriptedImap::start(std::move(script));
    ASSERT_TRUE(server) << server.error();
    set_imap_trust_file_for_tests((*server)->certificate().string());
    ImapLogin login = login_to((*server)->port(), c.password, c.host);
    // login_to fills in "alice", so the name under test replaces it here.
    login.address = c.login;
    auto session = open(login);
    set_imap_trust_file_for_tests(std::nullopt);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(), c.want);
    EXPECT_EQ((*server)->commands(), std::vector<std::string>{});
  }
}

TEST_F(ImapSessionScripted, CredentialsTravelAsEscapedQuotedStrings) {
  ImapScript script;
  script.rules = {kLoginOk};
  auto scripted = start_scripted(script, "p\"w\\d");
  ASSERT_TRUE(scripted.session) << scripted.session.error();
  // The password has five characters: p, a quote, w, a backslash and d. The quote and the
  // backslash each gain a backslash in front, giving seven between the enclosing quotes. The
  // server records commands without their tags.
  EXPECT_EQ(scripted.server->commands(),
            (std::vector<std::string>{"LOGIN \"alice\" \"p\\\"w\\\\d\""}));
}

TEST_F(ImapSessionScripted, ASilentServerMeetsTheDeadline) {
  set_imap_step_deadline_for_tests(std::chrono::milliseconds(200));
  ImapScript silent;
  // Without a greeting the client waits for the server's first line until the deadline cuts it
  // off. The sentence says 60s although 200 ms were set, because its wording is fixed.
  silent.greeting = std::nullopt;
  auto scripted = start_scripted(silent);
  ASSERT_FALSE(scripted.session);
  EXPECT_EQ(scripted.session.error(),
            "the mail server did not answer (sign in to 127.0.0.1) within 60s");

  // Signing in must fit the deadline even on a loaded machine; only the examine goes silent.
  set_imap_step_deadline_for_tests(std::chrono::seconds(2));
  ImapScript hangs;
  hangs.rules = {kLoginOk, {"EXAMINE .*", "", false, ImapRule::Then::kSilent}};
  auto hanging = start_scripted(hangs);
  ASSERT_TRUE(hanging.session) << hanging.session.error();
  ImapSession& s = **hanging.session;
  // imap_examine has no deadline of its own, so the caller wraps it in imap_step and supplies the
  // label. Signing in through imap_session needs no such wrapping, as the sentence above shows.
  auto examined = run(imap_step("open 'INBOX'", imap_examine(s, "INBOX")));
  ASSERT_FALSE(examined);
  EXPECT_EQ(examined.error(), "the mail server did not answer (open 'INBOX') within 60s");
  // The abandoned exchange leaves the connection unusable rather than out of step.
  auto after = run(imap_examine(s, "INBOX"));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(),
            "could not open 'INBOX': an earlier exchange on this connection was abandoned midway");
}

TEST_F(ImapSessionScripted, FolderNamesAreEscapedAndLineBreaksNeverSent) {
  ImapScript script;
  script.rules = {kLoginOk,
                  {"EXAMINE .*",
                   "* 4 EXISTS\r\n* OK [UIDVALIDITY 77] ok\r\n* OK [UIDNEXT 9] ok\r\n"
                   "* FLAGS (\\Seen \\Flagged)\r\n{TAG} OK [READ-ONLY] done\r\n"}};
  auto scripted = start_scripted(script);
  ASSERT_TRUE(scripted.session) << scripted.session.error();
  ImapSession& s = **scripted.session;

  auto status = run(imap_examine(s, "My \"Quoted\" \\ Folder"));
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->uidvalidity, 77u);
  EXPECT_EQ(status->uidnext, 9u);
  EXPECT_EQ(status->exists, 4u);
  EXPECT_EQ(status->flags, (std::vector<std::string>{"\\Seen", "\\Flagged"}));

  // A quoted string can escape quotes and backslashes but cannot hold a line break, so this name
  // is refused instead of altered. The command list below has one EXAMINE, which shows that this
  // one was not sent.
  auto refused = run(imap_examine(s, "Bad\r\nName"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "could not open 'Bad\r\nName': the text holds a line break or NUL character, which an "
            "IMAP quoted string cannot carry");
  EXPECT_EQ(scripted.server->commands(),
            (std::vector<std::string>{"LOGIN \"alice\" \"pw\"",
                                      "EXAMINE \"My \\\"Quoted\\\" \\\\ Folder\""}));
}

TEST_F(ImapSessionScripted, GmailCapabilitiesTabsAndFolders) {
  ImapScript script;
  // The patterns are regular expressions, hence the escaped star in LIST. The \Sent folder's name
  // comes as a literal: {17} is the byte count of "[Gmail]/Sent Mail", so changing the name means
  // changing the number too.
  script.rules = {
      kLoginOk,
      {"CAPABILITY",
       "* CAPABILITY IMAP4rev1 X-GM-EXT-1 UIDPLUS AUTH=XOAUTH2\r\n{TAG} OK Thats all\r\n"},
      {"UID SEARCH X-GM-RAW \"category:promotions\"", "* SEARCH 4 2 4\r\n{TAG} OK SEARCH done\r\n"},
      {"LIST \"\" \\*",
       "* LIST (\\HasNoChildren) \"/\" \"INBOX\"\r\n"
       "* LIST (\\HasNoChildren \\Junk) \"/\" \"[Gmail]/Spam\"\r\n"
       "* LIST (\\HasNoChildren \\Sent) \"/\" {17}\r\n[Gmail]/Sent Mail\r\n"
       "{TAG} OK Success\r\n"},
  };
  auto scripted = start_scripted(script);
  ASSERT_TRUE(scripted.session) << scripted.session.error();
  ImapSession& s = **scripted.session;

  auto capabilities = run(imap_capabilities(s));
  ASSERT_TRUE(capabilities) << capabilities.error();
  EXPECT_TRUE(has_capability(*capabilities, "X-GM-EXT-1"));
  EXPECT_FALSE(has_capability(*capabilities, "x-gm-ext-1"));
  EXPECT_TRUE(has_capability(*capabilities, "auth=xoauth2"));

  auto tab = run(imap_search_gmail_tab(s, "promotions"));
  ASSERT_TRUE(tab) << tab.error();
  // The server sent 4 2 4; the answer is sorted and holds each UID once.
  EXPECT_EQ(*tab, (std::vector<std::uint32_t>{2, 4}));
  // No rule matches this category, so the scripted server refuses the command with the text
  // "unscripted", which ends up as the cause.
  auto unscripted = run(imap_search_gmail_tab(s, "social"));
  ASSERT_FALSE(unscripted);
  EXPECT_EQ(unscripted.error(), "could not search INBOX for social: unscripted");

  auto choice = run(imap_list_folders(s));
  ASSERT_TRUE(choice) << choice.error();
  EXPECT_EQ(choice->sent, "[Gmail]/Sent Mail");
  EXPECT_EQ(choice->spam, "[Gmail]/Spam");
}

TEST_F(ImapSessionScripted, CapabilityFailureIsTheBareCause) {
  ImapScript script;
  script.rules = {kLoginOk, {"CAPABILITY", "{TAG} BAD not now\r\n"}};
  auto scripted = start_scripted(script);
  ASSERT_TRUE(scripted.session) << scripted.session.error();
  auto capabilities = run(imap_capabilities(**scripted.session));
  ASSERT_FALSE(capabilities);
  // The server's text stands alone, without a "could not ..." in front, so the caller can put its
  // own words before it. A BAD answer fails the call just as a refusal would.
  EXPECT_EQ(capabilities.error(), "not now");
}

TEST_F(ImapSessionScripted, ABodyCutMidLiteralLosesTheConnection) {
  ImapScript script;
  script.rules = {
      kLoginOk,
      {"UID FETCH 5 \\(BODY\\.PEEK\\[\\]\\)",
       "* 1 FETCH (UID 5 BODY[] {100}\r\nFrom: a@example.com\r\n", false, ImapRule::Then::kClose}};
  auto scripted = start_scripted(script);
  ASSERT_TRUE(scripted.session) << scripted.session.error();
  ImapSession& s = **scripted.session;
  // Succeeds although the body will be cut: the command went out, and the damage is met when the
  // reply is read. The server announces 100 bytes and sends 21.
  ASSERT_TRUE(run(imap_fetch_body(s, 5, "imap:acc:INBOX:1:5")));
  auto reply = run(imap_next_fetch(s, "imap:acc:INBOX:1:5"));
  ASSERT_FALSE(reply);
  EXPECT_EQ(
      reply.error(),
      "lost the connection fetching 'imap:acc:INBOX:1:5': the server closed the connection in "
      "the middle of a literal");
  // The session remembers why it was lost. A later command fails with that same cause, now under
  // "could not fetch", since this time nothing was sent.
  auto again = run(imap_fetch_body(s, 6, "imap:acc:INBOX:1:6"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(),
            "could not fetch 'imap:acc:INBOX:1:6': the server closed the connection in the middle "
            "of a literal");
}

TEST_F(ImapSessionScripted, RawFetchHandsOnRepliesAndTellsClosedFromLost) {
  ImapScript script;
  // The three fetch rules share one pattern and carry true, so each answers once and they serve
  // the first, second and third fetch in that order. The first reply also puts UID after FLAGS
  // once, as a server may.
  script.rules = {
      kLoginOk,
      {"UID FETCH 1:9 \\(FLAGS\\)",
       "* 1 FETCH (UID 3 FLAGS (\\Seen))\r\n* 2 FETCH (FLAGS () UID 8)\r\n{TAG} OK done\r\n", true},
      {"UID FETCH 1:9 \\(FLAGS\\)", "{TAG} NO [SERVERBUG] try later\r\n", true},
      {"UID FETCH 1:9 \\(FLAGS\\)", "* BYE going away\r\n", true, ImapRule::Then::kClose}};
  auto scripted = start_scripted(script);
  ASSERT_TRUE(scripted.session) << scripted.session.error();
  ImapSession& s = **scripted.session;

  struct Outcome {
    std::expected<ImapStatus, RawFetchError> status;
    std::vector<std::uint32_t> uids;
  };
  // Captures nothing: what a coroutine lambda captures lives in the lambda object and not in the
  // coroutine's frame. The session comes in as a parameter and outlives the call because run
  // blocks.
  auto fetch = [](ImapSession& session) -> asio::awaitable<Outcome> {
    std::vector<std::uint32_t> uids;
    auto collect = [&uids](const FetchReply& reply) {
      if (auto* uid = reply.find("UID"))
        uids.push_back(static_cast<std::uint32_t>(uid->value.number));
    };
    // imap_uid_fetch takes the callback by reference and uses it across suspensions. As a local it
    // stays in this frame, beside the uids it appends to, until the fetch has ended.
    const std::function<void(const FetchReply&)> on_reply = collect;
    auto status = co_await imap_uid_fetch(session, "1:9 (FLAGS)", on_reply);
    co_return Outcome{std::move(status), std::move(uids)};
  };
  auto ok_run = run(fetch(s));
  ASSERT_TRUE(ok_run.status);
  EXPECT_EQ(*ok_run.status, ImapStatus::kOk);
  EXPECT_EQ(ok_run.uids, (std::vector<std::uint32_t>{3, 8}));

  // A NO from the server is a value, not an error: the exchange itself worked. The error side is
  // kept for faults of the connection.
  auto refused = run(fetch(s));
  ASSERT_TRUE(refused.status);
  EXPECT_EQ(status_word(*refused.status), "No");

  auto closed = run(fetch(s));
  ASSERT_FALSE(closed.status);
  // The server said BYE before closing, so the fault is kClosed and the cause carries its text;
  // kLost is a separate kind.
  EXPECT_EQ(closed.status.error().fault, RawFetchFault::kClosed);
  EXPECT_EQ(closed.status.error().cause, "the server ended the session: going away");

  auto after = run(fetch(s));
  ASSERT_FALSE(after.status);
  // The connection ended with the previous fetch, so this one fails before sending and needs no
  // fourth rule in the script.
  EXPECT_EQ(after.status.error().fault, RawFetchFault::kCannotSend);
}

// ---- rules without a server ----------------------------------------------------------------

TEST(ImapSentFolder, SpecialUseFirstThenUsualNamesInTheirOrder) {
  struct Case {
    std::string name;
    std::vector<ListedFolder> folders;
    std::optional<std::string> want;
  };
  // The expected answers fix parts of the order: "[Gmail]/Sent Mail" comes before "Sent Items",
  // and "Sent Messages" before "INBOX.Sent Items", wherever they stand in the listing. "Sent-ish"
  // shows that whole names are compared, not their beginnings.
  const Case cases[] = {
      {"\\Sent wins over a usual name",
       {{"INBOX", false}, {"Sent", false}, {"Outbox", true}},
       "Outbox"},
      {"usual names in their own order",
       {{"INBOX", false}, {"Sent Items", false}, {"[Gmail]/Sent Mail", false}},
       "[Gmail]/Sent Mail"},
      {"case ignored, spelling kept", {{"INBOX", false}, {"SENT ITEMS", false}}, "SENT ITEMS"},
      {"the earlier usual name, not the earlier listed",
       {{"INBOX.Sent Items", false}, {"Sent Messages", false}},
       "Sent Messages"},
      {"none", {{"INBOX", false}, {"Drafts", false}, {"Sent-ish", false}}, std::nullopt},
      {"empty listing", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pick_sent_folder(c.folders), c.want);
  }
}

TEST(ImapCapability, ExactExceptImapVersionAndAuthEntries) {
  // std::set compares strings by exact bytes, so a plain lookup would miss "auth=plain"; the
  // entries that ignore case need a comparison of their own.
  const std::set<std::string> capabilities = {"IMAP4rev1", "X-GM-EXT-1", "AUTH=PLAIN", "IDLE"};
  struct Case {
    std::string_view name;
    bool want;
  };
  // Ignoring case does not loosen the rest of the match: "AUTH=LOGIN" and "IMAP4rev2" share a
  // beginning with entries in the set and are still absent.
  const Case cases[] = {
      {"X-GM-EXT-1", true}, {"x-gm-ext-1", false}, {"IMAP4REV1", true},
      {"imap4rev1", true},  {"auth=plain", true},  {"AUTH=LOGIN", false},
      {"idle", false},      {"IDLE", true},        {"IMAP4rev2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(has_capability(capabilities, c.name), c.want);
  }
}

TEST(ImapServerLabel, GmailByHostAloneIgnoringCase) {
  struct Case {
    std::string_view host;
    std::string_view label;
    std::string_view noun;
  };
  // The whole host is compared, so a longer name that merely begins with the Gmail host is treated
  // as any other server. Such hosts are shown with their capitals as saved.
  const Case cases[] = {
      {"imap.gmail.com", "Gmail", "app password"},
      {"IMAP.Gmail.COM", "Gmail", "app password"},
      {"mail.Example.org", "mail.Example.org", "password"},
      {"imap.gmail.com.example.org", "imap.gmail.com.example.org", "password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(imap_server_label(c.host), c.label);
    EXPECT_EQ(imap_password_noun(c.host), c.noun);
  }
}

}  // namespace
}  // namespace kelm::ingest
