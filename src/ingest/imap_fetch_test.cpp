/*
 * Drives the IMAP reading functions against a real Dovecot server that each fixture test starts
 * for itself, then checks both the returned records and what the server saw or stored. Tests seed
 * mail, run a sync, and feed the cursor JSON of one page into the next sync, the flag sweep or the
 * list walk. Message ids from a sync are what the body fetches take. One ImapSource carries the
 * session from call to call, so a test that needs a new connection must reset it. The last two
 * tests need no server and check the UID selection and cursor bookkeeping by themselves.
 */
#include "ingest/imap_fetch.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ingest/imap_bodies.h"
#include "runtime/runtime.h"
#include "support/dovecot.h"

namespace kelm::ingest {
namespace {

namespace asio = boost::asio;

// The account part of every id the fixture expects. Several tests spell it out in literals such as
// "imap:acct:INBOX:12345:", so changing it here means changing those too.
constexpr std::string_view kAccount = "acct";

// The number n goes into the subject, the Message-ID and the body, which lets a test tell from
// fetched text which message it got. Each line in extra_headers must bring its own CRLF, because
// the blank line that ends the headers follows directly.
std::string message_text(int n, std::string_view from = "Sender <sender@example.org>",
                         std::string_view extra_headers = "") {
  return fmt::format(
      "From: {1}\r\nTo: alice@example.com\r\nSubject: Message {0}\r\n"
      "Message-ID: <m{0}@example.org>\r\nDate: Mon, 2 Mar 2026 09:15:00 +0000\r\n{2}"
      "\r\nBody of message {0}\r\n",
      n, from, extra_headers);
}

// Both ends are included: uid_range(1501, 2500) holds 1000 UIDs. low must not exceed high, or the
// unsigned size may wrap around to a huge count.
std::vector<std::uint32_t> uid_range(std::uint32_t low, std::uint32_t high) {
  std::vector<std::uint32_t> uids(high - low + 1);
  std::iota(uids.begin(), uids.end(), low);
  return uids;
}

// The UIDs of the fetched records of one folder, ascending.
std::vector<std::uint32_t> uids_of(const NewMail& mail, std::string_view folder) {
  std::vector<std::uint32_t> uids;
  for (const auto& record : mail.messages) {
    auto id = parse_imap_id(kAccount, record.id);
    EXPECT_TRUE(id) << id.error();
    // EXPECT_TRUE above records a bad id but does not stop, so the id is tested again before it is
    // used.
    if (id && id->folder == folder) uids.push_back(id->uid);
  }
  // A page mixes new mail with older mail, so sorting makes it comparable with a range. Duplicates
  // are kept, and a UID delivered twice therefore still fails the comparison.
  std::sort(uids.begin(), uids.end());
  return uids;
}

class ImapFetchTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so tests may use dovecot_ without
  // checking it.
  void SetUp() override {
    auto started = support::Dovecot::start();
    ASSERT_TRUE(started) << started.error();
    dovecot_ = std::move(*started);
    // The client has to accept the certificate of this server. The setting lives outside the
    // fixture, which is why TearDown takes it back.
    set_imap_trust_file_for_tests(dovecot_->certificate().string());
    source_.account = std::string(kAccount);
    source_.address = " Alice@Example.com ";
    source_.app_password = "secret123";
    // The server names a user, so the login is "alice" and not the address above. It is the same
    // user that seed() and the doveadm calls work on.
    source_.server = ImapServer{"localhost", dovecot_->imaps_port(), "alice"};
  }

  // Runs before the members are destroyed, so the session goes while both the server and the
  // runtime still exist. After a failed SetUp the session is empty and the reset does nothing.
  void TearDown() override {
    source_.session.reset();
    set_imap_trust_file_for_tests(std::nullopt);
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    // Blocks the test thread until the coroutine has finished on the runtime, so a test never
    // touches source_ while an operation is still using it.
    return runtime_.spawn_future(std::move(task)).get();
  }

