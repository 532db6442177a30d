#include "platform/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "support/child_process.h"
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

// Whether the process is gone or only waits to be reaped (a killed orphan goes to init).
bool ended(const std::string& pid) {
  for (int i = 0; i < 100; ++i) {
    const auto state = support::process_state(std::stoi(pid));
    if (!state || *state == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(ChildProcess, HandsOutLinesAsTheyComeWhileStandardErrorIsDrained) {
  ChildSpec spec;
  spec.program = "/bin/sh";
  // A megabyte on standard error first: a reader that did not drain it would never see a line.
  spec.args = {"-c",
               "head -c 1048576 /dev/zero | tr '\\0' e >&2; read a; printf 'one\\r\\n%s\\n\\377\\n' \"$a\"; "
               "head -c 20000 /dev/zero | tr '\\0' x; printf '\\nlast'; exit 4"};
  spec.environment = {{"KELM_CHILD_TEST", "set"}};
  auto child = ChildProcess::start(spec);
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(child->write_input("from input\n", {}));
  std::vector<std::string> lines;
  while (auto line = child->read_line({})) lines.push_back(*line);
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "from input", "\xff", std::string(20000, 'x'), "last"}));
  auto code = child->wait({});
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 4);
  EXPECT_EQ(child->error_output(), std::string(1048576, 'e'));
}

TEST(ChildProcess, AddsItsEnvironmentAndEndsItsWholeGroupWhenStoppedOrDropped) {
  ChildSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", "echo \"$KELM_CHILD_TEST\"; sleep 30 & echo $!; sleep 30"};
  spec.environment = {{"KELM_CHILD_TEST", "set"}};
  auto child = ChildProcess::start(spec);
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(child->read_line({}), "set");
  const auto background = child->read_line({});
  ASSERT_TRUE(background);
  bool stop = false;
  const auto start = std::chrono::steady_clock::now();
  auto stopper = [&stop, start] { return stop || std::chrono::steady_clock::now() - start > 300ms; };
  EXPECT_EQ(child->read_line(stopper), std::nullopt);
  stop = true;
  auto code = child->wait(stopper);
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error(), "the wait was cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(ended(*background)) << "the child's group outlived the stop";

  auto dropped = ChildProcess::start(spec);
  ASSERT_TRUE(dropped) << dropped.error();
  EXPECT_EQ(dropped->read_line({}), "set");
  const auto dropped_background = dropped->read_line({});
  ASSERT_TRUE(dropped_background);
  { ChildProcess gone = std::move(*dropped); }
  EXPECT_TRUE(ended(*dropped_background)) << "the child's group outlived its handle";
}

// After the child exits, what it left running in its group goes with the handle, and the child
// keeps its number until then: the number names the group the handle ends, and a number given up
// earlier could by then be another program's.
TEST(ChildProcess, KeepsTheNumberOfAnExitedChildUntilTheHandleEndsItsGroup) {
  ChildSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", "echo $$; sleep 30 >/dev/null 2>&1 & echo $!; exit 5"};
  auto child = ChildProcess::start(spec);
  ASSERT_TRUE(child) << child.error();
  const auto leader = child->read_line({});
  const auto background = child->read_line({});
  ASSERT_TRUE(leader && background);
  auto code = child->wait({});
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 5);
  EXPECT_EQ(support::process_state(std::stoi(*leader)), 'Z');
  EXPECT_NE(support::process_state(std::stoi(*background)).value_or('Z'), 'Z')
      << "the group is ended with the handle, not before";
  { ChildProcess gone = std::move(*child); }
  EXPECT_EQ(support::process_state(std::stoi(*leader)), std::nullopt);
  EXPECT_TRUE(ended(*background));
}

// A child asks to be killed when its parent ends, and the kernel takes "parent" to be the thread
// that forked it: a child started from a short-lived thread must not end with that thread.
TEST(ChildProcess, OutlivesTheThreadThatStartedIt) {
  ChildSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", "read a; echo \"$a\""};
  std::optional<ChildProcess> child;
  std::thread([&spec, &child] {
    auto started = ChildProcess::start(spec);
    if (started) child.emplace(std::move(*started));
  }).join();
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->write_input("still here\n", {}));
  EXPECT_EQ(child->read_line({}), "still here");
  auto code = child->wait({});
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 0);
}

TEST(IsExecutableFile, OnlyRegularFilesThatMayRun) {
  support::TempDir dir;
  EXPECT_TRUE(is_executable_file("/bin/cat"));
  EXPECT_FALSE(is_executable_file(dir.path()));
  EXPECT_FALSE(is_executable_file(dir.path() / "missing"));
}

}  // namespace
}  // namespace kelm::platform
