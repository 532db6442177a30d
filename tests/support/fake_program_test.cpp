/*
 * Runs fake programs as child processes and compares what the caller received with what the
 * program recorded about itself. Each test has its own temporary folder, so scripts, run counters
 * and records start from nothing. Tests of finished runs wait for the result, while those of
 * timing and hanging start the child, watch its output file and then end it with a signal.
 */
#include "support/fake_program.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace kelm::support {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::StartsWith;

TEST(FakeProgram, RecordsItsRunAndPlaysItsScript) {
  TempDir dir;
  FakeProgram claude(dir / "bin", "claude");
  claude.script(Behaviour{.output = {{.text = "hello\n"},
                                     {.stream = Stream::Err, .text = "warning\n"},
                                     {.text = "bye\n", .pause_before = 5ms}},
                          .exit_code = 7});
  Environment environment = current_environment();
  // The bare name "claude" is looked up through PATH, so the folder of the fake has to come first,
  // ahead of any installed program of that name.
  prepend_path(environment, dir / "bin");
  environment["KELM_PROBE"] = "42 ü";
  const auto work = dir.make_dir("work");
  // Bytes that are neither text nor UTF-8, and more than a pipe holds.
  std::string input(200'000, 'p');
  // The length is given because a string built from the bare literal would stop at its leading
  // null byte. The 8 bytes are the seven written ones and the literal's closing null, making
  // 200,008 in all.
  input += std::string("\0\xff\xfe end", 8);

  auto run = run_program({.argv = {"claude", "-p", "--", "-starts-with-a-dash"},
                          .environment = environment,
                          .working_dir = work,
                          .input = input});
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_EQ(run->out, "hello\nbye\n");
  EXPECT_EQ(run->err, "warning\n");
  EXPECT_EQ(run->exit_code, 7);

  auto calls = claude.invocations();
  ASSERT_TRUE(calls.has_value()) << calls.error();
  ASSERT_EQ(calls->size(), 1u);
  const Invocation& call = calls->front();
  EXPECT_EQ(call.call, 0);
  // The first element is the name as the caller gave it, not the path where the program was found.
  EXPECT_THAT(call.argv, ElementsAre("claude", "-p", "--", "-starts-with-a-dash"));
  EXPECT_EQ(call.environment.at("KELM_PROBE"), "42 ü");
  EXPECT_THAT(call.environment.at("PATH"), StartsWith((dir / "bin").string() + ":"));
  // Comparing the whole map shows that no variable was added, lost or changed on the way.
  EXPECT_EQ(call.environment, environment);
  // The program asks the system for its working folder, so this equality needs a temporary path
  // without symbolic links.
  EXPECT_EQ(call.working_dir, work);
  // Comparing inside EXPECT_TRUE keeps a failure from printing both long inputs; the size is shown
  // instead.
  EXPECT_TRUE(call.input == input) << "input of " << call.input.size() << " bytes differs";
}

TEST(FakeProgram, RunsFollowTheirScriptsInTurnAndTheLastRepeats) {
  TempDir dir;
  // Both programs share one folder, so the test also shows that their scripts, counters and
  // records are kept apart by name.
  FakeProgram codex(dir / "bin", "codex");
  FakeProgram ollama(dir / "bin", "ollama");
  codex.script({Behaviour{.output = {{.stream = Stream::Err, .text = "busy\n"}}, .exit_code = 1},
                Behaviour{.output = {{.text = "done\n"}}}});
  struct Want {
    std::string out;
    std::string err;
    int exit_code;
  };
  // Two runs are scripted and three are made: the third has to repeat the second.
  const Want wants[] = {{"", "busy\n", 1}, {"done\n", "", 0}, {"done\n", "", 0}};
  for (std::size_t i = 0; i < std::size(wants); ++i) {
    SCOPED_TRACE(i);
    auto run = run_program({.argv = {codex.executable().string(), "run", std::to_string(i)},
                            .input = "prompt " + std::to_string(i)});
    ASSERT_TRUE(run.has_value()) << run.error();
    EXPECT_EQ(run->out, wants[i].out);
    EXPECT_EQ(run->err, wants[i].err);
    EXPECT_EQ(run->exit_code, wants[i].exit_code);
  }
  // Nothing was scripted for this program, so it plays the default behaviour written when it was
  // placed.
  auto unscripted = run_program({.argv = {ollama.executable().string(), "serve"}});
  ASSERT_TRUE(unscripted.has_value()) << unscripted.error();
  EXPECT_EQ(unscripted->exit_code, 0);
  EXPECT_EQ(unscripted->out, "");

  auto calls = codex.invocations();
  ASSERT_TRUE(calls.has_value()) << calls.error();
  ASSERT_EQ(calls->size(), 3u);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Equal numbers here show both the counting from 0 and the order of the returned list.
    EXPECT_EQ((*calls)[i].call, i);
    EXPECT_THAT((*calls)[i].argv,
                ElementsAre(codex.executable().string(), "run", std::to_string(i)));
    EXPECT_EQ((*calls)[i].input, "prompt " + std::to_string(i));
  }
  auto ollama_calls = ollama.invocations();
  ASSERT_TRUE(ollama_calls.has_value()) << ollama_calls.error();
  ASSERT_EQ(ollama_calls->size(), 1u);
  EXPECT_THAT(ollama_calls->front().argv, ElementsAre(ollama.executable().string(), "serve"));
}