  // A failed sync is recorded but the test goes on with an empty page. Callers therefore assert
  // the message count before they index into it. The cursor is not remembered here: nullopt starts
  // from nothing, and continuing means passing cursor_json of an earlier page.
  NewMail sync(std::optional<std::string> cursor) {
    auto mail = run(imap_sync_folders(source_, std::move(cursor)));
    EXPECT_TRUE(mail) << mail.error();
    return mail ? std::move(*mail) : NewMail{};
  }

  // Answers the UID the server gave the message, or 0 after a recorded failure; IMAP never assigns
  // 0 as a UID.
  std::uint32_t seed(const support::SeedMessage& message) {
    auto uid = dovecot_->seed("alice", message);
    EXPECT_TRUE(uid) << uid.error();
    return uid ? *uid : 0;
  }

  // Thousands of messages through doveadm one by one take minutes; written straight into the
  // Maildir, Dovecot numbers them on its next look.
  void seed_bulk(int count) {
    // This is message 1 of the count, which is why the loop below starts at 2.
    seed({.content = message_text(1)});
    auto path = dovecot_->doveadm({"mailbox", "path", "-u", "alice", "INBOX"});
    ASSERT_TRUE(path) << path.error();
    // doveadm ends its output with a newline. Left in place, it would become part of every file
    // name built from the path.
    std::string folder = *path;
    while (!folder.empty() && (folder.back() == '\n' || folder.back() == ' ')) folder.pop_back();
    // The files are created by the test process but must belong to the user and group set here.
    // Giving a file to another user normally takes root rights, so the bulk test depends on them.
    const passwd* user = ::getpwnam("nobody");
    const group* group = ::getgrnam("nogroup");
    ASSERT_TRUE(user != nullptr && group != nullptr);
    for (int n = 2; n <= count; ++n) {
      // Only n differs between the names, so it alone keeps one message from overwriting another.
      const std::string name = fmt::format("{}/new/1772442900.B{}.kelmbulk", folder, n);
      // The stream is a temporary: it is flushed and closed at the end of this statement, so the
      // file is complete before its owner changes.
      std::ofstream(name, std::ios::binary) << message_text(n);
      ASSERT_EQ(::chown(name.c_str(), user->pw_uid, group->gr_gid), 0) << name;
    }
    // Listing the folder is the look that makes Dovecot take in and number the new files. The
    // count then proves that none was missed before a test relies on UIDs 1 to count. The
    // assertions here only leave this helper, not the calling test.
    auto stored = dovecot_->messages("alice", "INBOX");
    ASSERT_TRUE(stored) << stored.error();
    ASSERT_EQ(stored->size(), static_cast<std::size_t>(count));
  }

  // A missing entry is reported together with the whole cursor and answered with a default one.
  // Checking first matters because at() would throw for an unknown folder.
  FolderCursor cursor_entry(const NewMail& mail, const std::string& folder) {
    auto cursor = decode_cursor(mail.cursor_json);
    EXPECT_TRUE(cursor) << cursor.error();
    if (!cursor || !cursor->contains(folder)) {
      ADD_FAILURE() << "no cursor entry for " << folder << " in " << mail.cursor_json;
      return {};
    }
    return cursor->at(folder);
  }

