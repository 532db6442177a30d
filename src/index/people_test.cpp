#include "index/people.h"

#include <gtest/gtest.h>

#include <functional>

#include "index/messages.h"
#include "support/index_fixture.h"

namespace kelm::index {
namespace {

using testing::IndexTest;

// One mailbox "acct" (the namespace every query reads) and a message of another account.
class People : public IndexTest {
 protected:
  void SetUp() override {
    IndexTest::SetUp();
    exec("INSERT INTO mail_accounts (id, provider, address, auth_ref, created_at) "
         "VALUES ('acct', 'imap', 'me@acme.com', 'mail.acct', '2026-01-01T00:00:00.000Z')");
    auto add = [&](std::string id, std::string at, std::string from,
                   std::optional<std::string> name, std::string direction = "in") {
      NewMessage m = message(id, std::move(at), "Hello", std::move(from));
      m.from_name = std::move(name);
      m.direction = std::move(direction);
      return m;
    };
    upsert({
        add("a1", "2026-03-01T00:00:00.000Z", "Ann@Acme.com", "Ann Lee"),
        add("a2", "2026-03-02T00:00:00.000Z", "ann@acme.com", "Annie"),
        add("a3", "2026-03-03T00:00:00.000Z", "ann@acme.com", std::nullopt),
        add("b1", "2026-03-04T00:00:00.000Z", "bob@sub.acme.com", "Bob Marley Smith"),
        add("b2", "2026-03-05T00:00:00.000Z", "bob@sub.acme.com", "Bob Marley Smith"),
        add("c1", "2026-03-06T00:00:00.000Z", "c_d@acme.com", "  Cy  "),
        add("m1", "2026-03-07T00:00:00.000Z", "me@acme.com", "Me"),
        add("s1", "2026-03-08T00:00:00.000Z", "zoe@zed.io", "Zoe", "out"),
        add("d1", "2026-03-09T00:00:00.000Z", "dan@zed.io", "Dan", "draft"),
        add("n1", "2026-03-10T00:00:00.000Z", "news@shop.com", "Shop"),
        add("x1", "2026-03-11T00:00:00.000Z", "cxd@acme.com", "Cxd"),
        add("e1", "2026-03-12T00:00:00.000Z", "eve@notacme.com", "Eve Smith"),
    });
    exec(R"sql(
      UPDATE messages SET noise_class = 'marketing' WHERE id = 'n1';
      UPDATE messages SET noise_class = 'human' WHERE id = 'b1';
      UPDATE messages SET is_read = 1 WHERE id IN ('a1', 'a2');
      UPDATE messages SET thread_id = 'shared' WHERE id IN ('a1', 'a2');
      INSERT INTO messages (id, account, thread_id, from_email, from_name, received_at, first_seen_at)
      VALUES ('o1', 'other', 't-o1', 'ann@acme.com', 'Ann Lee', '2026-03-01T00:00:00.000Z', 'x');
    )sql");
  }

