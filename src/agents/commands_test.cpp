/*
 * Tests create_agent against a real test store: what a new agent looks like, how it is stored, and
 * in which order bad input and store errors are reported. The fixture's draft() supplies valid
 * arguments that each test varies.
 */
#include "agents/commands.h"

#include <gtest/gtest.h>

#include "agents/chief_of_staff.h"
#include "support/test_store.h"

namespace kelm::agents {
namespace {

using store::fixture::TestStore;

// Every draft belongs to account org-1, the same account the chief of staff is seeded for below;
// with another one the parent lookup would find nobody.
class CreateAgent : public TestStore {
 protected:
  AgentsCreateArgs draft(std::string name, std::string remit, std::string prompt) {
    AgentsCreateArgs args;
    args.account = "org-1";
    args.draft.name = std::move(name);
    args.draft.remit = std::move(remit);
    args.draft.prompt = std::move(prompt);
    args.draft.tier = Tier::kReach;
    return args;
  }
};

// Guards the wording against accidental edits, since this text is copied into the prompt of each
// created agent.
TEST(WorkPreamble, HasItsFixedLength) { EXPECT_EQ(kWorkPreamble.size(), 215u); }

TEST_F(CreateAgent, TrimsPutsThePreambleFirstAndApprovesAtOnce) {
  // The name has a no-break space in front, so trimming must handle more than ASCII blanks.
  auto created = create_agent(store(), draft(" \u00a0Scout\t", "  finds things ", "\n"));
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->name, "Scout");
  EXPECT_EQ(created->remit, "finds things");
  EXPECT_EQ(created->prompt, std::string(kWorkPreamble) + "\n\n");
  EXPECT_EQ(created->parent_id, std::nullopt);
  EXPECT_EQ(created->depth, 1);
  EXPECT_EQ(created->role, "worker");
  EXPECT_EQ(created->created_by, "person");
  EXPECT_FALSE(created->can_create_agents);
  EXPECT_EQ(created->approved_at, std::optional<std::string>(created->created_at));
  EXPECT_EQ(created->updated_at, created->created_at);
  EXPECT_EQ(created->archived_at, std::nullopt);
  EXPECT_EQ(created->remote_id, std::nullopt);
  auto stored = agent_by_id(store(), created->id);
  // Two layers: the lookup may fail, or succeed and find no row.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(write_json(**stored), write_json(*created));

  // Seeded only now, so the first agent shows the case without a parent and the second the case
  // with one.
  ASSERT_TRUE(seed_chief_of_staff(store(), "org-1"));
  auto args = draft("Scribe", "writes", " Draft replies. ");
  args.can_create_agents = true;
  auto second = create_agent(store(), args);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->parent_id, agent_by_role(store(), "org-1", kChiefOfStaffRole).value()->id);
  EXPECT_EQ(second->prompt, std::string(kWorkPreamble) + "\n\nDraft replies.");
  EXPECT_TRUE(second->can_create_agents);
}

TEST_F(CreateAgent, RefusesWithoutANameFirstThenWithoutARemit) {
  // The first case leaves both values blank and expects the name's message, which pins the order
  // of the checks.
  struct Case {
    std::string name, remit;
    std::string want;
  };
  const Case cases[] = {
      {"   ", "", "an agent needs a name"},
      {"Scout", " \n", "an agent needs a remit \u2014 what it is for, in one sentence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto created = create_agent(store(), draft(c.name, c.remit, "p"));
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), c.want);
  }
  EXPECT_EQ(count("agents"), 0);
  // With the store failing, even a blank name gets the lock error, because the chief is looked up
  // before the name is checked.
  poison();
  EXPECT_EQ(create_agent(store(), draft("", "", "")).error(), "index lock poisoned");
}

}  // namespace
}  // namespace kelm::agents