  runtime::Runtime runtime_;  // first in, last out: the session's socket lives on it
  std::unique_ptr<support::Dovecot> dovecot_;
  ImapSource source_;
};

TEST_F(ImapFetchTest, ReadsALargeInboxNewestFirstInChunksOfAThousand) {
  seed_bulk(2500);

  const NewMail first = sync(std::nullopt);
  // With no cursor, all 2500 UIDs are candidates and the largest 1000 are kept, 1501 to 2500. The
  // largest one left out, 1500, becomes the ceiling, and it is itself still to be read.
  EXPECT_EQ(uids_of(first, "INBOX"), uid_range(1501, 2500));
  const FolderCursor after_first = cursor_entry(first, "INBOX");
  EXPECT_EQ(after_first.last_uid, 2500u);
  EXPECT_EQ(after_first.backfill_ceiling, 1500u);
  EXPECT_TRUE(first.resets.empty());
  // Dovecot is not Gmail, so tabs and Spam must stay none, which is different from being present
  // but empty.
  EXPECT_FALSE(first.gmail_tabs);
  EXPECT_FALSE(first.spam);
  // List marks run parallel to the messages: same length, same id at each index.
  ASSERT_EQ(first.list_marks.size(), first.messages.size());
  for (std::size_t i = 0; i < first.messages.size(); ++i) {
    EXPECT_EQ(first.list_marks[i].id, first.messages[i].id);
  }

  // "UID 2501:*" still matches the folder's highest UID, so 2500 comes again and costs one of
  // the thousand.
  const NewMail second = sync(first.cursor_json);
  // The repeated 2500 leaves 999 places for older mail. Counting down from the ceiling 1500 gives
  // 502 to 1500, so the next ceiling is 501.
  std::vector<std::uint32_t> want = uid_range(502, 1500);
  want.push_back(2500);
  EXPECT_EQ(uids_of(second, "INBOX"), want);
  const FolderCursor after_second = cursor_entry(second, "INBOX");
  EXPECT_EQ(after_second.last_uid, 2500u);
  EXPECT_EQ(after_second.backfill_ceiling, 501u);

  const NewMail third = sync(second.cursor_json);
  // The remaining 501 older messages and the repeated 2500 make 502, which fits within 1000.
  // Nothing is left out, so the ceiling disappears and the backfill is over.
  want = uid_range(1, 501);
  want.push_back(2500);
  EXPECT_EQ(uids_of(third, "INBOX"), want);
  const FolderCursor after_third = cursor_entry(third, "INBOX");
  EXPECT_EQ(after_third.last_uid, 2500u);
  EXPECT_EQ(after_third.backfill_ceiling, std::nullopt);

  // New mail between calls is all the next call reads once the folder has been read whole.
  const std::uint32_t fresh = seed({.content = message_text(2501)});
  const NewMail fourth = sync(third.cursor_json);
  EXPECT_EQ(uids_of(fourth, "INBOX"), std::vector<std::uint32_t>{fresh});
  EXPECT_EQ(cursor_entry(fourth, "INBOX").last_uid, fresh);
  EXPECT_EQ(cursor_entry(fourth, "INBOX").backfill_ceiling, std::nullopt);
  ASSERT_EQ(fourth.messages.size(), 1u);
  EXPECT_EQ(fourth.messages[0].subject, "Message 2501");
  EXPECT_EQ(fourth.messages[0].from_email, "sender@example.org");
}

TEST_F(ImapFetchTest, ANewUidValidityAnswersTheOldGenerationAndStartsAgain) {
  seed({.content = message_text(1)});
  seed({.content = message_text(2)});
  const NewMail first = sync(std::nullopt);
  // Kept because the reset prefix expected below must name the old generation, not the new one.
  const std::uint32_t old_validity = cursor_entry(first, "INBOX").uidvalidity;
  ASSERT_NE(old_validity, 0u);
  EXPECT_TRUE(first.recovered.empty());

  auto changed = dovecot_->doveadm(
      {"mailbox", "update", "-u", "alice", "--uid-validity", "12345", "INBOX"});
  ASSERT_TRUE(changed) << changed.error();

  // A stored ceiling of the old generation is ignored, and reading starts again at UID 1.
  ImapCursor stored = *decode_cursor(first.cursor_json);
  // If this ceiling or the old last_uid of 2 were carried into the new generation, messages could
  // be skipped; the new generation has to deliver both UIDs.
  stored["INBOX"].backfill_ceiling = 1;
  const NewMail second = sync(encode_cursor(stored));
  // A reset is an id prefix that covers every message of the old generation. The closing colon
  // ends the number, so generation 12 cannot also match ids of generation 123.
  EXPECT_EQ(second.resets,
            std::vector<std::string>{fmt::format("imap:acct:INBOX:{}:", old_validity)});
  // The founder is told that the folder's mail and texts are all read again.
  EXPECT_EQ(second.recovered,
            std::vector<std::string>{
                "reading 'INBOX' again from the beginning: the mail server numbered its messages "
                "anew (a new UIDVALIDITY), so every message in it and its text is downloaded "
                "again"});
  EXPECT_EQ(uids_of(second, "INBOX"), (std::vector<std::uint32_t>{1, 2}));
  ASSERT_FALSE(second.messages.empty());
  EXPECT_TRUE(second.messages[0].id.starts_with("imap:acct:INBOX:12345:"));
  const FolderCursor entry = cursor_entry(second, "INBOX");
  EXPECT_EQ(entry.uidvalidity, 12345u);
  EXPECT_EQ(entry.last_uid, 2u);
  EXPECT_EQ(entry.backfill_ceiling, std::nullopt);
}

// Direction follows two rules: mail in Sent is outbound whoever the From header names, and mail
// elsewhere is outbound only when it comes from the mailbox's own address. The third message has a
// foreign sender to separate the two.
TEST_F(ImapFetchTest, ReadsTheSentFolderByNameAndTellsDirections) {
  seed({.content = message_text(1)});
  seed({.content = message_text(2, "Alice <alice@example.com>")});
  seed({.folder = "Sent", .content = message_text(3, "Someone Else <else@example.org>")});

  const NewMail mail = sync(std::nullopt);
  ASSERT_EQ(mail.messages.size(), 3u);
  // INBOX first, then the Sent folder.
  EXPECT_TRUE(mail.messages[0].id.starts_with("imap:acct:INBOX:"));
  EXPECT_TRUE(mail.messages[2].id.starts_with("imap:acct:Sent:"));
  EXPECT_EQ(mail.messages[0].direction, "inbound");
  EXPECT_EQ(mail.messages[1].direction, "outbound");  // from the mailbox's own address
  EXPECT_EQ(mail.messages[2].direction, "outbound");  // everything in Sent
  // UIDs count per folder, so the single Sent message has UID 1 although it was seeded third.
  EXPECT_EQ(cursor_entry(mail, "Sent").last_uid, 1u);
  EXPECT_EQ(cursor_entry(mail, "INBOX").last_uid, 2u);
}

TEST_F(ImapFetchTest, AReadableSenderInABrokenFromHeaderKeepsTheMessage) {
  struct Case {
    std::string from;
    std::optional<std::string> email;
  };
  // An address that can still be read is expected with its letter case unchanged, even after a
  // quoted name with backslashes or without the closing bracket. With nullopt the message is
  // expected to be absent from the page.
  const Case cases[] = {
      {R"(qvaC:"\My Documents\...\50 FROM fields newaddresses.txt" <bhOurbestmonth@yahoo.com>)",
       "bhOurbestmonth@yahoo.com"},
      {"Bob <bob@example.org", "bob@example.org"},
      {"Bob (bob@example.org)", "bob@example.org"},
      {"John Smith", std::nullopt},
      {"undisclosed-recipients:;", std::nullopt},
  };
  std::map<std::uint32_t, const Case*> by_uid;
  // The map points into the cases array, which outlives it. All five messages share one
  // Message-ID, so the UID is what ties a result to its case.
  for (const auto& c : cases) by_uid[seed({.content = message_text(1, c.from)})] = &c;

  const NewMail mail = sync(std::nullopt);
  std::map<std::uint32_t, std::string> stored;
  for (const auto& record : mail.messages) {
    auto id = parse_imap_id(kAccount, record.id);
    ASSERT_TRUE(id) << id.error();
    stored[id->uid] = record.from_email;
  }
  // Walks the seeded messages and not the fetched ones; otherwise a message that was wrongly
  // dropped would go unnoticed.
  for (const auto& [uid, c] : by_uid) {
    SCOPED_TRACE(c->from);
    const auto found = stored.find(uid);
    EXPECT_EQ(found == stored.end() ? std::nullopt : std::optional<std::string>(found->second),
              c->email);
  }
}

TEST_F(ImapFetchTest, AnUnreadableCursorFailsTheCall) {
  // The cursor has to be decoded before any sign-in, which the empty session at the end shows.
  auto mail = run(imap_sync_folders(source_, std::string("{not json")));
  ASSERT_FALSE(mail);
  EXPECT_TRUE(mail.error().starts_with("could not read the stored IMAP cursor: ")) << mail.error();
  // Nothing was asked of the server.
  EXPECT_FALSE(source_.session);
}

TEST_F(ImapFetchTest, FetchesABodyWithoutMarkingItRead) {
  const std::uint32_t uid = seed(
      {.content =
           "From: Bob <bob@example.org>\r\nTo: Alice <alice@example.com>, carol@example.org\r\n"
           "Cc: Dan <dan@example.org>\r\nSubject: Plans\r\nMessage-ID: <plans@example.org>\r\n"
           "MIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=b\r\n\r\n"
           "--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nSee you at nine.\r\n"
           "--b\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>See you at <b>nine</b>.</p>\r\n"
           "--b--\r\n"});
  const NewMail mail = sync(std::nullopt);
  ASSERT_EQ(mail.messages.size(), 1u);
  const std::string id = mail.messages[0].id;

  auto body = run(imap_fetch_bodies(source_, id));
  ASSERT_TRUE(body) << body.error();
  ASSERT_TRUE(*body);
  // Display names are removed and only the bare addresses remain, in header order.
  EXPECT_EQ((*body)->to, (std::vector<std::string>{"alice@example.com", "carol@example.org"}));
  EXPECT_EQ((*body)->cc, std::vector<std::string>{"dan@example.org"});
  ASSERT_TRUE((*body)->text);
  EXPECT_NE((*body)->text->find("See you at nine."), std::string::npos);
  ASSERT_TRUE((*body)->html);
  EXPECT_NE((*body)->html->find("<b>nine</b>"), std::string::npos);

  // The flags are read from the server itself. Fetching with BODY.PEEK leaves \Seen alone, while a
  // plain BODY fetch would set it.
  auto stored = dovecot_->messages("alice", "INBOX");
  ASSERT_TRUE(stored) << stored.error();
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].uid, uid);
  EXPECT_EQ(std::count((*stored)[0].flags.begin(), (*stored)[0].flags.end(), "\\Seen"), 0);
}

