// The index's read commands, forgetting and mailbox removal through the built program, on the
// database file a real Dovecot read filled: the records the page gets, keyset paging across equal
// instants, view counts that agree with the views, and the refusals as sentences.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/time.h"
#include "index/accounts.h"
#include "index/chains.h"
#include "index/messages.h"
#include "index/noise_store.h"
#include "platform/keychain.h"
#include "standins/local_model_server.h"
#include "store/settings.h"
#include "store/store.h"
#include "support/dovecot.h"
#include "support/imap_program.h"
#include "support/kelm_process.h"
#include "support/secret_service.h"
#include "support/store_file.h"
#include "support/temp_dir.h"
#include "support/test_store.h"

namespace kelm::mail {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Extra must be whole header lines, each with its own CRLF, because the CRLF after it is the blank
// line that ends the headers. With an empty extra that blank line follows Subject directly; an
// extra without a final CRLF would pull the body text into the headers.
std::string message(std::string_view from, std::string_view subject, std::string_view extra = "") {
  return fmt::format("From: {}\r\nTo: founder@acme.example\r\nSubject: {}\r\n{}\r\nHello there.\r\n",
                     from, subject, extra);
}

// One call of a `kelm --calls` run: the command and its arguments.
struct Call {
  std::string cmd;
  // Starts as an empty object, so a call written as {"index_stats"} still sends "args":{} and not
  // null.
  json args = json::object();
};

class IndexProgram : public ::testing::Test {
 protected:
  // The totals in the tests derive from this: 5 budget messages plus the trip, the sent reply and
  // the sign-in code make 8, written as kSameInstant + 3. A new seed in SetUp shifts all of those
  // sums.
  static constexpr int kSameInstant = 5;

  // The order matters: the secret service has to be up before the environment takes its bus
  // address, and the mail is seeded before the connect and the sync that read it. A failed ASSERT
  // here skips the test body, but TearDown still runs.
  void SetUp() override {
    auto service = support::ensure_secret_service();
    ASSERT_TRUE(service) << service.error();
    // bob's mailbox is connected only by the tests of a second mailbox.
    auto started = support::Dovecot::start({{"alice", "secret123"}, {"bob", "hunter22"}});
    ASSERT_TRUE(started) << started.error();
    dovecot_ = std::move(*started);
    // Taken once, so the five budget messages share exactly one instant. Two days back leaves room
    // for the later seeds at +1h to +3h to stay in the past, and those offsets fix the order of
    // the other three.
    const auto at = std::chrono::system_clock::now() - 48h;
    std::vector<support::SeedMessage> seeds;
    // Several messages of one instant, so that pages are cut between equal received times.
    for (int i = 1; i <= kSameInstant; ++i) {
      // Only Budget 1 carries \Seen, which makes the unread total 8 - 1 = 7. Each message has a
      // Message-ID of its own, and the sent reply below refers to the first one.
      seeds.push_back({.content = message("Dana <dana@client.example>", fmt::format("Budget {}", i),
                                          fmt::format("Message-ID: <budget{}@client.example>\r\n", i)),
                       .flags = i == 1 ? std::vector<std::string>{"\\Seen"} : std::vector<std::string>{},
                       .received = at});
    }
    seeds.push_back({.content = message("Erin <erin@client.example>", "Trip to zanzibar"),
                     .flags = {"\\Flagged"},
                     .received = at + 1h});
    // In-Reply-To and References name the Message-ID of Budget 1, which ties this reply to that
    // conversation. It is the one message in Sent and has no \Seen flag, so it counts among the
    // unread ones.
    seeds.push_back({.folder = "Sent",
                     .content = message("Founder <founder@acme.example>", "Re: Budget 1",
                                        "In-Reply-To: <budget1@client.example>\r\n"
                                        "References: <budget1@client.example>\r\n"),
                     .received = at + 2h});
    seeds.push_back({.content = message("no-reply@accounts.example", "Your sign-in code"),
                     .received = at + 3h});
    ASSERT_TRUE(dovecot_->seed_many("alice", seeds));

    environment_ = support::imap_program_environment(dir_, *dovecot_, service.value()->bus_address);
    const json args = support::imap_connect_args(*dovecot_);
    auto connected = call("mail_connect_imap", args);
    ASSERT_EQ(connected["ok"], true) << connected.dump();
    // The id the program gave the mailbox. Tests compare it with the answers, and the removal test
    // also builds the name of the mailbox's secret from it.
    account_ = connected["value"]["id"];
    auto synced = call("mail_sync_local", json::object());
    ASSERT_EQ(synced["ok"], true) << synced.dump();
    // One mailbox is connected, so the first entry is its result. The sync has to insert all 8
    // seeds, the one in Sent included, or the counts in the tests would rest on partial mail.
    ASSERT_EQ(synced["value"][0]["inserted"], kSameInstant + 3) << synced.dump();
  }

  void TearDown() override {
    // The pointer is null when SetUp stopped before Dovecot started. The negative pid addresses
    // the whole process group, and SIGCONT lets a stopped group run again, so it can act on the
    // signals that end it.
    if (dovecot_) ::kill(-dovecot_->pid(), SIGCONT);
  }

  // One `kelm --call`; answers its result line.
  json call(const std::string& cmd, const json& args) {
    auto run = support::run_kelm({"--call", cmd, args.dump()}, environment_);
    // A run that could not start, or that printed nothing, takes the shape of a refused result, so
    // a caller's check of "ok" fails with the reason in its dump.
    if (!run) return {{"ok", false}, {"error", run.error()}};
    if (run->lines.empty()) return {{"ok", false}, {"error", "no output: " + run->err}};
    // The last line printed is taken as the result. Dumping and parsing it again gives a plain
    // nlohmann json, which sorts object members by key, so the order in which the program wrote
    // them is lost here.
    return json::parse(run->lines.back().dump());
  }

  // One `kelm --calls` with these calls; answers their result lines in call order.
  std::vector<json> calls(const std::vector<Call>& list) {
    std::string input;
    for (std::size_t i = 0; i < list.size(); ++i) {
      // The id sent is the call's position in the list, one call per line. It is what leads an
      // answer back to its call.
      input += json{{"id", i}, {"cmd", list[i].cmd}, {"args", list[i].args}}.dump() + "\n";
    }
    // Sized up front so that answers can arrive in whatever order. A call that got no result line
    // leaves a null at its place.
    std::vector<json> results(list.size());
    auto run = support::run_kelm({"--calls"}, environment_, input);
    if (!run) {
      ADD_FAILURE() << run.error();
      return results;
    }
    for (const auto& line : run->lines) {
      // Lines of another kind may stand between the results and are passed over. An id outside the
      // list makes at() throw, so it cannot write beyond the vector.
      if (line["t"] != "result") continue;
      results.at(line["id"].get<std::size_t>()) = json::parse(line.dump());
    }
    return results;
  }

