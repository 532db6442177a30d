/*
 * Finds the installed agent programs, builds the argument vectors for one-shot and streamed runs,
 * and turns an agent's answer or failure text into a result or a typed error. A chosen path cuts
 * the search short; otherwise PATH is tried and then a fixed list of folders. The argument
 * builders start nothing: they return a vector for the caller to run, with the optional parts
 * added in a fixed order. A PrivateFolder owns a folder on disk and has to outlive the run that
 * works in it, because its destructor deletes the folder with its content.
 */
#include "model/cli_agents.h"

#include <stdlib.h>

#include <nlohmann/json.hpp>
#include <system_error>

#include "core/json_reader.h"
#include "core/text.h"
#include "model/cli_stream.h"
#include "model/usage.h"
#include "platform/process.h"

namespace kelm::model {

namespace {

// A variable set to nothing counts as unset, so callers have one case to handle.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// The copy that starting the bare name would run: the first executable file along PATH.
std::optional<std::filesystem::path> first_on_path(std::string_view name) {
  auto path = env_text("PATH");
  if (!path) return std::nullopt;
  std::string_view rest = *path;
  while (!rest.empty()) {
    // With "/a::/b" the pieces are "/a", an empty one that is skipped, and "/b". At the last piece
    // find gives npos, and substr then takes all that is left.
    const auto colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    if (!folder.empty()) {
      const auto candidate = std::filesystem::path(folder) / name;
      if (platform::is_executable_file(candidate)) return candidate;
    }
    // Needed to end the loop: npos + 1 wraps to 0, so remove_prefix would drop nothing and the
    // last folder would be tried forever.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// A program on PATH counts only when it answers "--version": a leftover wrapper of an uninstalled
// package, or a different program of the same name, must not be taken for the agent. The probe
// is bounded, so a program that waits for a terminal cannot hold up the search.
bool answers_version(const std::filesystem::path& program) {
  platform::ProcessCall call;
  call.program = program;
  call.args = {"--version"};
  call.deadline = std::chrono::seconds(5);
  auto run = platform::run_process(call);
  // Only the exit code decides; what the program prints is not looked at. A probe that could not
  // be started, or ran past the five seconds, counts as no answer.
  return run && !run->timed_out && run->exit_code == 0;
}

// PATH first, then the folders where npm, pipx, bun and the agents' own installers put programs.
std::optional<std::string> search_program(std::string_view name) {
  // Only the first copy on PATH is probed. When it fails, later PATH entries are not tried and the
  // search moves on to the folders below.
  if (auto on_path = first_on_path(name); on_path && answers_version(*on_path)) return on_path->string();
  std::vector<std::filesystem::path> folders;
  if (auto home = env_text("HOME")) {
    const std::filesystem::path base(*home);
    folders.push_back(base / ".local/bin");
    folders.push_back(base / ".npm-global/bin");
    folders.push_back(base / ".bun/bin");
    folders.push_back(base / ".claude/local");
  }
  // Added last, so a copy under HOME is preferred; without HOME this is the one folder searched.
  folders.emplace_back("/usr/local/bin");
  for (const auto& folder : folders) {
    const auto candidate = folder / name;
    // No version probe here: being an executable file is enough.
    if (platform::is_executable_file(candidate)) return candidate.string();
  }
  return std::nullopt;
}

// A chosen path always wins: one that cannot run is the founder's to fix (check_cli says why),
// never a reason to start some other copy found on the computer.
std::optional<std::string> find_cli(CliAgent agent) {
  if (auto chosen = cli_bin_override(agent)) {
    if (platform::is_executable_file(*chosen)) return chosen;
    return std::nullopt;
  }
  const std::string name(to_string(agent));
  // The callback holds its own copy of the name, so it does not depend on this function's local
  // variable.
  return searched_cli_path(agent, [name] { return search_program(name); });
}

std::optional<std::string> check_cli(CliAgent agent, std::string_view label) {
  auto chosen = cli_bin_override(agent);
  // No text means no problem: either nothing was chosen or the choice can run. The test is the
  // same as in find_cli, so a path refused there gets its explanation here.
  if (!chosen || platform::is_executable_file(*chosen)) return std::nullopt;
  return "Your chosen " + std::string(label) + " binary is not there or not executable: " + *chosen;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (auto word : words) {
    if (text.find(word) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> find_claude_cli() { return find_cli(CliAgent::kClaude); }
std::optional<std::string> find_codex_cli() { return find_cli(CliAgent::kCodex); }
std::optional<std::string> check_claude_bin() { return check_cli(CliAgent::kClaude, "Claude"); }
std::optional<std::string> check_codex_bin() { return check_cli(CliAgent::kCodex, "Codex"); }

std::vector<std::string> claude_oneshot_args(const ModelRequest& request, const std::optional<std::string>& model) {
  std::vector<std::string> args = {"-p", "--output-format", "json"};
  if (request.system) {
    args.push_back("--append-system-prompt");
    args.push_back(*request.system);
  }
  if (model) {
    args.push_back("--model");
    args.push_back(*model);
  }
  return args;
}

ClaudeResult read_claude_result(std::string_view output) {
  ClaudeResult result;
  auto read = read_json_text<nlohmann::json>(output);
  // Output that is not JSON is taken whole as the answer, with no token counts and no error.
  if (!read) {
    result.text = std::string(output);
    return result;
  }
  const nlohmann::json parsed = std::move(*read);
  // The type and key are checked first because operator[] on a const JSON value must not be given
  // a missing key. A JSON reply without a string "result" leaves the text empty.
  if (parsed.is_object() && parsed.contains("result") && parsed["result"].is_string()) {
    result.text = parsed["result"].get<std::string>();
  }
  if (parsed.is_object() && parsed.contains("usage")) {
    const auto& usage = parsed["usage"];
    result.input_tokens = claude_input_tokens(usage);
    result.output_tokens = usage_count(usage, "output_tokens");
  }
  // A missing flag reads as null, which does not equal true, so only a real JSON true marks an
  // error. The object check comes first because value() throws on any other type.
  if (parsed.is_object() && parsed.value("is_error", nlohmann::json()) == true) {
    result.error = result.text.empty() ? std::string("the CLI reported an error") : result.text;
  }
  return result;
}

std::vector<std::string> codex_oneshot_args(std::string_view model, std::string_view system,
                                            const std::filesystem::path& folder) {
  std::vector<std::string> args = {"exec", "--json", "--skip-git-repo-check", "-m", std::string(model), "-C",
                                   make_valid_utf8(folder.string())};
  // Blank text drops the option here, while the Claude call above keeps an empty system text.
  // Quoting keeps line breaks and quotation marks inside the one configuration value.
  if (!trim(system).empty()) {
    args.push_back("-c");
    args.push_back("developer_instructions=" + toml_quote(system));
  }
  args.insert(args.end(), {"--ephemeral", "-c", "model_reasoning_effort=\"low\"", "-"});
  return args;
}

std::vector<std::string> claude_stream_args(const std::optional<std::filesystem::path>& system_file,
                                            const std::optional<std::string>& model,
                                            const std::optional<std::filesystem::path>& mcp_config,
                                            CliIsolation isolation) {
  std::vector<std::string> args = {"-p",
                                   "--output-format",
                                   "stream-json",
                                   "--verbose",
                                   "--include-partial-messages",
                                   "--permission-mode",
                                   "acceptEdits",
                                   "--disallowed-tools",
                                   "Task"};
  if (system_file) args.insert(args.end(), {"--append-system-prompt-file", system_file->string()});
  if (model) args.insert(args.end(), {"--model", *model});
  if (mcp_config) args.insert(args.end(), {"--mcp-config", mcp_config->string()});
  // Isolation only adds switches; the tool server file given above stays in the arguments.
  if (isolation == CliIsolation::kIsolated) args.insert(args.end(), {"--setting-sources", "", "--strict-mcp-config"});
  return args;
}

std::vector<std::string> codex_exec_args(std::string_view model, const std::filesystem::path& folder,
                                         CliIsolation isolation, const std::optional<std::string>& mcp_url) {
  // The folder is made valid UTF-8 before it joins the arguments, so a name with stray bytes is
  // passed in altered form.
  std::vector<std::string> args = {"exec",  "--json", "--skip-git-repo-check", "--sandbox", "workspace-write",
                                   "--ask-for-approval", "never", "-m", std::string(model), "-C",
                                   make_valid_utf8(folder.string())};
  if (isolation == CliIsolation::kIsolated) {
    args.insert(args.end(), {"--ignore-user-config", "--ignore-rules", "--ephemeral"});
  } else {
    args.insert(args.end(), {"--disable", "multi_agent"});
  }
  // Each "-c" carries one key=value pair. The second pair holds the name of the environment
  // variable, not the token, so the secret stays out of the argument list.
  if (mcp_url) {
    args.insert(args.end(), {"-c", "mcp_servers.kelm.url=" + toml_quote(*mcp_url), "-c",
                             "mcp_servers.kelm.bearer_token_env_var=" + toml_quote(kMcpTokenVariable)});
  }
  args.push_back("-");
  return args;
}

// Matching runs on the whole lowercased text, while the detail shown keeps the original case and
// at most 300 characters. The first matching test wins, so the order matters: "Rate limit reached
// for this model, which is not supported" is reported as rate limited and never gets to the model
// test.
ModelError classify_codex_failure(std::string_view text) {
  const std::string lower = to_lower(text);
  const std::string detail = cut_chars(text, 300);
  using Kind = ModelError::Kind;
  if (contains_any(lower, {"401", "unauthorized", "not logged in"})) {
    return {Kind::kUnavailable, ErrorKind::kNotSignedIn,
            "Codex is not signed in. Run `codex login` in a terminal to use your ChatGPT subscription, or add an "
            "OpenAI key in Integrations \u203a AI."};
  }
  if (contains_any(lower, {"usage limit", "rate limit", "quota"})) {
    return {Kind::kUnavailable, ErrorKind::kRateLimited, "Codex is out of capacity right now: " + detail};
  }
  // Both parts are required, because "does not exist" alone could be about a file or a folder.
  if (lower.find("model") != std::string::npos && contains_any(lower, {"not supported", "does not exist"})) {
    return {Kind::kUnavailable,
            "Codex cannot run that model on your plan. Choose another in Integrations \u203a AI. (" + detail + ")"};
  }
  return {Kind::kFailed, "Codex failed: " + detail};
}

Result<PrivateFolder> PrivateFolder::make() {
  std::error_code error;
  std::filesystem::path base = std::filesystem::temp_directory_path(error);
  if (error) base = "/tmp";
  // mkdtemp needs a writable string ending in six X characters and replaces them in place, so
  // after the call pattern holds the real folder's path.
  std::string pattern = (base / "kelm-agent-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return fail("could not make a private folder for the agent: " + std::string(std::strerror(errno)));
  }
  return PrivateFolder(std::filesystem::path(pattern));
}

PrivateFolder::~PrivateFolder() {
  // A moved-from object has an empty path. Without this test it would go on to a removal, though
  // the folder now belongs to the object it was moved into.
  if (path_.empty()) return;
  std::error_code ignored;
  // The error_code form reports a failed removal instead of throwing, which a destructor must not
  // do; the folder may then stay behind.
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace kelm::model
