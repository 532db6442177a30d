/*
 * Exercises the agent and chain lookups against a test store. Rows are put in with plain SQL and
 * read back through the functions under test, either by check, which hands a lock to each listed
 * lambda, or under a lock the test takes itself. The cases cover missing rows, the choice among
 * live and archived agents, and the exact error text for bad tier, route and counter values.
 */
#include "agents/agent_queries.h"

#include <gtest/gtest.h>

#include "support/test_store.h"

namespace kelm::agents {
namespace {

using store::StoreLock;
using store::fixture::presence_of;
using store::fixture::show;
using store::fixture::TestStore;

// Adds an agent-row helper to the store fixture; account 'acc' and tier 'corpus' are fixed, so a
// test that needs others updates the row afterwards or selects literals.
class AgentQueries : public TestStore {
 protected:
  // archived_at and route are spliced in as SQL expressions, so a caller brings the quotes itself:
  // "NULL" stores a null, "'openai'" stores a text. The other arguments are quoted here.
  // created_at also fills updated_at.
  void agent(std::string_view id, std::string_view role, std::string_view created_at,
             std::string_view archived_at = "NULL", std::string_view route = "'default'") {
    exec(
        "INSERT INTO agents (id, account, name, role, remit, prompt, tier, route, created_by, "
        "created_at, "
        "updated_at, archived_at) VALUES ('" +
        std::string(id) + "', 'acc', 'Agent " + std::string(id) + "', '" + std::string(role) +
        "', 'remit', 'prompt', 'corpus', " + std::string(route) + ", 'seed', '" +
        std::string(created_at) + "', '" + std::string(created_at) + "', " +
        std::string(archived_at) + ")");
  }
};

// A missing row has to come back as a successful none, not as an error.
TEST_F(AgentQueries, LookupsOfAnEmptyStoreGiveNone) {
  check({
      {"agent by role", [](StoreLock& l) { return presence_of(agent_by_role(l, "acc", "cos")); },
       "none"},
      {"agent by id", [](StoreLock& l) { return presence_of(agent_by_id(l, "a1")); }, "none"},
      {"chief of staff", [](StoreLock& l) { return show(cos_account(l)); }, "none"},
      {"chain counters", [](StoreLock& l) { return presence_of(query_chain_counters(l, "t1")); }, "none"},
      {"chain context", [](StoreLock& l) { return presence_of(query_chain_context(l, "t1")); },
       "none"},
  });
}

// a1 is the oldest "cos" agent but is archived, so the live ones are a3 (2 March) and a2 (3
// March). a2 is inserted before a3, so insertion order would give a different answer from
// created_at order.
TEST_F(AgentQueries, AgentLookupsSkipArchivedChiefsAndFindArchivedById) {
  agent("a1", "cos", "2026-03-01T00:00:00.000Z", "'2026-03-02T00:00:00.000Z'");
  agent("a2", "cos", "2026-03-03T00:00:00.000Z");
  agent("a3", "cos", "2026-03-02T00:00:00.000Z");
  agent("a4", "worker", "2026-03-02T00:00:00.000Z", "NULL", "'openai'");
  // Moving a3 to another account separates the two lookups: cos_account ignores accounts and
  // answers acc-a3, while agent_by_role for "acc" can no longer see a3 and falls to a2.
  exec("UPDATE agents SET account = 'acc-a3' WHERE id = 'a3'");
  // Flattens the three outcomes, a row, no row and a failed read, into one text that check can
  // compare.
  const auto id_of = [](const Result<std::optional<Agent>>& r) {
    return r ? (*r ? (*r)->id : std::string("none")) : "error: " + r.error();
  };
  check({
      {"chief of staff", [](StoreLock& l) { return show(cos_account(l)); }, "acc-a3"},
      {"oldest live of the role",
       [&](StoreLock& l) { return id_of(agent_by_role(l, "acc", "cos")); }, "a2"},
      {"archived by id", [&](StoreLock& l) { return id_of(agent_by_id(l, "a1")); }, "a1"},
      {"route read",
       [](StoreLock& l) {
         auto r = agent_by_id(l, "a4");
         return r && *r && (*r)->route ? std::string(to_string(*(*r)->route)) : "no route";
       },
       "openai"},
  });
  // The update itself goes through, so the unknown text is caught when the row is read. Index 7 is
  // route's place in the SELECT list, counted from zero.
  exec("UPDATE agents SET route = 'mystery' WHERE id = 'a4'");
  check({{"unknown route", [&](StoreLock& l) { return id_of(agent_by_id(l, "a4")); },
          "error: Conversion error from type Text at index: 7, unknown model route `mystery`"}});
}

TEST_F(AgentQueries, ChainRowsCarryTheAskedTaskIdAndCheckTheirCounters) {
  // t1 leaves last_run_at and model unset to show that nulls arrive as nullopt. t2 holds a
  // negative counter for the range check at the end.
  exec(R"sql(
    INSERT INTO task_chain (task_id, no_progress_runs, auto_attempts, attempts, last_error, updated_at,
                            agent_id, title, baton, deadline)
    VALUES ('t1', 2, 1, 3, 'timed out', 'x', 'a1', 'Deck', '{"next":"send"}', '2026-03-09');
    INSERT INTO task_chain (task_id, no_progress_runs, updated_at) VALUES ('t2', -1, 'x');
  )sql");
  // One lock serves all three reads below, since the queries borrow the caller's guard instead of
  // taking their own.
  auto lock = lock_store(store());
  ASSERT_TRUE(lock);
  auto state = query_chain_counters(*lock, "t1");
  ASSERT_TRUE(state) << state.error();
  ASSERT_TRUE(state->has_value());
  EXPECT_EQ((*state)->task_id, "t1");
  EXPECT_EQ((*state)->no_progress_runs, 2u);
  EXPECT_EQ((*state)->auto_attempts, 1u);
  EXPECT_EQ((*state)->attempts, 3u);
  EXPECT_EQ((*state)->last_run_at, std::nullopt);
  EXPECT_EQ((*state)->last_error, std::optional<std::string>("timed out"));

  auto context = query_chain_context(*lock, "t1");
  ASSERT_TRUE(context) << context.error();
  ASSERT_TRUE(context->has_value());
  EXPECT_EQ((*context)->task_id, "t1");
  EXPECT_EQ((*context)->agent_id, std::optional<std::string>("a1"));
  EXPECT_EQ((*context)->model, std::nullopt);
  EXPECT_EQ((*context)->baton, std::optional<std::string>("{\"next\":\"send\"}"));
  EXPECT_EQ((*context)->deadline, std::optional<std::string>("2026-03-09"));

  // The row exists, so a refused counter must surface as an error and not as none.
  auto negative = query_chain_counters(*lock, "t2");
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error(), "Integer -1 out of range at index 0");
}

// Selects literals instead of table rows, which lets any tier and route text reach agent_from_row.
// ?1 and ?2 stand at positions 6 and 7, and the literals around them have to keep the
// eighteen-column order.
TEST_F(AgentQueries, AgentRowParsesTierAndRouteAndNamesTheBadColumn) {
  struct Case {
    std::string_view tier;
    std::string_view route;
    std::string_view want;  // the route read, or the error
  };
  // The last case has both texts wrong and expects the tier's error, which pins the order of the
  // two checks.
  const Case cases[] = {
      {"reach", "default", "no route of its own"},
      {"pipeline", "claude", "claude"},
      {"corpus", "ollama",
       "Conversion error from type Text at index: 7, unknown model route `ollama`"},
      {"root", "ollama",
       "Conversion error from type Text at index: 6, unknown capability tier `root`"},
  };
  auto lock = lock_store(store());
  ASSERT_TRUE(lock);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto agent = store::read_row(*lock, R"sql(
      SELECT 'a1', 'acc', 'Scout', 'worker', 'reads mail', 'be brief', ?1, ?2, NULL, 1, NULL, 2, 'person',
             NULL, '2026-03-01T00:00:00.000Z', '2026-03-02T00:00:00.000Z', NULL, 'r-1')sql",
                                 {c.tier, c.route}, agent_from_row);
    // `want` serves both outcomes. A case that fails unexpectedly compares its error with a route
    // name, and one that succeeds unexpectedly compares its route with an error sentence, so
    // either mismatch fails the test.
    if (!agent) {
      EXPECT_EQ(agent.error(), c.want);
      continue;
    }
    EXPECT_EQ(agent->route ? std::string(to_string(*agent->route)) : "no route of its own", c.want);
    // Turning the parsed tier back into text must give the stored spelling.
    EXPECT_EQ(to_string(agent->tier), c.tier);
    EXPECT_TRUE(agent->can_create_agents);
    EXPECT_EQ(agent->depth, 2);
    EXPECT_EQ(agent->remote_id, std::optional<std::string>("r-1"));
  }
}

}  // namespace
}  // namespace kelm::agents
