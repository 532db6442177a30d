#include "model/reading_model.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <thread>

#include "model/local_installer.h"
#include "model/local_server.h"
#include "model/model_fixture.h"
#include "standins/local_model_server.h"

namespace kelm::model {
namespace {

using standins::local_models;
using standins::LocalModelStandin;
using standins::PullOutcome;
using support::ScopedEnv;

// The second and third cases list the less preferred model first, so a search that followed the
// list's order would fail them. "Llama3.1:8b" differs only in its capital and must not match.
TEST(PickReadingModel, PrefersByItsOwnOrderComparingExactly) {
  struct Case {
    std::vector<std::string> names;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {{"qwen3:8b", "llama3:8b"}, "llama3:8b"},
      {{"gemma3:4b", "llama3.1:latest"}, "llama3.1:latest"},
      {{"gemma3:4b", "llama3.1:8b"}, "llama3.1:8b"},
      {{"gemma3:latest"}, "gemma3:latest"},
      {{"Llama3.1:8b", "qwen3:8b"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pick_reading_model(c.names), c.want);
  }
}

// One tally runs through the whole test, so each expectation rests on the lines before it. Layer a
// goes from 40 to 60 of 100 and must count once, as 60; adding both lines would give 100.
TEST(ApplyPullLine, KeepsTheNewestPairPerLayerAndSkipsWhatIsNotAProgressLine) {
  PullTally tally;
  const std::string a = R"("digest":"sha256:aa")";
  const std::string b = R"("digest":"sha256:bb")";
  EXPECT_EQ(apply_pull_line(tally, R"({"status":"pulling manifest"})"), std::nullopt);
  EXPECT_EQ(apply_pull_line(tally, "{" + a + R"(,"total":100,"completed":40})"), std::nullopt);
  EXPECT_EQ(apply_pull_line(tally, "{" + a + R"(,"total":100,"completed":60})"), std::nullopt);
  EXPECT_EQ(apply_pull_line(tally, "{" + b + R"(,"total":50,"completed":80})"), std::nullopt);
  EXPECT_EQ(tally.done(), 110u);  // 60 of the first layer, the second capped at its total
  EXPECT_EQ(tally.total(), 150u);
  // Neither white space, nor text that is not JSON, nor a line without total changes anything.
  for (const std::string& line : std::vector<std::string>{
           "  \t ", "not json", "{" + b + R"(,"completed":1})", R"({"digest":"x","total":-1})",
           "{\"status\":\"success\"} trailing"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(apply_pull_line(tally, line), std::nullopt);
    EXPECT_EQ(tally.done(), 110u);
    EXPECT_FALSE(tally.succeeded);
  }
  // The line names layer a without a "completed", so tallying it would put a back to 0 and done at
  // 50. That done stays at 110 shows that the error is returned first.
  EXPECT_EQ(apply_pull_line(tally, "{" + a + R"(,"total":100,"error":"disk full"})"), "disk full");
  EXPECT_EQ(tally.done(), 110u);
  // The same status was refused above with text trailing the object; here only white space and a
  // line end surround it, and those are trimmed.
  EXPECT_EQ(apply_pull_line(tally, " {\"status\":\"success\"}\r\n"), std::nullopt);
  EXPECT_TRUE(tally.succeeded);
  // A missing "completed" counts as 0 and replaces the 60, which leaves the 50 of layer b.
  EXPECT_EQ(apply_pull_line(tally, "{" + a + R"(,"total":100})"), std::nullopt);
  EXPECT_EQ(tally.done(), 50u);
}

class ReadingModelTest : public testing::ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    reset_local_server_state();
  }
  void TearDown() override {
    // Reset before the base class takes its part down, the reverse of the order in SetUp.
    reset_local_server_state();
    ModelTest::TearDown();
  }
  // Nothing on PATH: only the stand-in, already up, is ever used.
  ScopedEnv path_{"PATH", (dir_ / "no-bin").string()};
};

TEST_F(ReadingModelTest, PullsTheDefaultModelOnceShowingItsProgress) {
  LocalModelStandin server(
      local_models({"llama3.1:8b"}, PullOutcome::kSuccess, std::chrono::milliseconds(60)));
  // Every step of the progress as it is set, however short it lasts.
  auto shown = std::make_shared<std::vector<InstallProgress>>();
  // Holds the list by shared pointer, because both coroutines get a copy of the observer and must
  // add to the same list.
  const ProgressObserver observer = [shown](const InstallProgress& progress) {
    shown->push_back(progress);
  };
  // Two at once, as the start-up and a pass may: one pull.
  auto first = runtime_.spawn_future(ensure_local_model(server.base_url(), observer));
  auto second = runtime_.spawn_future(ensure_local_model(server.base_url(), observer));
  // Both runs have to end before the list is read, since the observer may append to it until then.
  first.get();
  second.get();
  std::optional<InstallProgress> furthest;
  for (const auto& work : *shown) {
    EXPECT_EQ(work.phase, "pulling");
    // On equal counts the later step wins, so furthest ends as the last step shown with the
    // highest count.
    if (!furthest || work.done.value_or(0) >= furthest->done.value_or(0)) furthest = work;
  }
  EXPECT_EQ(server.count("POST", "/api/pull"), 1);
  const auto pulls = server.requests();
  for (const auto& request : pulls) {
    if (request.path == "/api/pull") {
      EXPECT_EQ(request.body, R"({"model":"gemma3:4b","stream":true})");
    }
  }
  ASSERT_TRUE(furthest);
  // Done and total are the same sum over the layers, so the furthest step shows the download
  // complete.
  EXPECT_EQ(furthest->done, 3338801804u + 8400u);
  EXPECT_EQ(furthest->total, 3338801804u + 8400u);
  const auto snapshot = ollama_state_snapshot();
  EXPECT_FALSE(snapshot.work);
  EXPECT_FALSE(snapshot.error);
  // The server already held the most preferred reading model, and the default one was pulled all
  // the same: ensure_local_model looks only for the default.
  EXPECT_EQ(server.models(), (std::vector<std::string>{"llama3.1:8b", "gemma3:4b"}));

  // Once it is there nothing more is pulled.
  run(ensure_local_model(server.base_url()));
  EXPECT_EQ(server.count("POST", "/api/pull"), 1);
}

TEST_F(ReadingModelTest, PullsNothingWhenTheModelOrItsLatestFormIsThere) {
  for (const std::string installed : {"gemma3:4b", "gemma3:latest"}) {
    SCOPED_TRACE(installed);
    LocalModelStandin server(local_models({"qwen3:8b", installed}));
    run(ensure_local_model(server.base_url()));
    EXPECT_EQ(server.count("POST", "/api/pull"), 0);
    // One list request shows that the run got as far as the check and stopped there, rather than
    // ending earlier for some other reason.
    EXPECT_EQ(server.count("GET", "/api/tags"), 1);
    EXPECT_FALSE(ollama_state_snapshot().work);
    EXPECT_FALSE(ollama_state_snapshot().error);
  }
}

// The three outcomes fail at different points of the pull: an error line within the stream, a
// stream that ends without "success", and a status outside 2xx whose body is quoted. Each sentence
// carries the download prefix.
TEST_F(ReadingModelTest, RecordsEveryWayAPullFails) {
  const std::string prefix = "could not download gemma3:4b: ";
  const std::pair<PullOutcome, std::string> cases[] = {
      {PullOutcome::kErrorLine, prefix + "max retries exceeded: unexpected EOF"},
      {PullOutcome::kEndsEarly, prefix + "Ollama stopped before the download finished"},
      {PullOutcome::kRefused,
       prefix +
           R"(Ollama returned 500 Internal Server Error: {"error":"pull model manifest: file does not exist"})"},
  };
  for (const auto& [outcome, sentence] : cases) {
    SCOPED_TRACE(sentence);
    // Without this, the error of the case before would still stand in the record and could hide
    // one that was never set.
    reset_local_server_state();
    LocalModelStandin server(local_models({}, outcome));
    run(ensure_local_model(server.base_url()));
    EXPECT_EQ(ollama_state_snapshot().error, sentence);
    EXPECT_FALSE(ollama_state_snapshot().work);
    EXPECT_EQ(server.models(), std::vector<std::string>{});
  }
  // No server at all, on this computer, with no program to start: nothing was downloaded, so
  // nothing says so, and the start of every program is no failure worth a line of its own.
  reset_local_server_state();
  ::testing::internal::CaptureStderr();
  run(ensure_local_model("http://127.0.0.1:1"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // The record gets its sentence even though standard error stays empty, and without the download
  // prefix, as no pull was tried.
  EXPECT_EQ(ollama_state_snapshot().error, std::string(kNotInstalledHere));
}

// "qwen3:8b" is no reading model, yet it is taken because it was asked for and is installed.
// "mistral:7b" is not installed, so the preference order decides, and "llama3:8b" comes before
// "gemma3:4b" in it.
TEST_F(ReadingModelTest, ChoosesTheWantedThenThePreferredModelAndOtherwiseStartsTheDownload) {
  LocalModelStandin server(local_models({"qwen3:8b", "llama3:8b", "gemma3:4b"}));
  EXPECT_EQ(run(ensure_reading_model(server.base_url(), "qwen3:8b")).value_or("(failed)"),
            "qwen3:8b");
  EXPECT_EQ(run(ensure_reading_model(server.base_url(), "mistral:7b")).value_or("(failed)"),
            "llama3:8b");
  EXPECT_EQ(run(ensure_reading_model(server.base_url(), std::nullopt)).value_or("(failed)"),
            "llama3:8b");

  // The capital letter keeps the one installed model from matching, so this server has no reading
  // model and a download starts.
  LocalModelStandin bare(
      local_models({"Llama3.1:8b"}, PullOutcome::kSuccess, std::chrono::milliseconds(1)));
  const auto none = run(ensure_reading_model(bare.base_url(), std::nullopt));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(),
            "no local model for reading mail yet; downloading gemma3:4b (llama3.1:8b is used "
            "instead whenever it is "
            "installed)");
  // The download it began runs on; a later call finds the model.
  for (int i = 0; i < 200 && bare.models().size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The server can list the model before the task has cleared its progress, so this is waited for
  // as well. Each loop gives up after 200 rounds of 20 ms, about 4 seconds.
  for (int i = 0; i < 200 && ollama_state_snapshot().work; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(run(ensure_reading_model(bare.base_url(), std::nullopt)).value_or("(failed)"),
            "gemma3:4b");
}

TEST_F(ReadingModelTest, ListFailuresAreSentences) {
  support::HttpStandin server;
  server.script("GET", "/api/version", support::json_reply(200, R"({"version":"0.13.0"})"));
  const std::string unreadable = "Ollama at " + server.base_url() +
                                 " sent a list of models Kelm could not read. Kelm will try again "
                                 "on the next pass.";
  // The body is a valid list, so the failure can only come from the way the answer is cut or held
  // back.
  support::StandinReply cut = support::json_reply(200, R"({"models":[]})");
  cut.hold = support::Hold::kCut;
  support::StandinReply silent = support::json_reply(200, R"({"models":[]})");
  silent.hold = support::Hold::kSilent;
  struct Case {
    support::StandinReply reply;
    std::string want;
  };
  // The 404 shows that the status is judged before the body. The three unreadable answers lack the
  // list, lack a model's name, and are not JSON; all give the same sentence.
  const Case cases[] = {
      {support::json_reply(404, "{}"), "Ollama returned 404 Not Found from /api/tags"},
      {support::json_reply(200, R"({"items":[]})"), unreadable},
      {support::json_reply(200, R"({"models":[{"model":"x"}]})"), unreadable},
      {support::text_reply(200, "<html>It works!</html>"), unreadable},
      {cut, "Ollama at " + server.base_url() +
                " is running but broke off its answer before the end. Kelm will try again on the "
                "next pass."},
      {silent, "Ollama at " + server.base_url() +
                   " did not answer within 1 s. It may still be loading a large model; Kelm will "
                   "try again on the next pass."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    server.script("GET", "/api/tags", c.reply);
    // The limit of 1 second is the figure that the sentence for the silent server quotes.
    const auto got = run(fetch_local_model_names(server.base_url(), std::chrono::seconds(1)));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.want);
  }
  // What the reader said of the last unreadable list is the log's, not the sentence's.
  bool kept = false;
  for (const auto& row : rows("http")) {
    kept = kept || (row.path == "/api/tags" && !row.ok && row.error &&
                    row.error->starts_with("the list of models could not be read: "));
  }
  EXPECT_TRUE(kept);
  const auto down = run(fetch_local_model_names("http://127.0.0.1:1"));
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error(), "Ollama is not running at http://127.0.0.1:1");
}

}  // namespace
}  // namespace kelm::model
