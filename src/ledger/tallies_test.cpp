#include "ledger/tallies.h"

#include <gtest/gtest.h>

#include "support/index_fixture.h"

namespace kelm::ledger {
namespace {

class Tallies : public index::testing::IndexTest {
 protected:
  void rows(int n, std::string_view model, std::string_view accepted, std::string_view guard,
            std::string_view at, std::string_view account = "acct") {
    for (int i = 0; i < n; ++i) {
      exec("INSERT INTO extractions (account, chain_id, accepted, guard, model, at) VALUES ('" +
           std::string(account) + "', 'c', " + std::string(accepted) + ", " + std::string(guard) +
           ", '" + std::string(model) + "', '" + std::string(at) + "')");
    }
  }
};

std::string show(const GuardCounts& counts) {
  std::string text;
  for (const auto& [guard, count] : counts) text += guard + "=" + std::to_string(count) + " ";
  return text;
}

TEST_F(Tallies, TheAllTimeTallyCountsAcceptedAndEachGuardMostFirst) {
  auto empty = extraction_tally(store(), "acct");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->accepted, 0);
  EXPECT_TRUE(empty->dropped.empty());

  rows(3, "m", "1", "NULL", "2020-01-01T00:00:00.000Z");
  rows(2, "m", "0", "'stake'", "2026-03-01T00:00:00.000Z");
  rows(1, "m", "0", "'anchor'", "2026-03-01T00:00:00.000Z");
  rows(4, "m", "0", "NULL", "2026-03-01T00:00:00.000Z");
  rows(5, "m", "1", "NULL", "2026-03-01T00:00:00.000Z", "other");
  auto tally = extraction_tally(store(), "acct");
  ASSERT_TRUE(tally) << tally.error();
  EXPECT_EQ(tally->accepted, 3);
  EXPECT_EQ(show(tally->dropped), "stake=2 anchor=1 ");
}

TEST_F(Tallies, PerModelJudgedLeavesOutOnlyTheAnchorsRejections) {
  const std::string since = "2026-03-01T00:00:00.000Z";
  rows(4, "big", "1", "NULL", since);
  rows(3, "big", "0", "'anchor'", "2026-03-02T00:00:00.000Z");
  rows(2, "big", "0", "'offer'", "2026-03-02T00:00:00.000Z");
  rows(1, "big", "0", "NULL", "2026-03-02T00:00:00.000Z");
  rows(2, "small", "1", "NULL", "2026-03-02T00:00:00.000Z");
  rows(9, "old", "1", "NULL", "2026-02-28T23:59:59.999Z");
  auto models = extraction_stats_by_model(store(), "acct", since);
  ASSERT_TRUE(models) << models.error();
  ASSERT_EQ(models->size(), 2u);
  EXPECT_EQ((*models)[0].model, "big");
  EXPECT_EQ((*models)[0].accepted, 4);
  EXPECT_EQ((*models)[0].judged, 7);
  EXPECT_EQ(show((*models)[0].dropped), "anchor=3 offer=2 ");
  EXPECT_EQ((*models)[1].model, "small");
  EXPECT_EQ((*models)[1].judged, 2);
  EXPECT_TRUE((*models)[1].dropped.empty());
}

TEST_F(Tallies, OnlyAPersonsOwnNotOwedRulingsCountPerClass) {
  upsert({message("m-h", "2026-03-01T00:00:00.000Z"), message("m-t", "2026-03-01T00:00:00.000Z"),
          message("m-n", "2026-03-01T00:00:00.000Z")});
  exec("UPDATE messages SET noise_class = 'human' WHERE id = 'm-h'");
  exec("UPDATE messages SET noise_class = 'transactional' WHERE id = 'm-t'");
  struct Row {
    std::string id, message, first_seen, decisions;
  };
  const Row obligations[] = {
      // reopened later by the person: still a ruling
      {"h1", "m-h", "2026-03-02T00:00:00.000Z",
       "('h1', 'not_owed', 'person', 0, 'a'), ('h1', 'open', 'person', 0, 'b')"},
      {"h2", "m-h", "2026-03-02T00:00:00.000Z", "('h2', 'not_owed', 'kelm', 0, 'a')"},
      {"h3", "m-h", "2026-03-02T00:00:00.000Z", "('h3', 'not_owed', 'person', 1, 'a')"},
      // before the window
      {"h4", "m-h", "2026-02-01T00:00:00.000Z", "('h4', 'not_owed', 'person', 0, 'a')"},
      {"n1", "m-n", "2026-03-02T00:00:00.000Z",
       "('n1', 'not_owed', 'person', 0, 'a'), ('n1', 'not_owed', 'person', 0, 'b')"},
      {"n2", "m-n", "2026-03-02T00:00:00.000Z", ""},
      {"n3", "m-n", "2026-03-02T00:00:00.000Z", "('n3', 'not_owed', 'person', 0, 'a')"},
      {"t1", "m-t", "2026-03-02T00:00:00.000Z", ""},
      // evidence not in messages
      {"x1", "gone", "2026-03-02T00:00:00.000Z", "('x1', 'not_owed', 'person', 0, 'a')"},
  };
  for (const auto& o : obligations) {
    exec(
        "INSERT INTO obligations (id, account, chain_id, action_text, evidence_quote, "
        "evidence_message_id, owed_by, ball_in_court, confidence, first_seen_at, last_seen_at) "
        "VALUES ('" +
        o.id + "', 'acct', 'c', 'a', 'q', '" + o.message + "', 'x', 'me', 1, '" + o.first_seen +
        "', '" + o.first_seen + "')");
    if (!o.decisions.empty()) {
      exec(
          "INSERT INTO obligation_decisions (obligation_id, verdict, source, housekeeping, at) "
          "VALUES " +
          o.decisions);
    }
  }
  auto classes = not_owed_by_class(store(), "acct", "2026-03-01T00:00:00.000Z");
  ASSERT_TRUE(classes) << classes.error();
  std::vector<std::string> got;
  for (const auto& c : *classes) {
    got.push_back(std::string(class_word(c)) + " " + std::to_string(c.ruled_not_owed) + "/" +
                  std::to_string(c.total));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"unknown 2/3", "human 1/3"}));
}

}  // namespace
}  // namespace kelm::ledger
