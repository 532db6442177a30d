/*
 * Checks how an agent's override, its discovery cache and the saved settings act on one another.
 * The tests go through the public setters and readers, with a fake search that counts its runs, so
 * an answer from the cache shows as a count that did not rise. The values are shared by the whole
 * process, so the fixture puts both agents back to no override and an empty cache around each
 * test. The later tests add a store in a temporary folder and load the overrides from it.
 */
#include "model/agent_paths.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "store/settings.h"
#include "store/store.h"
#include "support/temp_dir.h"

namespace kelm::model {
namespace {

using State = CliPathCache::State;

// The setters of both agents, so that each behaviour is checked for claude and codex alike.
struct Agent {
  CliAgent agent;
  void (*set_override)(std::optional<std::string>);
};
const Agent kAgents[] = {{CliAgent::kClaude, set_claude_bin_override},
                         {CliAgent::kCodex, set_codex_bin_override}};

// A search of the computer that counts its calls and answers what the test installed.
struct FakeSearch {
  int calls = 0;
  std::optional<std::string> installed;
  // The returned function points at this object, so the object must outlive it. In return, a
  // change to installed made later is seen by the next call.
  CliSearch function() {
    return [this] {
      ++calls;
      return installed;
    };
  }
};

class AgentPathsTest : public ::testing::Test {
 protected:
  // The values are process-wide: every test starts from the state of a fresh process.
  void SetUp() override {
    // Setting none also clears the discovery cache, so this one call resets both values of an
    // agent.
    for (const auto& a : kAgents) a.set_override(std::nullopt);
  }
  void TearDown() override { SetUp(); }
};

// The override is none from the start, so setting none changes nothing in it, yet the cache must
// still be cleared: round 1 ends with one search run, round 2 with two.
TEST_F(AgentPathsTest, SettingTheSameValueTwiceClearsTheCacheEachTime) {
  for (const auto& a : kAgents) {
    SCOPED_TRACE(to_string(a.agent));
    FakeSearch search{.installed = "/usr/bin/agent"};
    for (int round = 1; round <= 2; ++round) {
      EXPECT_EQ(searched_cli_path(a.agent, search.function()), "/usr/bin/agent");
      EXPECT_EQ(cli_path_cache(a.agent).read().state, State::kFound);
      a.set_override(std::nullopt);
      EXPECT_EQ(cli_path_cache(a.agent).read().state, State::kNotLookedUp);
      EXPECT_EQ(search.calls, round);
    }
  }
}

TEST_F(AgentPathsTest, AnOverrideIsTakenAsGivenAndClearsTheFoundPath) {
  for (const auto& a : kAgents) {
    SCOPED_TRACE(to_string(a.agent));
    FakeSearch search{.installed = "/usr/bin/agent"};
    EXPECT_EQ(searched_cli_path(a.agent, search.function()), "/usr/bin/agent");

    a.set_override("/nowhere/agent");
    EXPECT_EQ(cli_bin_override(a.agent), "/nowhere/agent");
    const auto cache = cli_path_cache(a.agent).read();
    EXPECT_EQ(cache.state, State::kNotLookedUp);
    EXPECT_EQ(cache.path, std::nullopt);
    EXPECT_EQ(search.calls, 1);
  }
  // Each agent has its own slot.
  set_codex_bin_override(std::nullopt);
  // Both overrides were set in the loop and codex's alone was removed, so claude's must still
  // stand.
  EXPECT_EQ(cli_bin_override(CliAgent::kClaude), "/nowhere/agent");
  EXPECT_EQ(cli_bin_override(CliAgent::kCodex), std::nullopt);
}

TEST_F(AgentPathsTest, ClearingAnOverrideAfterAFailedSearchSearchesAgain) {
  for (const auto& a : kAgents) {
    SCOPED_TRACE(to_string(a.agent));
    FakeSearch search;
    EXPECT_EQ(searched_cli_path(a.agent, search.function()), std::nullopt);
    EXPECT_EQ(cli_path_cache(a.agent).read().state, State::kNotFound);
    // Not found is remembered too.
    EXPECT_EQ(searched_cli_path(a.agent, search.function()), std::nullopt);
    EXPECT_EQ(search.calls, 1);

    search.installed = "/home/me/.local/bin/agent";  // installed since
    a.set_override(std::nullopt);
    // The remembered not-found would have hidden the new install; the clearing is what lets the
    // second search run.
    EXPECT_EQ(searched_cli_path(a.agent, search.function()), "/home/me/.local/bin/agent");
    EXPECT_EQ(search.calls, 2);
  }
}

TEST_F(AgentPathsTest, ASearchOvertakenByAClearingDoesNotFillTheCache) {
  int calls = 0;
  // Clearing from inside the search works because no lock is held while it runs. The outcome goes
  // to the caller but is not stored, as a clearing came after the search began. The second call
  // therefore searches again, and that outcome is kept.
  const CliSearch search = [&] {
    // The founder changes the path while the search runs.
    if (++calls == 1) set_claude_bin_override(std::nullopt);
    return std::optional<std::string>("/old/claude");
  };
  EXPECT_EQ(searched_cli_path(CliAgent::kClaude, search), "/old/claude");
  EXPECT_EQ(claude_bin_found().read().state, State::kNotLookedUp);
  EXPECT_EQ(searched_cli_path(CliAgent::kClaude, search), "/old/claude");
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(claude_bin_found().read().state, State::kFound);
}

class SavedAgentPathsTest : public AgentPathsTest {
 protected:
  void SetUp() override {
    AgentPathsTest::SetUp();
    auto opened = store::open_store(dir_ / "index.sqlite3");
    ASSERT_TRUE(opened) << opened.error();
    store_ = std::move(*opened);
  }

