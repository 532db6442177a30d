/*
 * Runs whole ingest passes against a scripted mail server and a test store, then checks the
 * report, the progress events, the calls made to the server and the rows left behind. A test fills
 * a ScriptedSource with answers, and the fixture's run reads the account row, starts the pass on
 * the runtime and blocks until it ends. Hooks in the source change the store while the driver
 * awaits an answer, which is how removals and failures are placed between two particular stages.
 * Each test starts from one account with the cursor c0, so a cursor still at c0 afterwards means
 * the pass did not reach its last stage.
 */
#include "ingest/ingest_driver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/time.h"
#include "index/accounts.h"
#include "index/chain_assignment.h"
#include "runtime/activities.h"
#include "runtime/runtime.h"
#include "store/settings.h"
#include "support/index_fixture.h"

namespace kelm::ingest {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kAddress = "ann@example.org";
// The clock is held at this instant in SetUp, so last_sync_at can be compared as exact text.
constexpr std::string_view kNow = "2026-03-02T09:15:00.000Z";
constexpr std::string_view kDisconnected =
    "ann@example.org was disconnected during the read; nothing more was written";

// A mailbox server as scripted by the test: fixed answers per operation, a record of every call
// with the activities the registry listed while it ran, and a hook that runs during each call,
// while the driver is waiting on the "server".
class ScriptedSource : public MailSource {
 public:
  // Starts as a successful answer with no messages, so a test sets only what it needs. The answers
  // are copied out on each call, so one source can serve several passes.
  Result<NewMail> new_mail = NewMail{};
  // Bodies by id; an id not listed answers a plain-text body.
  std::map<std::string, Result<std::optional<FetchedBody>>> bodies;
  // Unset: the interface's own default, which has no sweep or walk.
  std::optional<Result<std::optional<FlagSweep>>> sweep;
  // There are two layers of absence here: the outer optional unset means the test scripted
  // nothing, while a set one holds either a failure or the answer itself, which may again be
  // empty.
  std::optional<Result<std::optional<ListWalk>>> walk;
  // Called after the call is recorded and before the answer is given. The driver holds no store
  // lock at that point, so a hook may write to the store or take its lock without a deadlock.
  std::function<void(const std::string& call)> during;

  // Filled while the pass runs and read by the tests after run has returned, when the pass is
  // over. A test that reuses a source clears this first if it wants the second pass alone.
  std::vector<std::string> calls;
  // One entry for each activity listed during a call, so an activity left over from an earlier
  // stage would show up as an extra entry.
  std::vector<std::string> activities;

  boost::asio::awaitable<Result<NewMail>> fetch_new(std::optional<std::string> cursor) override {
    // A pass without a saved cursor is recorded as fetch_new(none).
    note("fetch_new(" + cursor.value_or("none") + ")");
    co_return new_mail;
  }

  boost::asio::awaitable<Result<std::optional<FetchedBody>>> fetch_bodies(std::string id) override {
    note("fetch_bodies(" + id + ")");
    auto found = bodies.find(id);
    // The listed answer can be a body, an empty optional for a message gone from the server, or a
    // failure; the driver treats the three differently.
    if (found != bodies.end()) co_return found->second;
    co_return std::optional<FetchedBody>(
        FetchedBody{{std::string(kAddress)}, {}, "text of " + id, {}});
  }

  boost::asio::awaitable<Result<std::optional<FlagSweep>>> sweep_flags(
      std::string cursor, std::optional<std::string> state) override {
    // Recorded before the arguments are moved into the base class below, and also when no sweep is
    // scripted, so the call list shows that the stage ran either way.
    note("sweep_flags(" + cursor + ", " + state.value_or("none") + ")");
    if (sweep) co_return *sweep;
    co_return co_await MailSource::sweep_flags(std::move(cursor), std::move(state));
  }

  boost::asio::awaitable<Result<std::optional<ListWalk>>> walk_lists(
      std::string cursor, std::optional<std::string> state) override {
    note("walk_lists(" + cursor + ", " + state.value_or("none") + ")");
    if (walk) co_return *walk;
    co_return co_await MailSource::walk_lists(std::move(cursor), std::move(state));
  }

 private:
  void note(std::string call) {
    for (const auto& activity : runtime::activity_snapshot()) {
      std::string seen = std::string(to_string(activity.kind)) + " " + activity.label + " " +
                         activity.subject.value_or("-");
      if (activity.step) {
        seen += " " + std::to_string(activity.step->done) + "/" + std::to_string(activity.step->of);
      }
      activities.push_back(std::move(seen));
    }
    calls.push_back(call);
    // Runs last, so the call and the activities are on record whatever the hook does to the store.
    if (during) during(call);
  }
};

// An answer without messages that still moves the cursor, as from a check that finds nothing new.
NewMail new_mail_with_cursor(std::string cursor) {
  NewMail mail;
  mail.cursor_json = std::move(cursor);
  return mail;
}

class IngestDriverTest : public index::testing::IndexTest {
 protected:
  void SetUp() override {
    // The base fixture goes first, because the inserts below need its store.
    IndexTest::SetUp();
    set_test_now(parse_rfc3339(kNow).value());
    auto inserted = index::insert_mail_account(
        store(), index::new_mail_account("acct", "imap", kAddress, "mail.acct"));
    ASSERT_TRUE(inserted) << inserted.error();
    // Gives the account a known starting cursor: the first pass is expected to ask fetch_new(c0),
    // and a pass that ends early must leave c0 in place.
    auto cursor = index::save_mail_cursor(store(), "acct", "c0");
    ASSERT_TRUE(cursor) << cursor.error();
  }
  // The time was set through a free function rather than on this object, so it has to be taken
  // back here or it would carry over into the next test.
  void TearDown() override { clear_test_now(); }

 public:
  // For the cases of the stage table, which arrange the store from outside the fixture.
  void sql(std::string_view statement) { exec(statement); }

  // Reads the one account afresh from the store. A missing or second row is recorded as a test
  // failure, and an empty row is returned where there is none, so that front is not called on an
  // empty list.
  index::MailAccountRow account() {
    auto rows = index::list_mail_accounts(store());
    EXPECT_TRUE(rows && rows->size() == 1);
    return rows && !rows->empty() ? rows->front() : index::MailAccountRow{};
  }

