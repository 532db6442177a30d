/*
 * Runs the sender queries over small mailboxes built row by row and compares their answers,
 * flattened to one string, with expected text or with a plain SQL reading of the same messages.
 * The first fixture holds one mailbox of hand-picked rows, and its tests trace each rule of
 * matching, merging, ordering and cutting. The second checks the stored sender_counts and
 * sender_names tables, first against fresh groupings of the messages, then through the queries
 * that read them. Both fixtures write through the index's own upsert and through raw SQL, so the
 * stored counts must follow either path. Tests that change the messages change them in sequence,
 * so each check sees the result of all earlier changes.
 */
#include "index/people.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/text.h"
#include "index/messages.h"
#include "store/queries.h"
#include "store/store.h"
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
    // Direction defaults to received, so only the sent and draft rows name theirs. The id is
    // copied, not moved, into the message.
    auto add = [&](std::string id, std::string at, std::string from,
                   std::optional<std::string> name, std::string direction = "in") {
      NewMessage m = message(id, std::move(at), "Hello", std::move(from));
      m.from_name = std::move(name);
      m.direction = std::move(direction);
      return m;
    };
    // Each row serves a rule: ann in two spellings with one name missing, a subdomain, a name with
    // outer blanks, the owner's own address, a sent and a draft row, cxd beside c_d to expose "_"
    // acting as a wildcard, and notacme.com to expose a domain matched without its "@".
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
    // Only b1 is classed as human while b2 stays unclassed, yet both must count as human mail.
    // Marking a1 and a2 read leaves a3 as ann's one unread message, and their common thread lets
    // the thread test see two messages collapse into one entry.
    exec(R"sql(
      UPDATE messages SET noise_class = 'marketing' WHERE id = 'n1';
      UPDATE messages SET noise_class = 'human' WHERE id = 'b1';
      UPDATE messages SET is_read = 1 WHERE id IN ('a1', 'a2');
      UPDATE messages SET thread_id = 'shared' WHERE id IN ('a1', 'a2');
      INSERT INTO messages (id, account, thread_id, from_email, from_name, received_at, first_seen_at)
      VALUES ('o1', 'other', 't-o1', 'ann@acme.com', 'Ann Lee', '2026-03-01T00:00:00.000Z', 'x');
    )sql");
  }

  // Flattens the list in answer order, so one comparison covers order, merging and counts. Only
  // the day of the newest message is kept: characters 8 and 9 of "2026-03-05T..." give "05". An
  // error becomes text too, so a failed query shows its message in the mismatch.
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
  // An empty bound leaves that end of a window open. ACME.com counts a1, a2, a3, c1, m1 and x1,
  // which is 6. The distinct count of 5 is ann, bob, c_d, news and cxd: machine mail counts here,
  // me is left out, zoe was sent to, dan is a draft, and eve arrives exactly at the exclusive end.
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
  // These rows stress where the domain starts and ends: several "@", none, nothing after the last
  // one, blanks around the address, a backslash, and letters outside ASCII. r4 shares its instant
  // with c1, so the listing also has to break a tie by id, and r6 belongs to another account.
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
    // The pattern has no ESCAPE clause, so the backslash in the acme\com case stands for itself.
    const std::string where =
        "WHERE account = 'acct' AND LOWER(from_email) LIKE '" + std::string(c.pattern) + "'";
    // Ids are compared as well as counts, because two different rows could give the same number.
    // For acme.com the limit of 10 cuts off a2 and a1, and the tie on 6 March puts r4 before c1.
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
  // The window admits q4 at its inclusive start, then q5 and q6; q7 sits on the exclusive end and
  // has another domain anyway. q3 also falls inside by date but fails on its trailing blank.
  EXPECT_EQ(shown(count_messages_from_like(store(), "acme.com", april)), "3");
  // With three matches and a limit of 2, the newest two must survive, so q4 is the one dropped.
  auto listed = messages_from_like(store(), "acme.com", april, 2);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, "q6");
  EXPECT_EQ((*listed)[1].id, "q5");
}

