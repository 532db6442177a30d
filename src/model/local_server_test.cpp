#include "model/local_server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <fstream>
#include <thread>

#include "model/local_installer.h"
#include "model/model_fixture.h"
#include "model/ollama.h"
#include "standins/fake_ollama.h"
#include "support/http_standin.h"

namespace kelm::model {
namespace {

using standins::FakeOllama;
using standins::FakeOllamaScript;
using support::ScopedEnv;

// A port nothing listens on now, for a server that is not there yet.
// A process that ended and was reaped has no /proc entry; a zombie keeps one.
bool gone_within(int pid, std::chrono::milliseconds limit) {
  // Polls every 20 ms instead of checking once, because the child is reaped some time after it
  // ends, not at the moment it is told to stop.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The delay is how long the fake waits before it answers; none makes a server that starts but
// never answers.
FakeOllamaScript script_after(std::optional<std::chrono::milliseconds> delay) {
  FakeOllamaScript script;
  script.start_after = delay;
  return script;
}

// PATH is narrowed to the test's own bin folder, so an Ollama really installed on the machine is
// not found. The order of the fields matters: host_ is built from base_, and path_ from the base
// class's dir_.
class LocalServerTest : public testing::ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    reset_local_server_state();
    // The folder is not created here, so the installed copy is missing unless a test writes one.
    set_local_server_home(dir_ / "data");
  }
  void TearDown() override {
    reset_local_server_state();
    // A home left behind would point the next user of this process-wide setting at this test's
    // temporary folder.
    set_local_server_home({});
    ModelTest::TearDown();
  }