  // Keeps the order of the rows, so comparing two of these lists checks the sorting as well as the
  // membership.
  std::vector<std::string> ids_of(const json& rows) {
    std::vector<std::string> ids;
    for (const auto& row : rows) ids.push_back(row["id"]);
    return ids;
  }

  // Reads the program's database file directly, as a second source to hold the answers against.
  // Everything comes back as text: "none" for no row, "NULL" for a null value and "error: ..." for
  // a failure, so a problem shows up as a mismatch in the calling check. Only the first column of
  // the first row is read.
  std::string database_scalar(std::string_view sql) {
    auto store = store::open_store(test::program_database(dir_.path()));
    if (!store) return "error: " + store.error();
    auto lock = store::lock_store(**store);
    if (!lock) return "error: " + lock.error();
    auto statement = (*lock)->prepare(sql);
    if (!statement) return "error: " + statement.error();
    // The step is what runs the statement, so an UPDATE takes effect here too; having no row to
    // return, it ends as "none".
    auto row = statement->step();
    if (!row) return "error: " + row.error();
    if (!*row) return "none";
    return statement->is_null(0) ? "NULL" : statement->text(0);
  }

  // Declared first and so destroyed last, after the Dovecot server and the environment made from
  // this folder.
  support::TempDir dir_;
  std::unique_ptr<support::Dovecot> dovecot_;
  support::Environment environment_;
  std::string account_;
};

// The cursor is the pair of time and id of the last row shown. With the time alone, a page ending
// inside the five equal instants would either skip the rest of them or show them again. Pages of 2
// run newest first as sign-in and reply, trip and budget, then two pairs of budgets, so three cuts
// fall beside or between equal times.
TEST_F(IndexProgram, PagesCutBetweenEqualInstantsNeitherRepeatNorLoseAMessage) {
  const json whole = call("index_mailbox", {{"limit", 200}});
  ASSERT_EQ(whole["ok"], true) << whole.dump();
  const auto all = ids_of(whole["value"]);
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kSameInstant + 3));

  for (int size : {1, 2, 3}) {
    SCOPED_TRACE(size);
    std::vector<std::string> paged;
    json args = {{"limit", size}};
    // The longest walk is size 1: 8 pages and an empty one, 9 calls. The bound of 20 ends the loop
    // if the cursor stops moving, and the comparison after it then fails instead of the test
    // hanging.
    for (int guard = 0; guard < 20; ++guard) {
      const json page = call("index_mailbox", args);
      ASSERT_EQ(page["ok"], true) << page.dump();
      if (page["value"].empty()) break;
      for (const auto& row : page["value"]) paged.push_back(row["id"]);
      const auto& last = page["value"].back();
      // Both halves come from the same last row. They are written over in args, so the limit stays
      // and each call continues from the page before it.
      args["beforeAt"] = last["received_at"];
      args["beforeId"] = last["id"];
    }
    // Compares with the unpaged list in order, so a repeated, a lost and a misplaced row all fail.
    EXPECT_EQ(paged, all);
  }

  // A cursor with only one half answers the first page.
  const json half = call("index_mailbox", {{"limit", 2}, {"beforeAt", whole["value"][0]["received_at"]}});
  ASSERT_EQ(half["ok"], true) << half.dump();
  // The half cursor carries the time of the very first row. Were it applied on its own, that row
  // would be missing here; getting the first two rows shows it was ignored.
  EXPECT_EQ(ids_of(half["value"]), std::vector<std::string>(all.begin(), all.begin() + 2));
}

TEST_F(IndexProgram, EveryViewCountEqualsTheRowsItsViewLists) {
  // These two take results 0 and 1, and each view then adds two calls. View i therefore has its
  // full list at 2 + 2i and its unread list at 3 + 2i: "sent", at i = 2, is read from results 6
  // and 7.
  std::vector<Call> list = {{"index_mailbox_facets"}, {"index_mailbox_size"}};
  // The order is part of what is checked, because the counts are compared by position. The later
  // checks of counts[1] and counts[2] rely on "starred" and "sent" standing at those places.
  const std::vector<std::string> views = {"inbox",      "starred", "sent",   "spam",
                                          "updates",    "forums",  "promotions", "social",
                                          "people",     "alerts",  "calendar"};
  for (const auto& view : views) {
    // The limit lies far above the 8 messages, so the page size cannot make a list shorter than
    // its count.
    list.push_back({"index_mailbox", {{"limit", 10000}, {"filter", {{"mailbox", view}}}}});
    list.push_back({"index_mailbox",
                    {{"limit", 10000}, {"filter", {{"mailbox", view}, {"unread", true}}}}});
  }
  const auto results = calls(list);
  const json& facets = results[0];
  ASSERT_EQ(facets["ok"], true) << facets.dump();
  const auto& counts = facets["value"]["mailboxes"];
  ASSERT_EQ(counts.size(), views.size());
  for (std::size_t i = 0; i < views.size(); ++i) {
    SCOPED_TRACE(views[i]);
    EXPECT_EQ(counts[i]["id"], views[i]);
    ASSERT_EQ(results[2 + 2 * i]["ok"], true) << results[2 + 2 * i].dump();
    // The count and the list come from two different commands. The test holds them to each other,
    // not to fixed numbers, so it does not depend on how each message was classified.
    EXPECT_EQ(counts[i]["total"], results[2 + 2 * i]["value"].size());
    EXPECT_EQ(counts[i]["unread"], results[3 + 2 * i]["value"].size());
  }
  // The mail as read: one sent, one starred, the rest inbound; one read.
  EXPECT_EQ(counts[2]["total"], 1);
  EXPECT_EQ(counts[1]["total"], 1);
  EXPECT_EQ(facets["value"]["starred"], 1);
  // 8 messages less Budget 1, the only one seeded as read, gives 7. The sent reply is part of this
  // number.
  EXPECT_EQ(facets["value"]["unread"], kSameInstant + 3 - 1);
  std::int64_t classed = 0;
  // Each class is written as a pair of name and count, so pair[1] is the count. The sum has to
  // match the rows that have a class; a message not yet classified belongs to none of the pairs.
  for (const auto& pair : facets["value"]["classes"]) classed += pair[1].get<std::int64_t>();
  EXPECT_EQ(std::to_string(classed),
            database_scalar("SELECT COUNT(*) FROM messages WHERE noise_class IS NOT NULL"));

  const json& size = results[1];
  ASSERT_EQ(size["ok"], true) << size.dump();
  EXPECT_EQ(size["value"]["total"], kSameInstant + 3);
}