TEST_F(People, TopSendersMergeCaseVariantsAndSkipOwnSentDraftAndMachineMail) {
  // Ann's three rows show "Annie", the greatest name, since "i" sorts after the blank in "Ann
  // Lee". Eve, cxd and c_d each have one message, and the newest of them takes the third place.
  // The news sender is missing because its only message is classed as marketing.
  EXPECT_EQ(shown(top_senders(store(), std::nullopt, kMe, 3)),
            "ann@acme.com|Annie|3|03 bob@sub.acme.com|Bob Marley Smith|2|05 "
            "eve@notacme.com|Eve Smith|1|12 ");
  // A limit of zero is an empty answer, not an error and not "no limit".
  EXPECT_EQ(shown(top_senders(store(), std::nullopt, kMe, 0)), "");
  EXPECT_EQ(shown(top_senders(store(), Window{"2026-03-04T00:00:00.000Z", "2026-03-07T00:00:00.000Z"}, {}, 10)),
            "bob@sub.acme.com|Bob Marley Smith|2|05 c_d@acme.com|  Cy  |1|06 ");
  // A window open at its end, and case variants merged within a window.
  EXPECT_EQ(shown(top_senders(store(), Window{"2026-03-05T00:00:00.000Z", ""}, kMe, 10)),
            "eve@notacme.com|Eve Smith|1|12 cxd@acme.com|Cxd|1|11 c_d@acme.com|  Cy  |1|06 "
            "bob@sub.acme.com|Bob Marley Smith|1|05 ");
  // a1 and a2 spell the address differently but must come back as one sender with two messages; a3
  // lies on the exclusive end.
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
  // Counts cover only the rows that match. "ann" matches the part before "@" and so takes all
  // three of ann's rows, while "Ann Lee" matches by name only and takes just a1, giving a count of
  // 1 and day 01.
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
  // The same table runs through every form, so a rule changed in one read but not in the other
  // fails here under the number of the form.
  for (const auto form :
       {PeopleSearch::kChosen, PeopleSearch::kLookups, PeopleSearch::kKeptCounts}) {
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
  // Twelve senders get 100 messages each. As 12 is even, i and the sender number are odd or even
  // together, so a sender's messages all carry one date: six senders end on 2 April and six on 1
  // April. A search for "pat" therefore keeps the six later ones and must choose two among six
  // exact ties.
  for (int i = 0; i < 1200; ++i) {
    const int sender = i % 12;
    NewMessage m = message(
        "p" + std::to_string(i),
        i % 2 == 0 ? "2026-04-01T00:00:00.000Z" : "2026-04-02T00:00:00.000Z", "Hi",
        "pat" + std::to_string(sender % 6) + "@firm" + std::to_string(sender / 6) + ".example");
    // Every sender under two spellings of the name, one of them only on some messages.
    m.from_name = "Pat " + std::string(i % 5 == 0 ? "Ng" : "ng");
    // This sender is found by "pat" as a whole name but not by "ng", so the two queries rank
    // different sets: twelve senders against eleven.
    if (sender == 3) m.from_name = "pat";
    batch.push_back(std::move(m));
  }
  upsert(batch);
  for (std::string_view query : {"pat", "ng", "pat ng", "PAT1", "nobody"}) {
    SCOPED_TRACE(query);
    // The read over the messages is the reference. The strings are compared whole, so the other
    // forms must pick the same tied senders and also return them in the same order.
    const std::string lookups = shown(find_people(store(), query, kMe, PeopleSearch::kLookups));
    EXPECT_EQ(shown(find_people(store(), query, kMe, PeopleSearch::kKeptCounts)), lookups);
    EXPECT_EQ(shown(find_people(store(), query, kMe, PeopleSearch::kChosen)), lookups);
  }
  // The cut is at eight of the twelve senders.
  auto some = find_people(store(), "pat", kMe, PeopleSearch::kKeptCounts);
  ASSERT_TRUE(some) << some.error();
  // Guards the test itself: if eight or fewer senders matched, no tie would be cut and agreement
  // above would prove little.
  EXPECT_EQ(some->size(), 8u);
}

// A file without the kept sender counts (one opened read-only may predate them) answers the
// questions they serve from its messages, the same.
TEST_F(People, AFileWithoutTheKeptSenderCountsAnswersFromItsMessages) {
  std::vector<NewMessage> batch;
  // 1200 messages over seven senders give three of them 172 and four 171, all at one instant. The
  // top five thus end inside a tie, which the read without kept counts must break the same way.
  for (int i = 0; i < 1200; ++i) {
    NewMessage m = message("p" + std::to_string(i), "2026-04-01T00:00:00.000Z", "Hi",
                           "pat" + std::to_string(i % 7) + "@firm.example");
    m.from_name = "Pat Ng";
    batch.push_back(std::move(m));
  }
  upsert(batch);
  const std::string top = shown(top_senders(store(), std::nullopt, kMe, 5));
  const std::string walked = shown(find_people(store(), "pat", kMe, PeopleSearch::kKeptCounts));
  const std::string chosen = shown(find_people(store(), "ng", kMe, PeopleSearch::kChosen));
  // Two empty answers would also compare equal, so the answers taken before the drop must hold
  // something.
  ASSERT_NE(top, "");
  ASSERT_NE(walked, "");
  // The triggers go with the tables, because one left on messages would write to a missing table
  // and fail later changes to the messages.
  exec(
      "DROP TRIGGER sender_counts_insert; DROP TRIGGER sender_counts_delete; "
      "DROP TRIGGER sender_counts_update; DROP TABLE sender_names; DROP TABLE sender_counts;");
  EXPECT_EQ(shown(top_senders(store(), std::nullopt, kMe, 5)), top);
  // Even the form that names the kept counts must answer from the messages once the tables are
  // gone, not fail.
  EXPECT_EQ(shown(find_people(store(), "pat", kMe, PeopleSearch::kKeptCounts)), walked);
  EXPECT_EQ(shown(find_people(store(), "ng", kMe, PeopleSearch::kChosen)), chosen);
}

// The kept per-sender counts against the messages they count. The oracles are the reads over every
// message that the kept counts replace: the counts grouped afresh, the top senders read through the
// grouped query of a window open at its start (the one that read all time before), the name walk
// over every message, and the distinct senders counted by SQLite.
class KeptSenderCounts : public IndexTest {
 protected:
  void SetUp() override {
    IndexTest::SetUp();
    exec(
        "INSERT INTO mail_accounts (id, provider, address, auth_ref, created_at) "
        "VALUES ('acct', 'imap', 'me@acme.com', 'mail.acct', '2026-01-01T00:00:00.000Z')");
    // Direction has no default here, so a row can be stored with none at all, which must count as
    // received.
    auto add = [&](std::string id, std::string at, std::string from,
                   std::optional<std::string> name, std::optional<std::string> direction) {
      NewMessage m = message(std::move(id), std::move(at), "Hello", std::move(from));
      m.from_name = std::move(name);
      m.direction = std::move(direction);
      return m;
    };
    // The stored values cover what grouping could confuse: a missing name beside an empty one, a
    // name with outer blanks, and addresses differing only in ASCII case. Émile and émile stay two
    // senders, because LOWER() does not fold É. The empty direction of w1 counts as received, but
    // the empty class it gets below is not human.
    upsert({
        add("a1", "2026-03-01T09:00:00.000Z", "Ann@Acme.com", "Ann Lee", std::nullopt),
        add("a2", "2026-03-02T09:00:00.000Z", "ann@acme.com", "ann lee", "in"),
        add("a3", "2026-03-03T09:00:00.000Z", "ann@acme.com", std::nullopt, std::nullopt),
        add("a4", "2026-03-04T09:00:00.000Z", "ANN@ACME.COM", "", std::nullopt),
        add("a5", "2026-03-04T09:00:00.000Z", "ann@acme.com", "  Ann  ", std::nullopt),
        add("e1", "2026-03-05T09:00:00.000Z", "Émile@école.fr", "Émile Roux", std::nullopt),
        add("e2", "2026-03-06T09:00:00.000Z", "émile@école.fr", "émile roux", std::nullopt),
        // Three senders tied on both the count and the newest message.
        add("t1", "2026-03-07T09:00:00.000Z", "tie3@x.io", "Tie Lee", std::nullopt),
        add("t2", "2026-03-07T09:00:00.000Z", "tie1@x.io", "Tie Lee", std::nullopt),
        add("t3", "2026-03-07T09:00:00.000Z", "tie2@x.io", "Tie", std::nullopt),
        add("t4", "2026-03-01T09:00:00.000Z", "tie1@x.io", "Tie Lee", std::nullopt),
        add("t5", "2026-03-01T09:00:00.000Z", "tie2@x.io", "Tie", std::nullopt),
        add("t6", "2026-03-01T09:00:00.000Z", "tie3@x.io", "Tie Lee", std::nullopt),
        add("s1", "2026-03-08T09:00:00.000Z", "me@acme.com", "Me", "out"),
        add("s2", "2026-03-09T09:00:00.000Z", "ME@acme.com", "Ann Lee", "outbound"),
        add("d1", "2026-03-09T10:00:00.000Z", "ann@acme.com", "Ann Lee", "draft"),
        add("w1", "2026-03-10T09:00:00.000Z", "lee@acme.com", "Lee", ""),
    });
    // Rows written with plain SQL, as the tests and the later stages write them.
    exec(R"sql(
      UPDATE messages SET noise_class = 'human' WHERE id IN ('a1', 'a2', 't1', 't2', 't3');
      UPDATE messages SET noise_class = 'marketing' WHERE id = 'a3';
      UPDATE messages SET noise_class = '' WHERE id = 'w1';
      INSERT INTO messages (id, account, thread_id, from_email, from_name, received_at,
                            first_seen_at, direction, noise_class) VALUES
        ('o1', 'other', 'o', 'ann@acme.com', 'Ann Lee', '2026-03-11T09:00:00.000Z', 'x', NULL,
         NULL),
        ('o2', 'other', 'o', 'tie1@x.io', 'Tie Lee', '2026-03-11T09:00:00.000Z', 'x', 'in',
         'human'),
        ('n1', 'acct', 'n', 'news@shop.com', 'Ann Lee News', '2026-03-12T09:00:00.000Z', 'x', NULL,
         'notification'),
        ('n2', 'acct', 'n', 'news@shop.com', 'Ann Lee News', '2026-03-13T09:00:00.000Z', 'x', NULL,
         NULL);
    )sql");
  }

  // Every kept row beside the same groups made afresh from the messages.
  void expect_counts_match_messages() {
    // Each row becomes one string so that whole tables compare as lists. quote() keeps a missing
    // name apart from an empty one; joined directly, a NULL would turn the entire string into
    // NULL.
    const std::string rendered =
        "account || '|' || human || '|' || from_email || '|' || quote(from_name) || '|' || "
        "quote(direction) || '|' || quote(noise_class) || '|' || n || '|' || last_at";
    // The kept tables hold 0 where a message has NULL, and NULLIF turns it back before comparing.
    // The other side works out the human flag afresh: not sent or a draft, and classed human or
    // not classed. Sorting by the rendered text removes any dependence on storage order.
    EXPECT_EQ(column("SELECT " + rendered +
                     " FROM (SELECT account, human, from_email, NULLIF(from_name, 0) AS from_name,"
                     " NULLIF(direction, 0) AS direction, NULLIF(noise_class, 0) AS noise_class,"
                     " message_count AS n, last_at FROM sender_counts) ORDER BY 1"),
              column("SELECT " + rendered +
                     " FROM (SELECT account, (COALESCE(direction, 'in') NOT IN ('out', "
                     "'outbound', 'draft') AND COALESCE(noise_class, 'human') = 'human') AS human,"
                     " from_email, from_name, direction, noise_class, COUNT(*) AS n,"
                     " MAX(received_at) AS last_at FROM messages NOT INDEXED GROUP BY account,"
                     " from_email, from_name, direction, noise_class) ORDER BY 1"));
    // This table groups by account, address spelling and name alone, so sent mail, drafts and
    // machine mail count in it too, as they do in the name search.
    const std::string named =
        "account || '|' || from_email || '|' || quote(from_name) || '|' || n || '|' || last_at";
    EXPECT_EQ(column("SELECT " + named +
                     " FROM (SELECT account, from_email, NULLIF(from_name, 0) AS from_name,"
                     " message_count AS n, last_at FROM sender_names) ORDER BY 1"),
              column("SELECT " + named +
                     " FROM (SELECT account, from_email, from_name, COUNT(*) AS n,"
                     " MAX(received_at) AS last_at FROM messages NOT INDEXED GROUP BY account,"
                     " from_email, from_name) ORDER BY 1"));
  }

  // Prints the full instant and the word NULL, in exactly the format the walk over the messages
  // builds, because the two strings are compared directly.
  static std::string listed(const Result<std::vector<SenderCount>>& senders) {
    if (!senders) return "error: " + senders.error();
    std::string out;
    for (const auto& s : *senders) {
      out += s.address + "|" + s.name.value_or("NULL") + "|" + std::to_string(s.count) + "|" +
             s.last_at.value_or("NULL") + "\n";
    }
    return out;
  }

  // The walk find_people made over every message before the counts were kept.
  std::string walk_over_messages(std::string_view query) {
    const std::string q = to_lower(trim(query));
    const bool whole_address = q.find('@') != std::string::npos;
    const std::string escaped = store::like_escape(q);
    // The text after the last blank, or the whole query when it has none: "ann lee" gives "lee".
    const std::string last_word =
        q.substr(q.rfind(' ') == std::string::npos ? 0 : q.rfind(' ') + 1);
    // The lock is held until this function returns. find_people takes the same lock itself, so
    // callers need the finished string from here before they call it.
    auto lock = store::lock_store(store());
    if (!lock) return "error: " + lock.error();
    // Names are grouped per address first, then filtered, so only the matching names add to the
    // sum. The last word is cut out by stripping trailing non-blank characters and removing what
    // remains: "ann lee" strips to "ann ", and taking that away leaves "lee". A query of several
    // words must match this word and also the longer ending through LIKE.
    auto statement = (*lock)->prepare(R"sql(
      WITH named AS (
        SELECT MIN(LOWER(from_email)) AS address, from_name AS name, COUNT(*) AS n,
               MAX(received_at) AS last_at
        FROM messages WHERE account = 'acct'
        GROUP BY account, LOWER(from_email), from_name)
      SELECT address, MAX(name), SUM(n), MAX(last_at) FROM named
      WHERE address = ?1
         OR (address >= ?2 AND address < ?3)
         OR (LOWER(TRIM(name)) >= ?1 AND LOWER(TRIM(name)) < ?4
             AND (LOWER(TRIM(name)) = ?1 OR LOWER(name) LIKE ?5 ESCAPE '\'))
         OR (replace(LOWER(TRIM(name)),
                     rtrim(LOWER(TRIM(name)), replace(LOWER(TRIM(name)), ' ', '')), '') = ?6
             AND LOWER(name) LIKE ?7 ESCAPE '\')
      GROUP BY address ORDER BY SUM(n) DESC, MAX(last_at) DESC LIMIT 8
    )sql");
    if (!statement) return "error: " + statement.error();
    // The upper bounds use the next ASCII character: "A" follows "@", so "ann@" up to "annA" holds
    // every address starting with "ann@", and "!" follows the blank, so "ann" up to "ann!" holds
    // "ann" and "ann lee". For a whole address both bounds are empty, which makes that range match
    // nothing.
    auto bound = statement->bind_all(q, whole_address ? "" : q + "@", whole_address ? "" : q + "A",
                                     q + "!", escaped + " %", last_word, "% " + escaped);
    if (!bound) return "error: " + bound.error();
    std::string out;
    // A step has two outcomes to tell apart: a failed result is an error, while a successful false
    // marks the end of the rows.
    while (true) {
      auto row = statement->step();
      if (!row) return "error: " + row.error();
      if (!*row) break;
      out += statement->text(0) + "|" + statement->optional_text(1).value_or("NULL") + "|" +
             statement->text(2) + "|" + statement->text(3) + "\n";
    }
    return out;
  }

  // The reference for distinct_senders: a missing direction counts as received and the class is
  // not looked at. The address left out is written in lower case because it is compared after
  // LOWER().
  std::string distinct_over_messages(std::string_view since, std::string_view until) {
    return scalar(
        "SELECT COUNT(*) FROM (SELECT DISTINCT LOWER(from_email) FROM messages "
        "WHERE COALESCE(direction, 'in') NOT IN ('out', 'outbound', 'draft') "
        "AND received_at >= '" +
        std::string(since) + "' AND received_at < '" + std::string(until) +
        "' AND account = 'acct' "
        "AND LOWER(from_email) NOT IN ('me@acme.com'))");
  }

  static std::string shown(const Result<std::int64_t>& count) {
    return count ? std::to_string(*count) : "error: " + count.error();
  }

  void expect_reads_match_messages() {
    // Passing a window, even one that admits every row, sends top_senders to the messages, while
    // no window reads the kept counts. The end lies after every instant used in these tests.
    const Window all_time_by_messages{"", "9999-12-31T00:00:00.000Z"};
    // In the starting data ann leads with four messages and three senders tie on two, so the
    // limits 2 and 3 cut inside the tie.
    for (std::uint32_t limit : {1u, 2u, 3u, 10u}) {
      SCOPED_TRACE(limit);
      EXPECT_EQ(listed(top_senders(store(), std::nullopt, kMe, limit)),
                listed(top_senders(store(), all_time_by_messages, kMe, limit)));
      EXPECT_EQ(listed(top_senders(store(), std::nullopt, {}, limit)),
                listed(top_senders(store(), all_time_by_messages, {}, limit)));
    }
    // "émile" finds only the sender stored in lower case, whereas "roux" finds both, as the ASCII
    // last word folds alike in each name.
    for (std::string_view query : {"ann", "ann lee", "lee", "ANN@acme.com", "tie", "tie lee",
                                   "émile", "émile roux", "roux", "news", "me", "x"}) {
      SCOPED_TRACE(query);
      const std::string want = walk_over_messages(query);
      EXPECT_EQ(listed(find_people(store(), query, {}, PeopleSearch::kKeptCounts)), want);
      EXPECT_EQ(listed(find_people(store(), query, {}, PeopleSearch::kLookups)), want);
      EXPECT_EQ(listed(find_people(store(), query, {}, PeopleSearch::kChosen)), want);
    }
    // The bounds of the second window fall exactly on rows: a4 and a5 at its start count, the
    // three tied messages at its end do not. With the starting data the third window holds only
    // sent mail and a draft, so its answer is 0.
    for (const auto& [since, until] : std::vector<std::pair<std::string, std::string>>{
             {"2026-03-01T00:00:00.000Z", "2026-03-31T00:00:00.000Z"},
             {"2026-03-04T09:00:00.000Z", "2026-03-07T09:00:00.000Z"},
             {"2026-03-08T00:00:00.000Z", "2026-03-10T00:00:00.000Z"}}) {
      SCOPED_TRACE(since);
      EXPECT_EQ(shown(distinct_senders(store(), since, until, kMe)),
                distinct_over_messages(since, until));
    }
  }
};

TEST_F(KeptSenderCounts, FollowEveryChangeToTheMessages) {
  struct Step {
    std::string_view name;
    std::function<void()> change;
  };
  // The steps build on one another, so their order matters: t5 is moved to be the newest of its
  // sender in one step and deleted in a later one.
  const Step steps[] = {
      {"as written", [] {}},
      {"a sender's newest message classed as machine mail",
       [this] { exec("UPDATE messages SET noise_class = 'marketing' WHERE id = 'a5'"); }},
      {"a classed message classed again, and one left unclassed",
       [this] { exec("UPDATE messages SET noise_class = NULL WHERE id = 'a3'"); }},
      {"a direction changed to sent",
       [this] { exec("UPDATE messages SET direction = 'out' WHERE id = 'a2'"); }},
      {"a name changed only in case",
       [this] { exec("UPDATE messages SET from_name = 'ANN LEE' WHERE id = 'a1'"); }},
      {"a name removed and one given",
       [this] {
         exec(
             "UPDATE messages SET from_name = NULL WHERE id = 't1';"
             "UPDATE messages SET from_name = 'Tie' WHERE id = 'a3'");
       }},
      {"the newest message of a row moved earlier, another moved later",
       [this] {
         // Moving n2 back from 13 March to 1 February means the last instant for its address and
         // name must drop to that of n1, 12 March. Keeping the larger of old and new would miss
         // this.
         exec(
             "UPDATE messages SET received_at = '2026-02-01T09:00:00.000Z' WHERE id = 'n2';"
             "UPDATE messages SET received_at = '2026-03-20T09:00:00.000Z' WHERE id = 't5'");
       }},
      {"an address respelt in capitals",
       [this] { exec("UPDATE messages SET from_email = 'TIE2@x.io' WHERE id = 't3'"); }},
      {"a message moved to another account",
       [this] { exec("UPDATE messages SET account = 'other' WHERE id = 'e2'"); }},
      {"several columns of one message at once",
       [this] {
         exec(
             "UPDATE messages SET from_email = 'lee@acme.com', from_name = 'Lee', "
             "direction = NULL, noise_class = 'human', received_at = '2026-03-30T09:00:00.000Z' "
             "WHERE id = 'd1'");
       }},
      {"a listing upserted again, unchanged and then respelt",
       [this] {
         NewMessage again = message("t2", "2026-03-07T09:00:00.000Z", "Hello", "tie1@x.io");
         again.from_name = "Tie Lee";
         // Storing t2 again under its own id must not count it twice.
         upsert({again});
         again.from_email = "Tie1@X.io";
         upsert({again});
       }},
      {"the newest message of a row deleted",
       [this] { exec("DELETE FROM messages WHERE id = 't5'"); }},
      {"every message of a sender deleted",
       [this] { exec("DELETE FROM messages WHERE from_email IN ('news@shop.com')"); }},
      {"a class written over every row at once",
       [this] {
         // One statement touches every row, so many messages move between kept rows before
         // anything is checked. The remainder of rowid by 3 spreads them over human, machine mail
         // and unclassed.
         exec(
             "UPDATE messages SET noise_class = CASE rowid % 3 WHEN 0 THEN 'human' "
             "WHEN 1 THEN 'notification' ELSE NULL END");
       }},
      {"one account's messages deleted",
       [this] { exec("DELETE FROM messages WHERE account = 'other'"); }},
  };
  // Both checks run after each step: the tables can be right while a query reads them wrongly, and
  // the trace names the step that broke.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    expect_counts_match_messages();
    expect_reads_match_messages();
  }
  // Kept rows whose count reaches zero must be removed, not left at 0, so emptying the messages
  // has to empty both tables.
  exec("DELETE FROM messages");
  EXPECT_EQ(count("sender_counts"), 0);
  EXPECT_EQ(count("sender_names"), 0);
}

// A file written before the counts were kept gets them from its messages when it is opened.
TEST_F(KeptSenderCounts, AreFilledFromTheMessagesOfAFileWithoutThem) {
  exec(
      "DROP TABLE sender_counts; DROP TABLE sender_names; DROP TRIGGER sender_counts_insert; "
      "DROP TRIGGER sender_counts_delete; DROP TRIGGER sender_counts_update;");
  // The old store is released before the same file is opened again, and opening is what rebuilds
  // the counts. The new store then takes its place in the fixture, since the helpers below read
  // through it.
  store_.reset();
  auto reopened = store::open_store(dir_ / "index.sqlite3");
  ASSERT_TRUE(reopened) << reopened.error();
  store_ = std::move(*reopened);
  expect_counts_match_messages();
  EXPECT_EQ(count("sender_counts"), 21);
  EXPECT_EQ(count("sender_names"), 17);
  // A change after reopening shows that the triggers are back as well; filled tables alone would
  // go stale here.
  exec("UPDATE messages SET noise_class = 'marketing' WHERE id = 't1'");
  expect_counts_match_messages();
  expect_reads_match_messages();
}

TEST_F(People, ThreadsOfASenderAreTheUnionOfItsSpellings) {
  auto threads = threads_with_sender(store(), "ANN@ACME.COM");
  ASSERT_TRUE(threads) << threads.error();
  // a1 and a2 share one thread and a3 has its own. The sets must be equal, so the thread t-o1,
  // where the same address wrote in the other account, would fail the test if it appeared.
  EXPECT_EQ(*threads, (std::unordered_set<std::string>{"shared", "t-a3"}));
}

}  // namespace
}  // namespace kelm::index