  Result<IngestReport> run(ScriptedSource& source, bool with_channel = true) {
    // Read at the start of each run, so a second pass begins from the cursor that the first one
    // saved.
    const index::MailAccountRow row = account();
    ProgressChannel channel;
    // Without this the channel stays default-constructed and the pass sends its events nowhere.
    if (with_channel) {
      channel = [this](const nlohmann::ordered_json& event) {
        // Events arrive while the pass runs on the runtime, not in the test's own call, hence the
        // lock around the list.
        std::lock_guard lock(events_mutex_);
        // Kept as text, since ordered_json keeps the keys in the order they were added; the tests
        // can then compare an event with its exact wording, key order included.
        events_.push_back(event.dump());
      };
    }
    // The coroutine takes the source, channel, row and store by reference. Two of them are locals
    // of this method, so it must not return before the pass has finished.
    auto future = runtime_.spawn_future(run_ingest_pass(source, channel, row, store()));
    // Only a safety net against a hang; nothing here depends on time.
    if (future.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "the pass did not finish";
      // Ends the process instead of returning, because a pass still running would go on using the
      // row and channel of a stack frame that no longer exists.
      std::abort();
    }
    return future.get();
  }

  std::vector<std::string> events() {
    // Answers a copy made under the lock. The list is not emptied between runs, so a test with two
    // passes sees the events of both unless it clears them.
    std::lock_guard lock(events_mutex_);
    return events_;
  }

  std::string setting(std::string_view key) {
    // Reads the table directly rather than through the settings functions. The key goes into the
    // SQL unescaped, which suits the fixed keys used here.
    return scalar("SELECT value FROM sync_state WHERE key = '" + std::string(key) + "'");
  }

  // Every later lock_store fails with "index lock poisoned".
  void poison() {
    try {
      auto lock = store::lock_store(store());
      // The exception has to leave the block while the lock is still held, as that is what marks
      // it poisoned. It is caught right here so that it does not travel on into the coroutine
      // whose hook called this.
      throw std::runtime_error("a holder failed hard");
    } catch (const std::runtime_error&) {
    }
  }

  static std::string report_text(const IngestReport& report) { return report.to_json().value(); }

  // Five new messages, each a day after the one before, and the cursor c1.
  static NewMail five_days_of_mail(std::string_view prefix) {
    // Number 5 is the newest. The body queue runs newest first, so the texts are asked for in the
    // order 5, 4, 3, 2, 1, and a failure at 3 leaves 3, 2 and 1 unread.
    NewMail mail;
    for (int n = 1; n <= 5; ++n) {
      mail.messages.push_back(
          message(numbered(prefix, n), "2026-03-0" + std::to_string(n) + "T08:00:00.000Z"));
    }
    mail.cursor_json = "c1";
    return mail;
  }