TEST_F(IndexProgram, SearchFindsTheWordAndTakesQuotesAsText) {
  // The strings with a NUL are built with an explicit length, since the constructor from a C
  // string would stop at the NUL. "to", the NUL and "zanzibar" make 2 + 1 + 8 = 11, and "x", the
  // NUL and "y" make 3.
  const auto results = calls({
      {"index_mailbox", {{"filter", {{"query", "zanzibar"}}}}},
      {"index_mailbox", {{"filter", {{"query", "  \"\" "}}}}},
      {"index_mailbox", {{"filter", {{"query", "zanzibar OR budget"}}}}},
      {"index_mailbox", {{"filter", {{"query", "budget"}, {"mailbox", "sent"}}}}},
      {"index_mailbox", {{"limit", 50}, {"filter", {{"query", std::string("to\0zanzibar", 11)}}}}},
      {"index_mailbox", {{"limit", 50}, {"filter", {{"query", std::string("x\0y", 3)}}}}},
  });
  ASSERT_EQ(results[0]["ok"], true) << results[0].dump();
  ASSERT_EQ(results[0]["value"].size(), 1u);
  const auto& row = results[0]["value"][0];
  EXPECT_EQ(row["subject"], "Trip to zanzibar");
  // The sender is one nested object, split from the From header into its address and its display
  // name.
  EXPECT_EQ(row["from"], json({{"email", "erin@client.example"}, {"name", "Erin"}}));
  EXPECT_EQ(row["is_starred"], true);
  EXPECT_TRUE(row.contains("analysis"));
  // The class is a column of the messages table, but the row answered to the page does not carry
  // it.
  EXPECT_FALSE(row.contains("noise_class"));
  // The members as written, in the order of their names, like the cloud mail list's.
  auto written = support::run_kelm(
      {"--call", "index_mailbox", json({{"filter", {{"query", "zanzibar"}}}}).dump()}, environment_);
  ASSERT_TRUE(written) << written.error();
  ASSERT_FALSE(written->lines.empty());
  std::vector<std::string> members;
  // Read from the line itself and not through call(), whose plain json sorts members by name. The
  // expected list is alphabetical, so after that sorting the check would pass whatever order the
  // program wrote.
  for (const auto& [key, value] : written->lines.back()["value"].at(0).items()) members.push_back(key);
  EXPECT_EQ(members, (std::vector<std::string>{"analysis", "from", "has_attachments", "id",
                                                "importance_score", "is_read", "is_starred",
                                                "received_at", "snippet", "subject", "thread_id"}));
  // Only quotes: no restriction at all.
  EXPECT_EQ(results[1]["value"].size(), static_cast<std::size_t>(kSameInstant + 3));
  // Operators are words of one phrase, which no message holds.
  EXPECT_EQ(results[2]["value"].size(), 0u);
  // The query and the view narrow the list together: six subjects hold the word, but only "Re:
  // Budget 1" lies in Sent.
  EXPECT_EQ(results[3]["value"].size(), 1u);
  // A NUL parts two words like any other separator, rather than ending the phrase.
  ASSERT_EQ(results[4]["ok"], true) << results[4].dump();
  // The text is searched as the phrase "to zanzibar", which the subject "Trip to zanzibar" holds,
  // so it finds the same message as the plain word. Had the NUL ended the phrase, only "to" would
  // have been searched.
  EXPECT_EQ(ids_of(results[4]["value"]), ids_of(results[0]["value"]));
  // The whole line is compared, so a search without a hit must be a plain success with an empty
  // array, with no further member beside it.
  EXPECT_EQ(results[5], json({{"t", "result"}, {"id", 5}, {"ok", true}, {"value", json::array()}}));
}

TEST_F(IndexProgram, ConversationsFromPeopleLeaveOutSpamMarketingAndNotifications) {
  // The trip's conversation turned to spam; the sign-in code is a notification or stays human.
  EXPECT_EQ(database_scalar("UPDATE messages SET noise_class = 'spam' "
                            "WHERE subject = 'Trip to zanzibar'"),
            "none");
  // The trip is a conversation of one message, so turning that message to spam leaves its chain
  // without a message from a person. The budget chain is the opposite case and has to stay listed.
  const std::string trip = database_scalar("SELECT chain_id FROM messages WHERE subject = 'Trip to zanzibar'");
  const std::string budget = database_scalar("SELECT chain_id FROM messages WHERE subject = 'Budget 1'");
  const auto results = calls({{"index_chains", {{"limit", 100}, {"fromPeople", true}}},
                              {"index_chains", {{"limit", 100}, {"fromPeople", false}}},
                              {"index_chains", {{"limit", 1}, {"fromPeople", true}}}});
  // The assertion leaves the test at the first refused call, before the lists below are read from
  // values that would not be there.
  for (const auto& result : results) ASSERT_EQ(result["ok"], true) << result.dump();
  const auto people = ids_of(results[0]["value"]);
  const auto all = ids_of(results[1]["value"]);
  EXPECT_EQ(std::find(people.begin(), people.end(), trip), people.end());
  EXPECT_NE(std::find(all.begin(), all.end(), trip), all.end());
  EXPECT_NE(std::find(people.begin(), people.end(), budget), people.end());
  // Newest first, as every chain list, and each one holding a message from a person or an alert.
  std::string listed;
  // Joined with commas and no spaces, the form in which SQLite's group_concat returns its values,
  // so that both sides can be compared as text.
  for (const auto& id : people) listed += (listed.empty() ? "" : ",") + id;
  // The query states the rule on its own: a chain is listed when at least one of its messages is
  // human or transactional. One such message is enough, whatever the others in the chain are.
  // Comparing the joined ids checks membership and order at once.
  EXPECT_EQ(listed, database_scalar(
                        "SELECT group_concat(id) FROM (SELECT c.id FROM chains c WHERE EXISTS "
                        "(SELECT 1 FROM messages m WHERE m.chain_id = c.id AND m.noise_class IN "
                        "('human', 'transactional')) ORDER BY c.last_message_at DESC)"));
  ASSERT_EQ(results[2]["value"].size(), 1u);
  // The limit counts the chains left after the filter. Applied before it, a limit of 1 could come
  // back empty whenever the newest conversation is one that is left out.
  EXPECT_EQ(results[2]["value"][0]["id"], people.front());
}

