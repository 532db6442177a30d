#include "index/search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>
#include <unordered_set>

#include "support/index_fixture.h"

namespace kelm::index {
namespace {

class SearchTest : public testing::IndexTest {
 protected:
  void mail(std::string id, std::string received_at, std::string subject, std::string snippet,
            std::string account = "acct") {
    auto m = message(std::move(id), std::move(received_at), std::move(subject));
    m.snippet = std::move(snippet);
    m.account = std::move(account);
    upsert({m});
  }

  void corpus() {
    exec("INSERT INTO sync_state (key, value, updated_at) VALUES ('account.id', 'acct', 'x')");
    mail("once", "2025-03-01T09:00:00.000Z", "Quarterly numbers", "the budget is attached");
    mail("thrice", "2025-03-02T09:00:00.000Z", "Budget budget", "budget for the offsite");
    mail("none", "2025-03-03T09:00:00.000Z", "Lunch", "see you at noon");
    mail("twice", "2025-03-04T09:00:00.000Z", "Budget review", "the budget, again");
  }

  static std::vector<std::string> ids(const std::vector<SearchHit>& hits) {
    std::vector<std::string> out;
    for (const auto& hit : hits) out.push_back(hit.id);
    return out;
  }
};

TEST_F(SearchTest, MessageDetailReadsTheStoredMessageAndNoneForAnUnknownId) {
  upsert({message("m1", "2026-03-01T00:00:00.000Z", "Budget")});
  auto detail = message_detail(store(), "m1");
  ASSERT_TRUE(detail) << detail.error();
  ASSERT_TRUE(*detail);
  EXPECT_EQ((*detail)->subject, std::optional<std::string>("Budget"));
  auto missing = message_detail(store(), "m2");
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_FALSE(*missing);
}

TEST_F(SearchTest, RanksBestFirstWithMarkedSnippets) {
  corpus();
  auto hits = search_messages(store(), "budget", 25);
  ASSERT_TRUE(hits) << hits.error();
  EXPECT_EQ(ids(*hits), (std::vector<std::string>{"thrice", "twice", "once"}));
  EXPECT_EQ(hits->at(0).subject, "Budget budget");
  EXPECT_EQ(hits->at(0).snippet, "[Budget] [budget]");
  EXPECT_EQ(hits->at(2).snippet, "the [budget] is attached");
  auto first = search_messages(store(), "budget", 1);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(ids(*first), std::vector<std::string>{"thrice"});
}

TEST_F(SearchTest, KeepsToTheNamespaceWhenOtherAccountsHaveMail) {
  corpus();
  mail("elsewhere", "2025-03-05T09:00:00.000Z", "Budget budget budget", "budget", "other");
  auto hits = search_messages(store(), "budget", 25);
  ASSERT_TRUE(hits) << hits.error();
  EXPECT_EQ(ids(*hits), (std::vector<std::string>{"thrice", "twice", "once"}));
  EXPECT_EQ(hits->at(1).snippet, "[Budget] review");
}

TEST_F(SearchTest, TypedTextIsOnePhrase) {
  corpus();
  auto hits = search_messages(store(), "\"budget\" OR lunch", 25);
  ASSERT_TRUE(hits) << hits.error();
  EXPECT_TRUE(hits->empty());
  auto blank = search_messages(store(), " \" ", 25);
  ASSERT_TRUE(blank) << blank.error();
  EXPECT_TRUE(blank->empty());
}

TEST_F(SearchTest, BetweenKeepsTheWindowBothEndsIncluded) {
  corpus();
  auto hits = search_messages_between(store(), "\"budget\"", "2025-03-01T09:00:00.000Z",
                                      "2025-03-02T09:00:00.000Z", 25);
  ASSERT_TRUE(hits) << hits.error();
  EXPECT_EQ(ids(*hits), (std::vector<std::string>{"thrice", "once"}));
  EXPECT_EQ(hits->at(1).snippet, "the [budget] is attached");
  auto limited = search_messages_between(store(), "\"budget\" AND \"offsite\"",
                                         "2025-01-01T00:00:00.000Z", "2026-01-01T00:00:00.000Z", 3);
  ASSERT_TRUE(limited) << limited.error();
  EXPECT_EQ(ids(*limited), std::vector<std::string>{"thrice"});
}

}  // namespace
// One row of the table below: the message, its thread and account, and the columns the triage and
// the classifier write later.
struct ThreadMail {
  const char* id;
  const char* thread;
  const char* account;
  const char* received_at;
  const char* from;
  const char* direction;    // nullptr: none stored
  const char* needs_reply;  // SQL text of the value; nullptr: NULL
  const char* noise_class;  // nullptr: none
};

class ThreadOverviewTest : public SearchTest {
 protected:
  void thread_mails() {
    exec("INSERT INTO sync_state (key, value, updated_at) VALUES ('account.id', 'acct', 'x')");
    const ThreadMail mails[] = {
        // Counted: a reply wanted by an incoming message, one sent, and a draft whose flag does not
        // count; all from machines, so not human.
        {"a1", "t-a", "acct", "2025-03-01T09:00:00.000Z", "ann@firm.example", nullptr, "1",
         "notification"},
        {"a2", "t-a", "acct", "2025-03-02T09:00:00.000Z", "me@mine.example", "out", "1",
         "marketing"},
        {"a3", "t-a", "acct", "2025-03-03T09:00:00.000Z", "Bob@Firm.Example", "draft", "1",
         "marketing"},
        // Two messages of one instant: the greater id is the newest.
        {"b2", "t-b", "acct", "2025-03-05T10:00:00.000Z", "Carl@X.example", nullptr, "0", "human"},
        {"b1", "t-b", "acct", "2025-03-05T10:00:00.000Z", "me@mine.example", "outbound", nullptr,
         "marketing"},
        // Its newest message is in another account: the newest is read whatever the account, the
        // counts and times are the namespace's.
        {"c1", "t-c", "acct", "2025-03-04T08:00:00.000Z", "dana@d.example", "in", "1", nullptr},
        {"c2", "t-c", "other", "2025-03-06T08:00:00.000Z", "ME@mine.example", "out", nullptr,
         nullptr},
        // Another account only: not in the overview.
        {"d1", "t-d", "other", "2025-03-07T08:00:00.000Z", "dora@d.example", nullptr, nullptr,
         nullptr},
        // The same last activity as t-a: the two stay in thread order.
        {"e1", "t-e", "acct", "2025-03-03T09:00:00.000Z", "eve@e.example", nullptr, "1.0", "human"},
    };
    for (const auto& m : mails) {
      auto row = message(m.id, m.received_at, "Subject", m.from);
      row.thread_id = m.thread;
      row.account = m.account;
      upsert({row});
      auto sql_text = [](const char* value, bool quoted) {
        if (value == nullptr) return std::string("NULL");
        return quoted ? "'" + std::string(value) + "'" : std::string(value);
      };
      exec("UPDATE messages SET direction = " + sql_text(m.direction, true) +
           ", needs_reply = " + sql_text(m.needs_reply, false) +
           ", noise_class = " + sql_text(m.noise_class, true) + " WHERE id = '" + m.id + "'");
    }
  }
};

// Every field of an overview, to compare two whole lists.
auto overview_fields(const std::vector<ThreadOverview>& threads) {
  std::vector<std::tuple<std::string, std::int64_t, std::int64_t, std::string, std::string, bool,
                         bool, std::string, std::string, bool>>
      out;
  for (const auto& o : threads) {
    out.emplace_back(o.thread_id, o.n, o.out_n, o.first_at, o.last_at, o.needs_reply_any, o.human,
                     o.newest_id, o.newest_from, o.newest_outbound);
  }
  return out;
}

TEST_F(ThreadOverviewTest, ThreadOverviewFoldsEachThreadOfTheNamespaceNewestActivityFirst) {
  thread_mails();
  struct Want {
    std::string thread_id;
    std::int64_t n;
    std::int64_t out_n;
    std::string first_at;
    std::string last_at;
    bool needs_reply_any;
    bool human;
    std::string newest_id;
    std::string newest_from;
    bool newest_outbound;
  };
  const Want want_all[] = {
      {"t-b", 2, 1, "2025-03-05T10:00:00.000Z", "2025-03-05T10:00:00.000Z", false, true, "b2",
       "carl@x.example", false},
      {"t-c", 1, 0, "2025-03-04T08:00:00.000Z", "2025-03-04T08:00:00.000Z", true, true, "c2",
       "me@mine.example", true},
      {"t-a", 3, 1, "2025-03-01T09:00:00.000Z", "2025-03-03T09:00:00.000Z", true, false, "a3",
       "bob@firm.example", false},
      {"t-e", 1, 0, "2025-03-03T09:00:00.000Z", "2025-03-03T09:00:00.000Z", true, true, "e1",
       "eve@e.example", false},
  };
  struct Case {
    std::string since;
    std::size_t threads;  // the first of want_all
  };
  const Case cases[] = {{"", 4},
                        {"2025-03-04T00:00:00Z", 2},
                        {"2025-03-04T08:00:00.000Z", 2},
                        {"2025-03-05T10:00:00.001Z", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.since);
    auto threads = thread_overview(store(), c.since);
    ASSERT_TRUE(threads) << threads.error();
    ASSERT_EQ(threads->size(), c.threads);
    for (std::size_t i = 0; i < c.threads; ++i) {
      const auto& got = (*threads)[i];
      const auto& want = want_all[i];
      SCOPED_TRACE(want.thread_id);
      EXPECT_EQ(got.thread_id, want.thread_id);
      EXPECT_EQ(got.n, want.n);
      EXPECT_EQ(got.out_n, want.out_n);
      EXPECT_EQ(got.first_at, want.first_at);
      EXPECT_EQ(got.last_at, want.last_at);
      EXPECT_EQ(got.needs_reply_any, want.needs_reply_any);
      EXPECT_EQ(got.human, want.human);
      EXPECT_EQ(got.newest_id, want.newest_id);
      EXPECT_EQ(got.newest_from, want.newest_from);
      EXPECT_EQ(got.newest_outbound, want.newest_outbound);
    }
  }
}

// The given threads read alone answer what the whole overview answers for them, in its order.
TEST_F(ThreadOverviewTest, TheGivenThreadsAreTheWholeOverviewsThreadsInItsOrder) {
  thread_mails();
  auto every = thread_overview(store(), "");
  ASSERT_TRUE(every) << every.error();
  const std::unordered_set<std::string> cases[] = {
      {"t-a"},
      {"t-b", "t-c"},
      // t-e and t-a were last active at one instant: thread order, whatever the set's order.
      {"t-e", "t-a"},
      {"t-c", "t-e", "t-a", "t-b"},
      // Another account's thread only, and threads that hold no message.
      {"t-d"},
      {"t-x", "t-b", ""},
      {},
  };
  for (const auto& ids : cases) {
    std::vector<ThreadOverview> want;
    std::string trace;
    for (const auto& o : *every) {
      if (ids.contains(o.thread_id)) want.push_back(o);
    }
    for (const auto& id : ids) trace += id + " ";
    SCOPED_TRACE(trace);
    auto got = thread_overview_of(store(), ids);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(overview_fields(*got), overview_fields(want));
  }
}

// A row the walk cannot fold sends the given threads to the grouped read, which answers with its
// own result or error; a thread not asked for is not read at all.
TEST_F(ThreadOverviewTest, AnOddRowInAGivenThreadIsTheGroupedReadsAnswer) {
  thread_mails();
  auto before = thread_overview_of(store(), {"t-b"});
  ASSERT_TRUE(before) << before.error();
  // Not the newest message of its thread: the grouped read answers, as for the whole overview.
  exec("UPDATE messages SET direction = CAST('out' AS BLOB) WHERE id = 'a2'");
  auto every = thread_overview(store(), "");
  ASSERT_TRUE(every) << every.error();
  std::erase_if(*every, [](const ThreadOverview& o) { return o.thread_id != "t-a"; });
  auto grouped = thread_overview_of(store(), {"t-a"});
  ASSERT_TRUE(grouped) << grouped.error();
  EXPECT_EQ(overview_fields(*grouped), overview_fields(*every));
  ASSERT_EQ(grouped->size(), 1u);
  EXPECT_EQ(grouped->front().out_n, 0);
  exec("UPDATE messages SET direction = CAST('out' AS BLOB) WHERE id = 'a3'");
  auto odd = thread_overview_of(store(), {"t-a", "t-b"});
  ASSERT_FALSE(odd);
  EXPECT_NE(odd.error().find("at index: 8"), std::string::npos) << odd.error();
  auto other = thread_overview_of(store(), {"t-b"});
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(overview_fields(*other), overview_fields(*before));
}

// The answers that order the threads themselves read them in thread order: the same threads as
// the overview, whatever the lower bound.
TEST_F(ThreadOverviewTest, InThreadOrderTheOverviewHoldsTheSameThreads) {
  thread_mails();
  for (int round = 0; round < 2; ++round) {
    // The second round has a row only the grouped read folds.
    if (round == 1) exec("UPDATE messages SET direction = CAST('out' AS BLOB) WHERE id = 'a2'");
    for (const char* since : {"", "2025-03-03T09:00:00.000Z", "2025-03-04T00:00:00Z", "9"}) {
      SCOPED_TRACE(std::to_string(round) + " " + since);
      auto newest_first = thread_overview(store(), since);
      ASSERT_TRUE(newest_first) << newest_first.error();
      std::stable_sort(newest_first->begin(), newest_first->end(),
                       [](const auto& a, const auto& b) { return a.thread_id < b.thread_id; });
      auto in_order = thread_overview_in_thread_order(store(), since);
      ASSERT_TRUE(in_order) << in_order.error();
      EXPECT_EQ(overview_fields(*in_order), overview_fields(*newest_first));
    }
  }
}

// Of a message that is not its thread's newest, the walk reads neither the id nor the sender, as
// the grouped read does not; of the newest, a sender that is not text is the grouped read's error.
TEST_F(ThreadOverviewTest, OnlyTheNewestMessagesIdAndSenderAreRead) {
  thread_mails();
  auto before = thread_overview(store(), "");
  ASSERT_TRUE(before) << before.error();
  exec(
      "UPDATE messages SET id = CAST('a1' AS BLOB), from_email = CAST('x' AS BLOB) "
      "WHERE id = 'a1'");
  auto after = thread_overview(store(), "");
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(overview_fields(*after), overview_fields(*before));
  auto in_order = thread_overview_in_thread_order(store(), "");
  ASSERT_TRUE(in_order) << in_order.error();
  EXPECT_EQ(in_order->size(), before->size());
  exec("UPDATE messages SET from_email = CAST('bob@firm.example' AS BLOB) WHERE id = 'a3'");
  for (auto read : {thread_overview(store(), ""), thread_overview_in_thread_order(store(), "")}) {
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().find("at index: 7"), std::string::npos) << read.error();
  }
}

TEST_F(SearchTest, ThreadOverviewOfAStoredValueThatIsNotTextIsTheGroupedReadsAnswer) {
  exec("INSERT INTO sync_state (key, value, updated_at) VALUES ('account.id', 'acct', 'x')");
  auto row = message("m1", "2025-03-01T09:00:00.000Z");
  upsert({row});
  // A direction written as bytes by something else than this program: the grouped read counts
  // it as neither sent nor a draft and reads the newest message's direction as a type error.
  exec("UPDATE messages SET direction = CAST('out' AS BLOB) WHERE id = 'm1'");
  auto threads = thread_overview(store(), "");
  ASSERT_FALSE(threads);
  EXPECT_NE(threads.error().find("at index: 8"), std::string::npos) << threads.error();
}

}  // namespace kelm::index
