#include "platform/process.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/temp_dir.h"

namespace kelm::platform {
namespace {

using namespace std::chrono_literals;

TEST(RunProcess, FeedsStandardInputAndCapturesBothStreams) {
  ProcessCall call;
  call.program = "/bin/cat";
  call.input = std::string(300000, 'x') + "end";  // more than one pipe buffer
  auto run = run_process(call);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->exit_code, 0);
  EXPECT_EQ(run->out, call.input);
  EXPECT_FALSE(run->timed_out);

  call.program = "/bin/ls";
  call.args = {"--", "/no/such/path"};
  call.input.clear();
  run = run_process(call);
  ASSERT_TRUE(run) << run.error();
  EXPECT_NE(run->exit_code, 0);
  EXPECT_NE(run->err.find("/no/such/path"), std::string::npos);
}

TEST(RunProcess, RunsInTheGivenFolder) {
  support::TempDir dir;
  ProcessCall call;
  call.program = "/bin/pwd";
  call.working_dir = dir.path();
  auto run = run_process(call);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->out, dir.path().string() + "\n");
}

TEST(RunProcess, KillsTheChildAtTheDeadline) {
  ProcessCall call;
  call.program = "/bin/sleep";
  call.args = {"30"};
  call.deadline = 200ms;
  const auto start = std::chrono::steady_clock::now();
  auto run = run_process(call);
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(run->timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(RunProcess, AMissingProgramIsASentence) {
  ProcessCall call;
  call.program = "/no/such/program";
  auto run = run_process(call);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), "cannot start /no/such/program: No such file or directory");
}

TEST(IsExecutableFile, OnlyRegularFilesThatMayRun) {
  support::TempDir dir;
  EXPECT_TRUE(is_executable_file("/bin/cat"));
  EXPECT_FALSE(is_executable_file(dir.path()));
  EXPECT_FALSE(is_executable_file(dir.path() / "missing"));
}

}  // namespace
}  // namespace kelm::platform
