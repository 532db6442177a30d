/*
 * Checks that each rejection leaves one row and one count, that secrets leave no readable text,
 * and that a failed write counts nothing. The rows are read back as joined strings in rowid order,
 * so the tests also fix the order of writing. Missing texts go through COALESCE, because joining a
 * NULL in SQL would turn the whole string into NULL.
 */
#include "ledger/extractions.h"

#include <gtest/gtest.h>

#include <set>
#include <string_view>

#include "support/index_fixture.h"

namespace kelm::ledger {
namespace {

class Extractions : public index::testing::IndexTest {
 protected:
  RejectedCandidate rejected(Guard guard, std::string action = "Confirm the meeting") {
    RejectedCandidate r;
    r.candidate.action_text = std::move(action);
    r.candidate.evidence_quote = "Can you confirm?";
    r.guard = guard;
    return r;
  }
};

// The tallies group the stored rejections by their guard's word: each guard has a word of its own.
TEST(GuardText, EveryGuardHasAWordOfItsOwn) {
  std::set<std::string_view> words;
  // The loop takes kReport as the last guard and the values as running from 0 without gaps. A
  // guard added after kReport is not covered until this bound is moved.
  for (int i = 0; i <= static_cast<int>(Guard::kReport); ++i) {
    const auto guard = static_cast<Guard>(i);
    SCOPED_TRACE(to_string(guard));
    EXPECT_FALSE(to_string(guard).empty());
    // insert answers false in second when the word is already in the set, which catches two guards
    // sharing one.
    EXPECT_TRUE(words.insert(to_string(guard)).second);
  }
}

TEST_F(Extractions, RejectionsAreLoggedAndTalliedAndSecretsLeaveNoText) {
  // The tally starts with a count, so the test shows that a batch adds to it: 4 and two more
  // stakes make 6.
  GuardTally tally = {{Guard::kStake, 4}};
  const std::vector<RejectedCandidate> batch = {rejected(Guard::kSecret), rejected(Guard::kStake),
                                                rejected(Guard::kAnchor), rejected(Guard::kStake)};
  ASSERT_TRUE(record_extractions(store(), {"acct", "c1"}, batch, "gemma3:4b", tally));
  EXPECT_EQ(tally, (GuardTally{{Guard::kStake, 6}, {Guard::kSecret, 1}, {Guard::kAnchor, 1}}));
  EXPECT_EQ(column("SELECT account || '|' || chain_id || '|' || COALESCE(action_text, 'NULL') || "
                   "'|' || COALESCE(evidence_quote, 'NULL') || '|' || accepted || '|' || guard || "
                   "'|' || model FROM extractions ORDER BY rowid"),
            (std::vector<std::string>{
                "acct|c1|NULL|NULL|0|secret|gemma3:4b",
                "acct|c1|Confirm the meeting|Can you confirm?|0|stake|gemma3:4b",
                "acct|c1|Confirm the meeting|Can you confirm?|0|anchor|gemma3:4b",
                "acct|c1|Confirm the meeting|Can you confirm?|0|stake|gemma3:4b",
            }));
}

TEST_F(Extractions, AnEmptyBatchWritesNothing) {
  GuardTally tally;
  ASSERT_TRUE(record_extractions(store(), {"acct", "c1"}, {}, "m", tally));
  EXPECT_TRUE(tally.empty());
  EXPECT_EQ(count("extractions"), 0);
}

TEST_F(Extractions, AcceptedRowsHaveNoGuardAndAreScrubbed) {
  ASSERT_TRUE(insert_extraction(store(), "acct", "c1", std::string("Use PIN 4821 at the door"),
                                std::string("the PIN is 4821"), true, std::nullopt, "m"));
  // A rejected row may have an action and no quote; the quote is then stored as NULL.
  ASSERT_TRUE(insert_extraction(store(), "acct", "c1", std::string("unparseable"), std::nullopt,
                                false, Guard::kShape, "m"));
  EXPECT_EQ(column("SELECT COALESCE(action_text, 'NULL') || '|' || COALESCE(evidence_quote, "
                   "'NULL') || '|' || accepted || '|' || COALESCE(guard, 'NULL') FROM extractions "
                   "ORDER BY rowid"),
            (std::vector<std::string>{
                "Use PIN [code removed] at the door|the PIN is [code removed]|1|NULL",
                "unparseable|NULL|0|shape"}));
}

TEST_F(Extractions, TheFirstFailureStopsTheBatch) {
  try {
    // The exception unwinds while the lock is held, and that poisons it for the next caller.
    auto lock = store::lock_store(store());
    throw std::runtime_error("a holder failed hard");
  } catch (const std::runtime_error&) {
  }
  GuardTally tally;
  auto done = record_extractions(store(), {"acct", "c1"}, {rejected(Guard::kDate)}, "m", tally);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "index lock poisoned");
  // The tally is raised after the write, so the failed candidate is not in it.
  EXPECT_TRUE(tally.empty());
}

}  // namespace
}  // namespace kelm::ledger
