#pragma once
// The `claude` and `codex` command-line agents as one-shot model callers: where they are, the
// argument vectors of a one-shot call and the readers of their output. A one-shot call keeps the
// agents' own permission checks and sandbox: the prompt goes on standard input, never on the
// command line, and the agent works in an empty private folder made for the call.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "model/agent_paths.h"
#include "model/records.h"

namespace kelm::model {

// With a chosen path: that path when it is an executable file, else none (check_*_bin says why).
// Without one: the first copy on PATH that answers "--version" with exit code 0 within a few
// seconds (standard input closed), else the first executable file in ~/.local/bin,
// ~/.npm-global/bin, ~/.bun/bin, ~/.claude/local or /usr/local/bin; searched once per process.
std::optional<std::string> find_claude_cli();
std::optional<std::string> find_codex_cli();
// "Your chosen Claude binary is not there or not executable: PATH" when a chosen path is set and
// unusable; none otherwise.
std::optional<std::string> check_claude_bin();
std::optional<std::string> check_codex_bin();

// "-p", "--output-format", "json", then "--append-system-prompt" and the system text when there is
// one (also when empty), then "--model" and the model when one fits the route.
std::vector<std::string> claude_oneshot_args(const ModelRequest& request, const std::optional<std::string>& model);

struct ClaudeResult {
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::string text;
  std::optional<std::string> error;
};
// The agent's trimmed standard output: its JSON result, or plain text taken as the answer.
ClaudeResult read_claude_result(std::string_view output);

// "exec", "--json", "--skip-git-repo-check", "-m", model, "-C", folder, the developer
// instructions when the system text is not blank, then "--ephemeral", "-c",
// model_reasoning_effort="low" and "-" (the turn on standard input).
std::vector<std::string> codex_oneshot_args(std::string_view model, std::string_view system,
                                            const std::filesystem::path& folder);

// Whether a chat or quest run is kept apart from the founder's own agent settings (a quest run
// is; a chat run keeps them).
enum class CliIsolation : std::uint8_t { kShared, kIsolated };

// A chat or quest run of `claude`: "-p" with the transcript on standard input, stream-json with
// partial messages, edits accepted inside the working folder and nothing else unasked, no "Task"
// tool; the system text from a private file, the model, the tool server's configuration file and
// the isolation switches when given.
std::vector<std::string> claude_stream_args(const std::optional<std::filesystem::path>& system_file,
                                            const std::optional<std::string>& model,
                                            const std::optional<std::filesystem::path>& mcp_config,
                                            CliIsolation isolation);

// A chat or quest run of `codex exec`: sandboxed to the working folder with approvals never
// asked, the model and the folder, the isolation switches, the tool server's address (its token
// travels in KELM_MCP_TOKEN) and "-" (the turn on standard input).
std::vector<std::string> codex_exec_args(std::string_view model, const std::filesystem::path& folder,
                                         CliIsolation isolation, const std::optional<std::string>& mcp_url);
inline constexpr std::string_view kMcpTokenVariable = "KELM_MCP_TOKEN";

ModelError classify_codex_failure(std::string_view text);

// An empty folder of this user alone (0700) for one agent run, removed when dropped.
class PrivateFolder {
 public:
  static Result<PrivateFolder> make();
  PrivateFolder(PrivateFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  PrivateFolder& operator=(PrivateFolder&&) = delete;
  PrivateFolder(const PrivateFolder&) = delete;
  ~PrivateFolder();
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit PrivateFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace kelm::model