TEST_F(ImapFetchTest, AGoneBodyIsNothingAndKeepsTheSession) {
  const std::uint32_t gone = seed({.content = message_text(1)});
  seed({.content = message_text(2)});
  const NewMail mail = sync(std::nullopt);
  ASSERT_EQ(mail.messages.size(), 2u);
  auto expunged = dovecot_->expunge("alice", "INBOX", gone);
  ASSERT_TRUE(expunged) << expunged.error();
  // Kept only to compare addresses: an unchanged pointer means the session was not dropped and
  // replaced.
  const ImapSession* session = source_.session.get();
  ASSERT_NE(session, nullptr);

  auto first = run(imap_fetch_bodies(source_, mail.messages[0].id));
  // Two layers are checked: the call succeeds, and the optional inside it is empty. A missing
  // message is an answer, not an error, so the caller has no reason to drop the session.
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(*first);
  EXPECT_EQ(source_.session.get(), session);

  // The next body comes over the same connection.
  auto second = run(imap_fetch_bodies(source_, mail.messages[1].id));
  ASSERT_TRUE(second) << second.error();
  ASSERT_TRUE(*second);
  EXPECT_EQ(source_.session.get(), session);
  ASSERT_TRUE((*second)->text);
  EXPECT_NE((*second)->text->find("Body of message 2"), std::string::npos);

  // A generation that no longer exists is gone too.
  auto other_generation =
      run(imap_fetch_bodies(source_, imap_message_id(kAccount, "INBOX", 1, 2)));
  // UID 2 still exists in the current generation. The id names UIDVALIDITY 1, so returning that
  // body would attach the text of one message to the id of another.
  ASSERT_TRUE(other_generation) << other_generation.error();
  EXPECT_FALSE(*other_generation);
}

