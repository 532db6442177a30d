#include "index/search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <span>
#include <tuple>
#include <unordered_set>

#include "index/accounts.h"
#include "index/messages.h"
#include "index/rows_query.h"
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

TEST_F(SearchTest, ATextPastTheSearchBoundIsRefusedWithASentence) {
  corpus();
  auto refused = search_messages(store(), std::string(1000000, 'b'), 25);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "A search can be at most 1,000 characters long. Shorten it and search again.");
  auto taken = search_messages(store(), "budget" + std::string(994, ' '), 25);
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_FALSE(taken->empty());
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
  void store_mails(std::span<const ThreadMail> mails) {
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
    store_mails(mails);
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

// The grouped query the overview was once read with, kept here as the judge of the summary: it
// counts the namespace's messages of each thread and looks up each thread's newest message.
constexpr std::string_view kGroupedOverview = R"sql(
  WITH agg AS (
    SELECT thread_id, COUNT(*) AS n,
      SUM(CASE WHEN direction IN ('out', 'outbound') THEN 1 ELSE 0 END) AS out_n,
      MIN(received_at) AS first_at, MAX(received_at) AS last_at,
      MAX(CASE WHEN needs_reply = 1 AND COALESCE(direction, 'in') NOT IN ('out', 'outbound', 'draft')
          THEN 1 ELSE 0 END) AS needs_reply_any,
      MAX(CASE WHEN COALESCE(noise_class, 'human') = 'human' THEN 1 ELSE 0 END) AS human
    FROM messages WHERE (?2 IS NULL OR account IN )sql" KELM_ACCOUNTS_READ_UNDER("?2") R"sql()
    GROUP BY thread_id HAVING (?1 = '' OR MAX(received_at) >= ?1))
  SELECT a.thread_id, a.n, a.out_n, a.first_at, a.needs_reply_any, a.human,
    (SELECT id FROM messages x WHERE x.thread_id = a.thread_id
     ORDER BY received_at DESC, id DESC LIMIT 1),
    (SELECT from_email FROM messages x WHERE x.thread_id = a.thread_id
     ORDER BY received_at DESC, id DESC LIMIT 1),
    (SELECT direction FROM messages x WHERE x.thread_id = a.thread_id
     ORDER BY received_at DESC, id DESC LIMIT 1),
    a.last_at
  FROM agg a ORDER BY a.last_at DESC, a.thread_id
)sql";

// Every row of the summary as text, and the same rows counted again from the messages.
constexpr std::string_view kSummaryRows = R"sql(
  SELECT thread_id || '|' || n || '|' || out_n || '|' || asking_n || '|' || human_n || '|' ||
         first_at || '|' || last_at || '|' || newest_id || '|' || newest_from || '|' ||
         COALESCE(newest_direction, '-') || '|' || account_low || '|' || account_high
  FROM thread_summary ORDER BY thread_id
)sql";
constexpr std::string_view kRecountedRows = R"sql(
  SELECT m.thread_id || '|' || COUNT(*) || '|' ||
         SUM(CASE WHEN m.direction IN ('out', 'outbound') THEN 1 ELSE 0 END) || '|' ||
         SUM(CASE WHEN m.needs_reply = 1 AND COALESCE(m.direction, 'in')
                  NOT IN ('out', 'outbound', 'draft') THEN 1 ELSE 0 END) || '|' ||
         SUM(CASE WHEN COALESCE(m.noise_class, 'human') = 'human' THEN 1 ELSE 0 END) || '|' ||
         MIN(m.received_at) || '|' || MAX(m.received_at) || '|' || newest.id || '|' ||
         newest.from_email || '|' || COALESCE(newest.direction, '-') || '|' ||
         MIN(m.account) || '|' || MAX(m.account)
  FROM messages m JOIN messages newest ON newest.rowid = (
    SELECT x.rowid FROM messages x WHERE x.thread_id = m.thread_id
    ORDER BY x.received_at DESC, x.id DESC LIMIT 1)
  GROUP BY m.thread_id ORDER BY m.thread_id
)sql";

class ThreadSummaryTest : public ThreadOverviewTest {
 protected:
  // The grouped query's overview in the namespace, newest activity first, thread order within.
  std::vector<ThreadOverview> grouped(const std::string& since) {
    auto account = mail_account(store());
    EXPECT_TRUE(account) << account.error();
    auto lock = store::lock_store(store());
    EXPECT_TRUE(lock) << lock.error();
    auto rows = read_rows(*lock, kGroupedOverview, {since, *account}, thread_overview_from_row);
    EXPECT_TRUE(rows) << rows.error();
    return rows ? *rows : std::vector<ThreadOverview>();
  }

