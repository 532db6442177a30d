// The whole road from a real Dovecot mailbox into the index file: the IMAP source and the ingest
// driver together, pass after pass, as the mail pass runs them.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/time.h"
#include "index/accounts.h"
#include "ingest/imap_bodies.h"
#include "ingest/imap_session.h"
#include "ingest/imap_source.h"
#include "ingest/imap_state.h"
#include "ingest/ingest_driver.h"
#include "runtime/runtime.h"
#include "store/settings.h"
#include "support/dovecot.h"
#include "support/index_fixture.h"

namespace kelm::ingest {
namespace {

using namespace std::chrono_literals;

// This becomes the stored account id, and the tests spell it out literally in id patterns such as
// 'imap:acct:Sent:%' and in the chain prefix "acct|". Changing it means changing those strings
// too.
constexpr std::string_view kImapAccount = "acct";
// The address given to the account row. Mail in INBOX sent from it is expected to be stored with
// direction "out", which the "Note to self" message relies on.
constexpr std::string_view kFounder = "founder@acme.example";
// The instant the passes run at; every message arrived before it.
constexpr std::string_view kImapNow = "2026-03-10T09:00:00.000Z";

// The whole message text: headers as given, then the body after one blank line.
std::string mail(std::vector<std::string> headers, std::string_view body) {
  // Two headers "A: 1" and "B: 2" with body "x" give "A: 1\r\nB: 2\r\n\r\nx". Headers are passed
  // without line ends, while the body must bring its own.
  std::string text;
  for (const auto& header : headers) text += header + "\r\n";
  // The empty line ends the header block. Without it the first body line would be read as one more
  // header.
  text += "\r\n";
  text += body;
  return text;
}

// Arrival times: minute `n` of a February day sequence, so later numbers arrive later.
std::chrono::system_clock::time_point arrival(int minute) {
  // Minutes simply run over into later days: arrival(1500) is 2026-02-02T01:00Z. The highest
  // number in use, 2501, is still on 2 February and so well before kImapNow.
  return parse_rfc3339("2026-02-01T00:00:00.000Z").value() + std::chrono::minutes(minute);
}

// Gives the text form that the received_at column is compared with, cut to milliseconds, for
// instance "2026-02-02T17:40:00.000Z" for arrival(2500).
std::string utc_text(std::chrono::system_clock::time_point t) {
  return format_rfc3339(std::chrono::time_point_cast<std::chrono::milliseconds>(t));
}

// One message of the corpus whose stored row the test checks by its subject.
struct Known {
  // Either "INBOX" or "Sent". corpus() counts every value other than "INBOX" as Sent, so a third
  // folder here would upset the filler totals.
  std::string folder;
  std::string subject;  // as stored, decoded
  // Complete "Name: value" lines in raw, still encoded form. mail() adds the line ends.
  std::vector<std::string> headers;
  std::string body;
};

// The mail the founder's mailbox holds besides the filler: replies, list and machine mail, the
// founder's own, encoded words, HTML-only and multipart bodies, and damaged messages.
std::vector<Known> known_messages() {
  // Shared by the two INBOX messages of the budget conversation. Their Message-ID, In-Reply-To and
  // References headers tie them to the Sent reply between them, so all three must end in one
  // chain.
  const std::string from_dana = "From: Dana Client <dana@client.example>";
  const std::string to_founder = "To: Founder <founder@acme.example>";
  // Order matters: corpus() hands out arrival times in list order, and the test expects the last
  // entry, "Absurd date", to carry the very last arrival minute. Subjects must stay unique,
  // because column_of() finds rows by subject alone. Add new entries before the last one.
  return {
      {"INBOX", "Budget for Q2",
       {from_dana, to_founder, "Subject: Budget for Q2", "Message-ID: <budget@client.example>",
        "Date: Mon, 2 Feb 2026 10:00:00 +0100"},
       "Could you send the Q2 budget?\r\n"},
      {"Sent", "Re: Budget for Q2",
       {"From: Founder <founder@acme.example>", "To: Dana Client <dana@client.example>",
        "Subject: Re: Budget for Q2", "Message-ID: <budget-1@acme.example>",
        "In-Reply-To: <budget@client.example>", "References: <budget@client.example>"},
       "Attached.\r\n"},
      {"INBOX", "Re: Re: Budget for Q2",
       {from_dana, to_founder, "Subject: Re: Re: Budget for Q2",
        "Message-ID: <budget-2@client.example>", "In-Reply-To: <budget-1@acme.example>",
        "References: <budget@client.example> <budget-1@acme.example>"},
       "Thanks, looks fine.\r\n"},
      {"INBOX", "Newsletter: this week in Rust",
       {"From: Rust Weekly <news@lists.rust.example>", to_founder,
        "Subject: Newsletter: this week in Rust", "List-Id: Rust Weekly <weekly.rust.example>",
        "List-Unsubscribe: <mailto:leave@lists.rust.example>", "Precedence: list"},
       "Issue 600.\r\n"},
      {"INBOX", "Special offer for you",
       {"From: Shop <deals@shop.example>", to_founder, "Subject: Special offer for you",
        "List-Unsubscribe: <https://shop.example/leave>"},
       "Everything must go.\r\n"},
      {"INBOX", "Your sign-in code",
       {"From: no-reply@accounts.example", to_founder, "Subject: Your sign-in code"},
       "Code 123456.\r\n"},
      {"INBOX", "Payment failed for invoice 1042",
       {"From: Billing <billing@saas.example>", to_founder,
        "Subject: Payment failed for invoice 1042"},
       "Please update your card.\r\n"},
      {"INBOX", "Accepted: Planning meeting",
       {"From: Eve Colleague <eve@partner.example>", to_founder,
        "Subject: Accepted: Planning meeting"},
       "See you.\r\n"},
      {"INBOX", "Note to self",
       {"From: Founder <founder@acme.example>", to_founder, "Subject: Note to self"},
       "Call the bank.\r\n"},
      {"INBOX", "Grüße aus München",
       {"From: =?UTF-8?Q?J=C3=BCrgen_M=C3=BCller?= <juergen@example.de>", to_founder,
        "Subject: =?UTF-8?Q?Gr=C3=BC=C3=9Fe_aus_M=C3=BCnchen?="},
       "Bis bald.\r\n"},
      {"INBOX", "Café tonight",
       {"From: =?ISO-8859-1?Q?Ren=E9e?= <renee@example.fr>", to_founder,
        "Subject: =?ISO-8859-1?Q?Caf=E9?= tonight"},
       "At eight.\r\n"},
      {"INBOX", "Only HTML",
       {"From: Frank <frank@example.org>", to_founder, "Subject: Only HTML", "MIME-Version: 1.0",
        "Content-Type: text/html; charset=utf-8"},
       "<html><body><p>Hello <b>there</b></p></body></html>\r\n"},
      {"INBOX", "Two ways",
       {"From: Gina <gina@example.org>", to_founder, "Subject: Two ways", "MIME-Version: 1.0",
        "Content-Type: multipart/alternative; boundary=\"sep\""},
       "--sep\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nPlain words\r\n"
       "--sep\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>Rich words</p>\r\n"
       "--sep--\r\n"},
      {"INBOX", "Broken parts",
       {"From: Hal <hal@example.org>", to_founder, "Subject: Broken parts", "MIME-Version: 1.0",
        "Content-Type: multipart/mixed; boundary=\"never-seen\""},
       "This text was meant to be split into parts\r\nbut the boundary never comes.\r\n"},
      {"INBOX", "Unknown charset",
       {"From: Ivy <ivy@example.org>", to_founder, "Subject: Unknown charset",
        "MIME-Version: 1.0", "Content-Type: text/plain; charset=x-no-such-charset",
        "Content-Transfer-Encoding: 8bit"},
       "Caf\xe9 \xff\xfe ok\r\n"},
      {"INBOX", "Absurd date",
       {"From: Jo <jo@example.org>", to_founder, "Subject: Absurd date",
        "Date: Thu, 45 Foo 99999 99:99:99 +9999"},
       "Sent from the future.\r\n"},
  };
}

// Includes the known INBOX messages. At a thousand INBOX messages in the first pass and 999 older
// ones in the second, 2,200 leaves 201 for a third, so the counts expected from those passes
// depend on this number.
constexpr int kInboxTotal = 2200;
// Small enough for the first pass to take the whole folder, so later passes meet just its top UID.
constexpr int kSentTotal = 300;

// 2,500 messages: filler in both folders (every fifth one a reply to the one before it, a few
// from machine senders and lists), then the known messages as the newest of all.
std::vector<support::SeedMessage> corpus() {
  // The filler is sized around the known messages so that the folder totals stay fixed. With 15
  // known messages in INBOX and 1 in Sent, the loops make 2,185 and 299 filler messages, 2,500 in
  // all.
  const auto known = known_messages();
  int known_inbox = 0;
  for (const auto& k : known) known_inbox += k.folder == "INBOX" ? 1 : 0;
  const int known_sent = static_cast<int>(known.size()) - known_inbox;

  std::vector<support::SeedMessage> seeds;
  // One counter runs through all three loops, so every message gets its own arrival minute and the
  // known messages, added last, get the latest ones: 2485 to 2500.
  int minute = 0;
  for (int n = 1; n <= kInboxTotal - known_inbox; ++n) {
    // From must stay the first element, because the machine-sender branch below replaces
    // headers[0].
    std::vector<std::string> headers = {
        fmt::format("From: Person {0} <person{0}@corp{1}.example>", n, n % 13),
        "To: founder@acme.example", fmt::format("Message-ID: <inbox-{}@filler.example>", n)};
    std::string subject = fmt::format("Subject: Project {} update", n);
    // The branches exclude each other in this order: 35 is a reply although 7 divides it, and 77
    // gets the machine sender but no List-Id.
    if (n % 5 == 0) {
      subject = fmt::format("Subject: Re: Project {} update", n - 1);
      headers.push_back(fmt::format("In-Reply-To: <inbox-{}@filler.example>", n - 1));
      headers.push_back(fmt::format("References: <inbox-{}@filler.example>", n - 1));
    } else if (n % 7 == 0) {
      headers[0] = fmt::format("From: Alerts <noreply@service{}.example>", n % 3);
    } else if (n % 11 == 0) {
      headers.push_back("List-Id: <team.lists.example>");
    }
    headers.push_back(subject);
    // Even numbers are seeded as read, odd ones as unread. The flag checks later rely on messages
    // 1 and 3 starting out unread and unstarred.
    seeds.push_back({.folder = "INBOX",
                     .content = mail(headers, fmt::format("Filler body {}\r\n", n)),
                     .flags = n % 2 == 0 ? std::vector<std::string>{"\\Seen"}
                                         : std::vector<std::string>{},
                     .received = arrival(++minute)});
  }
  for (int n = 1; n <= kSentTotal - known_sent; ++n) {
    seeds.push_back({.folder = "Sent",
                     .content = mail({"From: Founder <founder@acme.example>",
                                      fmt::format("To: person{0}@corp{1}.example", n, n % 13),
                                      fmt::format("Subject: Sent note {}", n),
                                      fmt::format("Message-ID: <sent-{}@acme.example>", n)},
                                     "Sent filler\r\n"),
                     .flags = {"\\Seen"},
                     .received = arrival(++minute)});
  }
  // These must stay last: the body checks after the third pass expect them to be at the front of
  // the newest-first body queue. They carry no flags.
  for (const auto& k : known) {
    seeds.push_back(
        {.folder = k.folder, .content = mail(k.headers, k.body), .received = arrival(++minute)});
  }
  return seeds;
}

// Gives each test its own Dovecot server, a store with one IMAP account and a fixed clock. A test
// seeds mail through dovecot_, calls pass() as often as it needs, and then compares the returned
// report, the recorded events and the database rows with each other.
class IngestImapTest : public index::testing::IndexTest {
 protected:
  void SetUp() override {
    IndexTest::SetUp();
    // The clock is fixed before any pass runs, so last_sync_at can be compared with an exact text.
    set_test_now(parse_rfc3339(kImapNow).value());
    auto started = support::Dovecot::start();
    ASSERT_TRUE(started) << started.error();
    dovecot_ = std::move(*started);
    // The sessions connect to the server's IMAPS port, so its certificate has to be trusted before
    // the first pass. The setting outlives the fixture object, which is why TearDown() clears it.
    set_imap_trust_file_for_tests(dovecot_->certificate().string());
    auto inserted = index::insert_mail_account(
        store(), index::new_mail_account(kImapAccount, "imap", kFounder, "mail.acct"));
    ASSERT_TRUE(inserted) << inserted.error();
  }