// The commands Dovecot received that open a folder or fetch a body, in order.
std::vector<std::string> opens_and_fetches(const support::Dovecot& dovecot) {
  // A log that cannot be read fails the test and is then treated as empty, so the loop simply
  // finds nothing.
  auto commands = dovecot.commands();
  EXPECT_TRUE(commands) << commands.error();
  std::vector<std::string> kept;
  for (const auto& command : commands.value_or(std::vector<std::string>{}))
    if (command.starts_with("EXAMINE ") || command.find("BODY.PEEK[]") != std::string::npos)
      kept.push_back(command);
  return kept;
}

TEST_F(ImapFetchTest, BodiesOfTheFolderLeftOpenAreFetchedWithoutOpeningItAgain) {
  for (int n = 1; n <= 3; ++n) seed({.content = message_text(n)});
  seed({.folder = "Sent", .content = message_text(4)});
  const NewMail mail = sync(std::nullopt);
  ASSERT_EQ(mail.messages.size(), 4u);
  const auto before = dovecot_->commands();
  ASSERT_TRUE(before) << before.error();
  // Marks where the sync's commands end in the server's log, so that the body fetches can be
  // compared on their own.
  const std::size_t sync_commands = before->size();

  // INBOX 1 and 2, then Sent, then INBOX 3: each change of folder opens the folder anew.
  for (const std::size_t index : {0u, 1u, 3u, 2u}) {
    auto body = run(imap_fetch_bodies(source_, mail.messages[index].id));
    ASSERT_TRUE(body) << body.error();
    ASSERT_TRUE(*body);
    ASSERT_TRUE((*body)->text);
    // The page lists INBOX before Sent, so index 3 is the message seeded fourth. That makes index
    // + 1 the number in each body, although the Sent message has UID 1.
    EXPECT_NE((*body)->text->find(fmt::format("Body of message {}", index + 1)),
              std::string::npos);
  }
  auto after = dovecot_->commands();
  ASSERT_TRUE(after) << after.error();
  const std::vector<std::string> body_commands(after->begin() + sync_commands, after->end());
  // The exact list matters: the second INBOX body has no EXAMINE before it, and an extra command
  // of any kind would fail the comparison.
  EXPECT_EQ(body_commands, (std::vector<std::string>{
                               "EXAMINE \"INBOX\"", "UID FETCH 1 (BODY.PEEK[])",
                               "UID FETCH 2 (BODY.PEEK[])", "EXAMINE \"Sent\"",
                               "UID FETCH 1 (BODY.PEEK[])", "EXAMINE \"INBOX\"",
                               "UID FETCH 3 (BODY.PEEK[])"}));

  // Another command in between (the next page of new mail) opens the folder again for the next
  // body, and so does a new session.
  sync(mail.cursor_json);
  ASSERT_TRUE(run(imap_fetch_bodies(source_, mail.messages[0].id)));
  source_.session.reset();
  ASSERT_TRUE(run(imap_fetch_bodies(source_, mail.messages[1].id)));
  // The sync in between also opens folders, so only the last four entries belong to the two body
  // fetches.
  const auto all = opens_and_fetches(*dovecot_);
  ASSERT_GE(all.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(all.end() - 4, all.end()),
            (std::vector<std::string>{"EXAMINE \"INBOX\"", "UID FETCH 1 (BODY.PEEK[])",
                                      "EXAMINE \"INBOX\"", "UID FETCH 2 (BODY.PEEK[])"}));
}

