#pragma once
// Fake `claude` and `codex` command-line agents for tests (never the real ones): fake programs
// (support/fake_program.h) chosen as the agents' paths, and the JSON lines each agent prints:
// stream-json for `claude`, exec --json for `codex`. Each run records its argument vector,
// working folder, environment, standard input and the files its arguments name.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/fake_program.h"
#include "support/temp_dir.h"

namespace kelm::standins {

// Both fakes in a bin folder of their own, set as the agents' chosen paths for the life of the
// object (and cleared afterwards).
class FakeCliAgents {
 public:
  FakeCliAgents();
  ~FakeCliAgents();
  FakeCliAgents(const FakeCliAgents&) = delete;
  FakeCliAgents& operator=(const FakeCliAgents&) = delete;

  support::FakeProgram& claude() { return claude_; }
  support::FakeProgram& codex() { return codex_; }
  const std::filesystem::path& folder() const { return dir_.path(); }

 private:
  support::TempDir dir_;
  support::FakeProgram claude_;
  support::FakeProgram codex_;
};

// One line each, ending in a line feed.
namespace claude_line {
std::string text_delta(std::string_view text);
std::string tool_use(std::string_view id, std::string_view name);
std::string tool_result(std::string_view id, bool is_error);
std::string result(std::uint64_t input_tokens, std::uint64_t output_tokens);
std::string failed(std::optional<std::string_view> text);
}  // namespace claude_line

namespace codex_line {
// An agent message item: kind is "item.started", "item.updated" or "item.completed".
std::string message(std::string_view kind, std::string_view id, std::string_view text);
std::string command(std::string_view kind, std::string_view id, std::string_view command,
                    int exit_code);
std::string mcp_call(std::string_view kind, std::string_view id, std::string_view tool);
std::string completed(std::uint64_t input_tokens, std::uint64_t output_tokens);
std::string failed(std::string_view message);
std::string error(std::string_view message);
}  // namespace codex_line

}  // namespace kelm::standins