 protected:
  runtime::Runtime runtime_;
  std::mutex events_mutex_;
  std::vector<std::string> events_;
};

TEST_F(IngestDriverTest, EmptyNewMailStillRunsEveryStageAndTwoPassesSaveTheCursorEachTime) {
  ScriptedSource source;
  source.new_mail = new_mail_with_cursor("c1");
  auto first = run(source);
  ASSERT_TRUE(first) << first.error();

  // A pass with no messages still counts one page. The unfinished sentence is absent from this
  // text, as nothing was left over.
  const std::string report =
      R"({"account":"acct","pages":1,"seen":0,"inserted":0,"updated":0,"bodiesFetched":0,)"
      R"("bodiesRescued":0,"bodiesGone":0,"classified":0,"chains":0,"largestChain":0,)"
      R"("singletons":0,"threadFallbacks":0,"truncated":false,"recovered":[],"flagsChanged":0})";
  EXPECT_EQ(report_text(*first), report);
  EXPECT_EQ(events(), (std::vector<std::string>{
                          R"({"kind":"page","page":1,"seen":0,"inserted":0,"updated":0})",
                          R"({"kind":"chains","chains":0,"largest":0,"singletons":0,)"
                          R"("thread_fallbacks":0,"summaries_invalidated":0})",
                          R"({"kind":"done","report":)" + report + "}"}));
  // The interface's defaults answer nothing: no state is written for either.
  EXPECT_EQ(source.calls, (std::vector<std::string>{"fetch_new(c0)", "sweep_flags(c1, none)",
                                                    "walk_lists(c1, none)"}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sync_state WHERE key LIKE 'mail.flags.%' OR "
                   "key LIKE 'mail.lists.%'"),
            "0");
  EXPECT_EQ(scalar("SELECT cursor_json || ' ' || last_sync_at FROM mail_accounts"),
            "c1 " + std::string(kNow));
  // Each stage's activity must be gone once the pass has ended, or the registry would go on
  // listing work that is over.
  EXPECT_TRUE(runtime::activity_snapshot().empty());

  // The second pass, without a channel as the scheduled pass runs it, answers the same report.
  set_test_now(parse_rfc3339("2026-03-02T10:00:00.500Z").value());
  source.calls.clear();
  auto second = run(source, /*with_channel=*/false);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(report_text(*second), report);
  // Shows that the first pass's cursor came back through the account row and not from anything the
  // driver kept.
  EXPECT_EQ(source.calls.front(), "fetch_new(c1)");
  // The cursor is the same c1 as before, yet the time has moved on: the last stage writes even
  // when the cursor has not changed.
  EXPECT_EQ(scalar("SELECT cursor_json || ' ' || last_sync_at FROM mail_accounts"),
            "c1 2026-03-02T10:00:00.500Z");
  // Still the three events of the first pass, since the second had no channel.
  EXPECT_EQ(events().size(), 3u);
}

TEST_F(IngestDriverTest, AFullPassStoresEveryPartAndReportsInOrder) {
  // Stored before the pass, so the listing below meets one known message and two new ones: seen 3,
  // updated 1, inserted 2.
  upsert({message("imap:acct:INBOX:7:1", "2026-03-01T10:00:00.000Z", "Budget", "bob@acme.com")});

  ScriptedSource source;
  NewMail mail;
  mail.messages = {
      message("imap:acct:INBOX:7:1", "2026-03-01T10:00:00.000Z", "Budget", "bob@acme.com"),
      message("imap:acct:INBOX:7:2", "2026-03-01T11:00:00.000Z", "Digest", "news@list.org"),
      message("imap:acct:INBOX:7:3", "2026-03-01T12:00:00.000Z", "Dinner", "cy@home.net")};
  // Message 1 brings its text along with the listing, so only messages 2 and 3 go into the body
  // queue. That is why the body events below count to 2 and fetch_bodies is not called for message
  // 1.
  mail.bodies = {
      {"imap:acct:INBOX:7:1",
       FetchedBody{{"ann@example.org"}, {"dan@acme.com"}, "Budget attached", std::nullopt}}};
  mail.cursor_json = R"({"INBOX":{"uidvalidity":7,"next":4}})";
  mail.recovered = {"INBOX was read again from the start"};
  // Marks message 2 as bulk from the listing itself; message 3 gets its mark later from the list
  // walk, so both routes into the bulk column are covered.
  mail.list_marks = {{"imap:acct:INBOX:7:2", 2}};
  // Covers messages 1, 2 and 3 under this id prefix and names only 2 in a tab. The other two are
  // expected to come out as primary.
  mail.gmail_tabs = GmailTabs{"imap:acct:INBOX:7:", {1, 2, 3}, {{"updates", {2}}}};
  SpamRecord spam;
  spam.id = "imap:acct:[Gmail]/Spam:3:9";
  spam.account = "acct";
  spam.from_email = "win@prize.biz";
  spam.received_at = "2026-03-01T08:00:00.000Z";
  mail.spam = std::vector<SpamRecord>{spam};
  source.new_mail = mail;

  const std::string html = "<html><body><p>See you at <b>eight</b></p><p>Cy</p></body></html>";
  // This body has HTML and no plain text, so the stored text must be derived from the markup while
  // the HTML is kept beside it unchanged.
  source.bodies.emplace("imap:acct:INBOX:7:3",
                        std::optional<FetchedBody>(FetchedBody{{"ann@example.org"}, {}, {}, html}));
  // Message 1 turns read and starred, the only flag change in the pass; s1 is the state to be
  // handed to the next sweep.
  source.sweep = std::optional<FlagSweep>(FlagSweep{{{"imap:acct:INBOX:7:1", true, true}}, "s1"});
  source.walk = std::optional<ListWalk>(ListWalk{{{"imap:acct:INBOX:7:3", 1}}, "w1"});

  auto report = run(source);
  ASSERT_TRUE(report) << report.error();

  EXPECT_EQ(report->pages, 1u);
  EXPECT_EQ(report->seen, 3u);
  EXPECT_EQ(report->inserted, 2u);
  EXPECT_EQ(report->updated, 1u);
  EXPECT_EQ(report->classified, 3u);
  // Counts the two downloads from the queue; the text that came with the listing is not included.
  EXPECT_EQ(report->bodies_fetched, 2u);
  EXPECT_EQ(report->bodies_gone, 0u);
  EXPECT_EQ(report->flags_changed, 1u);
  EXPECT_EQ(report->recovered, mail.recovered);
  EXPECT_GE(report->chains, 1u);

  const auto sent = events();
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[0], R"({"kind":"recovered","what":"INBOX was read again from the start"})");
  EXPECT_EQ(sent[1], R"({"kind":"page","page":1,"seen":3,"inserted":2,"updated":1})");
  EXPECT_EQ(sent[2], R"({"kind":"body","fetched":1,"of":2})");
  EXPECT_EQ(sent[3], R"({"kind":"body","fetched":2,"of":2})");
  // Parsed and compared with the report instead of fixed numbers, so this test checks that event
  // and report agree and does not depend on how the messages are grouped.
  const auto chains = nlohmann::json::parse(sent[4]);
  EXPECT_EQ(chains.at("kind"), "chains");
  EXPECT_EQ(chains.at("chains"), report->chains);
  EXPECT_EQ(chains.at("largest"), report->largest_chain);
  EXPECT_EQ(chains.at("singletons"), report->singletons);
  EXPECT_EQ(chains.at("thread_fallbacks"), report->thread_fallbacks);
  EXPECT_EQ(sent[5], R"({"kind":"done","report":)" + report_text(*report) + "}");

  // Newest first through the queue; each stage under its own activity, the mailbox as subject.
  EXPECT_EQ(source.calls,
            (std::vector<std::string>{"fetch_new(c0)", "fetch_bodies(imap:acct:INBOX:7:3)",
                                      "fetch_bodies(imap:acct:INBOX:7:2)",
                                      "sweep_flags(" + mail.cursor_json + ", none)",
                                      "walk_lists(" + mail.cursor_json + ", none)"}));
  // Exactly one entry per server call also proves that the activity of each stage ended before the
  // next stage asked the server anything. The listing of bodies carries its step, the others have
  // none.
  EXPECT_EQ(source.activities,
            (std::vector<std::string>{
                "mail Checking for new mail ann@example.org",
                "mail Downloading message text ann@example.org 1/2",
                "mail Downloading message text ann@example.org 2/2",
                "mail Re-reading which messages you have opened ann@example.org",
                "mail Reading which messages came from mailing lists ann@example.org"}));
  EXPECT_TRUE(runtime::activity_snapshot().empty());

  EXPECT_EQ(
      column("SELECT id || ' ' || server_body_state || ' ' || body FROM messages ORDER BY id"),
      (std::vector<std::string>{"imap:acct:INBOX:7:1 available Budget attached",
                                "imap:acct:INBOX:7:2 available text of imap:acct:INBOX:7:2",
                                "imap:acct:INBOX:7:3 available See you at eight\n\nCy"}));
  EXPECT_EQ(scalar("SELECT body_html FROM messages WHERE id = 'imap:acct:INBOX:7:3'"), html);
  EXPECT_EQ(scalar("SELECT cc_emails FROM messages WHERE id = 'imap:acct:INBOX:7:1'"),
            "dan@acme.com");
  // Each row reads as bulk mark, category, the read and starred digits, then whether a noise class
  // was set. Message 1 gives "0 primary 11 1": no bulk mark, both flags from the sweep, and
  // classified.
  EXPECT_EQ(column("SELECT COALESCE(bulk, 0) || ' ' || gmail_category || ' ' || is_read || "
                   "is_starred || ' ' || (noise_class IS NOT NULL) FROM messages ORDER BY id"),
            (std::vector<std::string>{"0 primary 11 1", "2 updates 00 1", "1 primary 00 1"}));
  EXPECT_EQ(count("spam_messages"), 1);
  EXPECT_EQ(setting("mail.flags.acct"), "s1");
  EXPECT_EQ(setting("mail.lists.acct"), "w1");
  EXPECT_EQ(scalar("SELECT cursor_json FROM mail_accounts"), mail.cursor_json);
  expect_fts_consistent();
}