TEST(FakeProgram, WritesEachPieceInItsTurnAndCanLeaveItsInputUnread) {
  TempDir dir;
  FakeProgram ollama(dir / "bin", "ollama");
  // The second piece waits far longer than the test runs: seeing only the first proves that
  // pieces are written one by one, not all at the end.
  ollama.script(
      Behaviour{.output = {{.text = "first\n"}, {.text = "second\n", .pause_before = 600s}},
                .ending = Ending::HangUntilKilled,
                .input = InputUse::Ignore});
  auto child = start_program({.argv = {ollama.executable().string(), "serve"}, .input = "unread"},
                             dir / "out", dir / "err");
  ASSERT_TRUE(child.has_value()) << child.error();
  // The record is written before the first output, so once this text has been seen the invocations
  // can be read.
  auto seen = wait_for_text(dir / "out", "first\n", 10s);
  ASSERT_TRUE(seen.has_value()) << seen.error();
  EXPECT_EQ(*seen, "first\n");
  // The child is now in the long pause before its second piece.
  EXPECT_TRUE(child->running());

  auto calls = ollama.invocations();
  ASSERT_TRUE(calls.has_value()) << calls.error();
  ASSERT_EQ(calls->size(), 1u);
  // The caller did offer input; an empty record shows that the program left it alone.
  EXPECT_EQ(calls->front().input, "");

  child->kill();
  // The end is asked for without a wait in between, so kill() must return with the child's end
  // already known.
  ASSERT_TRUE(child->ended().has_value());
  EXPECT_EQ(child->ended()->signal, SIGKILL);
}

TEST(FakeProgram, HangsAfterItsOutputUntilKilled) {
  TempDir dir;
  FakeProgram claude(dir / "bin", "claude");
  claude.script(Behaviour{.output = {{.text = "ready\n"}}, .ending = Ending::HangUntilKilled});
  auto child = start_program({.argv = {claude.executable().string()}, .input = "question"},
                             dir / "out", dir / "err");
  ASSERT_TRUE(child.has_value()) << child.error();
  auto seen = wait_for_text(dir / "out", "ready\n", 10s);
  ASSERT_TRUE(seen.has_value()) << seen.error();
  // The wait runs out after 50 ms and gives no value, which here is the proof that the program has
  // not exited after its last piece.
  auto still = child->wait(50ms);
  EXPECT_FALSE(still.has_value());
  ::kill(child->pid(), SIGTERM);
  auto ended = child->wait(10s);
  ASSERT_TRUE(ended.has_value()) << ended.error();
  // SIGTERM is enough, because the program does not handle it. The recorded signal tells this end
  // from an ordinary exit.
  EXPECT_EQ(ended->signal, SIGTERM);
  auto calls = claude.invocations();
  ASSERT_TRUE(calls.has_value()) << calls.error();
  ASSERT_EQ(calls->size(), 1u);
  // Hanging changes just the end of a run: the input was still read in full before the output.
  EXPECT_EQ(calls->front().input, "question");
}

}  // namespace
}  // namespace kelm::support
