/*
 * Checks the setup step in two ways: the pure helpers for the data folder and deep links are
 * called directly, and SetupTest runs setup_app itself on a temporary folder. The fixture steers
 * it through XDG_DATA_HOME alone, then looks at what the app is left with: its Index, the agent
 * path overrides and the events the host saw.
 */
#include "app/setup.h"

#include <gtest/gtest.h>

#include "model/agent_paths.h"
#include "app/app.h"
#include "runtime/runtime.h"
#include "store/settings.h"
#include "store/store.h"
#include "support/recording_host.h"
#include "support/temp_dir.h"

namespace kelm::app {
namespace {

// An empty variable counts as unset, and a relative XDG_DATA_HOME falls through to HOME; with
// neither usable the answer is the current folder.
TEST(DataFolder, FollowsTheXdgRules) {
  EXPECT_EQ(data_folder_from("/x/data", "/home/f"), std::filesystem::path("/x/data/app.kelm.desktop"));
  EXPECT_EQ(data_folder_from(nullptr, "/home/f"), std::filesystem::path("/home/f/.local/share/app.kelm.desktop"));
  EXPECT_EQ(data_folder_from("relative/data", "/home/f"), std::filesystem::path("/home/f/.local/share/app.kelm.desktop"));
  EXPECT_EQ(data_folder_from("", ""), std::filesystem::path("."));
  EXPECT_EQ(data_folder_from(nullptr, nullptr), std::filesystem::path("."));
}

// Only the scheme is lowered; the rest of each link keeps its text. An empty array gives an empty
// list, while one bad item, be it a number or a text that does not parse, voids the whole payload.
TEST(DeepLinks, PayloadsBecomeTextsInOrderOrAreIgnored) {
  auto two = deep_link_url_strings(command::Json::array({"App.Kelm.Desktop://oauth/callback?code=1&state=2", "https://x.example/a"}));
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, (std::vector<std::string>{"app.kelm.desktop://oauth/callback?code=1&state=2", "https://x.example/a"}));
  EXPECT_EQ(deep_link_url_strings(command::Json::array()), std::vector<std::string>{});
  EXPECT_EQ(deep_link_url_strings(command::Json("app.kelm.desktop://x")), std::nullopt);
  EXPECT_EQ(deep_link_url_strings(command::Json::array({1})), std::nullopt);
  EXPECT_EQ(deep_link_url_strings(command::Json::array({"not a url"})), std::nullopt);
}

// A matching start is not enough: after the callback address the link must end or go on with "?"
// or "#". "callbacks" has an "s" there and is dropped.
TEST(DeepLinks, OnlyTheCallbackAddressIsASignInReturn) {
  const std::vector<std::string> links = {
      "app.kelm.desktop://oauth/callback?code=1&state=2",
      "app.kelm.desktop://open?from=elsewhere",
      "app.kelm.desktop://oauth/callback",
      "app.kelm.desktop://oauth/callbacks?code=1&state=2",
      "app.kelm.desktop://oauth/callback#code=1",
      "app.kelm.desktop:",
  };
  EXPECT_EQ(sign_in_returns(links),
            (std::vector<std::string>{"app.kelm.desktop://oauth/callback?code=1&state=2", "app.kelm.desktop://oauth/callback",
                                      "app.kelm.desktop://oauth/callback#code=1"}));
}

// Runs the setup step in a process whose XDG_DATA_HOME points where the test says.
class SetupTest : public ::testing::Test {
 protected:
  // The path must be absolute, or data_folder ignores it and setup would work in the real HOME. It
  // is set before setup_app, which reads the variable as it runs.
  void run_setup(const std::filesystem::path& xdg) {
    ::setenv("XDG_DATA_HOME", xdg.c_str(), 1);
    // The default launch is the whole program, so the store is opened at once and the background
    // tasks are spawned too.
    setup_app(app_);
  }
  ~SetupTest() override {
    // Stops the spawned tasks while the app they refer to still exists.
    runtime_.stop();
    ::unsetenv("XDG_DATA_HOME");
  }

  support::TempDir dir_;
  runtime::Runtime runtime_;
  support::RecordingHost host_;
  App app_{runtime_, host_};
};

TEST_F(SetupTest, OpensTheStoreInTheDataFolder) {
  run_setup(dir_ / "data");
  ASSERT_NE(app_.index(), nullptr);
  auto store = app_.index()->get();
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ(store->get().path(), dir_ / "data/app.kelm.desktop/index.sqlite3");
}

TEST_F(SetupTest, AppliesTheSavedAgentPaths) {
  {
    // The store is closed at the end of this block, before setup opens the same file.
    auto store = store::open_store(dir_ / "data/app.kelm.desktop/index.sqlite3");
    ASSERT_TRUE(store) << store.error();
    ASSERT_TRUE(store::save_setting(**store, store::kClaudeBin, "/opt/claude/bin/claude"));
  }
  // The overrides belong to the process, not the app: cleared here so that a value can only come
  // from the store, and again at the end so that later tests find none.
  model::set_claude_bin_override(std::nullopt);
  model::set_codex_bin_override(std::nullopt);
  run_setup(dir_ / "data");
  EXPECT_EQ(model::cli_bin_override(model::CliAgent::kClaude), "/opt/claude/bin/claude");
  EXPECT_EQ(model::cli_bin_override(model::CliAgent::kCodex), std::nullopt);
  model::set_claude_bin_override(std::nullopt);
}

TEST_F(SetupTest, AnUnwritableFolderKeepsTheErrorAndStillListensForDeepLinks) {
  // A plain file where the folder should be makes creation fail whatever the user's rights, even
  // for root.
  auto blocker = dir_.write_file("file", "x");
  run_setup(blocker);
  ASSERT_NE(app_.index(), nullptr);
  auto store = app_.index()->get();
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error(), "cannot create " + (blocker / "app.kelm.desktop").string() + ": Not a directory");
  EXPECT_EQ(model::cli_bin_override(model::CliAgent::kClaude), std::nullopt);

  // The listener takes the event; the page still sees it.
  app_.emit(kDeepLinkEvent, command::Json::array({"app.kelm.desktop://oauth/callback?code=1&state=2"}));
  // The sign-in completion may also announce its outcome; the deep link reaches the page once.
  int deep_links = 0;
  // Counts by name, since other events may be among those emitted.
  for (const auto& emitted : host_.emitted()) {
    if (emitted.event == "deep-link://new-url") ++deep_links;
  }
  EXPECT_EQ(deep_links, 1);
}

}  // namespace
}  // namespace kelm::app