  // Each read of the overview against the grouped query, at bounds inside, at and outside the
  // messages' times.
  void expect_overviews_grouped() {
    EXPECT_EQ(column(kSummaryRows), column(kRecountedRows));
    for (const char* since : {"", "2024-12-31T00:00:00.000Z", "2025-03-03T09:00:00.000Z",
                              "2025-03-05T10:00:00.000Z", "2025-03-06T00:00:00Z", "9"}) {
      SCOPED_TRACE(since);
      const auto want = grouped(since);
      auto newest_first = thread_overview(store(), since);
      ASSERT_TRUE(newest_first) << newest_first.error();
      EXPECT_EQ(overview_fields(*newest_first), overview_fields(want));
      auto oldest_first = thread_overview_oldest_first(store(), since);
      ASSERT_TRUE(oldest_first) << oldest_first.error();
      auto want_oldest = want;
      std::stable_sort(want_oldest.begin(), want_oldest.end(),
                       [](const auto& a, const auto& b) { return a.thread_id < b.thread_id; });
      auto want_in_order = want_oldest;
      std::stable_sort(want_oldest.begin(), want_oldest.end(),
                       [](const auto& a, const auto& b) { return a.last_at < b.last_at; });
      EXPECT_EQ(overview_fields(*oldest_first), overview_fields(want_oldest));
      auto in_order = thread_overview_in_thread_order(store(), since);
      ASSERT_TRUE(in_order) << in_order.error();
      EXPECT_EQ(overview_fields(*in_order), overview_fields(want_in_order));
      expect_kept_as_filtered(since, want_oldest);
    }
    const auto every = grouped("");
    const std::unordered_set<std::string> asked[] = {
        {"t-a", "t-c"}, {"t-b", "t-d", "t-f", "t-x"}, {"t-e"}, {"t-g", "t-h", "t-s", "t-z"}};
    for (const auto& ids : asked) {
      std::vector<ThreadOverview> want;
      for (const auto& o : every) {
        if (ids.contains(o.thread_id)) want.push_back(o);
      }
      auto got = thread_overview_of(store(), ids);
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(overview_fields(*got), overview_fields(want));
    }
  }

  // The kept threads of a read are the oldest-first overview filtered by the candidates and the
  // test, cut after the limit.
  void expect_kept_as_filtered(const std::string& since,
                               const std::vector<ThreadOverview>& oldest_first) {
    const std::function<bool(const ThreadFacts&)> keeps[] = {
        [](const ThreadFacts&) { return true; },
        [](const ThreadFacts& f) { return !f.newest_outbound && f.human; },
        [](const ThreadFacts& f) { return f.out_n > 0 || f.needs_reply_any; },
        [](const ThreadFacts& f) { return f.n > 1 && f.last_at < "2025-03-05T10:00:00.000Z"; },
        [](const ThreadFacts& f) {
          return f.newest_from == "carl@x.example" || f.newest_from.starts_with("me@");
        },
    };
    struct Among {
      Candidates candidates;
      std::function<bool(const ThreadOverview&)> holds;
    };
    const Among amongs[] = {
        {Candidates::kEveryThread, [](const ThreadOverview&) { return true; }},
        {Candidates::kEndingOnOutgoing,
         [](const ThreadOverview& o) { return o.newest_outbound && o.n > o.out_n; }},
    };
    for (const auto& among : amongs) {
      for (const auto& keep : keeps) {
        for (std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{10}}) {
          std::vector<ThreadOverview> want;
          std::int64_t count = 0;
          for (const auto& o : oldest_first) {
            const ThreadFacts facts{.n = o.n,
                                    .out_n = o.out_n,
                                    .needs_reply_any = o.needs_reply_any,
                                    .human = o.human,
                                    .last_at = o.last_at,
                                    .newest_from = o.newest_from,
                                    .newest_outbound = o.newest_outbound};
            if (!among.holds(o) || !keep(facts)) continue;
            if (want.size() < limit) want.push_back(o);
            ++count;
          }
          auto kept = kept_threads_oldest_first(store(), since, among.candidates, keep, limit);
          ASSERT_TRUE(kept) << kept.error();
          EXPECT_EQ(overview_fields(kept->first), overview_fields(want));
          EXPECT_EQ(kept->count, count);
        }
      }
    }
  }

  void more_mails() {
    // A thread with a message long before the others: outside a window its thread is inside.
    auto early = message("f1", "2024-12-01T08:00:00.000Z", "Old", "fay@f.example");
    early.thread_id = "t-f";
    auto late = message("f2", "2025-03-06T12:00:00.000Z", "New", "me@mine.example");
    late.thread_id = "t-f";
    late.direction = "out";
    upsert({early, late});
  }
};

