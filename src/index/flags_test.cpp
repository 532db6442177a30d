/*
 * Runs the bulk writes on a store filled through the fixture and checks them mainly by the count
 * each call answers. Mark, flag and tab writes count only rows whose stored value changes, so
 * input that matches what is stored adds nothing. replace_spam instead answers how many rows the
 * account holds afterwards. Foreign accounts and unmatched ids are mixed in to show that they are
 * left out.
 */
#include "index/flags.h"

#include <gtest/gtest.h>

#include "support/index_fixture.h"

namespace kelm::index {
namespace {

using testing::IndexTest;
using FlagsTest = IndexTest;

TEST_F(FlagsTest, GmailTabsFollowTheLastListAndArchiveTheRest) {
  std::vector<NewMessage> batch;
  for (const char* id : {"imap:acct:INBOX:7:1", "imap:acct:INBOX:7:2", "imap:acct:INBOX:7:3",
                         "imap:acct:INBOX:7:4", "imap:acct:INBOX:7:x", "imap:acct:INBOX:6:1"}) {
    batch.push_back(message(id, "2026-01-01T00:00:00.000Z"));
  }
  upsert(batch);
  // UID 3 is in two lists and the later one, social, wins; UID 1 is only in bogus and stays
  // primary. UID 4 is not among the inbox UIDs, so it is archived. The id ending in x has no
  // numeric UID and generation 6 lacks the prefix, so both keep NULL.
  const GmailTabs tabs{"imap:acct:INBOX:7:", {1, 2, 3}, {{"updates", {2, 3}}, {"social", {3}},
                                                          {"bogus", {1}}}};
  EXPECT_EQ(apply_gmail_tabs(store(), "acct", tabs).value(), 4);
  EXPECT_EQ(column("SELECT COALESCE(gmail_category, 'NULL') FROM messages ORDER BY rowid"),
            (std::vector<std::string>{"primary", "updates", "social", "archived", "NULL", "NULL"}));
  EXPECT_EQ(apply_gmail_tabs(store(), "acct", tabs).value(), 0);
}

TEST_F(FlagsTest, MarksAndFlagsWriteOnlyRealChangesOfTheirAccount) {
  upsert({message("m1", "2026-01-01T00:00:00.000Z"), message("m2", "2026-01-01T00:00:00.000Z")});
  EXPECT_EQ(mark_bulk(store(), "acct", {}).value(), 0);
  // Level 0 still changes m1, because a row never marked differs from one marked 0; the unknown id
  // adds nothing.
  EXPECT_EQ(mark_bulk(store(), "acct", {{"m1", 0}, {"m2", 2}, {"nope", 1}}).value(), 2);
  EXPECT_EQ(mark_bulk(store(), "acct", {{"m1", 0}}).value(), 0);
  EXPECT_EQ(mark_bulk(store(), "other", {{"m1", 1}}).value(), 0);
  EXPECT_EQ(apply_flags(store(), "acct", {{"m1", false, false}, {"m2", true, false}}).value(), 1);
  EXPECT_EQ(apply_flags(store(), "other", {{"m1", true, true}}).value(), 0);
}

TEST_F(FlagsTest, PrefixDeletionTouchesOneFolderGeneration) {
  std::vector<NewMessage> batch;
  for (const char* id : {"imap:acct:INBOX:7:1", "imap:acct:INBOX:8:1", "imap:acct:Sent:7:1"}) {
    batch.push_back(message(id, "2026-01-01T00:00:00.000Z"));
  }
  auto other = message("imap:other:INBOX:7:1", "2026-01-01T00:00:00.000Z");
  other.account = "other";
  batch.push_back(other);
  upsert(batch);
  EXPECT_EQ(delete_messages_with_prefix(store(), "acct", "imap:acct:INBOX:7:").value(), 1);
  EXPECT_EQ(count("messages"), 3);
  expect_fts_consistent();
}

TEST_F(FlagsTest, SimulationCheckCountsTestSubjects) {
  upsert({message("m1", "2026-01-01T00:00:00.000Z", "[Test] one"),
          message("m2", "2026-01-01T00:00:00.000Z", "Re: [sandbox] two"),
          message("m3", "2026-01-01T00:00:00.000Z", "real")});
  exec("UPDATE messages SET chain_id = 'c'");
  // An id without messages still gets an entry, or at("none") below would throw.
  auto counts = chain_simulation_check(store(), {"c", "none"});
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(counts->at("c"), (std::pair<std::int64_t, std::int64_t>{2, 3}));
  EXPECT_EQ(counts->at("none"), (std::pair<std::int64_t, std::int64_t>{0, 0}));
}

TEST_F(FlagsTest, ReplacingTheSpamListIsWholesalePerAccount) {
  SpamMessage a{"s1", "acct", {}, {}, "x@y.z", {}, "2026-01-01T00:00:00.000Z", {}, false, false};
  SpamMessage b = a;
  b.id = "s2";
  b.account = "other";
  EXPECT_EQ(replace_spam(store(), "other", {b}).value(), 1);
  // The repeated entry makes one row and b is skipped for its account, hence 1.
  EXPECT_EQ(replace_spam(store(), "acct", {a, a, b}).value(), 1);
  EXPECT_EQ(replace_spam(store(), "acct", {}).value(), 0);
  EXPECT_EQ(count("spam_messages"), 1);
}

}  // namespace
}  // namespace kelm::index
