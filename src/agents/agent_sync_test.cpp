#include "agents/agent_sync.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cloud/cloud_fixture.h"
#include "standins/account_agents.h"

namespace kelm::agents {
namespace {

using nlohmann::json;

// Builds an agent that is already approved, with one timestamp for approval, creation and update.
// A test that needs an unapproved or archived agent changes that field afterwards.
Agent local_agent(std::string id, std::int64_t depth, std::string created_at) {
  Agent agent;
  agent.id = std::move(id);
  agent.account = "org-1";
  agent.name = "Agent " + agent.id;
  agent.role = std::string(kWorkerRole);
  agent.remit = "reads mail";
  agent.prompt = "be brief";
  agent.tier = Tier::kReach;
  agent.depth = depth;
  agent.created_by = "person";
  agent.approved_at = created_at;
  agent.created_at = created_at;
  agent.updated_at = created_at;
  return agent;
}

TEST(RemoteAgents, TheBodyCarriesTheDefinitionAndNullsWhatTheServiceKeeps) {
  Agent agent = local_agent("a1", 1, "2026-03-01T00:00:00.000Z");
  agent.parent_id = "cos";
  agent.archived_at = "2026-03-02T00:00:00.000Z";
  // The whole text is compared, so key order and explicit nulls count too. The local depth of 1
  // goes out as null, archived_at is reduced to the flag true, and the empty route is written as
  // "default".
  EXPECT_EQ(write_json(remote_agent_body(agent)).dump(),
            R"({"id":"a1","name":"Agent a1","remit":"reads mail","system_prompt":"be brief",)"
            R"("capability_tier":"reach","model_profile":"default","model":null,"reports_to":"cos",)"
            R"("depth":null,"can_create_agents":false,"archived":true,"execution_site":null,)"
            R"("status":null})");

  // Depth, execution site and status are null in the body, so a listed agent that has them filled
  // in must still count as equal. Otherwise each sync would send the same update again.
  const RemoteAgent body = remote_agent_body(agent);
  RemoteAgent listed = body;
  listed.depth = 7;
  listed.execution_site = "cloud";
  listed.status = "active";
  EXPECT_FALSE(agent_differs(listed, body));
  listed.name = "agent a1";
  EXPECT_TRUE(agent_differs(listed, body));
  // An absent model and an empty one are different values, and so are an archived flag of true and
  // a missing one.
  listed = body;
  listed.model = "";
  EXPECT_TRUE(agent_differs(listed, body));
  listed = body;
  listed.archived = std::nullopt;
  EXPECT_TRUE(agent_differs(listed, body));
}

TEST(RemoteAgents, APulledAgentIsAnUnapprovedWorkerOfTheAccount) {
  // Only id and name are required. The extra key is skipped, and the privileges and flags given
  // here must not reach the local agent.
  auto remote = read_json_text<RemoteAgent>(
      R"({"id":"r1","name":"Scribe","can_create_agents":true,"reports_to":"cos","depth":null,
          "archived":true,"unknown":1})");
  ASSERT_TRUE(remote) << remote.error();
  auto agent = agent_from_remote(*remote, "org-1", "2026-03-02T10:00:00.000Z");
  ASSERT_TRUE(agent) << agent.error();
  // With no capability_tier in the listing the agent gets the corpus tier, and a null depth
  // becomes 1.
  EXPECT_EQ(agent->tier, Tier::kCorpus);
  EXPECT_EQ(agent->route, std::nullopt);
  EXPECT_EQ(agent->role, "worker");
  EXPECT_FALSE(agent->can_create_agents);
  EXPECT_EQ(agent->created_by, "person");
  EXPECT_EQ(agent->approved_at, std::nullopt);
  EXPECT_EQ(agent->depth, 1);
  EXPECT_EQ(agent->remit, "");
  EXPECT_EQ(agent->remote_id, std::optional<std::string>("r1"));
  // The listing says archived, yet the local agent starts without an archive time.
  EXPECT_EQ(agent->archived_at, std::nullopt);
  EXPECT_EQ(agent->created_at, "2026-03-02T10:00:00.000Z");

