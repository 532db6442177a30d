#include "support/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "support/temp_dir.h"

namespace kelm::support {
namespace {

using namespace std::chrono_literals;

TEST(RunProgram, FeedsLargeInputWhileCollectingOutput) {
  // More than a pipe holds in each direction, so a runner that wrote all input before reading
  // any output would deadlock.
  std::string input;
  for (int i = 0; input.size() < 1'000'000; ++i) input += std::to_string(i) + "\n";
  auto run = run_program({.argv = {"cat"}, .input = input});
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_EQ(run->exit_code, 0);
  EXPECT_EQ(run->signal, 0);
  EXPECT_EQ(run->out.size(), input.size());
  EXPECT_TRUE(run->out == input);
}

TEST(RunProgram, SurvivesAProgramThatNeverReadsItsInput) {
  auto run = run_program({.argv = {"true"}, .input = std::string(1'000'000, 'x')});
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_EQ(run->exit_code, 0);
}

TEST(RunProgram, SaysWhyAProgramCannotStart) {
  TempDir dir;
  const auto missing = (dir / "missing").string();
  struct Case {
    ProgramCall call;
    std::string want;
  };
  const Case cases[] = {
      {{.argv = {"kelm-no-such-program"}}, "cannot start kelm-no-such-program: not found on PATH"},
      {{.argv = {missing}}, "cannot start " + missing + ": No such file or directory"},
      {{.argv = {"true"}, .working_dir = dir / "absent"},
       "cannot start true in " + (dir / "absent").string() + ": No such file or directory"},
      {{}, "cannot start a program: no argument vector"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto run = run_program(c.call);
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error(), c.want);
  }
}

TEST(StartProgram, KillsTheProgramWhenTheHandleGoes) {
  TempDir dir;
  pid_t pid = 0;
  {
    auto child = start_program({.argv = {"sleep", "600"}}, dir / "out", dir / "err");
    ASSERT_TRUE(child.has_value()) << child.error();
    pid = child->pid();
    EXPECT_TRUE(child->running());
    auto waited = child->wait(20ms);
    ASSERT_FALSE(waited.has_value());
    EXPECT_EQ(waited.error(), "program " + std::to_string(pid) + " still running after 20 ms");
  }
  EXPECT_NE(::kill(pid, 0), 0);
}

// A program that ended by itself keeps its number until the handle goes: the number names the
// group the handle kills then, and a number given up earlier could by then be another program's.
TEST(StartProgram, KeepsTheNumberOfAnEndedProgramUntilTheHandleGoes) {
  TempDir dir;
  auto child = start_program({.argv = {"sh", "-c", "exit 3"}}, dir / "out", dir / "err");
  ASSERT_TRUE(child.has_value()) << child.error();
  const pid_t pid = child->pid();
  auto ended = child->wait(10s);
  ASSERT_TRUE(ended.has_value()) << ended.error();
  EXPECT_EQ(ended->exit_code, 3);
  EXPECT_FALSE(child->running());
  EXPECT_EQ(process_state(pid), 'Z');
  child->kill();
  EXPECT_EQ(process_state(pid), std::nullopt);
  ASSERT_TRUE(child->ended());
  EXPECT_EQ(child->ended()->exit_code, 3);
}

}  // namespace
}  // namespace kelm::support