  // googletest runs this even when an assertion in SetUp() failed, so the next test does not
  // inherit the trust file or the fixed clock.
  void TearDown() override {
    set_imap_trust_file_for_tests(std::nullopt);
    clear_test_now();
  }

  // Reads the row afresh on each call, so the cursor and sync time are those the latest pass
  // stored. With no row the expectation fails and an empty row is returned, which lets the test go
  // on without reading past the end.
  index::MailAccountRow account() {
    auto rows = index::list_mail_accounts(store());
    EXPECT_TRUE(rows && rows->size() == 1);
    return rows && !rows->empty() ? rows->front() : index::MailAccountRow{};
  }

  // One pass as the mail pass makes it: a fresh source over the stored row, dropped afterwards.
  Result<IngestReport> pass() {
    // Taken from the store at each pass, so this pass starts from the cursor the previous one
    // saved; nothing is carried over in memory.
    const index::MailAccountRow row = account();
    auto source = make_imap_source(row.id, row.address, "secret123",
                                   ImapServer{"localhost", dovecot_->imaps_port(), "alice"});
    ProgressChannel channel = [this](const nlohmann::ordered_json& event) {
      // The pass runs on the runtime while the test thread waits, so events_ is shared between
      // threads and is touched under the mutex.
      std::lock_guard lock(events_mutex_);
      events_.push_back(event);
    };
    {
      std::lock_guard lock(events_mutex_);
      // Cleared before the pass is spawned, so events() afterwards holds the events of the latest
      // pass alone.
      events_.clear();
    }
    // The source, channel and row are locals here, so the pass has to finish before this function
    // returns.
    auto future = runtime_.spawn_future(run_ingest_pass(*source, channel, row, store()));
    // Only a safety net against a hang; nothing here depends on time.
    if (future.wait_for(300s) != std::future_status::ready) {
      ADD_FAILURE() << "the pass did not finish";
      // Returning instead would destroy the source, channel and row while the pass might still be
      // using them, so a hang ends the whole test process.
      std::abort();
    }
    return future.get();
  }