TEST_F(IndexProgram, TheReadCommandsAnswerTheirRecords) {
  // The results are read by position below. The last three calls are edge cases: an unknown chain,
  // an unknown message and a limit of 0.
  const auto first = calls({{"index_stats"},
                            {"index_identity"},
                            {"index_chains", {{"limit", 100}}},
                            {"mail_progress"},
                            {"kelm_doing"},
                            {"mail_accounts"},
                            {"index_chain", {{"id", "no such chain"}}},
                            {"index_chain_of", {{"messageId", "no such message"}}},
                            {"index_chains", {{"limit", 0}}}});
  for (const auto& result : first) ASSERT_EQ(result["ok"], true) << result.dump();
  const json& stats = first[0]["value"];
  EXPECT_EQ(stats["messages"], kSameInstant + 3);
  EXPECT_TRUE(stats["path"].get<std::string>().ends_with("index.sqlite3"));
  EXPECT_GT(stats["bytes"].get<std::int64_t>(), 0);
  // The dump of a json number is its bare digits, which can be compared with the text that
  // database_scalar returns.
  EXPECT_EQ(stats["chains"].dump(), database_scalar("SELECT COUNT(*) FROM chains"));

  const json& identity = first[1]["value"];
  EXPECT_EQ(identity["mailAccount"], account_);
  EXPECT_EQ(identity["mailbox"]["address"], "founder@acme.example");
  // A mailbox without a display name still writes the key, with null as its value, so the page
  // finds the member in either case.
  EXPECT_TRUE(identity["mailbox"]["name"].is_null());
  EXPECT_NE(std::find(identity["ownerEmails"].begin(), identity["ownerEmails"].end(),
                      "founder@acme.example"),
            identity["ownerEmails"].end());

  const json& chains = first[2]["value"];
  ASSERT_FALSE(chains.empty());
  // The list is complete although it was asked for with a limit of 100: 8 messages can form at
  // most 8 chains.
  EXPECT_EQ(std::to_string(chains.size()), database_scalar("SELECT COUNT(*) FROM chains"));

  const json& progress = first[3]["value"];
  EXPECT_EQ(progress["account"], account_);
  EXPECT_EQ(progress["address"], "founder@acme.example");
  EXPECT_EQ(progress["downloaded"]["total"], kSameInstant + 3);
  // Done is compared with the rows whose detail has been fetched, not with a fixed number, as the
  // sync may have left some of them for later.
  EXPECT_EQ(progress["downloaded"]["done"].dump(),
            database_scalar("SELECT COUNT(*) FROM messages WHERE detail_fetched_at IS NOT NULL"));
  EXPECT_EQ(progress["waitingForUnlock"], false);

  // No pass is running and no model has been called, so both lists are written as empty arrays and
  // the last model as null; none of the keys is left out.
  EXPECT_EQ(first[4]["value"], json::parse(R"({"doing":[],"running":[],"lastModel":null})"));
  ASSERT_EQ(first[5]["value"].size(), 1u);
  EXPECT_EQ(first[5]["value"][0]["id"], account_);
  EXPECT_EQ(first[5]["value"][0]["imapHost"], "localhost");
  // An id that is not in the index is no error: both lookups answer ok with null, while a limit of
  // 0 gives an empty list and not the default number of rows.
  EXPECT_TRUE(first[6]["value"].is_null());
  EXPECT_TRUE(first[7]["value"].is_null());
  EXPECT_EQ(first[8]["value"], json::array());

  // The budget thread: its chain and its messages, oldest first.
  const std::string reply_id = database_scalar("SELECT id FROM messages WHERE subject = 'Re: Budget 1'");
  // A run of its own, because the next calls need the chain id that this one answers.
  const auto second = calls({{"index_chain_of", {{"messageId", reply_id}}}});
  ASSERT_EQ(second[0]["ok"], true) << second[0].dump();
  const std::string chain_id = second[0]["value"]["id"];
  EXPECT_EQ(chain_id, database_scalar("SELECT chain_id FROM messages WHERE subject = 'Re: Budget 1'"));
  const auto third = calls({{"index_chain", {{"id", chain_id}}}, {"index_chain", {{"id", chain_id}, {"limit", 1}}}});
  ASSERT_EQ(third[0]["ok"], true) << third[0].dump();
  const json& messages = third[0]["value"]["messages"];
  EXPECT_EQ(third[0]["value"]["chain"]["id"], chain_id);
  EXPECT_EQ(std::to_string(messages.size()),
            database_scalar(fmt::format("SELECT COUNT(*) FROM messages WHERE chain_id = '{}'", chain_id)));
  for (std::size_t i = 1; i < messages.size(); ++i) {
    // The times are compared as text, which agrees with their order in time as long as they are
    // all written in one format. Equal neighbours are allowed.
    EXPECT_LE(messages[i - 1]["receivedAt"].get<std::string>(), messages[i]["receivedAt"].get<std::string>());
  }
  // The limit cuts the messages of the chain; the chain itself is still found.
  EXPECT_EQ(third[1]["value"]["messages"].size(), 1u);
}

TEST_F(IndexProgram, RefusalsAreSentences) {
  // The calls fall in two groups. The first three have a valid shape but a wrong meaning: a scope
  // without its id, an id given as null, which counts as missing, and a scope in the wrong case.
  // The other four fail while the arguments are read: a text for a flag, eight values for seven
  // fields, and two missing members. The removal is refused without deleteMessages although its
  // field has an initial value.
  const auto results = calls({
      {"index_forget", {{"scope", "account"}}},
      {"index_forget", {{"scope", "chain"}, {"id", nullptr}}},
      {"index_forget", {{"scope", "All"}}},
      {"index_mailbox", {{"filter", {{"unread", "yes"}}}}},
      {"index_mailbox",
       {{"filter", json::array({true, false, false, nullptr, nullptr, nullptr, nullptr, "extra"})}}},
      {"index_chain", json::object()},
      {"mail_account_remove", {{"id", "x"}}},
  });
  EXPECT_EQ(results[0]["error"], "which account?");
  EXPECT_EQ(results[1]["error"], "which chain?");
  EXPECT_EQ(results[2]["error"], "unknown scope `All`");
  for (std::size_t i = 3; i < results.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[i]["ok"], false);
    // Only the start is fixed, because the rest of the sentence depends on which argument could
    // not be read.
    EXPECT_TRUE(results[i]["error"].get<std::string>().starts_with("invalid args `"))
        << results[i].dump();
  }
  // None of the refused calls may have deleted anything, so all 8 messages are still there.
  EXPECT_EQ(database_scalar("SELECT COUNT(*) FROM messages"), std::to_string(kSameInstant + 3));

  // A filter by position: unread first, the defaults after it.
  const json by_position = call("index_mailbox", {{"filter", json::array({true})}});
  ASSERT_EQ(by_position["ok"], true) << by_position.dump();
  // An array shorter than the seven fields is accepted and the missing ones take their defaults.
  // Unread alone gives 8 - 1 = 7 rows.
  EXPECT_EQ(by_position["value"].size(), static_cast<std::size_t>(kSameInstant + 2));
}