// A body this large is written into a row whose chain is already in place, so the chain stage has
// nothing to write into the row that holds it (SQLite would rewrite the whole row); the summary its
// arrival resets is still counted in the chains event, which comes where it always does.
TEST_F(IngestDriverTest, AVeryLargeBodyFindsItsChainInPlaceAndTheChainsEventCountsTheResetSummary) {
  auto first = message("imap:acct:INBOX:7:1", "2026-03-01T10:00:00.000Z", "Budget", "bob@acme.com");
  // The shared thread id is what puts the second message into this message's chain.
  first.thread_id = "t-budget";
  upsert({first});
  ASSERT_TRUE(index::assign_chains(store()));
  // Gives the first message its text and a fetch time, so that it stays out of the body queue; the
  // queue then holds only the large one, as the "of":1 below expects.
  exec("UPDATE messages SET body = 'Can you send the budget?', detail_fetched_at = '" +
       std::string(kNow) + "' WHERE id = 'imap:acct:INBOX:7:1'");
  // The summary claims to cover mail up to 2099, well past the second message's date of
  // 2026-03-01, and it must still be reset when that message arrives.
  exec(
      "UPDATE chains SET summary = 'Bob asks for the budget', summary_through_at = "
      "'2099-01-01T00:00:00.000Z', summarised_count = 1");
  // An UPDATE OF trigger in SQLite fires when the column is named in the statement, even if the
  // value stays the same. A needless write of the same chain_id into a row that has a body would
  // therefore be counted too.
  exec(
      "CREATE TEMP TABLE rewrites (id TEXT); "
      "CREATE TEMP TRIGGER count_rewrites AFTER UPDATE OF chain_id ON main.messages "
      "WHEN old.body IS NOT NULL BEGIN INSERT INTO rewrites VALUES (new.id); END");

  auto second =
      message("imap:acct:INBOX:7:2", "2026-03-01T11:00:00.000Z", "Re: Budget", "bob@acme.com");
  second.thread_id = "t-budget";
  ScriptedSource source;
  NewMail mail;
  mail.messages = {first, second};
  mail.cursor_json = "c1";
  source.new_mail = mail;
  // Grows past 9 MiB, or 9437184 bytes. Each line adds 28 bytes, so it stops after 337043 lines at
  // 9437204.
  std::string large;
  while (large.size() < (std::size_t{9} << 20)) large += "the figures for the quarter\n";
  source.bodies.emplace("imap:acct:INBOX:7:2", std::optional<FetchedBody>(FetchedBody{
                                                   {std::string(kAddress)}, {}, large, {}}));

  auto report = run(source);
  ASSERT_TRUE(report) << report.error();
  const auto sent = events();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0], R"({"kind":"page","page":1,"seen":2,"inserted":1,"updated":1})");
  EXPECT_EQ(sent[1], R"({"kind":"body","fetched":1,"of":1})");
  const auto chains = nlohmann::json::parse(sent[2]);
  EXPECT_EQ(chains.at("kind"), "chains");
  // The chain stage has no chain left to assign here, so this number has to be carried over from
  // the stages before it.
  EXPECT_EQ(chains.at("summaries_invalidated"), 1);
  EXPECT_EQ(chains.at("chains"), report->chains);
  EXPECT_EQ(sent[3], R"({"kind":"done","report":)" + report_text(*report) + "}");

  EXPECT_EQ(count("rewrites"), 0);
  // One distinct chain and two messages that have one: the new message joined the existing chain
  // instead of starting its own.
  EXPECT_EQ(scalar("SELECT COUNT(DISTINCT chain_id) || ' ' || COUNT(chain_id) FROM messages"),
            "1 2");
  // The comparison is made inside SQLite so that only a 1 comes back. Length counts characters
  // there, which equals the byte count because the text is plain ASCII.
  EXPECT_EQ(scalar("SELECT length(body) = " + std::to_string(large.size()) +
                   " FROM messages WHERE id = 'imap:acct:INBOX:7:2'"),
            "1");
  EXPECT_EQ(scalar("SELECT COALESCE(summary, 'none') FROM chains"), "none");
  expect_fts_consistent();
}

TEST_F(IngestDriverTest, AMailboxRemovedDuringTheFetchGetsNothingWritten) {
  ScriptedSource source;
  NewMail mail;
  mail.messages = {message("m1", "2026-03-01T10:00:00.000Z")};
  mail.cursor_json = "c1";
  mail.recovered = {"INBOX was read again"};
  source.new_mail = mail;
  // The row disappears while the first request is under way, so the driver can only notice by
  // looking the account up again after the answer has come.
  source.during = [this](const std::string&) { exec("DELETE FROM mail_accounts"); };

  auto report = run(source);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), kDisconnected);
  // The trouble event stands alone: neither the recovered note nor a page event may go out for an
  // answer that is thrown away.
  EXPECT_EQ(events(),
            (std::vector<std::string>{R"({"kind":"trouble","step":"identity","message":")" +
                                      std::string(kDisconnected) + R"("})"}));
  EXPECT_EQ(count("messages"), 0);
  EXPECT_EQ(source.calls, (std::vector<std::string>{"fetch_new(c0)"}));
  EXPECT_TRUE(runtime::activity_snapshot().empty());
}