  struct Case {
    std::optional<std::string> tier, route;
    std::string want;
  };
  // Names match by exact case. The third row has both values unknown and expects the tier's error,
  // which fixes the order of the checks: tier first, then route.
  const Case cases[] = {
      {"Reach", "local", "unknown capability tier `Reach`"},
      {"reach", "Local", "unknown model route `Local`"},
      {"root", "ollama", "unknown capability tier `root`"},
      {"pipeline", "claude", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    RemoteAgent r = *remote;
    r.capability_tier = c.tier;
    r.model_profile = c.route;
    auto converted = agent_from_remote(r, "org-1", "now");
    EXPECT_EQ(converted ? std::string("ok") : converted.error(), c.want);
  }
  // A missing name and a numeric id are both refused while reading, before any conversion.
  EXPECT_FALSE(read_json_text<RemoteAgent>(R"({"id":"r1"})"));
  EXPECT_FALSE(read_json_text<RemoteAgent>(R"({"id":5,"name":"x"})"));
}

class AgentSync : public cloud::testing::CloudTest {
 protected:
  // The base fixture is set up first. A fatal failure here keeps the test body from running, so
  // tests can use store_ without checking it.
  void SetUp() override {
    CloudTest::SetUp();
    auto opened = store::open_store(dir_ / "index.sqlite3");
    ASSERT_TRUE(opened) << opened.error();
    store_ = std::move(*opened);
  }
  // Goes through the upsert, so putting an id a second time edits the stored row.
  void put(const Agent& agent) { ASSERT_TRUE(upsert_agent(*store_, agent)); }
  Result<AgentSyncResult> sync() { return run(agents_sync(auth_, *store_, "org-1")); }
  // Matching on the prefix takes in both the collection and paths such as /v1/agents/a2, and
  // leaves out other traffic. Calls stay in the order they were logged.
  std::vector<support::RecordedRequest> agent_calls() {
    std::vector<support::RecordedRequest> calls;
    for (const auto& logged : service_.requests()) {
      if (logged.request.path.starts_with("/v1/agents")) calls.push_back(logged.request);
    }
    return calls;
  }

  std::unique_ptr<store::Store> store_;
};

TEST_F(AgentSync, PushesThenFindsEverythingThereThenSendsOnlyTheChange) {
  sign_in_as_before(3600);
  auto served = standins::serve_agents(service_, {});
  put(local_agent("a1", 0, "2026-03-01T00:00:00.000Z"));
  put(local_agent("a2", 1, "2026-03-01T00:00:00.000Z"));
  put(local_agent("a3", 1, "2026-03-02T00:00:00.000Z"));

  auto first = sync();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(write_json(*first).dump(),
            R"({"pushed":3,"updated":0,"pulled":0,"alreadyThere":0,"notOurs":0,"trouble":[]})");
  auto calls = agent_calls();
  // One GET for the list and one POST for each of the three agents.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].method, "GET");
  EXPECT_EQ(calls[1].method + " " + calls[1].path, "POST /v1/agents");
  // Both sides become json, which sorts its keys, so this comparison ignores field order.
  EXPECT_EQ(json::parse(calls[1].body), json(write_json(remote_agent_body(*agent_by_id(*store_, "a1").value()))));
  EXPECT_EQ(calls[2].header("content-type"), "application/json");
  EXPECT_EQ(served.agents().size(), 3u);
  // Pushing writes nothing locally: the remote id stays empty.
  EXPECT_EQ(agent_by_id(*store_, "a2").value()->remote_id, std::nullopt);

  auto second = sync();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->already_there, 3u);
  // The four earlier calls plus one GET: agents that match the list cause no write.
  EXPECT_EQ(agent_calls().size(), 5u);