  // Returns a copy made under the lock, so callers can index into it freely and keep it across
  // later passes.
  std::vector<nlohmann::ordered_json> events() {
    std::lock_guard lock(events_mutex_);
    return events_;
  }

  // Dovecot picks the UIDVALIDITY, so the expected cursors and ids have to be built from what the
  // server reports.
  std::uint32_t uidvalidity(const std::string& folder) {
    auto out = dovecot_->doveadm(
        {"-f", "flow", "mailbox", "status", "-u", "alice", "uidvalidity", folder});
    EXPECT_TRUE(out) << out.error();
    if (!out) return 0;
    // An output such as "INBOX uidvalidity=1700000000" gives 1700000000: the number starts after
    // the equals sign, and stoul stops at the line end.
    const auto equals = out->find('=');
    return static_cast<std::uint32_t>(std::stoul(out->substr(equals + 1)));
  }

  // The stored row's column for the message with this subject ("none" when there is no row).
  std::string column_of(std::string_view column, std::string_view subject) {
    std::string quoted;
    // A single quote inside an SQL string is written twice, so "it's" becomes "it''s".
    for (char c : subject) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    return scalar(fmt::format("SELECT {} FROM messages WHERE subject = '{}'", column, quoted));
  }

  // Takes the UID out of the stored row's id, so the message must already have been read by a
  // pass. On a failed parse the result is 0, which IMAP gives to no message.
  std::uint32_t uid_of(std::string_view subject) {
    auto id = parse_imap_id(kImapAccount, column_of("id", subject));
    EXPECT_TRUE(id) << id.error();
    return id ? id->uid : 0;
  }