TEST_F(ImapFetchTest, ABodyIdOfAnotherAccountIsRefused) {
  // The id is well formed and only its account part differs from "acct", so the refusal rests on
  // the account alone.
  auto body = run(imap_fetch_bodies(source_, "imap:other:INBOX:7:42"));
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error(), "'imap:other:INBOX:7:42' is not an IMAP id for this account");
}

TEST_F(ImapFetchTest, TheFlagSweepRereadsFlagsChangedOnTheServer) {
  const std::uint32_t a = seed({.content = message_text(1)});
  const std::uint32_t b = seed({.content = message_text(2), .flags = {"\\Seen"}});
  const NewMail mail = sync(std::nullopt);
  const std::uint32_t validity = cursor_entry(mail, "INBOX").uidvalidity;
  const auto id_of = [&](std::uint32_t uid) {
    return imap_message_id(kAccount, "INBOX", validity, uid);
  };

  auto first = run(imap_sweep_flags(source_, mail.cursor_json, std::nullopt));
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->entries.size(), 2u);
  // The entries come in ascending UID order here, so index 0 is message a and index 1 is message
  // b.
  EXPECT_EQ(first->entries[0].id, id_of(a));
  EXPECT_FALSE(first->entries[0].is_read);
  EXPECT_EQ(first->entries[1].id, id_of(b));
  EXPECT_TRUE(first->entries[1].is_read);

  // The two messages swap their read state, and a also gains a star, so results left over from the
  // first sweep could not pass.
  ASSERT_TRUE(dovecot_->change_flags("alice", "INBOX", a, support::FlagChange::Add,
                                     {"\\Seen", "\\Flagged"}));
  ASSERT_TRUE(dovecot_->change_flags("alice", "INBOX", b, support::FlagChange::Remove,
                                     {"\\Seen"}));

  // A fresh cycle (no saved state) sees the change.
  auto second = run(imap_sweep_flags(source_, mail.cursor_json, std::nullopt));
  ASSERT_TRUE(second) << second.error();
  ASSERT_EQ(second->entries.size(), 2u);
  EXPECT_TRUE(second->entries[0].is_read);
  EXPECT_TRUE(second->entries[0].is_starred);
  EXPECT_FALSE(second->entries[1].is_read);
  EXPECT_FALSE(second->entries[1].is_starred);

  // The cycle that just completed is not swept again within a day, and nothing connects.
  source_.session.reset();
  auto third = run(imap_sweep_flags(source_, mail.cursor_json, second->state));
  ASSERT_TRUE(third) << third.error();
  EXPECT_TRUE(third->entries.empty());
  // The state comes back unchanged, so saving it again does not move the time of the next cycle.
  // The session was reset beforehand because any sign-in would leave one in source_.
  EXPECT_EQ(third->state, second->state);
  EXPECT_FALSE(source_.session);
}