// With a later mailbox connected and another account's mail in the file, the overviews, the kept
// threads and the given threads are the grouped query's over both mailboxes: a thread of the later
// mailbox alone, threads that mix it with the other account or with the first mailbox, and threads
// of accounts outside them that sort between and around the mailboxes.
TEST_F(ThreadSummaryTest, TheThreadsOfEveryMailboxBesideAnotherAccountAreTheGroupedQuerys) {
  thread_mails();
  more_mails();
  exec(R"sql(
    INSERT INTO mail_accounts (id, provider, address, auth_ref, created_at) VALUES
      ('acct', 'imap', 'me@mine.example', 'ref', '2025-01-01T00:00:00.000Z'),
      ('second', 'imap', 'me@two.example', 'ref2', '2025-02-01T00:00:00.000Z');
  )sql");
  const ThreadMail mails[] = {
      {"s1", "t-s", "second", "2025-03-05T11:00:00.000Z", "sam@s.example", nullptr, "1", "human"},
      {"s2", "t-c", "second", "2025-03-04T09:00:00.000Z", "sam@s.example", nullptr, "1", "human"},
      {"g1", "t-g", "other", "2025-03-02T08:00:00.000Z", "gil@g.example", nullptr, nullptr,
       nullptr},
      {"g2", "t-g", "second", "2025-03-02T09:00:00.000Z", "me@two.example", "out", nullptr,
       nullptr},
      {"h1", "t-h", "b-cloud", "2025-03-02T10:00:00.000Z", "hal@h.example", nullptr, "1", "human"},
      {"h2", "t-h", "c-cloud", "2025-03-02T11:00:00.000Z", "hal@h.example", nullptr, "1", "human"},
      {"z1", "t-z", "zed", "2025-03-02T12:00:00.000Z", "zoe@z.example", nullptr, "1", "human"},
  };
  store_mails(mails);
  EXPECT_EQ(reading_accounts(store()).value(), (std::vector<std::string>{"acct", "second"}));
  std::set<std::string> threads;
  for (const auto& o : grouped("")) threads.insert(o.thread_id);
  EXPECT_EQ(threads, (std::set<std::string>{"t-a", "t-b", "t-c", "t-e", "t-f", "t-g", "t-s"}));
  expect_overviews_grouped();
}