  std::uint64_t count_where(std::string_view condition) {
    return std::stoull(scalar("SELECT COUNT(*) FROM messages WHERE " + std::string(condition)));
  }

  // The done report's counts against the rows of the database file.
  void expect_report_matches_store(const IngestReport& report, std::uint64_t fetched_before,
                                   std::uint64_t gone_before) {
    // The two "before" arguments are totals from earlier passes, since the report counts one pass
    // while the table holds them all. With 600 bodies stored and 200 fetched now, 800 rows must be
    // available.
    EXPECT_EQ(count_where("server_body_state = 'available'"),
              fetched_before + report.bodies_fetched);
    EXPECT_EQ(count_where("server_body_state = 'not_found'"), gone_before + report.bodies_gone);
    EXPECT_EQ(count_where("noise_class IS NULL"), 0u);
    // The chain figures describe the whole table, not the rows of one pass. Three chains of 3, 1
    // and 1 messages mean chains 3, largest 3 and singletons 2.
    EXPECT_EQ(scalar("SELECT COUNT(DISTINCT chain_id) FROM messages"),
              std::to_string(report.chains));
    EXPECT_EQ(scalar("SELECT MAX(n) FROM (SELECT COUNT(*) AS n FROM messages GROUP BY chain_id)"),
              std::to_string(report.largest_chain));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM (SELECT chain_id FROM messages GROUP BY chain_id "
                     "HAVING COUNT(*) = 1)"),
              std::to_string(report.singletons));
    // Counts messages, not chains: each row whose chain id was built from a thread id adds one.
    EXPECT_EQ(count_where("chain_id LIKE '%|thread:%'"), report.thread_fallbacks);
  }