  // Declared before the store so that it is destroyed after it.
  support::TempDir dir_;
  std::unique_ptr<store::Store> store_;
};

TEST_F(SavedAgentPathsTest, WithoutSavedPathsBothOverridesStayNoneAndLaunchesSearch) {
  apply_saved_cli_overrides(*store_);
  for (const auto& a : kAgents) {
    SCOPED_TRACE(to_string(a.agent));
    EXPECT_EQ(cli_bin_override(a.agent), std::nullopt);
    FakeSearch search{.installed = "/usr/bin/agent"};
    EXPECT_EQ(searched_cli_path(a.agent, search.function()), "/usr/bin/agent");
    EXPECT_EQ(search.calls, 1);
  }
}

TEST_F(SavedAgentPathsTest, SavedPathsBecomeTheOverridesExactlyAsStored) {
  ASSERT_TRUE(store::save_setting(*store_, store::kClaudeBin, " /opt/claude/bin/claude "));
  ASSERT_TRUE(store::save_setting(*store_, store::kCodexBin, ""));
  apply_saved_cli_overrides(*store_);
  // The spaces survive, and the empty text is an override in its own right, not none.
  EXPECT_EQ(cli_bin_override(CliAgent::kClaude), " /opt/claude/bin/claude ");
  EXPECT_EQ(cli_bin_override(CliAgent::kCodex), "");
}

TEST_F(SavedAgentPathsTest, AnUnreadableStoreLeavesTheOverridesNone) {
  {
    // The settings are kept in the table dropped here, so reading them fails afterwards. The inner
    // scope gives the lock back before the store is used again.
    auto lock = store::lock_store(*store_);
    ASSERT_TRUE(lock);
    ASSERT_TRUE((*lock)->exec("DROP TABLE sync_state"));
  }
  apply_saved_cli_overrides(*store_);
  EXPECT_EQ(cli_bin_override(CliAgent::kClaude), std::nullopt);
  EXPECT_EQ(cli_bin_override(CliAgent::kCodex), std::nullopt);
}

}  // namespace
}  // namespace kelm::model