TEST_F(IngestDriverTest, AFailedBodyLeavesTheRestQueuedForTheNextPass) {
  ScriptedSource source;
  source.new_mail = five_days_of_mail("n");
  const std::string cause = "imap.example.org: message n3: the connection was reset";
  // The queue reaches n3 third, after n5 and n4 have been read. The failure stops the queue, so n2
  // and n1 are not asked for, but the later stages still run.
  source.bodies.emplace("n3", fail(cause));

  auto report = run(source);
  // A broken-off download is not an error of the pass. It shows in the unfinished sentence and in
  // a trouble event, and the pass still ends with done.
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->bodies_fetched, 2u);
  EXPECT_EQ(report->unfinished,
            "ann@example.org: the mail server broke off the download of message texts after 2 of "
            "5: " + cause + ". The other 3 are tried again at the next check for new mail.");
  const auto sent = events();
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[1], R"({"kind":"body","fetched":1,"of":5})");
  EXPECT_EQ(sent[2], R"({"kind":"body","fetched":2,"of":5})");
  EXPECT_EQ(sent[3], R"({"kind":"trouble","step":"body","message":")" + cause + R"("})");
  EXPECT_EQ(nlohmann::json::parse(sent[5]).at("kind"), "done");
  EXPECT_EQ(source.calls,
            (std::vector<std::string>{"fetch_new(c0)", "fetch_bodies(n5)", "fetch_bodies(n4)",
                                      "fetch_bodies(n3)", "sweep_flags(c1, none)",
                                      "walk_lists(c1, none)"}));
  EXPECT_EQ(column("SELECT id FROM messages WHERE body IS NOT NULL ORDER BY id"),
            (std::vector<std::string>{"n4", "n5"}));
  // The cursor may move on although three texts are missing, because the next queue is built from
  // stored messages without a text and not from the listing.
  EXPECT_EQ(scalar("SELECT cursor_json FROM mail_accounts"), "c1");

  // With the failure gone and no new mail listed, the next pass can only find n3, n2 and n1
  // through the store.
  source.bodies.clear();
  source.calls.clear();
  source.new_mail = new_mail_with_cursor("c1");
  auto next = run(source);
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->bodies_fetched, 3u);
  EXPECT_EQ(next->unfinished, std::nullopt);
  EXPECT_EQ(source.calls,
            (std::vector<std::string>{"fetch_new(c1)", "fetch_bodies(n3)", "fetch_bodies(n2)",
                                      "fetch_bodies(n1)", "sweep_flags(c1, none)",
                                      "walk_lists(c1, none)"}));
}

// A pass says whether it left mail unread, and whether a cap per pass (the listing's, the body
// queue's) left it rather than a failure, so that a first read is carried on at once.
TEST_F(IngestDriverTest, APassCutByACapSaysItLeftMailAndAFailureOnlyThatItDid) {
  struct Case {
    std::string_view name;
    int messages;
    bool listing_cut;
    bool body_fails;
    bool truncated;
    bool cut_by_cap;
  };
  // The queue takes 200 texts per pass: 230 messages leave 30 behind and set both flags, while
  // exactly 200 leave nothing and set neither. The failing case has to stay last, as the pass
  // after the loop reads what it leaves.
  const Case cases[] = {
      {"everything read", 5, false, false, false, false},
      {"the listing stopped at its cap", 5, true, false, true, true},
      {"more bodies than the queue holds", 230, false, false, true, true},
      {"exactly a full queue", 200, false, false, false, false},
      {"a body the server failed", 5, false, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's messages, whose missing texts would otherwise join this case's
    // queue and change its count.
    sql("DELETE FROM messages");
    ScriptedSource source;
    NewMail mail;
    // One minute apart, so the queue order is fixed for any count; the last of 230 is dated 03:50
    // on the same day.
    for (int n = 1; n <= c.messages; ++n) {
      mail.messages.push_back(message(numbered("m", n), format_rfc3339(
                                                            *parse_rfc3339("2026-03-01T00:00:00.000Z") +
                                                            std::chrono::minutes(n))));
    }
    mail.cursor_json = "c1";
    mail.listing_cut = c.listing_cut;
    source.new_mail = mail;
    if (c.body_fails) source.bodies.emplace(numbered("m", 3), fail("the connection was reset"));
    auto report = run(source, false);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->truncated, c.truncated);
    EXPECT_EQ(report->cut_by_cap, c.cut_by_cap);
    EXPECT_EQ(report->to_json_value().at("truncated"), c.truncated);
  }

  // The pass after the failed body reads the rest of its queue, and then nothing is left.
  ScriptedSource source;
  source.new_mail = new_mail_with_cursor("c1");
  auto next = run(source, false);
  ASSERT_TRUE(next) << next.error();
  // The failing case read m5 and m4 before it broke off at m3, which leaves three.
  EXPECT_EQ(next->bodies_fetched, 3u);
  EXPECT_FALSE(next->truncated);
  EXPECT_FALSE(next->cut_by_cap);
}

TEST_F(IngestDriverTest, AMessageGoneFromTheServerIsRecordedAndCountedWithoutABodyEvent) {
  ScriptedSource source;
  NewMail mail;
  mail.messages = {message("g1", "2026-03-01T08:00:00.000Z"),
                   message("g2", "2026-03-01T09:00:00.000Z")};
  mail.cursor_json = "c1";
  source.new_mail = mail;
  // A successful answer that holds no body, which means the message is gone, as opposed to a
  // failure to read it.
  source.bodies.emplace("g2", std::optional<FetchedBody>());

  auto report = run(source);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->bodies_gone, 1u);
  EXPECT_EQ(report->bodies_fetched, 1u);
  const auto sent = events();
  ASSERT_EQ(sent.size(), 4u);
  // The number is the place in the queue, not a count of texts: g2 is newer and used up place 1
  // without an event, so g1 reports 2 of 2.
  EXPECT_EQ(sent[1], R"({"kind":"body","fetched":2,"of":2})");
  // The fetch time is set although there is no text, and it goes with the not_found state; the
  // queue check below shows the message is not asked for again.
  EXPECT_EQ(scalar("SELECT server_body_state || ' ' || (body IS NULL) || ' ' || "
                   "(detail_fetched_at IS NOT NULL) FROM messages WHERE id = 'g2'"),
            "not_found 1 1");
  auto queue = index::bodies_to_fetch(store(), "acct", 200);
  ASSERT_TRUE(queue) << queue.error();
  EXPECT_TRUE(queue->empty());
}