  runtime::Runtime runtime_;  // first in, last out: the sessions' sockets live on it
  std::unique_ptr<support::Dovecot> dovecot_;
  // Guards events_, which the progress channel fills during a pass.
  std::mutex events_mutex_;
  std::vector<nlohmann::ordered_json> events_;
};

// Tells one long story over a single store: three passes to read everything, a quiet pass, then a
// pass after changes on the server. Each stage takes its starting counts from the ones before, so
// steps cannot be reordered or dropped alone.
TEST_F(IngestImapTest, AMailboxOfTwoThousandFiveHundredIsReadWholeAndKeptCurrent) {
  ASSERT_TRUE(dovecot_->seed_many("alice", corpus()));
  const std::uint32_t inbox_validity = uidvalidity("INBOX");
  const std::uint32_t sent_validity = uidvalidity("Sent");

  // First pass: the newest thousand of INBOX and all of Sent, with its events in order.
  auto first = pass();
  ASSERT_TRUE(first) << first.error();
  // 1,000 from INBOX plus 300 from Sent. All are new to the store, so inserted equals seen and
  // nothing is updated.
  EXPECT_EQ(first->seen, 1300u);
  EXPECT_EQ(first->inserted, 1300u);
  EXPECT_EQ(first->updated, 0u);
  EXPECT_EQ(first->bodies_fetched, 200u);
  EXPECT_EQ(first->classified, 1300u);
  EXPECT_EQ(count("messages"), 1300);
  expect_report_matches_store(*first, 0, 0);

  const auto sent = events();
  // One page event, one event for each body, then chains and done. With 200 bodies that is 203
  // events: index 0 is the page, 1 to 200 the bodies, 201 the chains and 202 the report.
  ASSERT_EQ(sent.size(), 3u + first->bodies_fetched);
  // ordered_json keeps keys in the order they were added, so the first key and the full dumped
  // text can be compared exactly.
  for (const auto& event : sent) EXPECT_EQ(event.begin().key(), "kind") << event.dump();
  EXPECT_EQ(sent.front().dump(), R"({"kind":"page","page":1,"seen":1300,"inserted":1300,)"
                                 R"("updated":0})");
  for (std::uint64_t i = 1; i <= first->bodies_fetched; ++i) {
    // Doubled braces are fmt's way to write a literal brace, so the first text reads
    // {"kind":"body","fetched":1,"of":200}. The counter must rise by one with each event.
    EXPECT_EQ(sent[i].dump(), fmt::format(R"({{"kind":"body","fetched":{},"of":200}})", i));
  }
  const auto& chains = sent[sent.size() - 2];
  EXPECT_EQ(chains.dump(),
            fmt::format(R"({{"kind":"chains","chains":{},"largest":{},"singletons":{},)"
                        R"("thread_fallbacks":{},"summaries_invalidated":0}})",
                        first->chains, first->largest_chain, first->singletons,
                        first->thread_fallbacks));
  EXPECT_EQ(sent.back().dump(), R"({"kind":"done","report":)" + first->to_json().value() + "}");

  // Two more passes finish the older mail; each re-reads the top UID of both folders.
  auto second = pass();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->seen, 1001u);  // INBOX 2200 again and 999 older, Sent 300 again
  EXPECT_EQ(second->inserted, 999u);
  EXPECT_EQ(second->updated, 2u);
  auto third = pass();
  ASSERT_TRUE(third) << third.error();
  // The remaining 201 INBOX messages plus the two top UIDs. Over the three passes 1300 + 999 + 201
  // makes the full 2,500.
  EXPECT_EQ(third->seen, 203u);
  EXPECT_EQ(third->inserted, 201u);
  EXPECT_EQ(third->updated, 2u);
  EXPECT_EQ(count("messages"), kInboxTotal + kSentTotal);
  expect_report_matches_store(*third, first->bodies_fetched + second->bodies_fetched, 0);
  expect_fts_consistent();