// The second mailbox is added on top of the first, so each command can be asked in three ways:
// with the new mailbox named, with none named, and with one that is not connected.
TEST_F(IndexProgram, ASecondMailboxIsListedCountedAndMeasuredWhenItIsNamed) {
  const auto at = std::chrono::system_clock::now() - 24h;
  ASSERT_TRUE(dovecot_->seed_many(
      "bob", {{.content = message("Kim <kim@vendor.example>", "Invoice for March"), .received = at},
              {.content = message("Lee <lee@vendor.example>", "Delivery window"),
               .flags = {"\\Seen"},
               .received = at + 1h}}));
  // Starts from the arguments of the first mailbox and replaces only the address and the login, so
  // both mailboxes are read from the same server.
  json args = support::imap_connect_args(*dovecot_);
  args["address"] = "bob@acme.example";
  args["appPassword"] = "hunter22";
  args["server"]["username"] = "bob";
  const json connected = call("mail_connect_imap", args);
  ASSERT_EQ(connected["ok"], true) << connected.dump();
  const std::string second = connected["value"]["id"];
  const json synced = call("mail_sync_local", json::object());
  ASSERT_EQ(synced["ok"], true) << synced.dump();

  // The same object serves twice, as the filter of index_mailbox and as the whole arguments of the
  // other commands, because both name the mailbox under the key "account".
  const json named = {{"account", second}};
  const auto results = calls({{"index_mailbox", {{"filter", named}}},
                              {"index_mailbox", {{"filter", json::object()}}},
                              {"index_mailbox_size", named},
                              {"index_mailbox_facets", named},
                              {"mail_progress", named},
                              {"index_mailbox_size", json::object()},
                              {"mail_progress", json::object()},
                              {"index_mailbox", {{"filter", {{"account", "gone"}}}}},
                              {"index_mailbox_facets", {{"account", "gone"}}},
                              {"mail_progress", {{"account", std::string(100'000, 'x')}}}});
  // The first seven calls name a connected mailbox or none and have to succeed; the last three
  // name one that does not exist and are checked at the end.
  for (std::size_t i = 0; i < 7; ++i) ASSERT_EQ(results[i]["ok"], true) << results[i].dump();
  std::set<std::string> subjects;
  for (const auto& row : results[0]["value"]) subjects.insert(row["subject"]);
  EXPECT_EQ(subjects, (std::set<std::string>{"Invoice for March", "Delivery window"}));
  // Without a name the oldest mailbox is read, as every other view reads it.
  EXPECT_EQ(results[1]["value"].size(), static_cast<std::size_t>(kSameInstant + 3));
  EXPECT_EQ(results[2]["value"]["total"], 2);
  const json& facets = results[3]["value"];
  // Of the two messages only the invoice is unread, since the delivery one was seeded with \Seen.
  EXPECT_EQ(facets["unread"], 1);
  EXPECT_EQ(facets["mailboxes"][0]["id"], "inbox");
  EXPECT_EQ(facets["mailboxes"][0]["total"], 2);
  EXPECT_EQ(results[4]["value"]["account"], second);
  EXPECT_EQ(results[4]["value"]["address"], "bob@acme.example");
  EXPECT_EQ(results[4]["value"]["downloaded"]["total"], 2);
  // Still 8 and not 10: without a name the size is that of the oldest mailbox, not the sum over
  // both.
  EXPECT_EQ(results[5]["value"]["total"], kSameInstant + 3);
  EXPECT_EQ(results[6]["value"]["account"], account_);
  // A mailbox no longer connected is refused, and its id is not quoted back.
  for (std::size_t i = 7; i < results.size(); ++i) {
    SCOPED_TRACE(i);
    // One of these ids is 100,000 characters long. The fixed sentence keeps the answer short
    // whatever was sent.
    EXPECT_EQ(results[i]["error"], "That mailbox is no longer connected to Kelm.");
  }
}

TEST_F(IndexProgram, ATaskOriginIsDecidedFromTheIndexWhenNoSessionHelps) {
  const std::string now = "2030-01-01T00:00:00.000Z";
  // The second and the fourth task have the same title and no source and differ only in createdAt,
  // so the unreadable date alone turns "possible" into "unknown". The first has that title as
  // well, but its source "manual" settles the matter without a list of candidates.
  const auto results = calls({
      {"task_origin", {{"id", "t1"}, {"title", "Trip zanzibar"}, {"createdAt", now}, {"source", "manual"}}},
      {"task_origin", {{"id", "t2"}, {"title", "Trip zanzibar"}, {"createdAt", "yesterday"}}},
      {"task_origin", {{"id", "t3"}, {"title", "Invoice"}, {"createdAt", now}, {"source", nullptr}}},
      {"task_origin", {{"id", "t4"}, {"title", "Trip zanzibar"}, {"createdAt", now_rfc3339()}}},
  });
  for (const auto& result : results) ASSERT_EQ(result["ok"], true) << result.dump();
  // The dump is compared as a whole, which shows that the keys of the other bases are left out and
  // not written as null.
  EXPECT_EQ(results[0]["value"].dump(), R"({"basis":"manual"})");
  EXPECT_EQ(results[1]["value"].dump(), R"({"basis":"unknown"})");
  EXPECT_EQ(results[2]["value"].dump(), R"({"basis":"unknown"})");
  const json& possible = results[3]["value"];
  EXPECT_EQ(possible["basis"], "possible");
  // The title "Trip zanzibar" finds the subject "Trip to zanzibar", so the two need not be equal.
  // The budget messages and the sign-in code do not become candidates.
  ASSERT_EQ(possible["candidates"].size(), 1u);
  EXPECT_EQ(possible["candidates"][0]["subject"], "Trip to zanzibar");
  EXPECT_EQ(possible["candidates"][0]["fromEmail"], "erin@client.example");
}

TEST_F(IndexProgram, ForgettingAChainThenEverythingLeavesNothingToReadButTheMailbox) {
  const std::string chain_id =
      database_scalar("SELECT chain_id FROM messages WHERE subject = 'Re: Budget 1'");
  // Counted before the chain is forgotten, since afterwards there is nothing left to count.
  const std::string in_chain =
      database_scalar(fmt::format("SELECT COUNT(*) FROM messages WHERE chain_id = '{}'", chain_id));
  const json chain = call("index_forget", {{"scope", "chain"}, {"id", chain_id}});
  ASSERT_EQ(chain["ok"], true) << chain.dump();
  // The answer is the number of messages removed, not the number of chains.
  EXPECT_EQ(chain["value"].dump(), in_chain);
  EXPECT_EQ(database_scalar(fmt::format("SELECT COUNT(*) FROM chains WHERE id = '{}'", chain_id)), "0");

  const json everything = call("index_forget", {{"scope", "all"}});
  ASSERT_EQ(everything["ok"], true) << everything.dump();
  // The second call can only remove what the first one left, so the two answers add up to all 8
  // messages.
  EXPECT_EQ(everything["value"].get<int>() + std::stoi(in_chain), kSameInstant + 3);
  const auto after = calls({{"index_stats"}, {"index_mailbox"}, {"mail_accounts"}});
  EXPECT_EQ(after[0]["value"]["messages"], 0);
  EXPECT_EQ(after[0]["value"]["chains"], 0);
  // With no message left there is no oldest one, and the field is null while the totals are 0.
  EXPECT_TRUE(after[0]["value"]["oldestMessage"].is_null());
  EXPECT_EQ(after[1]["value"], json::array());
  // The mailbox stays connected and is read again from the start.
  EXPECT_EQ(after[2]["value"].size(), 1u);
  // SQLite answers 1 for a true IS NULL. With the cursor cleared, the next sync has no place to
  // continue from.
  EXPECT_EQ(database_scalar("SELECT cursor_json IS NULL FROM mail_accounts"), "1");
}

TEST_F(IndexProgram, RemovingAMailboxDeletesItsRowsAndThenItsSecret) {
  // Makes sure the secret was stored in the first place; without this, finding none after the
  // removal would prove nothing. The test looks it up under the same name the program uses,
  // "mail." and the mailbox id.
  ASSERT_TRUE(platform::keychain_get(platform::keychain_mail_service(), "mail." + account_).value());
  const json kept = call("mail_account_remove", {{"id", account_}, {"deleteMessages", false}});
  ASSERT_EQ(kept["ok"], true) << kept.dump();
  EXPECT_TRUE(kept["value"].is_null());
  EXPECT_EQ(database_scalar("SELECT COUNT(*) FROM mail_accounts"), "0");
  // With deleteMessages false only the mailbox goes: its 8 messages stay in the index without a
  // connected account.
  EXPECT_EQ(database_scalar("SELECT COUNT(*) FROM messages"), std::to_string(kSameInstant + 3));
  auto secret = platform::keychain_get(platform::keychain_mail_service(), "mail." + account_);
  // Two layers are checked: the outer result says that the lookup itself worked, the inner
  // optional that no secret is stored. A failed lookup must not pass for a deleted secret.
  ASSERT_TRUE(secret) << secret.error();
  EXPECT_FALSE(*secret);

  // An id that names no connected mailbox changes nothing, with deleteMessages too, also the id of
  // the mailbox just removed: the mail it left is forgotten as an account's mail is.
  const json unknown = call("mail_account_remove", {{"id", "nobody"}, {"deleteMessages", true}});
  EXPECT_EQ(unknown["ok"], true) << unknown.dump();
  const json again = call("mail_account_remove", {{"id", account_}, {"deleteMessages", true}});
  EXPECT_EQ(again["ok"], true) << again.dump();
  EXPECT_EQ(database_scalar("SELECT COUNT(*) FROM messages"), std::to_string(kSameInstant + 3));
  // Forgetting goes by the account id on the messages and needs no connected mailbox, so it still
  // reaches the mail left by the removal.
  const json forgotten = call("index_forget", {{"scope", "account"}, {"id", account_}});
  EXPECT_EQ(forgotten["ok"], true) << forgotten.dump();
  EXPECT_EQ(database_scalar("SELECT COUNT(*) FROM messages"), "0");
  EXPECT_EQ(call("mail_accounts", json::object())["value"], json::array());
}


// Two mailboxes filled through the index's writers and read by a triage and a summary pass of
// the program against the local model stand-in, plus the rows other passes derive from mail. Each
// mailbox's mail carries a word of its own, so any copy of its text is found wherever it lies.
class RemovedMailboxProgram : public ::testing::Test {
 protected:
  // This one address is the owner in the settings, the recipient of the seeded mail and the owedBy
  // of the model's answer. They have to agree for the ask to count as the owner's.
  static constexpr std::string_view kOwner = "me@founder.co";

  void SetUp() override {
    // Each chat request of the program goes to answer(), so what the passes write depends only on
    // the text they send and is the same on every run.
    standin_ = std::make_unique<standins::LocalModelStandin>(standins::LocalModelScript{
        {"llama3.1:8b"}, standins::PullOutcome::kSuccess, std::chrono::milliseconds(5),
        [](const json& request) { return answer(request); }});
    environment_ = support::kelm_environment(dir_.path());
    environment_["OLLAMA_HOST"] = standin_->base_url();
    environment_["KELM_LOCAL_ONLY"] = "1";
    // The program runs once before the test opens the database. From then on the test keeps its
    // own store open beside the program's later runs and writes its rows through it.
    auto made = support::run_kelm({"--call", "pass_status", "{}"}, environment_);
    ASSERT_TRUE(made) << made.error();
    auto opened = store::open_store(database());
    ASSERT_TRUE(opened) << opened.error();
    store_ = std::move(*opened);
    ASSERT_TRUE(store::save_setting(*store_, "owner.emails", std::string(kOwner)));
    // The word marks the mailbox: "quokka" belongs to the account that will be removed, "narwhal"
    // to the one that stays.
    for (const std::string word : {"quokka", "narwhal"}) {
      const std::string account = word == "quokka" ? "gone" : "kept";
      index::MailAccountRow row;
      row.id = account;
      row.provider = "imap";
      row.address = account + "@founder.co";
      row.auth_ref = "mail." + account;
      row.created_at = "2026-03-01T00:00:00.000Z";
      ASSERT_TRUE(index::insert_mail_account(*store_, row));
      // An ASSERT that fails inside seed() returns only from seed(), so this loop goes on, but the
      // failure is recorded and the test body is then skipped.
      seed(account, word);
    }
  }

  static std::filesystem::path data_folder_of(const support::TempDir& dir) {
    // The temporary folder holds the program's home, so the path is the usual data folder of a
    // user below it.
    return dir.path() / "home/.local/share" / std::string(platform::keychain_service());
  }
  std::filesystem::path database() const { return data_folder_of(dir_) / "index.sqlite3"; }

  // The same sentence is used in the snippet, in the body and as the quote in the model's answer,
  // so the quoted evidence is found word for word in the mail.
  static std::string ask(std::string_view word) {
    return fmt::format("Could you send the signed {} contract by Friday?", word);
  }

  // The order is needed: the message row first, then its detail, which refers to it by id, then
  // the class and at last the chain. The passes and derive() work from the chains built here.
  void seed(const std::string& account, const std::string& word) {
    index::NewMessage m;
    // "imap:gone:1" for the first mailbox. answer() and derive() build the same id again from the
    // account, so a change here has to be made there too.
    m.id = "imap:" + account + ":1";
    m.account = account;
    m.thread_id = account + "-thread";
    m.subject = "The " + word + " contract";
    m.from_email = "ann@acme.com";
    m.from_name = "Ann";
    m.received_at = "2026-03-04T09:00:00.000Z";
    m.snippet = ask(word);
    m.direction = "inbound";
    ASSERT_TRUE(index::upsert_message(*store_, {m}));
    index::FetchedDetail detail;
    detail.id = m.id;
    detail.to = {std::string(kOwner)};
    detail.server_body_state = "available";
    detail.body = fmt::format(
        "Hi,\n\nThanks for the call this morning about the {0} deal, it was good to go through the "
        "open points with the whole team.\n{1} Legal wants to file it before the board meets next "
        "week, and the finance people need a copy for the records.\n\nBest,\nAnn\n",
        word, ask(word));
    ASSERT_TRUE(index::record_message_detail(*store_, detail));
    ASSERT_TRUE(index::classify_unclassified(*store_, {std::string(kOwner)}, 100));
    ASSERT_TRUE(index::assign_chains(*store_));
  }

  // The triage pass keeps one owed ask per conversation; the summary pass writes its summary.
  static standins::ChatAnswer answer(const json& request) {
    const std::string prompt = request.dump();
    for (const std::string word : {"quokka", "narwhal"}) {
      // The mailbox is recognised by the sentence in the prompt. A prompt that holds both words
      // gets the answer for "quokka" alone, as the loop returns at the first match.
      if (prompt.find("signed " + word + " contract") == std::string::npos) continue;
      // Tells the two passes apart: a prompt that mentions "About:" comes from the summary pass
      // and gets text, while the other gets a JSON list of asks.
      if (prompt.find("About:") != std::string::npos) {
        return {200, "About: the signed " + word + " contract.\nWaiting on: you.", "stop", 5000};
      }
      const json owed = json::array({{{"action", "Send the signed " + word + " contract"},
                                      {"owedBy", std::string(kOwner)},
                                      {"quote", ask(word)},
                                      {"messageId", "imap:" + std::string(word == "quokka" ? "gone" : "kept") + ":1"},
                                      {"confidence", 0.9}}});
      return {200, owed.dump(), "stop", 5000};
    }
    // A prompt about neither mailbox gets an empty list, so no ask is made up for it.
    return {200, "[]", "stop", 5000};
  }

  json call(const std::string& cmd, const json& args) {
    auto run = support::run_kelm({"--call", cmd, args.dump()}, environment_);
    if (!run) return {{"ok", false}, {"error", run.error()}};
    if (run->lines.empty()) return {{"ok", false}, {"error", "no output: " + run->err}};
    return json::parse(run->lines.back().dump());
  }

  // Rows every other pass derives from an obligation or a message of the account: a decision on
  // it, a prepared draft, its filing, a notification, an era; and the brief and the debug log.
  void derive(const std::string& account, const std::string& word) {
    // Needs the chains from seed(), and the next line looks for what the triage pass wrote, so
    // this has to be called after that pass.
    const std::string chain = scalar("SELECT id FROM chains WHERE account = '" + account + "'");
    std::string obligation = scalar("SELECT id FROM obligations WHERE chain_id = '" + chain + "'");
    const std::string message = "imap:" + account + ":1";
    // The triage pass reads both mailboxes' conversations; an ask it did not keep is written as
    // it would.
    if (obligation == "none") {
      // The rows below all hang on this id, so it has to exist before they are written, whichever
      // way the ask came about.
      obligation = "o-" + word;
      exec(fmt::format("INSERT INTO obligations (id, account, chain_id, action_text, evidence_quote, "
                       "evidence_message_id, owed_by, ball_in_court, confidence, first_seen_at, "
                       "last_seen_at) VALUES ('{0}', '{1}', '{2}', 'Send the signed {3} contract', "
                       "'{4}', '{5}', '{6}', 'me', 0.9, 't', 't')",
                       obligation, account, chain, word, ask(word), message, kOwner));
    }
    // The rows lead back to the mailbox in different ways: decision, draft and filing by the
    // obligation, the notification by its message, the era by its account and its evidence by the
    // chain. The brief and the logged call name no account, only the word. The doubled braces
    // around the brief's data are how fmt writes single ones.
    exec(fmt::format(
        "INSERT INTO obligation_decisions (obligation_id, verdict, source, note, at) VALUES "
        "('{0}', 'snoozed', 'founder', 'the {1} contract can wait', 't');"
        "INSERT INTO prepared_drafts (obligation_id, account, chain_id, evidence_message_id, "
        "revision, state, subject, body, created_at, updated_at) VALUES ('{0}', '{2}', '{3}', "
        "'{4}', 'r1', 'ready', 'Re: The {1} contract', 'Here is the signed {1} contract.', 't', "
        "'t');"
        "INSERT INTO task_filings (task_id, obligation_id, filed_by, at) VALUES ('task-{1}', "
        "'{0}', 'kelm', 't');"
        "INSERT INTO notifications (at, kind, title, body, why, urgent, delivery, target, "
        "message_id) VALUES ('t', 'ask', 'Someone asks', 'Ann: The {1} contract', 'An ask.', 0, "
        "'shown', 'thread:x', '{4}');"
        "INSERT INTO eras (id, account, kind, subject, title, summary, created_at) VALUES "
        "('era-{1}', '{2}', 'deal', 'The {1} deal', 'The {1} deal', 'Ann and the {1} deal', 't');"
        "INSERT INTO era_evidence (chain_id, era_id, linked_at) VALUES ('{3}', 'era-{1}', 't');"
        "INSERT INTO generated_docs (kind, id, for_date, data, generated_at, updated_at) VALUES "
        "('brief', '2026-03-04-{1}', '2026-03-04', '{{\"content\":\"Send the {1} contract\"}}', "
        "'t', 't');"
        "INSERT INTO debug_calls (at, kind, ok, duration_ms, sent) VALUES ('2099-01-01', 'ai', "
        "1, 5, 'Summarise: The {1} contract');",
        obligation, word, account, chain, message));
  }

  // A failed statement is reported together with its SQL, but the assertion leaves only this
  // helper and the calling test goes on.
  void exec(const std::string& sql) {
    auto lock = store::lock_store(*store_);
    ASSERT_TRUE(lock) << lock.error();
    auto done = (*lock)->exec(sql);
    ASSERT_TRUE(done) << done.error() << "\n" << sql;
  }

  std::string scalar(const std::string& sql) { return store::fixture::first_value(*store_, sql); }

  // "table.column" of every column of every table, the full-text index's own tables among them,
  // whose value holds the word in any letter case, as text or as bytes.
  std::set<std::string> columns_holding(const std::string& word) {
    std::vector<std::pair<std::string, std::string>> columns;
    {
      // The inner block lets go of the statement and the lock before scalar() uses the same store
      // for every column found.
      auto lock = store::lock_store(*store_);
      EXPECT_TRUE(lock);
      if (!lock) return {};
      auto statement = (*lock)->prepare(
          "SELECT m.name, c.name FROM sqlite_master m, pragma_table_info(m.name) c "
          "WHERE m.type = 'table' ORDER BY m.name, c.cid");
      EXPECT_TRUE(statement) << statement.error();
      // Does not run when the statement could not be prepared; otherwise it ends by the break, at
      // the last row or at an error.
      while (statement) {
        auto row = statement->step();
        if (!row || !*row) break;
        columns.emplace_back(statement->text(0), statement->text(1));
      }
    }
    // Guards the search itself: with a short or empty column list the word would be found nowhere,
    // and the check after the removal would pass without having looked.
    EXPECT_GT(columns.size(), 100u);
    std::set<std::string> holding;
    for (const auto& [table, column] : columns) {
      // Two searches for each column: the first ignores letter case in text, the second compares
      // raw bytes, which suits binary values such as the blocks of the full-text index.
      const std::string count = scalar(fmt::format(
          "SELECT COUNT(*) FROM \"{0}\" WHERE instr(lower(CAST(\"{1}\" AS TEXT)), '{2}') > 0 "
          "OR instr(CAST(\"{1}\" AS BLOB), CAST('{2}' AS BLOB)) > 0",
          table, column, word));
      // Everything but a count of "0" is kept, a failed query too, with its error added to the
      // name. A column that could not be read thus makes the comparison with the empty set fail.
      if (count != "0") holding.insert(table + "." + column + (count.starts_with("error") ? " " + count : ""));
    }
    return holding;
  }

  // Members are destroyed in reverse order, so the store closes and the model server ends before
  // the folder with the database goes.
  support::TempDir dir_;
  support::Environment environment_;
  std::unique_ptr<standins::LocalModelStandin> standin_;
  std::unique_ptr<store::Store> store_;
};

TEST_F(RemovedMailboxProgram, RemovingAMailboxWithItsMailLeavesNoCopyOfItsTextAnywhere) {
  const json triaged = call("index_triage", {{"limit", 10}});
  ASSERT_EQ(triaged["ok"], true) << triaged.dump();
  const json summarised = call("index_summarise", {{"limit", 10}});
  ASSERT_EQ(summarised["ok"], true) << summarised.dump();
  // Runs after the triage, whose obligation it reuses, and for both mailboxes alike, so that each
  // kind of row exists once to be deleted and once to be kept.
  derive("gone", "quokka");
  derive("kept", "narwhal");
  // Every kind of copy is there before: the test would find one left behind.
  const std::set<std::string> before = columns_holding("quokka");
  for (const char* column : {"messages.subject", "messages.body", "chains.title", "chains.summary",
                             "extractions.evidence_quote", "obligations.evidence_quote",
                             "obligation_decisions.note", "prepared_drafts.body",
                             "notifications.body", "eras.summary", "generated_docs.data",
                             "debug_calls.sent", "messages_fts_data.block"}) {
    EXPECT_TRUE(before.contains(column)) << column << " holds no copy before the removal";
  }
  std::set<std::string> kept_before = columns_holding("narwhal");
  // Read from the table and not assumed to be the mailbox id. It has to happen before the removal,
  // because afterwards the obligation of the removed mailbox is no longer there to ask.
  const std::string kept_ledger = scalar("SELECT account FROM obligations WHERE chain_id LIKE 'kept|%'");
  // As a set, one account shared by both obligations is listed only once below.
  const std::set<std::string> ledger_accounts = {
      kept_ledger, scalar("SELECT account FROM obligations WHERE chain_id LIKE 'gone|%'")};

  const json removed = call("mail_account_remove", {{"id", "gone"}, {"deleteMessages", true}});
  ASSERT_EQ(removed["ok"], true) << removed.dump();

  // An empty set over all columns is the real claim of the test: neither a row, nor a quote in
  // another table, nor the full-text index still holds the word.
  EXPECT_EQ(columns_holding("quokka"), std::set<std::string>{});
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM task_filings WHERE task_id = 'task-quokka'"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM era_evidence WHERE era_id = 'era-quokka'"), "0");
  // The other mailbox keeps all of its own, but for what quoted every mailbox at once: the brief
  // and the call log, whose answers to the reading of both mailboxes are among its rows.
  const std::set<std::string> kept_after = columns_holding("narwhal");
  for (const char* unattributed : {"generated_docs.id", "generated_docs.data", "debug_calls.sent",
                                   "debug_calls.response"}) {
    // Erase answers 1 only if the column held the word before, so this also proves that there was
    // something to lose. Taking it out of the set makes the next comparison demand that the
    // removal cleared it.
    EXPECT_TRUE(kept_before.erase(unattributed) == 1) << unattributed;
  }
  // Equal sets mean that no column of the kept mailbox lost its text and that no further column
  // gained it.
  EXPECT_EQ(kept_after, kept_before);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM task_filings WHERE task_id = 'task-narwhal'"), "1");
  for (const auto& ledger_account : ledger_accounts) {
    const json ledger =
        call("ledger_list", {{"account", ledger_account}, {"includeSettled", true}});
    ASSERT_EQ(ledger["ok"], true) << ledger.dump();
    const std::string listed = ledger["value"].dump();
    EXPECT_EQ(listed.find("quokka"), std::string::npos) << listed;
    // The absence of the removed word is checked in each ledger, but only the kept one must still
    // show its ask. If both obligations share an account, both checks fall on the same list.
    if (ledger_account == kept_ledger) {
      EXPECT_NE(listed.find("narwhal"), std::string::npos) << listed;
    }
  }
  const json mailboxes = call("mail_accounts", json::object());
  ASSERT_EQ(mailboxes["value"].size(), 1u) << mailboxes.dump();
  EXPECT_EQ(mailboxes["value"][0]["id"], "kept");
}

}  // namespace
}  // namespace kelm::mail