  std::string base_ = "http://127.0.0.1:" + std::to_string(support::free_loopback_port());
  ScopedEnv host_{"OLLAMA_HOST", base_};
  ScopedEnv path_{"PATH", (dir_ / "bin").string()};
};

TEST_F(LocalServerTest, FindsTheProgramOnPathInOrderThenInTheInstallFolder) {
  // A folder called "ollama" is not the program; a file that is not executable still is found
  // (starting it then says why it cannot run).
  dir_.make_dir("first/ollama");
  dir_.write_file("second/ollama", "not a program");
  dir_.write_file("third/ollama", "");
  dir_.write_file("data/ollama/bin/ollama", "");
  struct Case {
    std::string path;
    std::optional<std::filesystem::path> want;
  };
  // In the first case the folder named "ollama" is passed over and second wins over third; the
  // next reverses the order to show that position decides. In the last, the empty entry and the
  // folder both yield nothing, so the search falls through to the install folder.
  const Case cases[] = {
      {(dir_ / "first").string() + ":" + (dir_ / "second").string() + ":" +
           (dir_ / "third").string(),
       dir_ / "second" / "ollama"},
      {(dir_ / "third").string() + ":" + (dir_ / "second").string(), dir_ / "third" / "ollama"},
      {":" + (dir_ / "first").string(), dir_ / "data" / "ollama" / "bin" / "ollama"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ScopedEnv path("PATH", c.path);
    auto found = find_ollama();
    ASSERT_EQ(found.has_value(), c.want.has_value());
    if (found) {
      EXPECT_EQ(found->path, *c.want);
    }
  }
  // With neither a home nor a regular file on PATH, no candidate is left.
  set_local_server_home({});
  ScopedEnv path("PATH", (dir_ / "first").string());
  EXPECT_FALSE(find_ollama());
}

TEST_F(LocalServerTest, StartsTheServerWithServeWaitsForItAndReapsItWhenItEnds) {
  // 700 ms is longer than the default poll of 500 ms, so the wait has to go round more than once
  // before the server answers.
  FakeOllama fake(dir_ / "bin", script_after(std::chrono::milliseconds(700)));
  const auto why = run(ensure_ollama_running(base_));
  EXPECT_EQ(why, std::nullopt);
  const auto runs = fake.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["argv"], nlohmann::json({fake.executable().string(), "serve"}));
  const auto snapshot = ollama_state_snapshot();
  EXPECT_FALSE(snapshot.work);
  EXPECT_FALSE(snapshot.error);
  // Up now: a second call only probes.
  EXPECT_EQ(run(ensure_ollama_running(base_)), std::nullopt);
  EXPECT_EQ(fake.runs().size(), 1u);

  const int pid = runs[0]["pid"].get<int>();
  // The child must end while this process lives on, since a zombie remains only as long as its
  // parent has not reaped it.
  fake.stop_all();
  EXPECT_TRUE(gone_within(pid, std::chrono::seconds(5))) << "the ended server was left a zombie";
}

TEST_F(LocalServerTest, AServerThatNeverAnswersIsRecordedAndNotStartedAgainWithinAMinute) {
  FakeOllama fake(dir_ / "bin", script_after(std::nullopt));
  // A wait of 2 s with a poll of 100 ms leaves room for about 20 probes; the check for at least 10
  // below allows for the time each probe takes.
  const StartLimits quick{std::chrono::seconds(2), std::chrono::milliseconds(100)};
  const std::string sentence = "Ollama was started but did not answer within 2 seconds.";
  EXPECT_EQ(run(ensure_ollama_running(base_, quick)), sentence);
  auto snapshot = ollama_state_snapshot();
  EXPECT_FALSE(snapshot.work);
  EXPECT_EQ(snapshot.error, sentence);
  // The probes went through the logged sender, one every poll.
  EXPECT_GE(rows("http").size(), 10u);

  // The second call comes well inside the 60 seconds, so it is turned away before anything is
  // launched, and the count of runs stays at one.
  EXPECT_EQ(run(ensure_ollama_running(base_, quick)),
            "Ollama is installed but did not start. Kelm will try again shortly.");
  EXPECT_EQ(fake.runs().size(), 1u);
  // The started process keeps running.
  const int pid = fake.runs()[0]["pid"].get<int>();
  EXPECT_EQ(::access(("/proc/" + std::to_string(pid)).c_str(), F_OK), 0);
}

TEST_F(LocalServerTest, SaysWhyTheServerDoesNotAnswerWithoutStartingAnything) {
  dir_.write_file("locked/ollama", "#!/bin/true\n");
  ::chmod((dir_ / "locked" / "ollama").c_str(), 0644);
  struct Case {
    std::string base;
    std::string path;
    std::string want;
    std::optional<std::string> recorded;
  };
  const std::string elsewhere = "http://127.0.0.2:" + std::to_string(support::free_loopback_port());
  // The first two cases return before any start, so nothing is recorded. The first has a program
  // on PATH that would fail with "Permission denied", which shows that a remote address is refused
  // before the search. The last reaches the launch, and its recorded text differs from the
  // returned one only in the first letter.
  const Case cases[] = {
      {elsewhere, (dir_ / "locked").string(), "Ollama at " + elsewhere + " is not answering.",
       std::nullopt},
      {base_, (dir_ / "empty").string(),
       std::string(kNotInstalledHere), std::nullopt},
      {base_, (dir_ / "locked").string(), "Could not start Ollama: Permission denied",
       "could not start Ollama: Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    reset_local_server_state();
    ScopedEnv path("PATH", c.path);
    EXPECT_EQ(run(ensure_ollama_running(c.base)), c.want);
    EXPECT_EQ(ollama_state_snapshot().error, c.recorded);
    EXPECT_FALSE(ollama_state_snapshot().work);
  }
  EXPECT_FALSE(is_local_endpoint(elsewhere));
  EXPECT_TRUE(is_local_endpoint("http://LOCALHOST:11434"));
}

// Something that takes the connection is a server, whatever it answers: it is reported as
// running and what it did, and the program on PATH is never started beside it.
TEST_F(LocalServerTest, AServerThatAnswersWronglyIsRunningAndIsNotStartedAgain) {
  // Would answer at once if it were started, so a wrong start shows up in its list of runs and not
  // as a timeout.
  FakeOllama fake(dir_ / "bin", script_after(std::chrono::milliseconds(0)));
  support::StandinReply cut = support::json_reply(200, R"({"version":"0.13.0"})");
  cut.hold = support::Hold::kCut;
  support::StandinReply silent = support::json_reply(200, R"({"version":"0.13.0"})");
  silent.hold = support::Hold::kSilent;
  struct Case {
    const char* name;
    support::StandinReply reply;
    // The middle of the expected sentence, between "is running but" and the promise of another
    // try.
    std::optional<std::string> did;  // none: it is there and the caller goes on
  };
  const Case cases[] = {
      {"500", support::json_reply(500, R"({"error":"boom"})"),
       "answered 500 Internal Server Error"},
      {"404", support::text_reply(404, "404 page not found"), "answered 404 Not Found"},
      {"cut", cut, "broke off its answer before the end"},
      {"drops the connection",
       [] {
         support::StandinReply raw = support::text_reply(200, "");
         raw.hold = support::Hold::kDrop;
         return raw;
       }(),
       "closed the connection without answering"},
      {"slow", silent, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Also forgets the last start, so the one-minute limit cannot be what keeps the fake from
    // running.
    reset_local_server_state();
    support::HttpStandin server;
    server.script("GET", "/api/version", c.reply);
    const auto why = run(ensure_ollama_running(server.base_url()));
    if (c.did) {
      EXPECT_EQ(why, "Ollama at " + server.base_url() + " is running but " + *c.did +
                         ". Kelm will try again on the next pass.");
    } else {
      EXPECT_EQ(why, std::nullopt);
    }
    EXPECT_TRUE(fake.runs().empty());
    EXPECT_FALSE(ollama_state_snapshot().work);
  }
}

TEST_F(LocalServerTest, WorkAndErrorReplaceEachOtherAndOnlyAnIdleStateBeginsWork) {
  set_ollama_progress("pulling", 5, 10);
  // The refusal must leave the work under way untouched, hence the check that the phase is still
  // "pulling".
  EXPECT_FALSE(begin_work_if_idle());
  EXPECT_EQ(ollama_state_snapshot().work->phase, "pulling");
  clear_starting_progress();
  EXPECT_TRUE(ollama_state_snapshot().work);
  record_ollama_error("the download stalled");
  EXPECT_FALSE(ollama_state_snapshot().work);
  EXPECT_EQ(ollama_state_snapshot().error, "the download stalled");
  // An error does not count as work: the state is idle again, and beginning anew wipes the old
  // sentence.
  EXPECT_TRUE(begin_work_if_idle());
  const auto snapshot = ollama_state_snapshot();
  EXPECT_EQ(snapshot.work->phase, "starting");
  EXPECT_FALSE(snapshot.error);
  clear_starting_progress();
  EXPECT_FALSE(ollama_state_snapshot().work);
}

}  // namespace
}  // namespace kelm::model