// A message the reader will not take in is set aside with why, at any place in the queue, and
// the rest of the queue is read; the pass says how many it set aside, and no later pass asks for
// them again.
TEST_F(IngestDriverTest, AMessageSetAsideIsRecordedWithWhyAndTheRestOfTheQueueIsRead) {
  ScriptedSource source;
  source.new_mail = five_days_of_mail("s");
  // Wraps a body that carries only the reason. It is a successful answer, so the queue goes on
  // after it, unlike after a failure.
  const auto set_aside = [](SetAside why) {
    FetchedBody body;
    body.set_aside = why;
    return Result<std::optional<FetchedBody>>(std::optional<FetchedBody>(body));
  };
  // s5 is the newest: the head of the queue.
  source.bodies.emplace(numbered("s", 5), set_aside(SetAside::kTooLarge));
  source.bodies.emplace(numbered("s", 3), set_aside(SetAside::kTooLarge));
  source.bodies.emplace(numbered("s", 2), set_aside(SetAside::kUnreadable));

  auto report = run(source);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->bodies_fetched, 2u);
  EXPECT_EQ(report->unfinished, std::nullopt);
  EXPECT_FALSE(report->truncated);
  // One note per reason and not per message: s5 and s3 share the first, s2 has the second. The
  // wording follows the count, "messages" for two and "message" for one.
  const std::vector<std::string> notes = {
      "set aside 2 messages too large for Kelm to read; each says so where its text would be",
      "set aside 1 message that could not be read as mail; each says so where its text would be"};
  EXPECT_EQ(report->recovered, notes);
  std::vector<std::string> bodies;
  std::vector<std::string> recovered;
  for (const auto& event : events()) {
    const auto parsed = nlohmann::json::parse(event);
    if (parsed.at("kind") == "body") bodies.push_back(event);
    if (parsed.at("kind") == "recovered") recovered.push_back(parsed.at("what"));
  }
  // Of the queue s5, s4, s3, s2, s1 only s4 and s1 have a text, at places 2 and 5. Messages set
  // aside use up their place without a body event.
  EXPECT_EQ(bodies, (std::vector<std::string>{R"({"kind":"body","fetched":2,"of":5})",
                                              R"({"kind":"body","fetched":5,"of":5})"}));
  EXPECT_EQ(recovered, notes);
  EXPECT_EQ(column("SELECT id || ' ' || coalesce(server_body_state, '-') || ' ' || (body IS NULL) "
                   "FROM messages ORDER BY id"),
            (std::vector<std::string>{"s1 available 0", "s2 unreadable 1", "s3 too_large 1",
                                      "s4 available 0", "s5 too_large 1"}));

  source.bodies.clear();
  source.calls.clear();
  source.new_mail = new_mail_with_cursor("c1");
  auto next = run(source);
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->bodies_fetched, 0u);
  EXPECT_TRUE(next->recovered.empty());
  // No fetch_bodies call at all: a message set aside counts as dealt with, in contrast to one
  // whose download failed.
  EXPECT_EQ(source.calls, (std::vector<std::string>{"fetch_new(c1)", "sweep_flags(c1, none)",
                                                    "walk_lists(c1, none)"}));
}

TEST_F(IngestDriverTest, ALongQueueStoresEveryBodyAndReportsEachInQueueOrder) {
  ScriptedSource source;
  NewMail mail;
  constexpr int kQueued = 45;  // more than one transaction's worth
  // The dates differ only in the seconds, from 01 to 45, and are padded to two digits so that they
  // stay valid and sort in number order.
  for (int n = 1; n <= kQueued; ++n) {
    mail.messages.push_back(message(
        numbered("q", n),
        "2026-03-01T08:00:" + std::string(n < 10 ? "0" : "") + std::to_string(n) + ".000Z"));
  }
  mail.cursor_json = "c1";
  source.new_mail = mail;
  source.bodies.emplace(numbered("q", 30), std::optional<FetchedBody>());

  auto report = run(source);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->bodies_fetched, static_cast<std::uint64_t>(kQueued - 1));
  EXPECT_EQ(report->bodies_gone, 1u);
  std::vector<std::string> bodies;
  for (const auto& event : events()) {
    if (event.find(R"("kind":"body")") != std::string::npos) bodies.push_back(event);
  }
  std::vector<std::string> want;
  // Places run from 1 to 45 with 16 left out, which gives 44 events. Their order must hold across
  // the boundary between two transactions.
  for (int i = 1; i <= kQueued; ++i) {
    if (i == kQueued - 30 + 1) continue;  // q30, the 16th newest, is gone
    want.push_back(R"({"kind":"body","fetched":)" + std::to_string(i) + R"(,"of":45})");
  }
  EXPECT_EQ(bodies, want);
  EXPECT_EQ(count("messages"), kQueued);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages WHERE body LIKE 'text of q%'"),
            std::to_string(kQueued - 1));
  expect_fts_consistent();
}

TEST_F(IngestDriverTest, AFailedBodyWriteKeepsAndReportsTheBodiesBeforeItAndEndsThePass) {
  ScriptedSource source;
  NewMail mail;
  for (int n = 1; n <= 5; ++n) {
    mail.messages.push_back(
        message(numbered("n", n), "2026-03-0" + std::to_string(n) + "T08:00:00.000Z"));
  }
  mail.cursor_json = "c1";
  source.new_mail = mail;
  // Covers only updates of the body of n3, so storing the new messages passes and the failure
  // comes third in the queue. RAISE(ABORT) undoes just the failing statement, which leaves earlier
  // writes of the same transaction free to be committed.
  exec(
      "CREATE TRIGGER refuse BEFORE UPDATE OF body ON messages WHEN new.id = 'n3' "
      "BEGIN SELECT RAISE(ABORT, 'disk is full'); END");

  auto report = run(source);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), "cannot store body for n3: disk is full");
  const auto sent = events();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[1], R"({"kind":"body","fetched":1,"of":5})");
  EXPECT_EQ(sent[2], R"({"kind":"body","fetched":2,"of":5})");
  EXPECT_EQ(
      sent[3],
      R"({"kind":"trouble","step":"store","message":"cannot store body for n3: disk is full"})");
  // The two texts reported as fetched are really stored; an event for a text that was then rolled
  // back would tell the user something untrue.
  EXPECT_EQ(column("SELECT id FROM messages WHERE body IS NOT NULL ORDER BY id"),
            (std::vector<std::string>{"n4", "n5"}));
  // Unlike a failed download, a failed write ends the pass, so the cursor stays and the same mail
  // is listed again next time.
  EXPECT_EQ(scalar("SELECT cursor_json FROM mail_accounts"), "c0");
  EXPECT_TRUE(runtime::activity_snapshot().empty());
}

