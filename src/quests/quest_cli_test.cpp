// Quest runs on the fake `claude` and `codex` agents: the quest's folder, the agents' isolation
// switches, no tool server, the events relayed in order and the usage row.

#include "quests/quest_cli.h"

#include <gtest/gtest.h>

#include <mutex>

#include "runtime/runtime.h"
#include "standins/fake_cli_agents.h"
#include "store/log_stores.h"
#include "store/store.h"
#include "support/temp_dir.h"
#include "support/test_store.h"

namespace kelm::quests {
namespace {

using support::Behaviour;
using support::Stream;

// Each test scripts a fake agent, sends one quest through run(), then checks three traces of it:
// the relayed events, the invocation the fake recorded and the row in model_usage.
class QuestCli : public ::testing::Test {
 protected:
  void SetUp() override {
    // A static local is initialised once per process, so the usage log is opened a single time and
    // each test's store opens that same file.
    static const std::filesystem::path file = [] {
      // Removed when the process exits; the usage log's store then writes to an unlinked file.
      static support::TempDir dir;
      const auto path = dir.path() / "index.sqlite3";
      store::open_usage_log(path);
      return path;
    }();
    auto opened = store::open_store(file);
    ASSERT_TRUE(opened) << opened.error();
    store_ = std::move(*opened);
    auto lock = store::lock_store(*store_);
    ASSERT_TRUE(lock);
    // The file outlives each test; without this, rows left by an earlier one could add to the
    // totals that usage() reads.
    ASSERT_TRUE((*lock)->exec("DELETE FROM model_usage"));
  }

  // Blocks until the quest run ends and answers its events as JSON text, in the order the sink
  // received them.
  std::vector<std::string> run(model::Provider provider, std::optional<std::string> model) {
    std::vector<std::string> events;
    std::mutex mutex;
    // The sink refers to locals of this method, which stay alive while get() below waits for the
    // coroutine. The mutex keeps appends from overlapping.
    harness::CliEventSink sink = [&](const model::RunEvent& event) {
      std::lock_guard lock(mutex);
      events.push_back(event.dump());
    };
    std::vector<agents::ChatMessage> messages = {{"system", "You keep the books."},
                                                 {"user", "Reconcile March."}};
    // With -1 for the descriptor, the agent starts in the folder given by path.
    auto done = runtime_
                    .spawn_future(run_quest_cli(provider, std::move(model), std::move(messages),
                                                quest_.path(), -1, sink))
                    .get();
    // A failed run is reported here without stopping, so the caller still compares whatever events
    // arrived.
    EXPECT_TRUE(done) << done.error();
    return events;
  }

  // Joins the provider's counts as input/output/calls: one run of 100 input and 20 output tokens
  // reads "100/20/1".
  std::string usage(std::string_view provider) {
    return store::fixture::first_value(
        *store_,
        "SELECT input_tokens || '/' || output_tokens || '/' || calls FROM "
        "model_usage WHERE flavour = 'cli' AND provider = '" +
            std::string(provider) + "'");
  }

  runtime::Runtime runtime_;
  std::unique_ptr<store::Store> store_;
  support::TempDir quest_;
  standins::FakeCliAgents agents_;
};

TEST_F(QuestCli, ClaudeWorksInTheQuestFolderKeptApartFromTheFoundersSettings) {
  // Each text delta becomes its own token event, while the result line's 20 output tokens become
  // evalCount and both its counts reach the usage row.
  agents_.claude().script(
      Behaviour{.output = {{Stream::Out, standins::claude_line::text_delta("Books ")},
                           {Stream::Out, standins::claude_line::text_delta("balance.")},
                           {Stream::Out, standins::claude_line::result(100, 20)}}});
  EXPECT_EQ(run(model::Provider::kClaude, std::nullopt),
            (std::vector<std::string>{
                R"({"event":"token","data":{"text":"Books "}})",
                R"({"event":"token","data":{"text":"balance."}})",
                R"({"event":"done","data":{"evalCount":20,"tokensPerSecond":null}})"}));
  auto runs = agents_.claude().invocations();
  ASSERT_TRUE(runs && runs->size() == 1);
  const auto& call = runs->front();
  // Stops the test before the fixed positions below, up to begin() + 12, could pass the end of a
  // shorter argument list.
  ASSERT_GE(call.argv.size(), 12u);
  // Skips the program's own name at index 0 and compares the nine arguments at 1 to 9.
  EXPECT_EQ(std::vector<std::string>(call.argv.begin() + 1, call.argv.begin() + 10),
            (std::vector<std::string>{"-p", "--output-format", "stream-json", "--verbose",
                                      "--include-partial-messages", "--permission-mode",
                                      "acceptEdits", "--disallowed-tools", "Task"}));
  EXPECT_EQ(call.argv[10], "--append-system-prompt-file");
  // Argument 11 is the path of the system prompt file, and the fake's record of files is looked up
  // by that path.
  EXPECT_EQ(call.files.at(call.argv[11]), "You keep the books.");
  // Compared through to the end, so an extra trailing switch fails the test as well.
  EXPECT_EQ(std::vector<std::string>(call.argv.begin() + 12, call.argv.end()),
            (std::vector<std::string>{"--setting-sources", "", "--strict-mcp-config"}));
  // The system text travels in its file, leaving just the user message, labelled, on the input.
  EXPECT_EQ(call.input, "Founder: Reconcile March.");
  EXPECT_EQ(call.working_dir, quest_.path());
  EXPECT_EQ(call.environment.count("KELM_MCP_TOKEN"), 0u);
  EXPECT_EQ(usage("claude"), "100/20/1");
}

TEST_F(QuestCli, CodexRunsIsolatedWithTheDefaultModelAndWithoutTheToolServer) {
  agents_.codex().script(Behaviour{
      .output = {{Stream::Out, standins::codex_line::message("item.completed", "m", "Done.")},
                 {Stream::Out, standins::codex_line::completed(70, 5)}}});
  EXPECT_EQ(run(model::Provider::kOpenai, std::nullopt),
            (std::vector<std::string>{
                R"({"event":"token","data":{"text":"Done."}})",
                R"({"event":"done","data":{"evalCount":5,"tokensPerSecond":null}})"}));
  auto runs = agents_.codex().invocations();
  ASSERT_TRUE(runs && runs->size() == 1);
  const auto& call = runs->front();
  // The whole list is compared: a null model yields the default after `-m`, the folder is passed
  // with `-C`, and the closing `-` has the prompt read from standard input.
  EXPECT_EQ(std::vector<std::string>(call.argv.begin() + 1, call.argv.end()),
            (std::vector<std::string>{
                "exec", "--json", "--skip-git-repo-check", "--sandbox", "workspace-write",
                "--ask-for-approval", "never", "-m", "gpt-6.1-sol", "-C", quest_.path().string(),
                "--ignore-user-config", "--ignore-rules", "--ephemeral", "-"}));
  // No argument carries the system text here, so it leads the input, a blank line ahead of the
  // labelled user message.
  EXPECT_EQ(call.input, "You keep the books.\n\nFounder: Reconcile March.");
  EXPECT_EQ(call.environment.count("KELM_MCP_TOKEN"), 0u);
  // The row is filed under the provider's name, not that of the `codex` program.
  EXPECT_EQ(usage("openai"), "70/5/1");
}

}  // namespace
}  // namespace kelm::quests