  // The last UIDs equal the folder totals because a new mailbox numbers its messages from 1. The
  // text comparison also fixes the order of folders and keys.
  EXPECT_EQ(account().cursor_json,
            fmt::format(R"({{"INBOX":{{"uidvalidity":{},"last_uid":{}}},)"
                        R"("Sent":{{"uidvalidity":{},"last_uid":{}}}}})",
                        inbox_validity, kInboxTotal, sent_validity, kSentTotal));
  EXPECT_EQ(account().last_sync_at, std::string(kImapNow));

  // Directions: Sent and the founder's own address are out, the rest in.
  EXPECT_EQ(count_where("id LIKE 'imap:acct:Sent:%' AND direction = 'out'"),
            static_cast<std::uint64_t>(kSentTotal));
  // The single outgoing INBOX message is "Note to self", so direction follows the sender's address
  // as well as the folder.
  EXPECT_EQ(count_where("id LIKE 'imap:acct:INBOX:%' AND direction = 'out'"), 1u);
  EXPECT_EQ(column_of("direction", "Note to self"), "out");
  EXPECT_EQ(count_where("id LIKE 'imap:acct:INBOX:%' AND direction = 'in'"),
            static_cast<std::uint64_t>(kInboxTotal - 1));

  // Noise classes and list levels of known mail.
  struct Class {
    std::string subject, noise, bulk;
  };
  // The bulk level rises with the list headers: the offer has just List-Unsubscribe and gets 1,
  // while the newsletter also has List-Id and Precedence and gets 2.
  const Class classes[] = {
      {"Budget for Q2", "human", "NULL"},
      {"Newsletter: this week in Rust", "marketing", "2"},
      {"Special offer for you", "marketing", "1"},
      {"Your sign-in code", "notification", "NULL"},
      {"Payment failed for invoice 1042", "transactional", "NULL"},
      {"Accepted: Planning meeting", "calendar", "NULL"},
  };
  for (const auto& c : classes) {
    SCOPED_TRACE(c.subject);
    EXPECT_EQ(column_of("noise_class", c.subject), c.noise);
    const std::string bulk = column_of("bulk", c.subject);
    // A stored 0 and a missing value both mean no list level here, so either one is accepted as
    // "NULL".
    EXPECT_EQ(bulk == "0" ? std::string("NULL") : bulk, c.bulk);
  }

  // Decoded words, the INTERNALDATE in UTC, and the replies in one chain.
  EXPECT_EQ(column_of("from_name", "Grüße aus München"), "Jürgen Müller");
  EXPECT_EQ(column_of("from_name", "Café tonight"), "Renée");
  // Its Date header is nonsense, so the stored time has to be the arrival time. As the last of
  // 2,500 messages it arrived at minute 2500, which is 2026-02-02T17:40Z.
  EXPECT_EQ(column_of("received_at", "Absurd date"), utc_text(arrival(kInboxTotal + kSentTotal)));
  const std::string chain = column_of("chain_id", "Budget for Q2");
  EXPECT_TRUE(chain.starts_with("acct|")) << chain;
  EXPECT_EQ(column_of("chain_id", "Re: Budget for Q2"), chain);
  EXPECT_EQ(column_of("chain_id", "Re: Re: Budget for Q2"), chain);
  EXPECT_EQ(column_of("thread_id", "Re: Re: Budget for Q2"), "ref:<budget@client.example>");
  EXPECT_EQ(column_of("chain_id", "Re: Project 4 update"), column_of("chain_id", "Project 4 update"));