TEST_F(IngestDriverTest, AMailboxRemovedDuringTheBodiesKeepsTheBodiesCheckedBeforeIt) {
  ScriptedSource source;
  NewMail mail;
  for (int n = 1; n <= 4; ++n) {
    mail.messages.push_back(
        message(numbered("n", n), "2026-03-0" + std::to_string(n) + "T08:00:00.000Z"));
  }
  mail.cursor_json = "c1";
  source.new_mail = mail;
  source.during = [this](const std::string& call) {
    // The row goes while the text of n2 is on its way. That text arrives for a mailbox that no
    // longer exists and must be dropped, while n4 and n3 had been accepted before.
    if (call == "fetch_bodies(n2)") exec("DELETE FROM mail_accounts");
  };

  auto report = run(source);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), kDisconnected);
  const auto sent = events();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[1], R"({"kind":"body","fetched":1,"of":4})");
  EXPECT_EQ(sent[2], R"({"kind":"body","fetched":2,"of":4})");
  EXPECT_EQ(sent[3], R"({"kind":"trouble","step":"identity","message":")" +
                         std::string(kDisconnected) + R"("})");
  EXPECT_EQ(column("SELECT id FROM messages WHERE detail_fetched_at IS NOT NULL ORDER BY id"),
            (std::vector<std::string>{"n3", "n4"}));
  // The pass stops at the first answer after the removal and does not ask for n1.
  EXPECT_EQ(source.calls.back(), "fetch_bodies(n2)");
  EXPECT_TRUE(runtime::activity_snapshot().empty());
}

TEST_F(IngestDriverTest, AFailedSweepOrWalkKeepsItsStateAndThePassGoesOn) {
  struct Case {
    std::string step;
    std::string failing_key;
    std::string other_key;
  };
  const Case cases[] = {{"flags", "mail.flags.acct", "mail.lists.acct"},
                        {"lists", "mail.lists.acct", "mail.flags.acct"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    ASSERT_TRUE(store::save_setting(store(), "mail.flags.acct", "flags-before"));
    ASSERT_TRUE(store::save_setting(store(), "mail.lists.acct", "lists-before"));
    // The case before has saved c1, so the starting cursor is put back for this one.
    ASSERT_TRUE(index::save_mail_cursor(store(), "acct", "c0"));
    events_.clear();
    ScriptedSource source;
    source.new_mail = new_mail_with_cursor("c1");
    const std::string cause = "imap.example.org: INBOX: the server refused FETCH";
    // Both stages are first scripted to succeed with a new state, then one of them is replaced by
    // a failure. The other shows that its state is still saved.
    source.sweep = std::optional<FlagSweep>(FlagSweep{{}, "after"});
    source.walk = std::optional<ListWalk>(ListWalk{{}, "after"});
    if (c.step == "flags") source.sweep = Result<std::optional<FlagSweep>>(fail(cause));
    if (c.step == "lists") source.walk = Result<std::optional<ListWalk>>(fail(cause));

    auto report = run(source);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->flags_changed, 0u);
    const auto sent = events();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[1],
              R"({"kind":"trouble","step":")" + c.step + R"(","message":")" + cause + R"("})");
    EXPECT_EQ(nlohmann::json::parse(sent[3]).at("kind"), "done");
    // The old state is kept so that the next pass can repeat the sweep or walk from the same
    // point; saving the new one would skip what was not read.
    EXPECT_EQ(setting(c.failing_key),
              c.failing_key == "mail.flags.acct" ? "flags-before" : "lists-before");
    EXPECT_EQ(setting(c.other_key), "after");
    // Both calls get the cursor this pass has just fetched, c1, together with the state saved by
    // an earlier pass.
    EXPECT_EQ(source.calls,
              (std::vector<std::string>{"fetch_new(c0)", "sweep_flags(c1, flags-before)",
                                        "walk_lists(c1, lists-before)"}));
    EXPECT_EQ(scalar("SELECT cursor_json FROM mail_accounts"), "c1");
  }
}

TEST_F(IngestDriverTest, AFolderResetDeletesTheOldGenerationBeforeStoringTheNewMail) {
  // Two of these belong to the generation being reset. INBOX:11 shares its leading digit and Sent
  // is another folder, so both must survive.
  upsert({message("imap:acct:INBOX:1:5", "2026-02-01T08:00:00.000Z"),
          message("imap:acct:INBOX:1:6", "2026-02-02T08:00:00.000Z"),
          message("imap:acct:INBOX:11:1", "2026-02-02T08:00:00.000Z"),
          message("imap:acct:Sent:4:1", "2026-02-03T08:00:00.000Z")});
  ScriptedSource source;
  NewMail mail;
  // The closing colon is part of the prefix; without it the deletion would also match
  // imap:acct:INBOX:11:1.
  mail.resets = {"imap:acct:INBOX:1:"};
  // Listed again in the same answer, so only a deletion that runs first leaves it stored.
  mail.messages = {message("imap:acct:INBOX:2:5", "2026-02-01T08:00:00.000Z"),
                   message("imap:acct:INBOX:1:6", "2026-02-02T08:00:00.000Z")};
  mail.cursor_json = "c1";
  source.new_mail = mail;

  auto report = run(source);
  ASSERT_TRUE(report) << report.error();
  // INBOX:1:6 counts as inserted because its old row was already deleted. Storing first would have
  // given one inserted and one updated, and then lost the row.
  EXPECT_EQ(report->inserted, 2u);
  EXPECT_EQ(report->updated, 0u);
  // INBOX:11:1 sorts before INBOX:1:6 because the digit 1 comes before the colon in byte order.
  EXPECT_EQ(column("SELECT id FROM messages ORDER BY id"),
            (std::vector<std::string>{"imap:acct:INBOX:11:1", "imap:acct:INBOX:1:6",
                                      "imap:acct:INBOX:2:5", "imap:acct:Sent:4:1"}));
  expect_fts_consistent();
}

// --- A stage that fails ends the pass with its trouble step, unless the table says it goes on.

struct StageCase {
  std::string name;
  // Runs after the test has scripted its ordinary answers, so it can replace one of them, set a
  // hook or add a trigger to the store.
  std::function<void(IngestDriverTest&, ScriptedSource&)> arrange;
  std::string step;
  std::string error;
  std::string last_call;  // the source is called no more after this
};

// GoogleTest finds this by argument lookup and prints the case by name; otherwise it would print
// the bytes of the struct.
void PrintTo(const StageCase& c, std::ostream* out) { *out << c.name; }

