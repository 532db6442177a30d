#include "harness/cli_runner.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "core/text.h"
#include "harness/cli_prompt.h"
#include "model/catalogue.h"
#include "model/usage.h"
#include "runtime/runtime.h"

namespace kelm::harness {

namespace {

bool stopped(const platform::StopCheck& stop) { return stop && stop(); }

// A new file of this user alone; an existing file or a symbolic link at the path is refused.
Result<void> write_private_file(const std::filesystem::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(std::strerror(errno));
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = errno;
      ::close(fd);
      return fail(std::strerror(error));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return fail(std::strerror(errno));
  return ok();
}

// The tool server as the `claude` agent's configuration names it. The token sits in the file's
// contents only, never in its name or on the command line.
std::string mcp_config_text(const McpEndpoint& endpoint) {
  const nlohmann::json config = {{"mcpServers",
                                  {{"kelm",
                                    {{"headers", {{"Authorization", "Bearer " + endpoint.token}}},
                                     {"type", "http"},
                                     {"url", endpoint.url}}}}}};
  return config.dump();
}

// The working folder of a run: the one given, or an empty private one that lives as long as the
// run. The founder's home folder is never an agent's root.
struct WorkFolder {
  std::optional<model::PrivateFolder> own;
  std::filesystem::path path;
};
Result<WorkFolder> work_folder(const std::optional<std::filesystem::path>& folder) {
  if (folder) return WorkFolder{std::nullopt, *folder};
  KELM_TRY(auto own, model::PrivateFolder::make());
  std::filesystem::path path = own.path();
  return WorkFolder{std::move(own), std::move(path)};
}

// Where the child changes to before it runs the agent. The child has a copy of this process's
// descriptors until the agent starts, so the descriptor's own entry in /proc leads it into the
// very folder the caller opened, not to whatever its path names by then.
std::filesystem::path start_folder(const CliRun& run, const WorkFolder& folder) {
  if (run.folder && run.folder_fd >= 0) return "/proc/self/fd/" + std::to_string(run.folder_fd);
  return folder.path;
}

// What the agent printed on standard error, for the sentence of a run it did not finish: trimmed,
// and empty when it is not UTF-8.
std::string error_text(const platform::ChildProcess& child) {
  const std::string& err = child.error_output();
  if (!valid_utf8(err)) return {};
  return trim(err);
}

// Relays every line of standard output until it ends or the run is stopped. A line that is not
// UTF-8 is read with its broken bytes replaced, and reading goes on.
template <class OnLine>
void relay_lines(platform::ChildProcess& child, const platform::StopCheck& stop, OnLine on_line) {
  while (auto line = child.read_line(stop)) {
    on_line(valid_utf8(*line) ? std::move(*line) : make_valid_utf8(*line));
  }
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (auto word : words) {
    if (text.find(word) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

Result<void> run_claude_cli(const CliRun& run, const CliEventSink& sink,
                            const platform::StopCheck& stop) {
  CliPrompt prompt = split_cli_prompt(run.messages);
  // The system text and the tool server's configuration go into files of a private folder; without
  // one the agent runs without the program's tools and reads the system text ahead of the turn.
  auto private_files = model::PrivateFolder::make();
  std::optional<std::filesystem::path> system_file;
  std::optional<std::filesystem::path> config_file;
  std::string input = std::move(prompt.transcript);
  if (private_files) {
    if (!prompt.system.empty()) {
      const auto path = private_files->path() / "system.txt";
      if (write_private_file(path, prompt.system)) system_file = path;
    }
    if (run.endpoint) {
      const auto path = private_files->path() / ("kelm-mcp-" + new_uuid() + ".json");
      if (write_private_file(path, mcp_config_text(*run.endpoint))) config_file = path;
    }
  }
  if (!prompt.system.empty() && !system_file) input = prompt.system + "\n\n" + input;

  auto folder = work_folder(run.folder);
  if (!folder) return fail("could not start Claude CLI: " + folder.error());
  platform::ChildSpec spec;
  spec.program = model::find_claude_cli().value_or("claude");
  spec.args = model::claude_stream_args(system_file, run.model, config_file, run.isolation);
  spec.working_dir = start_folder(run, *folder);
  auto child = platform::ChildProcess::start(spec);
  if (!child) return fail("could not start Claude CLI: " + child.error());
  // An agent that stopped before it read the turn (not signed in, a broken install) says why on
  // standard error, which the exit sentence below reports; a failed hand-over adds nothing to it.
  (void)child->write_input(input, stop);

  model::ClaudeStreamState state;
  bool finished = false;
  relay_lines(*child, stop, [&](std::string line) {
    for (const auto& event : model::parse_claude_line(state, line)) {
      const auto& name = event["event"];
      if (name == "done" || name == "error") finished = true;
      sink(event);
    }
  });
  model::record_provider_usage(model::Provider::kClaude, model::Flavour::kCli,
                               state.input_total.value_or(0), state.output_count.value_or(0));
  if (stopped(stop)) return ok();

  auto code = child->wait(stop);
  if (!code) {
    if (stopped(stop)) return ok();
    return fail("Claude CLI did not exit: " + code.error());
  }
  if (!finished) {
    const std::string excerpt = cut_chars(error_text(*child), 300);
    if (contains_any(excerpt, {"usage limit", "rate limit", "quota"})) {
      sink(model::error_event("Claude is out of capacity right now: " + excerpt));
    } else {
      sink(model::error_event("Claude exited " + std::to_string(*code) +
                              " without finishing: " + excerpt));
    }
  }
  return ok();
}

Result<void> run_codex_cli(const CliRun& run, const CliEventSink& sink,
                           const platform::StopCheck& stop) {
  auto program = model::find_codex_cli();
  if (!program) {
    if (auto problem = model::check_codex_bin()) return fail(*problem);
    return fail(
        "The Codex CLI was not found on this machine. Install it (npm i -g @openai/codex), or add "
        "an OpenAI key in "
        "Integrations \u203a AI.");
  }
  const CliPrompt prompt = split_cli_prompt(run.messages);
  auto folder = work_folder(run.folder);
  if (!folder) return fail("could not start Codex: " + folder.error());

  platform::ChildSpec spec;
  spec.program = *program;
  const std::string model =
      run.model.value_or(std::string(model::default_model(model::Provider::kOpenai)));
  std::optional<std::string> url;
  if (run.endpoint) url = run.endpoint->url;
  spec.args = model::codex_exec_args(model, folder->path, run.isolation, url);
  spec.working_dir = start_folder(run, *folder);
  if (run.endpoint) spec.environment.emplace_back(model::kMcpTokenVariable, run.endpoint->token);
  auto child = platform::ChildProcess::start(spec);
  if (!child) return fail("could not start Codex: " + child.error());
  // The instructions travel with the turn on standard input, ahead of the transcript.
  const std::string input =
      trim(prompt.system).empty() ? prompt.transcript : prompt.system + "\n\n" + prompt.transcript;
  if (auto handed = child->write_input(input, stop); !handed && !stopped(stop)) {
    return fail("could not hand Codex the turn: " + handed.error());
  }

  model::CodexStream stream;
  relay_lines(*child, stop, [&](std::string line) {
    if (auto event = model::parse_codex_output(stream, line)) sink(*event);
  });
  if (stopped(stop)) return ok();
  auto code = child->wait(stop);
  if (!code) {
    if (stopped(stop)) return ok();
    return fail("Codex did not exit: " + code.error());
  }
  if (!stream.finished) {
    const std::string failure = stream.last_error ? *stream.last_error : error_text(*child);
    model::ModelError classified = model::classify_codex_failure(failure);
    if (classified.kind == model::ModelError::Kind::kUnavailable) {
      sink(model::error_event(std::move(classified.message)));
    } else {
      sink(model::error_event("Codex exited " + std::to_string(*code) +
                              " without finishing: " + cut_chars(failure, 300)));
    }
  }
  model::record_provider_usage(model::Provider::kOpenai, model::Flavour::kCli,
                               stream.input_tokens.value_or(0), stream.output_tokens.value_or(0));
  return ok();
}

boost::asio::awaitable<Result<void>> run_cli_agent_process(model::Provider provider, CliRun run,
                                                           CliEventSink sink,
                                                           platform::StopCheck stop) {
  // The flag outlives this frame: a dropped coroutine sets it, and the run on the pool sees it.
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  struct DropGuard {
    std::shared_ptr<std::atomic<bool>> flag;
    ~DropGuard() { flag->store(true); }
  } guard{dropped};
  platform::StopCheck check = [dropped, stop = std::move(stop)] {
    return dropped->load() || (stop && stop());
  };
  auto job = [provider, run = std::move(run), sink = std::move(sink), check = std::move(check)] {
    return provider == model::Provider::kClaude ? run_claude_cli(run, sink, check)
                                                : run_codex_cli(run, sink, check);
  };
  runtime::Runtime* runtime = runtime::Runtime::current();
  if (runtime == nullptr) co_return job();
  co_return co_await runtime->on_blocking_pool(std::move(job));
}

}  // namespace kelm::harness
