#include "index/search.h"

#include <gtest/gtest.h>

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
}  // namespace kelm::index
