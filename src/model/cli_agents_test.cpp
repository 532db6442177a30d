#include "model/cli_agents.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "model/agent_paths.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kelm::model {
namespace {

namespace fs = std::filesystem;

struct AgentCase {
  CliAgent agent;
  void (*set_override)(std::optional<std::string>);
  std::optional<std::string> (*find)();
  std::optional<std::string> (*check)();
  std::string label;
};

const AgentCase kAgentCases[] = {
    {CliAgent::kClaude, set_claude_bin_override, find_claude_cli, check_claude_bin, "Claude"},
    {CliAgent::kCodex, set_codex_bin_override, find_codex_cli, check_codex_bin, "Codex"},
};

fs::path program(const support::TempDir& dir, const std::string& relative, fs::perms mode) {
  const fs::path path = dir.write_file(relative, "#!/bin/sh\nexit 0\n");
  fs::permissions(path, mode);
  return path;
}

// Every agent is installed on PATH as well, so a find that searched instead of keeping to the
// chosen path would answer that copy.
TEST(FindCli, AChosenPathAlwaysWinsAndOneThatCannotRunIsNone) {
  support::TempDir dir;
  const auto runnable = fs::perms::owner_all;
  const auto readable = fs::perms::owner_read | fs::perms::owner_write;
  fs::create_directories(dir.path() / "home");
  support::ScopedEnv path("PATH", (dir.path() / "bin").string());
  support::ScopedEnv home("HOME", (dir.path() / "home").string());
  for (const AgentCase& a : kAgentCases) {
    const std::string name(to_string(a.agent));
    SCOPED_TRACE(name);
    const fs::path on_path = program(dir, "bin/" + name, runnable);
    const fs::path chosen = program(dir, "chosen/" + name, runnable);
    const fs::path not_executable = program(dir, "plain/" + name, readable);
    const fs::path folder = dir.path() / "folder" / name;
    fs::create_directories(folder);
    const fs::path missing = dir.path() / "missing" / name;
    struct Case {
      const char* what;
      std::optional<std::string> chosen;
      std::optional<std::string> found;
      bool problem;  // the check names the chosen path
    };
    const Case cases[] = {
        {"chosen runnable", chosen.string(), chosen.string(), false},
        {"chosen missing", missing.string(), std::nullopt, true},
        {"chosen not executable", not_executable.string(), std::nullopt, true},
        {"chosen a folder", folder.string(), std::nullopt, true},
        {"none chosen", std::nullopt, on_path.string(), false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      a.set_override(c.chosen);
      EXPECT_EQ(a.find(), c.found);
      if (c.problem) {
        EXPECT_EQ(a.check(), "Your chosen " + a.label + " binary is not there or not executable: " + *c.chosen);
      } else {
        EXPECT_EQ(a.check(), std::nullopt);
      }
    }
    a.set_override(std::nullopt);
  }
}

// A copy on PATH counts only when "--version" answers 0 in time; the per-user folders come next.
TEST(FindCli, AProgramOnPathMustAnswerItsVersion) {
  support::TempDir dir;
  fs::create_directories(dir.path() / "home");
  support::ScopedEnv path("PATH", (dir.path() / "bin").string());
  support::ScopedEnv home("HOME", (dir.path() / "home").string());
  struct Case {
    const char* script;  // the copy on PATH
    std::string want;    // relative to the test folder
  };
  const Case cases[] = {
      {"#!/bin/sh\n[ \"$1\" = --version ] && exit 0\nexit 9\n", "bin/NAME"},
      {"#!/bin/sh\nexit 1\n", "home/.claude/local/NAME"},
      {"#!/bin/sh\nread line\nexit 0\n", "bin/NAME"},  // standard input is closed, not a terminal
  };
  for (const AgentCase& a : kAgentCases) {
    const std::string name(to_string(a.agent));
    for (const auto& c : cases) {
      SCOPED_TRACE(name + ": " + c.script);
      const fs::path on_path = dir.write_file("bin/" + name, c.script);
      fs::permissions(on_path, fs::perms::owner_all);
      program(dir, "home/.claude/local/" + name, fs::perms::owner_all);
      // A folder of that name in an earlier folder does not count.
      fs::create_directories(dir.path() / "home/.local/bin" / name);
      a.set_override(std::nullopt);  // a fresh search
      std::string want = c.want;
      want.replace(want.find("NAME"), 4, name);
      EXPECT_EQ(a.find(), (dir.path() / want).string());
    }
  }
}

}  // namespace
}  // namespace kelm::model