  // The known mail is the newest, so its bodies came first; damaged ones are stored as read.
  struct Body {
    std::string subject, body, html;
  };
  const Body bodies[] = {
      {"Two ways", "Plain words", "<p>Rich words</p>"},
      {"Only HTML", "Hello there", "<html><body><p>Hello <b>there</b></p></body></html>"},
  };
  for (const auto& b : bodies) {
    SCOPED_TRACE(b.subject);
    EXPECT_EQ(column_of("server_body_state", b.subject), "available");
    const std::string text = column_of("body", b.subject);
    // Searches for the text rather than comparing the whole column, so line ends around it do not
    // matter.
    EXPECT_NE(text.find(b.body), std::string::npos) << text;
    EXPECT_NE(column_of("body_html", b.subject).find(b.html), std::string::npos);
  }
  for (const char* damaged : {"Broken parts", "Unknown charset", "Absurd date"}) {
    SCOPED_TRACE(damaged);
    EXPECT_EQ(column_of("server_body_state", damaged), "available");
  }
  EXPECT_NE(column_of("body", "Broken parts").find("the boundary never comes"), std::string::npos);
  // Checks just the ASCII word, since the other bytes have no agreed meaning in a charset nobody
  // knows.
  EXPECT_NE(column_of("body", "Unknown charset").find("ok"), std::string::npos);
  EXPECT_NE(column_of("body", "Absurd date").find("Sent from the future."), std::string::npos);

  // Nothing new: only the two top UIDs are read again.
  const std::uint64_t fetched_so_far = count_where("server_body_state = 'available'");
  auto quiet = pass();
  ASSERT_TRUE(quiet) << quiet.error();
  EXPECT_EQ(quiet->seen, 2u);
  EXPECT_EQ(quiet->inserted, 0u);
  EXPECT_EQ(quiet->updated, 2u);
  EXPECT_EQ(quiet->flags_changed, 0u);
  // Bodies are fetched from a backlog that does not depend on new mail. At 200 a pass, three
  // passes cover 600 of 2,500 messages, so a full batch is still waiting.
  EXPECT_EQ(quiet->bodies_fetched, 200u);
  expect_report_matches_store(*quiet, fetched_so_far, 0);

  // Between passes, a day later: a new message, two flag changes and two deletions, one of a
  // message whose body is next in the queue, one of a message whose body is stored.
  const std::string read_now = "Project 1 update";  // unread until now
  const std::string starred_now = "Project 3 update";  // starred on the server
  const std::string budget = "Budget for Q2";  // body stored
  // Makes sure the later "1" comes from the change on the server and not from the seeded state.
  ASSERT_EQ(column_of("is_read", read_now), "0");
  ASSERT_EQ(column_of("is_starred", starred_now), "0");
  ASSERT_TRUE(dovecot_->change_flags("alice", "INBOX", uid_of(read_now), support::FlagChange::Add,
                                     {"\\Seen"}));
  ASSERT_TRUE(dovecot_->change_flags("alice", "INBOX", uid_of(starred_now),
                                     support::FlagChange::Add, {"\\Flagged"}));
  // Asks the store which body the next pass would fetch first, so that this very message can be
  // removed from the server beforehand. It has to be read after the quiet pass, which moves the
  // queue forward.
  auto queued = index::bodies_to_fetch(store(), kImapAccount, 1);
  ASSERT_TRUE(queued && queued->size() == 1);
  const std::string queued_id = queued->front();
  const auto queued_uid = parse_imap_id(kImapAccount, queued_id);
  ASSERT_TRUE(queued_uid) << queued_uid.error();
  // The folder comes from the parsed id because the queue covers both folders.
  ASSERT_TRUE(dovecot_->expunge("alice", queued_uid->folder, queued_uid->uid));
  ASSERT_TRUE(dovecot_->expunge("alice", "INBOX", uid_of(budget)));
  // Read from the store, not the server, so it can follow the expunge. It must come before the
  // next pass, which is expected to leave it alone.
  const std::string budget_body = column_of("body", budget);
  auto added = dovecot_->seed(
      "alice", {.content = mail({"From: Kim <kim@example.org>", "To: founder@acme.example",
                                 "Subject: Fresh news"},
                                "Just arrived.\r\n"),
                .received = arrival(kInboxTotal + kSentTotal + 1)});
  ASSERT_TRUE(added) << added.error();
  set_test_now(parse_rfc3339(kImapNow).value() + 25h);