  Agent renamed = local_agent("a2", 1, "2026-03-01T00:00:00.000Z");
  renamed.name = "Renamed";
  put(renamed);
  auto third = sync();
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(third->updated, 1u);
  EXPECT_EQ(third->already_there, 2u);
  calls = agent_calls();
  // Five calls before, then one GET and one PATCH, which makes the PATCH calls[6]. The two
  // unchanged agents send nothing.
  ASSERT_EQ(calls.size(), 7u);
  EXPECT_EQ(calls[6].method + " " + calls[6].path, "PATCH /v1/agents/a2");
  EXPECT_EQ(json::parse(calls[6].body)["name"], "Renamed");
}

TEST_F(AgentSync, PullsOnlyDesktopAgentsUnapprovedAndNeverTouchesAnApproval) {
  sign_in_as_before(3600);
  // Archived locally but approved. The sync is expected to pull such an agent as if it were new,
  // not to compare it with the listing.
  Agent archived = local_agent("back", 1, "2026-03-01T00:00:00.000Z");
  archived.archived_at = "2026-03-02T00:00:00.000Z";
  put(archived);
  Agent waiting = local_agent("waiting", 1, "2026-03-01T00:00:00.000Z");
  waiting.approved_at = std::nullopt;
  waiting.archived_at = "2026-03-02T00:00:00.000Z";
  put(waiting);
  standins::serve_agents(
      service_,
      {
          {{"id", "new"}, {"name", "Scribe"}, {"execution_site", "desktop"},
           {"capability_tier", "pipeline"}, {"model_profile", "claude"}, {"can_create_agents", true}},
          {{"id", "cloud"}, {"name", "Cloud one"}, {"execution_site", "cloud"}},
          {{"id", "shouty"}, {"name", "Shouty"}, {"execution_site", "Desktop"}},
          {{"id", "nosite"}, {"name", "No site"}},
          {{"id", "bad"}, {"name", "Bad tier"}, {"execution_site", "desktop"},
           {"capability_tier", "Reach"}},
          {{"id", "back"}, {"name", "Back again"}, {"execution_site", "desktop"}},
          {{"id", "waiting"}, {"name", "Still waiting"}, {"execution_site", "desktop"}},
      });
  auto result = sync();
  ASSERT_TRUE(result) << result.error();
  // Seven agents are listed. "new", "back" and "waiting" are pulled; "cloud", "shouty" and
  // "nosite" are not ours, since the site must be exactly "desktop"; "bad" gives the trouble line
  // and does not stop the others.
  EXPECT_EQ(write_json(*result).dump(),
            R"({"pushed":0,"updated":0,"pulled":3,"alreadyThere":0,"notOurs":3,)"
            R"("trouble":["Bad tier: unknown capability tier `Reach`"]})");

  auto pulled = agent_by_id(*store_, "new").value();
  ASSERT_TRUE(pulled);
  EXPECT_EQ(pulled->approved_at, std::nullopt);
  EXPECT_EQ(pulled->tier, Tier::kPipeline);
  EXPECT_EQ(pulled->route, std::optional<Route>(Route::kClaude));
  EXPECT_FALSE(pulled->can_create_agents);
  EXPECT_EQ(pulled->account, "org-1");
  for (const char* id : {"cloud", "shouty", "nosite", "bad"}) {
    EXPECT_FALSE(agent_by_id(*store_, id).value()) << id;
  }
  // The archived ones come back by the upsert, each keeping the approval it had, or had not.
  auto back = agent_by_id(*store_, "back").value();
  // A pulled agent has no archive time and the upsert writes that through, so the row is active
  // again.
  EXPECT_EQ(back->archived_at, std::nullopt);
  EXPECT_EQ(back->name, "Back again");
  EXPECT_EQ(back->approved_at, std::optional<std::string>("2026-03-01T00:00:00.000Z"));
  EXPECT_EQ(agent_by_id(*store_, "waiting").value()->approved_at, std::nullopt);
}

TEST_F(AgentSync, AFailedCallOfOneAgentIsATroubleLineAndAFailedListEndsTheRun) {
  sign_in_as_before(3600);
  // Only a2 is listed, under another name, so a2 needs a PATCH while a1 and a3 need a POST.
  standins::serve_agents(service_, {{{"id", "a2"}, {"name", "Old name"}}});
  put(local_agent("a1", 1, "2026-03-01T00:00:00.000Z"));
  put(local_agent("a2", 1, "2026-03-02T00:00:00.000Z"));
  put(local_agent("a3", 1, "2026-03-03T00:00:00.000Z"));
  // The replies are used in order: a1 gets the 500, a3 gets a 201 whose body cannot be read.
  service_.script(standins::Face::Api, "POST", "/v1/agents",
                  {support::json_reply(500, R"({"error":"the database is down"})"),
                   support::json_reply(201, "not json")});
  // A success status without a body still counts as trouble for a2.
  service_.script(standins::Face::Api, "PATCH", "/v1/agents/a2",
                  {support::json_reply(204, "")});
  auto result = sync();
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(result->trouble.size(), 3u);
  EXPECT_TRUE(result->trouble[0].starts_with("Agent a1: ")) << result->trouble[0];
  EXPECT_TRUE(result->trouble[1].starts_with("Agent a2: ")) << result->trouble[1];
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(result->trouble[2].rfind("Agent a3: Kelm's account service sent an answer Kelm could "
                                     "not read. Kelm will try again shortly.",
                                     0),
            0u)
      << result->trouble[2];
  // An agent with a trouble line is in none of the counters.
  EXPECT_EQ(result->pushed + result->updated + result->already_there, 0u);

  // The list arrives wrapped in an object, which is refused as unreadable. Without a list there is
  // nothing to compare with, so the whole sync fails.
  service_.script(standins::Face::Api, "GET", "/v1/agents", {support::json_reply(200, R"({"items":[]})")});
  auto unreadable = sync();
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(
      unreadable.error(),
      "Kelm's account service sent an answer Kelm could not read. Kelm will try again shortly.");

  // Counted after the earlier runs, so an equal number afterwards shows that local-only mode
  // refuses before even the GET.
  const auto before = agent_calls().size();
  support::ScopedEnv local_only("KELM_LOCAL_ONLY", "1");
  auto refused = sync();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Kelm runs in local-only mode")) << refused.error();
  EXPECT_EQ(agent_calls().size(), before);
}

TEST_F(AgentSync, WithoutASessionNothingIsSent) {
  standins::serve_agents(service_, {});
  // Gives the sync something to push, so that zero calls means it was held back for want of a
  // session.
  put(local_agent("a1", 1, "2026-03-01T00:00:00.000Z"));
  auto result = sync();
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().empty());
  EXPECT_EQ(agent_calls().size(), 0u);
}

}  // namespace
}  // namespace kelm::agents