// Each change a writer can make, by the program or by plain SQL, leaves the summary as the
// messages would be counted again, and every overview read as the grouped query reads it.
TEST_F(ThreadSummaryTest, EveryWriteKeepsTheSummaryTheGroupedQuerysOverview) {
  thread_mails();
  more_mails();
  struct Case {
    const char* what;
    std::string sql;
  };
  const Case cases[] = {
      {"as stored", "SELECT 1"},
      {"a newest message moved to a thread whose newest shares its instant",
       "UPDATE messages SET thread_id = 't-e' WHERE id = 'a3'"},
      {"a class set and one cleared",
       "UPDATE messages SET noise_class = CASE id WHEN 'a1' THEN "
       "'human' ELSE NULL END WHERE id IN ('a1', 'b2')"},
      {"the newest's direction changed", "UPDATE messages SET direction = 'out' WHERE id = 'e1'"},
      {"a reply wanted, then a draft",
       "UPDATE messages SET needs_reply = 1 WHERE id = 'b2'; "
       "UPDATE messages SET direction = 'draft' WHERE id = 'c1'"},
      {"the newest moved back in time",
       "UPDATE messages SET received_at = '2025-02-01T00:00:00.000Z' WHERE id = 'b2'"},
      {"the newest's sender changed",
       "UPDATE messages SET from_email = 'New@X.example' WHERE id = 'b1'"},
      {"the same values written again",
       "UPDATE messages SET direction = direction, thread_id = thread_id, "
       "received_at = received_at, from_email = from_email"},
      {"a thread's second account left it", "UPDATE messages SET account = 'acct' WHERE id = 'c2'"},
      {"a new message of another account in a thread",
       "INSERT INTO messages (id, account, thread_id, from_email, received_at, first_seen_at) "
       "VALUES ('g1', 'other', 't-f', 'gil@g.example', '2025-03-06T12:00:00.000Z', 'x')"},
      {"the newest deleted", "DELETE FROM messages WHERE id = 'b1'"},
      {"a message inside a thread's bounds deleted", "DELETE FROM messages WHERE id = 'a2'"},
      {"a thread emptied", "DELETE FROM messages WHERE thread_id = 't-d'"},
      {"the namespace another account",
       "UPDATE sync_state SET value = 'other' WHERE key = 'account.id'"},
      {"every message deleted", "DELETE FROM messages"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    exec(c.sql);
    expect_overviews_grouped();
  }
  EXPECT_EQ(count("thread_summary"), 0);
}

// A message stored again by the program with another thread and time moves between threads.
TEST_F(ThreadSummaryTest, AMessageStoredAgainMovesToItsNewThread) {
  thread_mails();
  auto moved = message("e1", "2025-03-07T09:00:00.000Z", "Subject", "eve@e.example");
  moved.thread_id = "t-b";
  upsert({moved});
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM thread_summary WHERE thread_id = 't-e'"), "0");
  expect_overviews_grouped();
}

// A file written before the summary and the totals existed gets them counted from its messages
// and chains when opened.
TEST_F(ThreadSummaryTest, AStoreWithoutTheSummaryGetsItFilledOnOpen) {
  thread_mails();
  more_mails();
  exec("INSERT INTO chains (id, account, key, summary) VALUES ('c1', 'acct', 'k', 's')");
  exec(
      "DROP TRIGGER thread_summary_insert; DROP TRIGGER thread_summary_update; "
      "DROP TRIGGER thread_summary_move; DROP TRIGGER thread_summary_delete; "
      "DROP TABLE thread_summary");
  exec(
      "DROP TRIGGER index_totals_message_insert; DROP TRIGGER index_totals_message_delete; "
      "DROP TRIGGER index_totals_message_update; DROP TRIGGER index_totals_chain_insert; "
      "DROP TRIGGER index_totals_chain_delete; DROP TRIGGER index_totals_chain_update; "
      "DROP TABLE index_totals");
  exec(
      "INSERT INTO messages (id, account, thread_id, from_email, received_at, first_seen_at) "
      "VALUES ('h1', 'acct', 't-a', 'hal@h.example', '2025-03-08T00:00:00.000Z', 'x')");
  store_.reset();
  auto opened = store::open_store(dir_ / "index.sqlite3");
  ASSERT_TRUE(opened) << opened.error();
  store_ = std::move(*opened);
  EXPECT_EQ(count("thread_summary"), 6);
  expect_overviews_grouped();
  EXPECT_EQ(
      scalar("SELECT messages || ' ' || chains || ' ' || summarised_chains FROM index_totals"),
      "12 1 1");
  // Kept from then on.
  exec("DELETE FROM messages WHERE id = 'h1'");
  expect_overviews_grouped();
}

// A row the summary cannot answer for sends the kept threads to the overview's other reads, with
// their result or error.
TEST_F(ThreadSummaryTest, KeptThreadsOfAnOddRowAreTheGroupedReadsAnswer) {
  thread_mails();
  exec("UPDATE messages SET direction = CAST('out' AS BLOB) WHERE id = 'a2'");
  auto every = thread_overview_oldest_first(store(), "");
  ASSERT_TRUE(every) << every.error();
  expect_kept_as_filtered("", *every);
  exec("UPDATE messages SET direction = CAST('out' AS BLOB) WHERE id = 'a3'");
  auto odd = kept_threads_oldest_first(
      store(), "", Candidates::kEveryThread, [](const ThreadFacts&) { return true; }, 10);
  ASSERT_FALSE(odd);
  EXPECT_NE(odd.error().find("at index: 8"), std::string::npos) << odd.error();
}

// A value the summary's reader must refuse, in a thread that is no candidate of the narrowed read,
// still sends the kept threads to the overview's other reads, with their result or error, whether
// or not the file holds the summary's partial indexes.
TEST_F(ThreadSummaryTest, AnOddRowOutsideTheCandidatesIsStillTheGroupedReadsAnswer) {
  struct Case {
    const char* what;
    std::string sql;  // run on t-b, whose newest message b2 is incoming; t-f is the candidate
  };
  const Case cases[] = {
      {"a lead byte with nothing after it",
       "UPDATE messages SET from_email = CAST(X'636172FF40782E6578616D706C65' AS TEXT) "
       "WHERE id = 'b2'"},
      {"a continuation byte alone",
       "UPDATE messages SET from_email = CAST(X'6361728040782E6578616D706C65' AS TEXT) "
       "WHERE id = 'b2'"},
      {"a byte above ASCII after a NUL",
       "UPDATE messages SET from_email = CAST(X'63617200FF' AS TEXT) WHERE id = 'b2'"},
      {"valid UTF-8 above ASCII",
       "UPDATE messages SET from_email = 'chloé@x.example' "
       "WHERE id = 'b2'"},
      {"a direction of bytes",
       "UPDATE messages SET direction = CAST('in' AS BLOB) WHERE id = 'b2'"},
      {"a time of bytes",
       "UPDATE messages SET received_at = CAST('2025-03-05T11:00:00.000Z' AS BLOB) "
       "WHERE id = 'b2'"},
      {"a thread id of bytes",
       "UPDATE messages SET thread_id = CAST('t-b' AS BLOB) WHERE thread_id = 't-b'"},
  };
  for (bool indexed : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(indexed ? "indexed: " : "unindexed: ") + c.what);
      exec("DELETE FROM messages; DELETE FROM sync_state");
      thread_mails();
      more_mails();
      // No thread of several accounts, which would send every read to the walk.
      exec("DELETE FROM messages WHERE id = 'c2'");
      if (!indexed) {
        exec(
            "DROP INDEX IF EXISTS thread_summary_unusual; "
            "DROP INDEX IF EXISTS thread_summary_ending_out");
      }
      exec(c.sql);
      auto every = thread_overview_oldest_first(store(), "");
      const auto keep_all = [](const ThreadFacts&) { return true; };
      auto kept =
          kept_threads_oldest_first(store(), "", Candidates::kEndingOnOutgoing, keep_all, 10);
      if (!every) {
        ASSERT_FALSE(kept);
        EXPECT_EQ(kept.error(), every.error());
        continue;
      }
      ASSERT_TRUE(kept) << kept.error();
      expect_kept_as_filtered("", *every);
    }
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

namespace kelm::index {
namespace {

// Whether threads end on two outbound messages, read together, is what reading each thread's two
// newest directions alone says: ties of time broken by id, directions kept as typed or missing,
// threads of one message and unknown threads, in the order asked, a thread asked twice.
TEST_F(SearchTest, EndsOnTwoOutboundIsEachThreadsTwoNewestDirections) {
  std::vector<NewMessage> batch;
  auto add = [&](std::string thread, std::string id, std::string at, std::string direction) {
    auto m = message(std::move(id), "2025-03-0" + at + "T09:00:00.000Z");
    m.thread_id = std::move(thread);
    m.direction = std::move(direction);
    batch.push_back(std::move(m));
  };
  add("two-out", "a1", "1", "in");
  add("two-out", "a2", "2", "out");
  add("two-out", "a3", "3", "out");
  add("in-newest", "b1", "1", "out");
  add("in-newest", "b2", "2", "out");
  add("in-newest", "b3", "3", "in");
  add("tie-in", "c1", "4", "out");
  add("tie-in", "c2", "5", "in");
  add("tie-in", "c3", "5", "out");
  add("tie-out", "d1", "5", "in");
  add("tie-out", "d2", "5", "out");
  add("tie-out", "d3", "5", "out");
  add("one", "e1", "1", "out");
  add("unset", "f1", "1", "in");
  add("unset", "f2", "2", "out");
  add("unset", "f3", "3", "out");
  add("typed", "g1", "1", "in");
  add("typed", "g2", "2", "out");
  add("typed", "g3", "3", "out");
  upsert(batch);
  exec("UPDATE messages SET direction = NULL WHERE id = 'f2'");
  exec("UPDATE messages SET direction = 'outbound' WHERE id = 'g2'");
  const std::vector<std::string_view> threads = {"two-out", "in-newest", "tie-in", "tie-out", "one",
                                                 "unset", "typed", "missing", "two-out"};
  auto together = ends_on_two_outbound(store(), threads);
  ASSERT_TRUE(together) << together.error();
  ASSERT_EQ(together->size(), threads.size());
  for (std::size_t i = 0; i < threads.size(); ++i) {
    SCOPED_TRACE(std::string(threads[i]));
    auto directions = thread_directions(store(), threads[i], 2);
    ASSERT_TRUE(directions) << directions.error();
    const bool alone =
        directions->size() == 2 && directions->at(0).outbound && directions->at(1).outbound;
    EXPECT_EQ(together->at(i), alone);
  }
  EXPECT_EQ(std::count(together->begin(), together->end(), true), 4);  // two-out twice, tie-out, typed
  auto none = ends_on_two_outbound(store(), {});
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
  // A row the single read refuses fails the read of them all with its error.
  exec("UPDATE messages SET direction = CAST('out' AS BLOB) WHERE id = 'a2'");
  auto refused = thread_directions(store(), "two-out", 2);
  ASSERT_FALSE(refused);
  auto refused_together = ends_on_two_outbound(store(), threads);
  ASSERT_FALSE(refused_together);
  EXPECT_EQ(refused_together.error(), refused.error());
}

}  // namespace
}  // namespace kelm::index