TEST_F(ImapFetchTest, TheListWalkGivesEachMessageItsListLevel) {
  // One message for each way to a level: List-Id gives 2, List-Unsubscribe or bulk precedence
  // gives 1, and no such header gives 0. The mailbox is fresh, so their UIDs are 1 to 4 in this
  // order.
  seed({.content = message_text(1, "A <a@example.org>", "List-Id: <team.example.org>\r\n")});
  seed({.content = message_text(2, "B <b@example.org>",
                                "List-Unsubscribe: <mailto:off@example.org>\r\n")});
  seed({.content = message_text(3, "C <c@example.org>", "Precedence: bulk\r\n")});
  seed({.content = message_text(4)});
  const NewMail mail = sync(std::nullopt);
  const std::uint32_t validity = cursor_entry(mail, "INBOX").uidvalidity;

  auto walked = run(imap_walk_lists(source_, mail.cursor_json, std::nullopt));
  ASSERT_TRUE(walked) << walked.error();
  std::vector<std::pair<std::string, std::int64_t>> marks;
  for (const auto& mark : walked->entries) marks.emplace_back(mark.id, mark.level);
  const auto id_of = [&](std::uint32_t uid) {
    return imap_message_id(kAccount, "INBOX", validity, uid);
  };
  EXPECT_EQ(marks, (std::vector<std::pair<std::string, std::int64_t>>{
                       {id_of(1), 2}, {id_of(2), 1}, {id_of(3), 1}, {id_of(4), 0}}));
  // The new-mail fetch gave the same levels from its envelopes.
  for (const auto& mark : mail.list_marks) {
    // Levels are computed on two paths, from envelopes during a sync and from headers during the
    // walk. Matching by id keeps the two from drifting apart.
    const auto same = std::find_if(marks.begin(), marks.end(),
                                   [&](const auto& m) { return m.first == mark.id; });
    ASSERT_NE(same, marks.end());
    EXPECT_EQ(same->second, mark.level) << mark.id;
  }

  // A completed walk is not walked again while the generation stays.
  auto again = run(imap_walk_lists(source_, mail.cursor_json, walked->state));
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->entries.empty());
}

