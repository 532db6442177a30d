/*
 * Drives the agents table through its public calls against a test store, then checks what was
 * stored, which error text came back, or how the JSON looks. Tests build agents with one helper,
 * write them with put and read them back through get or roster, so a check covers the write and
 * the read together. Where a typed call cannot produce the wanted state, raw SQL sets it up. The
 * JSON tests need no store and use plain TEST instead of the fixture.
 */
#include "agents/agents_table.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/test_store.h"

namespace kelm::agents {
namespace {

using store::fixture::TestStore;

// Parent, approval, archive mark, route, model and remote id stay unset, so a test sets just what
// it is about. The name derives from the id ("a1" gives "Agent a1"), and the error and JSON texts
// below rely on that.
Agent agent_named(std::string id, std::string account, std::int64_t depth, std::string created_at) {
  Agent agent;
  agent.id = std::move(id);
  agent.account = std::move(account);
  agent.name = "Agent " + agent.id;
  agent.role = std::string(kWorkerRole);
  agent.remit = "reads mail";
  agent.prompt = "be brief";
  agent.tier = Tier::kReach;
  agent.depth = depth;
  agent.created_by = "person";
  agent.created_at = created_at;
  agent.updated_at = created_at;
  return agent;
}

class AgentsTable : public TestStore {
 protected:
  // ASSERT leaves this helper, not the calling test, so after a failed write the test runs on and
  // its later checks may fail too.
  void put(const Agent& agent) {
    auto stored = upsert_agent(store(), agent);
    ASSERT_TRUE(stored) << stored.error();
  }
  // A function that returns a value cannot use ASSERT, so a missing row is recorded as a failure
  // and an empty Agent is returned, which keeps the caller from dereferencing nothing.
  Agent get(std::string_view id) {
    auto found = agent_by_id(store(), id);
    EXPECT_TRUE(found && *found) << (found ? "no such agent" : found.error());
    return found && *found ? **found : Agent{};
  }
  // A failed read becomes a one-element list starting with "error: ", so a test compares success
  // and failure in the same way.
  std::vector<std::string> roster(std::string_view account) {
    std::vector<std::string> ids;
    auto agents = agents_of_account(store(), account);
    if (!agents) return {"error: " + agents.error()};
    for (const auto& a : *agents) ids.push_back(a.id);
    return ids;
  }
};

TEST_F(AgentsTable, UpsertTakesTheDefinitionButKeepsOwnerPlaceOriginAndApproval) {
  Agent first = agent_named("a1", "acc", 1, "2026-03-01T00:00:00.000Z");
  first.parent_id = "cos-1";
  first.approved_at = "2026-03-01T00:00:00.000Z";
  first.archived_at = "2026-03-02T00:00:00.000Z";
  put(first);

  // The copy keeps the id, which makes the second put an update. Each other field then gets a new
  // value, so a column that is wrongly kept or wrongly overwritten shows up below.
  Agent changed = first;
  changed.account = "other";
  changed.parent_id = "p-2";
  changed.depth = 4;
  changed.created_by = "kelm";
  changed.created_at = "2027-01-01T00:00:00.000Z";
  changed.name = "Renamed";
  changed.role = "cos";
  changed.remit = "new remit";
  changed.prompt = "new prompt";
  changed.tier = Tier::kPipeline;
  changed.route = Route::kOpenai;
  changed.model = "gpt-x";
  changed.can_create_agents = true;
  changed.updated_at = "2026-03-05T00:00:00.000Z";
  // An incoming agent without approval must not withdraw the stored one, while the cleared
  // archived_at on the next line must take effect.
  changed.approved_at = std::nullopt;
  changed.archived_at = std::nullopt;
  changed.remote_id = "r-1";
  put(changed);

  const Agent stored = get("a1");
  EXPECT_EQ(stored.account, "acc");
  EXPECT_EQ(stored.parent_id, std::optional<std::string>("cos-1"));
  EXPECT_EQ(stored.depth, 1);
  EXPECT_EQ(stored.created_by, "person");
  EXPECT_EQ(stored.created_at, "2026-03-01T00:00:00.000Z");
  EXPECT_EQ(stored.approved_at, std::optional<std::string>("2026-03-01T00:00:00.000Z"));
  EXPECT_EQ(stored.name, "Renamed");
  EXPECT_EQ(stored.role, "cos");
  EXPECT_EQ(stored.remit, "new remit");
  EXPECT_EQ(stored.prompt, "new prompt");
  EXPECT_EQ(stored.tier, Tier::kPipeline);
  EXPECT_EQ(stored.route, std::optional<Route>(Route::kOpenai));
  EXPECT_EQ(stored.model, std::optional<std::string>("gpt-x"));
  EXPECT_TRUE(stored.can_create_agents);
  EXPECT_EQ(stored.updated_at, "2026-03-05T00:00:00.000Z");
  EXPECT_EQ(stored.archived_at, std::nullopt);  // brought back
  EXPECT_EQ(stored.remote_id, std::optional<std::string>("r-1"));

  // An agent that was never approved takes the incoming approval.
  Agent waiting = agent_named("a2", "acc", 1, "2026-03-01T00:00:00.000Z");
  put(waiting);
  waiting.approved_at = "2026-03-09T00:00:00.000Z";
  put(waiting);
  EXPECT_EQ(get("a2").approved_at, std::optional<std::string>("2026-03-09T00:00:00.000Z"));
}

TEST_F(AgentsTable, ApprovalIsStampedOnceAndArchivingHidesFromTheRosterOnly) {
  put(agent_named("a1", "acc", 1, "2026-03-01T00:00:00.000Z"));
  ASSERT_TRUE(approve_agent_row(store(), "a1", "2026-03-02T00:00:00.000Z"));
  // Repeating the approval succeeds but leaves both times at March 2, the first stamp; March 3
  // must not appear.
  ASSERT_TRUE(approve_agent_row(store(), "a1", "2026-03-03T00:00:00.000Z"));
  auto nobody = approve_agent_row(store(), "nobody", "2026-03-03T00:00:00.000Z");
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error(), "no agent `nobody`");
  EXPECT_EQ(get("a1").approved_at, std::optional<std::string>("2026-03-02T00:00:00.000Z"));
  EXPECT_EQ(get("a1").updated_at, "2026-03-02T00:00:00.000Z");