  static std::string shown(const Result<std::vector<SenderCount>>& senders) {
    if (!senders) return "error: " + senders.error();
    std::string out;
    for (const auto& s : *senders) {
      out += s.address + "|" + s.name.value_or("-") + "|" + std::to_string(s.count) + "|" +
             s.last_at.value_or("-").substr(8, 2) + " ";
    }
    return out;
  }
  static std::string shown(const Result<std::int64_t>& count) {
    return count ? std::to_string(*count) : "error: " + count.error();
  }
};

const std::vector<std::string> kMe = {"ME@acme.com"};

TEST_F(People, CountsPerSenderAndDomain) {
  struct Case {
    std::string_view name;
    std::function<Result<std::int64_t>(store::Store&)> count;
    std::string_view want;
  };
  const Case cases[] = {
      {"address in capitals counts every spelling", [](auto& s) { return count_messages_from(s, "ANN@acme.com", false, {}); }, "3"},
      {"unread only", [](auto& s) { return count_messages_from(s, "ann@acme.com", true, {}); }, "1"},
      {"window since is inclusive",
       [](auto& s) { return count_messages_from(s, "ann@acme.com", false, Window{"2026-03-02T00:00:00.000Z", ""}); }, "2"},
      {"window until is exclusive",
       [](auto& s) { return count_messages_from(s, "ann@acme.com", false, Window{"", "2026-03-02T00:00:00.000Z"}); }, "1"},
      {"any direction", [](auto& s) { return count_messages_from(s, "zoe@zed.io", false, {}); }, "1"},
      {"exactly the domain", [](auto& s) { return count_messages_from_like(s, "ACME.com", {}); }, "6"},
      {"a subdomain is its own", [](auto& s) { return count_messages_from_like(s, "sub.acme.com", {}); }, "2"},
      {"typed wildcards are dropped", [](auto& s) { return count_messages_from_like(s, "ac%me.c_om", {}); }, "6"},
      {"the fragment is not a suffix of the domain", [](auto& s) { return count_messages_from_like(s, "cme.com", {}); }, "0"},
      {"distinct senders leave out own and sent mail",
       [](auto& s) { return distinct_senders(s, "2026-03-01T00:00:00.000Z", "2026-03-12T00:00:00.000Z", kMe); }, "5"},
      {"distinct senders with an empty until", [](auto& s) { return distinct_senders(s, "", "", {}); }, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shown(c.count(store())), c.want);
  }
}

// The domain questions read the sender-domain index; they must admit exactly the rows that the
// "%@domain" pattern admits over every address, whatever its form. The reference is that pattern
// matched against every row, without any index.
TEST_F(People, DomainCountsAndListsAdmitWhatTheSuffixPatternAdmits) {
  exec(R"sql(
    INSERT INTO messages (id, account, thread_id, from_email, received_at, first_seen_at) VALUES
      ('q1', 'acct', 'q', 'x@y@Acme.COM', '2026-04-01T00:00:00.000Z', 'x'),
      ('q2', 'acct', 'q', 'acme.com', '2026-04-02T00:00:00.000Z', 'x'),
      ('q3', 'acct', 'q', ' ann@acme.com ', '2026-04-03T00:00:00.000Z', 'x'),
      ('q4', 'acct', 'q', '  ann@acme.com', '2026-04-04T00:00:00.000Z', 'x'),
      ('q5', 'acct', 'q', '@acme.com', '2026-04-05T00:00:00.000Z', 'x'),
      ('q6', 'acct', 'q', 'zoé@Acme.Com', '2026-04-06T00:00:00.000Z', 'x'),
      ('q7', 'acct', 'q', 'ann@acme.comx', '2026-04-07T00:00:00.000Z', 'x'),
      ('q8', 'acct', 'q', 'ann@', '2026-04-08T00:00:00.000Z', 'x'),
      ('q9', 'acct', 'q', 'ann@a@', '2026-04-09T00:00:00.000Z', 'x'),
      ('r1', 'acct', 'q', 'ann@acme\com', '2026-04-10T00:00:00.000Z', 'x'),
      ('r2', 'acct', 'q', 'ann@ÉCOLE.fr', '2026-04-11T00:00:00.000Z', 'x'),
      ('r3', 'acct', 'q', 'ann@école.fr', '2026-04-11T00:00:00.000Z', 'x'),
      ('r4', 'acct', 'q', 'bob@acme.com', '2026-03-06T00:00:00.000Z', 'x'),
      ('r5', 'acct', 'q', 'ann@@acme.com', '2026-04-12T00:00:00.000Z', 'x'),
      ('r6', 'other', 'q', 'eve@acme.com', '2026-04-13T00:00:00.000Z', 'x');
  )sql");
  struct Case {
    std::string_view typed;
    std::string_view pattern;  // the "%@domain" pattern as the queries build it, in SQL
    std::int64_t want;
  };
  const Case cases[] = {
      {"acme.com", "%@acme.com", 12},
      {"ACME.COM", "%@acme.com", 12},
      {"a%cme.co_m", "%@acme.com", 12},
      {"sub.acme.com", "%@sub.acme.com", 2},
      {"", "%@", 2},
      {"a@", "%@a@", 1},
      {"y@acme.com", "%@y@acme.com", 1},
      {"@acme.com", "%@@acme.com", 1},
      {"acme\\com", "%@acme\\com", 1},
      {"école.fr", "%@école.fr", 1},
      {"ÉCOLE.FR", "%@école.fr", 1},
      {"acme.comx", "%@acme.comx", 1},
      {"cme.com", "%@cme.com", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    const std::string where =
        "WHERE account = 'acct' AND LOWER(from_email) LIKE '" + std::string(c.pattern) + "'";
    const auto want_ids = column("SELECT id FROM messages NOT INDEXED " + where +
                                 " ORDER BY received_at DESC, id DESC LIMIT 10");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages NOT INDEXED " + where), std::to_string(c.want));
    EXPECT_EQ(shown(count_messages_from_like(store(), c.typed, {})), std::to_string(c.want));
    auto listed = messages_from_like(store(), c.typed, {}, 10);
    ASSERT_TRUE(listed) << listed.error();
    std::vector<std::string> ids;
    for (const auto& m : *listed) ids.push_back(m.id);
    EXPECT_EQ(ids, want_ids);
  }
  // A window narrows both alike.
  const Window april{"2026-04-03T00:00:00.000Z", "2026-04-07T00:00:00.000Z"};
  EXPECT_EQ(shown(count_messages_from_like(store(), "acme.com", april)), "3");
  auto listed = messages_from_like(store(), "acme.com", april, 2);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, "q6");
  EXPECT_EQ((*listed)[1].id, "q5");
}

TEST_F(People, TopSendersMergeCaseVariantsAndSkipOwnSentDraftAndMachineMail) {
  EXPECT_EQ(shown(top_senders(store(), std::nullopt, kMe, 3)),
            "ann@acme.com|Annie|3|03 bob@sub.acme.com|Bob Marley Smith|2|05 "
            "eve@notacme.com|Eve Smith|1|12 ");
  EXPECT_EQ(shown(top_senders(store(), std::nullopt, kMe, 0)), "");
  EXPECT_EQ(shown(top_senders(store(), Window{"2026-03-04T00:00:00.000Z", "2026-03-07T00:00:00.000Z"}, {}, 10)),
            "bob@sub.acme.com|Bob Marley Smith|2|05 c_d@acme.com|  Cy  |1|06 ");
  // A window open at its end, and case variants merged within a window.
  EXPECT_EQ(shown(top_senders(store(), Window{"2026-03-05T00:00:00.000Z", ""}, kMe, 10)),
            "eve@notacme.com|Eve Smith|1|12 cxd@acme.com|Cxd|1|11 c_d@acme.com|  Cy  |1|06 "
            "bob@sub.acme.com|Bob Marley Smith|1|05 ");
  EXPECT_EQ(shown(top_senders(
                store(), Window{"2026-03-01T00:00:00.000Z", "2026-03-03T00:00:00.000Z"}, kMe, 10)),
            "ann@acme.com|Annie|2|02 ");
}

TEST_F(People, FindPeopleMatchesWholeNamesFirstAndLastWordsAndLocalParts) {
  struct Case {
    std::string_view query;
    std::vector<std::string> leave_out;
    std::string_view want;
  };
  const Case cases[] = {
      {"  ANN@acme.com ", {}, "ann@acme.com|Annie|3|03 "},
      {"ann", {}, "ann@acme.com|Annie|3|03 "},                         // local part
      {"Ann Lee", {}, "ann@acme.com|Ann Lee|1|01 "},                   // only the rows it names
      {"bob", {}, "bob@sub.acme.com|Bob Marley Smith|2|05 "},          // first word and local part
      {"smith", {}, "bob@sub.acme.com|Bob Marley Smith|2|05 eve@notacme.com|Eve Smith|1|12 "},
      {"marley smith", {}, "bob@sub.acme.com|Bob Marley Smith|2|05 "},  // last words
      {"marley", {}, ""},                                              // a middle word
      {"cy", {}, "c_d@acme.com|  Cy  |1|06 "},                         // the trimmed name
      {"c_d", {}, "c_d@acme.com|  Cy  |1|06 "},                        // "_" is no wildcard
      {"c%", {}, ""},
      {"marle_ smith", {}, ""},                                        // nor in the last words
      {"ann", {"Ann@ACME.com"}, ""},
      {"   ", {}, ""},
  };
  for (const auto form : {PeopleSearch::kChosen, PeopleSearch::kLookups, PeopleSearch::kWalk}) {
    SCOPED_TRACE(static_cast<int>(form));
    for (const auto& c : cases) {
      SCOPED_TRACE(c.query);
      EXPECT_EQ(shown(find_people(store(), c.query, c.leave_out, form)), c.want);
    }
  }
}

// A name that most of the mailbox carries: more than eight senders, some tied on both the count
// and the last instant, so the cut at eight shows which ties each read keeps.
TEST_F(People, FindPeopleReadsAgreeOnACommonNameWithTies) {
  std::vector<NewMessage> batch;
  for (int i = 0; i < 1200; ++i) {
    const int sender = i % 12;
    NewMessage m = message(
        "p" + std::to_string(i),
        i % 2 == 0 ? "2026-04-01T00:00:00.000Z" : "2026-04-02T00:00:00.000Z", "Hi",
        "pat" + std::to_string(sender % 6) + "@firm" + std::to_string(sender / 6) + ".example");
    // Every sender under two spellings of the name, one of them only on some messages.
    m.from_name = "Pat " + std::string(i % 5 == 0 ? "Ng" : "ng");
    if (sender == 3) m.from_name = "pat";
    batch.push_back(std::move(m));
  }
  upsert(batch);
  for (std::string_view query : {"pat", "ng", "pat ng", "PAT1", "nobody"}) {
    SCOPED_TRACE(query);
    const std::string lookups = shown(find_people(store(), query, kMe, PeopleSearch::kLookups));
    EXPECT_EQ(shown(find_people(store(), query, kMe, PeopleSearch::kWalk)), lookups);
    EXPECT_EQ(shown(find_people(store(), query, kMe, PeopleSearch::kChosen)), lookups);
  }
  // The cut is at eight of the twelve senders.
  auto some = find_people(store(), "pat", kMe, PeopleSearch::kWalk);
  ASSERT_TRUE(some) << some.error();
  EXPECT_EQ(some->size(), 8u);
}

TEST_F(People, ThreadsOfASenderAreTheUnionOfItsSpellings) {
  auto threads = threads_with_sender(store(), "ANN@ACME.COM");
  ASSERT_TRUE(threads) << threads.error();
  EXPECT_EQ(*threads, (std::unordered_set<std::string>{"shared", "t-a3"}));
}

}  // namespace
}  // namespace kelm::index
