// A quest's folder inside the attached folder, end to end through `kelm --calls`: a link put where
// the quests go (the `quests` folder, or one quest's own folder) leads neither the start, nor a
// run, its agent and its transcript, nor the page's listing of its outputs anywhere else.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "standins/fake_cli_agents.h"
#include "support/kelm_process.h"
#include "support/temp_dir.h"

namespace kelm::quests {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

// Every entry below `root`, so that a test can tell nothing was made there.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> entries;
  std::error_code error;
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    entries.push_back(it->path().lexically_relative(root).string());
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

class QuestFolderLinks : public ::testing::Test {
 protected:
  QuestFolderLinks() : env_(support::kelm_environment(dir_.path())) {
    env_["KELM_LOCAL_ONLY"] = "1";
    env_["OLLAMA_HOST"] = "http://127.0.0.2:9";
    env_.erase("DBUS_SESSION_BUS_ADDRESS");
    work_ = dir_.make_dir("home/work");
    outside_ = dir_.make_dir("outside");
    dir_.write_file("outside/theirs.md", "not the quest's");
  }

  support::KelmSession& session() {
    if (!session_) session_ = std::make_unique<support::KelmSession>(env_, dir_.path());
    return *session_;
  }
  ordered_json answer(const std::string& cmd, const json& args) { return session().call(cmd, args); }
  ordered_json ok(const std::string& cmd, const json& args) {
    auto got = answer(cmd, args);
    EXPECT_EQ(got["ok"], true) << cmd << " " << args.dump() << ": " << got.dump();
    return got["value"];
  }

  json start_args(const std::string& goal) {
    return {{"account", "acct"},     {"goal", goal},         {"doneWhen", nullptr},
            {"budgetMinutes", nullptr}, {"maxRuns", nullptr}, {"workspace", work_.string()}};
  }
  // Started while quests cannot run, so that the test can change the folder before the first run.
  ordered_json start_held(const std::string& goal) {
    ok("set_provider_flavour", {{"provider", "claude"}, {"flavour", "api"}});
    return ok("quest_start", start_args(goal));
  }
  // The quest's first run, once recorded.
  ordered_json run_once(const std::string& id) {
    ok("set_provider_flavour", {{"provider", "claude"}, {"flavour", "cli"}});
    ok("pass_now", {{"key", "quest"}});
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    ordered_json last;
    while (std::chrono::steady_clock::now() < deadline) {
      last = ok("quest_get", {{"id", id}});
      if (last["runs"] == 1 && last["live"] == false) return ok("quest_runs", {{"id", id}});
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the run never ended: " << last.dump();
    return last;
  }

  support::TempDir dir_;
  support::Environment env_;
  standins::FakeCliAgents agents_;
  std::unique_ptr<support::KelmSession> session_;
  fs::path work_;
  fs::path outside_;
};

TEST_F(QuestFolderLinks, AQuestsLinkInTheAttachedFolderIsRefusedAtTheStart) {
  ok("set_claude_cli", {{"path", agents_.claude().executable().string()}});
  const fs::path canonical = fs::canonical(work_);
  struct Case {
    std::string name;
    fs::path target;  // what `quests` leads to
  };
  const Case cases[] = {{"a folder elsewhere", outside_}, {"nowhere", dir_ / "nowhere"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(work_ / "quests");
    fs::create_symlink(c.target, work_ / "quests");
    const auto refused = answer("quest_start", start_args("Draft the board pack"));
    EXPECT_EQ(refused["ok"], false) << refused.dump();
    EXPECT_EQ(refused.value("error", std::string()), "could not make the quest's folder: " + (canonical / "quests").string() +
                                    " is a link, and a quest's folder is never reached through one: "
                                    "remove the link");
  }
  EXPECT_EQ(tree(outside_), (std::vector<std::string>{"theirs.md"}));
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
  EXPECT_EQ(ok("quest_list", {{"account", "acct"}}), json::array());
  auto calls = agents_.claude().invocations();
  ASSERT_TRUE(calls) << calls.error();
  EXPECT_TRUE(calls->empty());
}

TEST_F(QuestFolderLinks, ALinkPutInPlaceOfAQuestsFolderLaterStopsItsRunsThere) {
  ok("set_claude_cli", {{"path", agents_.claude().executable().string()}});
  const fs::path canonical = fs::canonical(work_);
  struct Case {
    std::string name;
    // Moves the quest's folder (or the quests folder) away and leaves a link to it in its place;
    // answers the link.
    std::function<fs::path(const fs::path& folder)> plant;
    // What the page's listing of the outputs answers; empty: the run's sentence.
    std::string listing_refused;
  };
  const Case cases[] = {
      {"the quests folder",
       [&](const fs::path&) {
         fs::rename(work_ / "quests", outside_ / "quests");
         fs::create_symlink(outside_ / "quests", work_ / "quests");
         return canonical / "quests";
       },
       ""},
      {"the quest's own folder",
       [&](const fs::path& folder) {
         fs::rename(folder, outside_ / "moved");
         fs::create_symlink(outside_ / "moved", folder);
         return folder;
       },
       // The page names the link itself, which no folder command takes.
       "link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = start_held("Reconcile March");
    const std::string id = started["id"];
    const fs::path folder = started["folder"].get<std::string>();
    EXPECT_EQ(folder.parent_path(), canonical / "quests");
    EXPECT_TRUE(fs::is_regular_file(folder / "QUEST.md"));
    const fs::path link = c.plant(folder);
    const auto outside_before = tree(outside_);

    const std::string sentence =
        link.string() + " is a link, and a quest's folder is never reached through one: remove the link";
    const auto runs = run_once(id);
    ASSERT_EQ(runs.size(), 1u) << runs.dump();
    EXPECT_EQ(runs[0]["excerpt"], sentence);
    // Neither the agent nor its transcript went where the link leads.
    EXPECT_EQ(tree(outside_), outside_before);
    const auto outputs = answer("quest_outputs", {{"folder", folder.string()}});
    EXPECT_EQ(outputs.value("error", std::string()), c.listing_refused.empty() ? sentence
                                                          : "cannot open " + folder.string() +
                                                                ": it is a link; attach the folder it "
                                                                "leads to instead")
        << outputs.dump();
    fs::remove(link);
    fs::remove_all(outside_);
    fs::create_directories(outside_);
    ok("quest_stop", {{"id", id}});
  }
  auto calls = agents_.claude().invocations();
  ASSERT_TRUE(calls) << calls.error();
  EXPECT_TRUE(calls->empty());
}

}  // namespace
}  // namespace kelm::quests