// A real SQLite failure of every later write the trigger covers.
std::function<void(const std::string&)> refuse_during(IngestDriverTest& test, std::string call,
                                                      std::string when) {
  // Keeps a reference to the fixture, which outlives the source holding this hook, and owns its
  // copies of the two strings.
  return [&test, call = std::move(call), when = std::move(when)](const std::string& now_called) {
    // Matches the start of the call, so "fetch_bodies" covers "fetch_bodies(m1)". The trigger name
    // is fixed and a second match would try to create it again, so the call may happen only once
    // in a pass; the single message sees to that.
    if (now_called.rfind(call, 0) != 0) return;
    test.sql("CREATE TRIGGER refuse " + when + " BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
  };
}

// Reuses the whole fixture and adds the table row as parameter, so each case gets a fresh store
// and account.
class StageFailureTest : public IngestDriverTest,
                         public ::testing::WithParamInterface<StageCase> {};

TEST_P(StageFailureTest, EndsThePassWithItsTroubleStepAndKeepsTheOldCursor) {
  const StageCase& c = GetParam();
  ScriptedSource source;
  NewMail mail;
  mail.messages = {message("m1", "2026-03-01T10:00:00.000Z", "Lunch?", "bob@acme.com")};
  mail.cursor_json = "c1";
  source.new_mail = mail;
  // The sweep and the walk both have something to write, so the flag and list stages really reach
  // the store and can fail there.
  source.sweep = std::optional<FlagSweep>(FlagSweep{{{"m1", true, false}}, "s1"});
  source.walk = std::optional<ListWalk>(ListWalk{{{"m1", 2}}, "w1"});
  c.arrange(*this, source);

  auto report = run(source);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), c.error);
  const auto sent = events();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(
      sent.back(),
      nlohmann::ordered_json({{"kind", "trouble"}, {"step", c.step}, {"message", c.error}}).dump());
  for (const auto& event : sent) EXPECT_EQ(event.find(R"("kind":"done")"), std::string::npos);
  ASSERT_FALSE(source.calls.empty());
  EXPECT_EQ(source.calls.back(), c.last_call);
  EXPECT_TRUE(runtime::activity_snapshot().empty());
  // The poisoned case skips the look at the account row, because the store's lock can no longer be
  // taken.
  if (c.step != "store" || c.error != "index lock poisoned") {
    EXPECT_EQ(
        scalar("SELECT cursor_json || ' ' || COALESCE(last_sync_at, 'never') FROM mail_accounts"),
        "c0 never");
  }
}

// The cases follow the order of the stages. A trigger put in place beforehand serves where no
// earlier stage makes that kind of write; otherwise it is created during the last server call
// before the stage under test.
const StageCase kStageCases[] = {
    {"NewMailFetch",
     [](IngestDriverTest&, ScriptedSource& source) {
       source.new_mail =
           fail(std::string("the mail server did not answer (UID SEARCH) within 60s"));
     },
     "list", "the mail server did not answer (UID SEARCH) within 60s", "fetch_new(c0)"},
    {"IdentityLookup",
     [](IngestDriverTest& test, ScriptedSource& source) {
       // The lock is poisoned during the fetch, so the account lookup after it is the first to
       // fail. Its step is "store"; "identity" is kept for a mailbox found to be removed.
       source.during = [&test](const std::string&) { test.poison(); };
     },
     "store", "index lock poisoned", "fetch_new(c0)"},
    {"StoringNewMail",
     [](IngestDriverTest& test, ScriptedSource&) {
       test.sql(
           "CREATE TRIGGER refuse BEFORE INSERT ON messages BEGIN "
           "SELECT RAISE(ABORT, 'disk is full'); END");
     },
     "store", "cannot store m1: disk is full", "fetch_new(c0)"},
    {"Classification",
     [](IngestDriverTest& test, ScriptedSource&) {
       // Only updates of noise_class are refused, so inserting the message still works and the
       // failure falls to the classifier.
       test.sql(
           "CREATE TRIGGER refuse BEFORE UPDATE OF noise_class ON messages BEGIN "
           "SELECT RAISE(ABORT, 'disk is full'); END");
     },
     "classify", "disk is full", "fetch_new(c0)"},
    {"StoringABody",
     [](IngestDriverTest& test, ScriptedSource& source) {
       // Refuses any update of a message, so it must not exist before the classifier has written
       // its result.
       source.during = refuse_during(test, "fetch_bodies", "BEFORE UPDATE ON messages");
     },
     "store", "cannot store body for m1: disk is full", "fetch_bodies(m1)"},
    {"ApplyingFlags",
     [](IngestDriverTest& test, ScriptedSource& source) {
       source.during = refuse_during(test, "sweep_flags", "BEFORE UPDATE OF is_read ON messages");
     },
     "store", "disk is full", "sweep_flags(c1, none)"},
    {"SavingTheListState",
     [](IngestDriverTest& test, ScriptedSource& source) {
       // The flag state goes into the same table just before. Created any earlier, the trigger
       // would stop that save and the last call would be sweep_flags.
       source.during = refuse_during(test, "walk_lists", "BEFORE INSERT ON sync_state");
     },
     "store", "disk is full", "walk_lists(c1, none)"},
    {"Chains",
     [](IngestDriverTest& test, ScriptedSource& source) {
       // The walk is the last time the server is asked, so the chain and cursor stages that follow
       // can only be prepared from there.
       source.during = refuse_during(test, "walk_lists", "BEFORE INSERT ON chains");
     },
     "chains", "disk is full", "walk_lists(c1, none)"},
    {"Cursor",
     [](IngestDriverTest& test, ScriptedSource& source) {
       source.during = refuse_during(test, "walk_lists", "BEFORE UPDATE ON mail_accounts");
     },
     "cursor", "disk is full", "walk_lists(c1, none)"},
};

INSTANTIATE_TEST_SUITE_P(Stages, StageFailureTest, ::testing::ValuesIn(kStageCases),
                         [](const ::testing::TestParamInfo<StageCase>& info) {
                           // GoogleTest allows only letters, digits and underscores in these names
                           // and needs them to be unique, which a new row in the table has to
                           // respect.
                           return info.param.name;
                         });

}  // namespace
}  // namespace kelm::ingest