  ASSERT_TRUE(archive_agent_row(store(), "a1", "2026-03-04T00:00:00.000Z"));
  // Unlike approval, archiving again overwrites: March 4 is replaced by March 5.
  ASSERT_TRUE(archive_agent_row(store(), "a1", "2026-03-05T00:00:00.000Z"));
  ASSERT_TRUE(archive_agent_row(store(), "nobody", "2026-03-05T00:00:00.000Z"));
  EXPECT_EQ(get("a1").archived_at, std::optional<std::string>("2026-03-05T00:00:00.000Z"));
  EXPECT_EQ(roster("acc"), std::vector<std::string>{});
  // The row still exists after archiving; it is just left out of the roster.
  EXPECT_EQ(count("agents"), 1);
}

TEST_F(AgentsTable, RosterPutsShallowerFirstThenOlderAndFailsWholeOnABadRow) {
  // The newest agent of the account still comes first because depth 0 sorts before depth 1; age
  // decides between the two children.
  put(agent_named("late-top", "acc", 0, "2026-03-09T00:00:00.000Z"));
  put(agent_named("early-child", "acc", 1, "2026-03-01T00:00:00.000Z"));
  put(agent_named("later-child", "acc", 1, "2026-03-05T00:00:00.000Z"));
  // With depth 0 and an early date this row would lead the list if the account filter were
  // dropped.
  put(agent_named("elsewhere", "other", 0, "2026-03-01T00:00:00.000Z"));
  EXPECT_EQ(roster("acc"), (std::vector<std::string>{"late-top", "early-child", "later-child"}));
  EXPECT_EQ(roster("nobody"), std::vector<std::string>{});

  // Raw SQL is needed because upsert_agent takes a Tier value and cannot write an unknown text.
  // Tier texts match by exact case, and the two good rows are not returned beside the bad one.
  exec("UPDATE agents SET tier = 'Pipeline' WHERE id = 'later-child'");
  EXPECT_EQ(roster("acc"), (std::vector<std::string>{
                               "error: Conversion error from type Text at index: 6, unknown "
                               "capability tier `Pipeline`"}));
}

TEST_F(AgentsTable, AFailedUpsertNamesTheAgent) {
  exec("CREATE TRIGGER refuse BEFORE INSERT ON agents BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  auto stored = upsert_agent(store(), agent_named("a1", "acc", 1, "2026-03-01T00:00:00.000Z"));
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), "cannot store agent Agent a1: disk says no");
  // The trigger is still in place, yet the lock's text comes back, without the "cannot store
  // agent" prefix that database failures get.
  poison();
  EXPECT_EQ(upsert_agent(store(), agent_named("a1", "acc", 1, "x")).error(), "index lock poisoned");
}