  const std::uint64_t fetched_before_changes = count_where("server_body_state = 'available'");
  auto changed = pass();
  ASSERT_TRUE(changed) << changed.error();
  // INBOX's former top UID is not read again this time. That fits an IMAP range such as 2201:*,
  // which covers the highest message even when its UID is just 2200, but starts at 2201 once a
  // message with that UID exists.
  EXPECT_EQ(changed->seen, 2u);  // the new message and Sent's top UID
  EXPECT_EQ(changed->inserted, 1u);
  EXPECT_EQ(changed->updated, 1u);
  // Both changed messages are among the oldest in INBOX, far below the cursor, so their new flags
  // have to be noticed without the messages counting as seen or updated.
  EXPECT_EQ(changed->flags_changed, 2u);
  // Just the queued message counts as gone. The other deleted one already has its body, so it is
  // not asked for.
  EXPECT_EQ(changed->bodies_gone, 1u);
  expect_report_matches_store(*changed, fetched_before_changes, 0);
  EXPECT_EQ(column_of("id", "Fresh news"),
            fmt::format("imap:acct:INBOX:{}:{}", inbox_validity, *added));
  EXPECT_EQ(column_of("server_body_state", "Fresh news"), "available");
  EXPECT_EQ(column_of("is_read", read_now), "1");
  EXPECT_EQ(column_of("is_starred", starred_now), "1");
  EXPECT_EQ(scalar("SELECT server_body_state FROM messages WHERE id = '" + queued_id + "'"),
            "not_found");
  // A body that could not be had is left as SQL NULL, not as an empty text; the expression yields
  // 1 for NULL.
  EXPECT_EQ(scalar("SELECT body IS NULL FROM messages WHERE id = '" + queued_id + "'"), "1");
  // Nothing removes a row whose message left the server; a stored body stays as it was.
  EXPECT_EQ(count("messages"), kInboxTotal + kSentTotal + 1);
  EXPECT_EQ(column_of("server_body_state", budget), "available");
  EXPECT_EQ(column_of("body", budget), budget_body);
  EXPECT_EQ(account().cursor_json,
            fmt::format(R"({{"INBOX":{{"uidvalidity":{},"last_uid":{}}},)"
                        R"("Sent":{{"uidvalidity":{},"last_uid":{}}}}})",
                        inbox_validity, *added, sent_validity, kSentTotal));
  expect_fts_consistent();
}

// The bad message sits between two good ones by arrival time. Since newer bodies are fetched
// first, a stored body for "Oldest" shows that the queue got past the failure.
TEST_F(IngestImapTest, AMessageThatCannotBeParsedIsRecordedAndTheQueueMovesOn) {
  // Dovecot reads the From header past a first line that is no header; the MIME parser does not.
  const std::vector<support::SeedMessage> seeds = {
      {.content = mail({"From: Ann <ann@example.org>", "Subject: Oldest"}, "First.\r\n"),
       .received = arrival(1)},
      {.content = "this line is no header\r\nFrom: Bob <bob@example.org>\r\nSubject: Unparsable"
                  "\r\n\r\nStill words.\r\n",
       .received = arrival(2)},
      {.content = mail({"From: Cy <cy@example.org>", "Subject: Newest"}, "Last.\r\n"),
       .received = arrival(3)},
  };
  ASSERT_TRUE(dovecot_->seed_many("alice", seeds));

  // One pass reads all three: the unparsable message neither ends the queue nor counts as text.
  auto report = pass();
  ASSERT_TRUE(report) << report.error();
  // The third message is neither fetched nor gone, so a caller cannot expect these two counts to
  // add up to the number of bodies tried.
  EXPECT_EQ(report->bodies_fetched, 2u);
  EXPECT_EQ(report->bodies_gone, 0u);
  EXPECT_EQ(count("messages"), 3);
  EXPECT_EQ(column_of("server_body_state", "Newest"), "available");
  EXPECT_EQ(column_of("server_body_state", "Oldest"), "available");
  // A state of its own, apart from "not_found": the server did deliver the message, but no text
  // could be taken from it. The row and its subject are still stored.
  EXPECT_EQ(column_of("server_body_state", "Unparsable"), "unreadable");
  EXPECT_EQ(column_of("body", "Unparsable"), "NULL");
  // The unreadable message gets a fetch time too, like the two good ones.
  EXPECT_EQ(count_where("detail_fetched_at IS NULL"), 0u);
  // It is not asked for again.
  auto again = pass();
  ASSERT_TRUE(again) << again.error();
  // Both counts are unsigned, so a sum of zero means each of them is zero.
  EXPECT_EQ(again->bodies_fetched + again->bodies_gone, 0u);
}

}  // namespace
}  // namespace kelm::ingest
