/*
 * Checks how a side is read from an owed-by text, how it combines with a stored value, and how the
 * two re-deriving passes change rows in a real store opened in a temporary directory. The first
 * two tests call functions that need no store. The other two insert obligations, run a pass and
 * read the column back in id order, so the expected lists can be compared whole.
 */
#include "ledger/whose_move.h"

#include <gtest/gtest.h>

#include "store/settings.h"
#include "store/store.h"
#include "support/temp_dir.h"

namespace kelm::ledger {
namespace {

// Already trimmed and lower-cased, as owed_by_side requires. The second entry shows that an
// address other than the primary one counts too.
const std::vector<std::string> kOwners = {"founder@acme.io", "me@home.example"};

TEST(OwedBySide, ReadsAddressesOutOfFreeText) {
  struct Case {
    std::string_view owed_by;
    OwedBySide want;
  };
  // The curly-quoted case depends on strip, because those quotes are not separators and must come
  // off both ends as whole characters.
  const Case cases[] = {
      {"founder@acme.io", OwedBySide::kMe},
      {"Founder <FOUNDER@Acme.io>", OwedBySide::kMe},
      {"founder+billing@acme.io", OwedBySide::kMe},
      {"\u201cme@home.example\u201d", OwedBySide::kMe},
      {"Dana (dana@client.example), founder@acme.io", OwedBySide::kMe},
      {"dana@client.example", OwedBySide::kThem},
      {"dana+x@client.example", OwedBySide::kThem},
      // A leading "+" belongs to the address itself.
      {"+founder@acme.io", OwedBySide::kThem},
      {"the finance team", OwedBySide::kUndetermined},
      {"@acme.io", OwedBySide::kUndetermined},
      {"someone@localhost", OwedBySide::kUndetermined},
      {"", OwedBySide::kUndetermined},
  };
  for (const auto& c : cases) {
    // All cases share one expectation, so the trace names the text that failed.
    SCOPED_TRACE(c.owed_by);
    EXPECT_EQ(owed_by_side(c.owed_by, kOwners), c.want);
  }
}

TEST(WhoseMove, AnUndeterminedSideNeverOverturnsAStoredSide) {
  EXPECT_EQ(whose_move(OwedBySide::kUndetermined, BallInCourt::kThem), BallInCourt::kThem);
  EXPECT_EQ(whose_move(OwedBySide::kUndetermined, BallInCourt::kMe), BallInCourt::kMe);
  EXPECT_EQ(whose_move(OwedBySide::kMe, BallInCourt::kThem), BallInCourt::kMe);
  EXPECT_EQ(whose_move(OwedBySide::kThem, BallInCourt::kMe), BallInCourt::kThem);
  // A stored shared is not a side: it stays only while no address is named, and gives way in the
  // next check.
  EXPECT_EQ(whose_move(OwedBySide::kUndetermined, BallInCourt::kShared), BallInCourt::kShared);
  EXPECT_EQ(whose_move(OwedBySide::kMe, BallInCourt::kShared), BallInCourt::kMe);
  EXPECT_EQ(whose_move(OwedBySide::kThem, std::nullopt), BallInCourt::kThem);
}

// Row a names a newly known alias and goes from shared to me. Row b names no address and keeps its
// them, and row c already holds what its address gives. Only a is therefore counted.
TEST(RederiveBallInCourt, RewritesOnlyTheRowsWhoseSideChanged) {
  support::TempDir dir;
  auto store = store::open_store(dir.path() / "index.sqlite3");
  ASSERT_TRUE(store) << store.error();
  {
    // Held only to the end of this block, so that the pass further down can take the store itself.
    auto lock = store::lock_store(**store);
    ASSERT_TRUE(lock);
    ASSERT_TRUE((*lock)->exec(R"sql(
      INSERT INTO obligations (id, account, chain_id, action_text, evidence_quote, evidence_message_id,
                               owed_by, ball_in_court, confidence, first_seen_at, last_seen_at)
      VALUES ('a', 'acc', 'c', 'send deck', 'q', 'm', 'new-alias@acme.io', 'shared', 0.9, 't', 't'),
             ('b', 'acc', 'c', 'pay', 'q', 'm', 'the finance team', 'them', 0.9, 't', 't'),
             ('c', 'acc', 'c', 'sign', 'q', 'm', 'dana@client.example', 'them', 0.9, 't', 't'))sql"));
  }
  auto changed = rederive_ball_in_court(**store, {"founder@acme.io", "new-alias@acme.io"});
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(*changed, 1u);

  auto lock = store::lock_store(**store);
  ASSERT_TRUE(lock);
  auto rows = (*lock)->prepare("SELECT id, ball_in_court FROM obligations ORDER BY id");
  ASSERT_TRUE(rows);
  std::vector<std::string> got;
  while (*rows->step()) got.push_back(rows->text(0) + "=" + rows->text(1));
  EXPECT_EQ(got, (std::vector<std::string>{"a=me", "b=them", "c=them"}));
}

TEST(RederiveAfterOwnerChange, AnAddedAliasMakesItsAsksTheFoundersMove) {
  support::TempDir dir;
  auto store = store::open_store(dir.path() / "index.sqlite3");
  ASSERT_TRUE(store) << store.error();
  {
    auto lock = store::lock_store(**store);
    ASSERT_TRUE(lock);
    ASSERT_TRUE((*lock)->exec(R"sql(
      INSERT INTO obligations (id, account, chain_id, action_text, evidence_quote, evidence_message_id,
                               owed_by, ball_in_court, confidence, first_seen_at, last_seen_at)
      VALUES ('a', 'acc', 'c', 'send deck', 'q', 'm', 'Me <Alias@Acme.io>', 'shared', 0.9, 't', 't'),
             ('b', 'acc', 'c', 'pay', 'q', 'm', 'founder@acme.io', 'them', 0.9, 't', 't'))sql"));
  }
  ASSERT_TRUE(store::save_setting(**store, store::kOwnerEmails, "founder@acme.io"));
  ASSERT_TRUE(store::save_setting(**store, store::kOwnerAliases, " alias@acme.io ,"));
  // Success here does not prove that rows were rewritten, since a failed re-derivation is only
  // printed. The rows are read back for that reason.
  ASSERT_TRUE(rederive_after_owner_change(**store));

  auto lock = store::lock_store(**store);
  ASSERT_TRUE(lock);
  auto rows = (*lock)->prepare("SELECT id, ball_in_court FROM obligations ORDER BY id");
  ASSERT_TRUE(rows);
  std::vector<std::string> got;
  while (*rows->step()) got.push_back(rows->text(0) + "=" + rows->text(1));
  EXPECT_EQ(got, (std::vector<std::string>{"a=me", "b=me"}));
}

}  // namespace
}  // namespace kelm::ledger