TEST_F(ImapFetchTest, TheSweepRefusesAnUnreadableCursor) {
  auto swept = run(imap_sweep_flags(source_, "[1,2", std::nullopt));
  ASSERT_FALSE(swept);
  // The sentence differs from that of imap_sync_folders, which says "the stored IMAP cursor"; each
  // test holds its own wording.
  EXPECT_TRUE(swept.error().starts_with("could not read the IMAP cursor: ")) << swept.error();
}

TEST(NewestUids, KeepsTheLargestAndNamesTheOneJustBelow) {
  struct Case {
    std::vector<std::uint32_t> uids;
    std::size_t n;
    std::vector<std::uint32_t> kept;
    bool cut;
    std::uint32_t left_behind;
  };
  // The edges are n above and equal to the size, where nothing is cut, and n of 0. From 9, 2, 7, 4
  // with n = 2, the kept UIDs are 7 and 9 and the one just below is 4. With n = 0 everything is
  // left behind, so 9 is named; an empty list is never cut.
  const Case cases[] = {
      {{5, 1, 3}, 5, {1, 3, 5}, false, 0},
      {{5, 1, 3}, 3, {1, 3, 5}, false, 0},
      {{9, 2, 7, 4}, 2, {7, 9}, true, 4},
      {{9, 2}, 0, {}, true, 9},
      {{}, 0, {}, false, 0},
  };
  for (const auto& c : cases) {
    const NewestUids got = newest_uids(c.uids, c.n);
    EXPECT_EQ(got.kept, c.kept);
    EXPECT_EQ(got.cut, c.cut);
    // left_behind has a meaning only after a cut, so its value is not checked otherwise.
    if (c.cut) {
      EXPECT_EQ(got.left_behind, c.left_behind);
    }
  }
}

TEST(RecordFolderCursor, NeverMovesDownAndResetsOnANewGeneration) {
  ImapCursor cursor;
  // A first entry replaces nothing, so the answer is false.
  EXPECT_FALSE(record_folder_cursor(cursor, "INBOX", 7, 500, 40));
  EXPECT_EQ(cursor["INBOX"].last_uid, 500u);

  // Within one generation 499 does not lower 500, but the ceiling is taken as given: passing
  // nullopt clears 40, which is how a finished backfill is recorded.
  EXPECT_FALSE(record_folder_cursor(cursor, "INBOX", 7, 499, std::nullopt));
  EXPECT_EQ(cursor["INBOX"].last_uid, 500u);
  EXPECT_EQ(cursor["INBOX"].backfill_ceiling, std::nullopt);

  // Under a new UIDVALIDITY the old UIDs mean nothing, so last_uid may fall from 500 to 3, and
  // true tells the caller that a generation ended.
  EXPECT_TRUE(record_folder_cursor(cursor, "INBOX", 8, 3, 1));
  EXPECT_EQ(cursor["INBOX"].uidvalidity, 8u);
  EXPECT_EQ(cursor["INBOX"].last_uid, 3u);
  EXPECT_EQ(cursor["INBOX"].backfill_ceiling, 1u);
}

}  // namespace
}  // namespace kelm::ingest