TEST(AgentJson, WritesEveryKeyInOrderWithTheRouteAsText) {
  Agent agent = agent_named("a1", "acc", 1, "2026-03-01T00:00:00.000Z");
  // Comparing the dumped text, not parsed objects, makes the order of the keys count.
  EXPECT_EQ(write_json(agent).dump(),
            R"({"id":"a1","account":"acc","name":"Agent a1","role":"worker","remit":"reads mail",)"
            R"("prompt":"be brief","tier":"reach","route":"default","model":null,)"
            R"("canCreateAgents":false,"parentId":null,"depth":1,"createdBy":"person",)"
            R"("approvedAt":null,"createdAt":"2026-03-01T00:00:00.000Z",)"
            R"("updatedAt":"2026-03-01T00:00:00.000Z","archivedAt":null,"remoteId":null})");
  agent.route = Route::kClaude;
  EXPECT_EQ(write_json(agent)["route"], "claude");
}

TEST(AgentJson, ReadsTheRouteAsTextAndRefusesOtherForms) {
  // The key "extra" is unknown to NewAgent and must be ignored; "model" is missing and must read
  // as none.
  nlohmann::json page = nlohmann::json::parse(R"({"name":"Scout","remit":"r","prompt":"p",
                                                   "tier":"corpus","route":"default","extra":1})");
  auto read = read_json_value<NewAgent>(page);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->route, std::nullopt);
  EXPECT_EQ(read->model, std::nullopt);

  struct Case {
    std::string_view change;
    std::string_view want;  // "ok: ROUTE" or the error
  };
  // Each change is laid over the valid page above, so a case differs from it in a single key.
  const Case cases[] = {
      {R"({"route":"openai"})", "ok: openai"},
      {R"({"route":null})", "invalid type: null, expected a string"},
      {R"({"route":"Default"})", "unknown route `Default`"},
      {R"({"route":3})", "invalid type: integer `3`, expected a string"},
      {R"({"tier":"Pipeline"})",
       "unknown variant `Pipeline`, expected one of `corpus`, `reach`, `pipeline`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    nlohmann::json changed = page;
    // update replaces the value under a key and keeps an explicit null as null, so the null case
    // tests a present key, not a missing one.
    changed.update(nlohmann::json::parse(c.change));
    auto agent = read_json_value<NewAgent>(changed);
    if (c.want.starts_with("ok: ")) {
      ASSERT_TRUE(agent) << agent.error();
      ASSERT_TRUE(agent->route);
      // Four characters are dropped for the "ok: " prefix, so "ok: openai" compares as "openai".
      EXPECT_EQ(to_string(*agent->route), c.want.substr(4));
    } else {
      ASSERT_FALSE(agent);
      EXPECT_EQ(agent.error(), c.want);
    }
  }
}

TEST_F(AgentsTable, TurnScopeTakesTheAgentsTierAndFallsBackToTheFoundersAccount) {
  // The role must match exactly: "User" with a capital is skipped, so two of the four messages
  // remain.
  const std::vector<ChatMessage> messages = {
      {"user", "first"}, {"assistant", "a"}, {"User", "shouted"}, {"user", "last"}};
  EXPECT_EQ(collect_user_turns(messages), (std::vector<std::string>{"first", "last"}));

  // This must run before the chief is stored: with no founder in the store the account stays
  // empty.
  TurnScope bare = turn_scope(nullptr, &store(), {});
  EXPECT_EQ(bare.account, "");
  EXPECT_EQ(bare.tier, Tier::kPipeline);

  Agent chief = agent_named("cos", "founder-acc", 0, "2026-03-01T00:00:00.000Z");
  chief.role = std::string(kChiefOfStaffRole);
  put(chief);
  // This agent is never stored; turn_scope works from the object it is given and asks the store
  // just for the founder's account.
  Agent homeless = agent_named("w", "", 1, "2026-03-01T00:00:00.000Z");
  TurnScope scope = turn_scope(&homeless, &store(), messages);
  EXPECT_EQ(scope.account, "founder-acc");
  EXPECT_EQ(scope.tier, Tier::kReach);
  EXPECT_EQ(scope.user_turns.size(), 2u);
  EXPECT_EQ(turn_scope(&homeless, nullptr, {}).account, "");
  // An agent's own account wins even though the store now knows a founder.
  Agent housed = agent_named("h", "own", 1, "2026-03-01T00:00:00.000Z");
  EXPECT_EQ(turn_scope(&housed, &store(), {}).account, "own");
}

}  // namespace
}  // namespace kelm::agents
