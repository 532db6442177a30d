/*
 * Sends one prompt to a paid provider, through its HTTP API or its command-line program, and turns
 * the outcome into a ModelReply or a ModelError. call_provider_or_cli is the way in: it maps the
 * route to a provider, stops at the daily cap, then picks one of three paths by the provider's
 * flavour. The paths share the provider time limit from call_limits() and end alike, with trimmed
 * text that must not be empty. Token counts travel back in the reply and are recorded in one
 * place, after the path has returned.
 */
#include "model/provider_call.h"

#include <nlohmann/json.hpp>

#include "core/json_reader.h"
#include "core/text.h"
#include "model/catalogue.h"
#include "model/cli_agents.h"
#include "model/cli_stream.h"
#include "model/limits.h"
#include "model/provider_api.h"
#include "model/usage.h"
#include "net/endpoints.h"
#include "netlog/http.h"
#include "platform/keychain.h"
#include "platform/process.h"
#include "store/log_stores.h"

namespace kelm::model {

namespace asio = boost::asio;

namespace {

using Kind = ModelError::Kind;

// Whole seconds, rounded down: a limit of 1500 ms reads "1". The limit is read when the sentence
// is built.
std::string limit_text() {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(call_limits().provider).count());
}

std::string api_base(Provider provider) {
  const net::Endpoints& e = net::endpoints();
  return provider == Provider::kOpenai ? e.openai : e.anthropic;
}

// Both cases are kUnavailable; the cause's own kind is passed on, so a caller can still tell a
// timeout from a failed connection.
ModelError unreachable(Provider provider, const Error& cause) {
  const std::string label(api_label(provider));
  if (net::is_timeout_error(cause)) {
    return {Kind::kUnavailable, cause.kind(),
            label + " did not answer within " + limit_text() + "s. (" + cause + ")"};
  }
  return {Kind::kUnavailable, cause.kind(),
          "Could not reach " + label + ". Are you online? (" + cause + ")"};
}

// The parameters are references held across a suspension, so the caller must keep them alive until
// this finishes; call_provider_or_cli does so by awaiting it with its own locals.
asio::awaitable<ModelResult<ModelReply>> call_api(Provider provider, const ModelRequest& request,
                                                  const std::optional<std::string>& kept_model,
                                                  std::vector<netlog::HttpCallRecord>* held) {
  const std::string label(api_label(provider));
  auto key = platform::load_provider_api_key(provider);
  if (!key) co_return model_fail(Kind::kUnavailable, "No " + label + " key is saved. Add one in Integrations \u203a AI.");
  const std::string model = kept_model.value_or(std::string(default_model(provider)));
  const std::string system = request.system.value_or("");
  const nlohmann::json messages = messages_to_json({{"user", request.prompt}});
  // With no limit in the request, Anthropic is asked for 1024 tokens, while an OpenAI reasoning
  // model gets 1024 + 4096 = 5120, so that its reasoning does not use up the room for the answer.
  const std::uint32_t max_tokens = request.max_tokens.value_or(1024);
  const nlohmann::json body =
      provider == Provider::kOpenai
          ? openai_oneshot_body(model, system, messages, openai_output_budget(model, max_tokens),
                                openai_reasoning_effort(model), false)
          : anthropic_oneshot_body(model, system, messages, max_tokens, request.temperature, false);
  net::HttpRequest http = provider_request(provider, api_base(provider), *key, body);
  http.connect_timeout = std::chrono::seconds(10);
  http.total_timeout = call_limits().provider;
  // Idle time equals total time because a one-shot answer may send nothing until the model has
  // finished; a shorter idle limit would cut off a slow but working call.
  http.idle_timeout = call_limits().provider;
  Result<net::HttpResponse> reply = fail("the request was not sent");
  if (held == nullptr) {
    reply = co_await netlog::send_logged(std::move(http));
  } else {
    // Copied before the request is moved into the sender, since the record below still needs them.
    std::string method = http.method;
    std::string url = http.url;
    netlog::TimedReply timed = co_await netlog::send_timed(std::move(http));
    // The record is made while timed still holds its reply, so this must come before the move on
    // the next line. It is also added ahead of the failure checks, so a call that failed leaves
    // its record too.
    held->push_back(netlog::timed_reply_record(std::move(method), std::move(url), timed));
    reply = std::move(timed.reply);
  }
  if (!reply) co_return std::unexpected(unreachable(provider, reply.error()));
  const std::string text = make_valid_utf8(reply->body);
  // Checked before parsing, because an error body need not be JSON and the status says more than a
  // parse failure would.
  if (reply->status < 200 || reply->status > 299) {
    co_return std::unexpected(provider_http_error(provider, reply->status, text));
  }
  auto read = read_json_text<nlohmann::json>(text);
  if (!read) {
    co_return model_fail(
        Kind::kFailed,
        label + " sent an answer Kelm could not read. Kelm will try again on the next pass.",
        "could not read " + label + "'s answer: " + read.error());
  }
  const nlohmann::json parsed = std::move(*read);
  const ProviderAnswer answer = provider == Provider::kOpenai ? read_openai_reply(parsed) : read_anthropic_reply(parsed);
  ModelReply out;
  out.text = trim(answer.text);
  if (out.text.empty()) co_return model_fail(Kind::kEmpty, model + " returned nothing");
  out.route = route_of(provider);
  // The name the service reports wins over the one asked for; a missing or non-string "model"
  // falls back to the latter.
  out.model = parsed.is_object() && parsed.contains("model") && parsed["model"].is_string()
                  ? parsed["model"].get<std::string>()
                  : model;
  out.input_tokens = answer.input_tokens;
  out.output_tokens = answer.output_tokens;
  out.truncated = answer.truncated;
  co_return out;
}

asio::awaitable<ModelResult<ModelReply>> call_claude_cli(const ModelRequest& request,
                                                         const std::optional<std::string>& kept_model) {
  auto program = find_claude_cli();
  if (!program) {
    // A problem found by check_claude_bin is reported in place of the general "not found"
    // sentence.
    if (auto problem = check_claude_bin()) co_return model_fail(Kind::kUnavailable, *problem);
    co_return model_fail(Kind::kUnavailable,
                         "The Claude CLI was not found on this machine. Install it, or choose a local model.");
  }
  auto folder = PrivateFolder::make();
  if (!folder) co_return model_fail(Kind::kUnavailable, "could not start Claude CLI: " + folder.error());
  platform::ProcessCall call;
  call.program = *program;
  call.args = claude_oneshot_args(request, kept_model);
  call.working_dir = folder->path();
  call.input = request.prompt;
  call.deadline = call_limits().provider;
  auto run = co_await platform::run_process_async(std::move(call));
  if (!run) co_return model_fail(Kind::kUnavailable, "could not start Claude CLI: " + run.error());
  // Tested before the exit code, so that a run stopped at the deadline is reported as a timeout
  // and not as an ordinary bad exit.
  if (run->timed_out) {
    co_return model_fail(Kind::kFailed, ErrorKind::kTimeout,
                         "Claude did not answer within " + limit_text() + "s");
  }
  if (run->exit_code != 0) {
    const std::string detail = cut_chars(trim(make_valid_utf8(run->err)), 300);
    // These phrases turn a bad exit into kUnavailable with kRateLimited; other bad exits stay
    // kFailed.
    if (detail.find("usage limit") != std::string::npos || detail.find("rate limit") != std::string::npos ||
        detail.find("quota") != std::string::npos) {
      co_return model_fail(Kind::kUnavailable, ErrorKind::kRateLimited,
                           "Claude is out of capacity right now: " + detail);
    }
    co_return model_fail(Kind::kFailed, "Claude exited " + std::to_string(run->exit_code) + ": " + detail);
  }
  ClaudeResult result = read_claude_result(trim(make_valid_utf8(run->out)));
  // A run that exits with 0 can still report an error inside its result.
  if (result.error) co_return model_fail(Kind::kFailed, "Claude could not finish: " + *result.error);
  ModelReply out;
  out.text = trim(result.text);
  if (out.text.empty()) co_return model_fail(Kind::kEmpty, "Claude returned nothing");
  out.route = Route::kClaude;
  // Without a kept model no name is known here, so the reply carries this label.
  out.model = kept_model.value_or("claude (default)");
  out.input_tokens = result.input_tokens;
  out.output_tokens = result.output_tokens;
  co_return out;
}

asio::awaitable<ModelResult<ModelReply>> call_codex_cli(const ModelRequest& request,
                                                        const std::optional<std::string>& kept_model) {
  // Unlike the Claude path, a model is always named here, so the reply can state it.
  const std::string model = kept_model.value_or(std::string(default_model(Provider::kOpenai)));
  auto program = find_codex_cli();
  if (!program) {
    if (auto problem = check_codex_bin()) co_return model_fail(Kind::kUnavailable, *problem);
    co_return model_fail(Kind::kUnavailable,
                         "The Codex CLI was not found on this machine. Install it (npm i -g @openai/codex), or add "
                         "an OpenAI key in Integrations \u203a AI.");
  }
  auto folder = PrivateFolder::make();
  if (!folder) co_return model_fail(Kind::kUnavailable, "could not start Codex: " + folder.error());
  platform::ProcessCall call;
  call.program = *program;
  call.args = codex_oneshot_args(model, request.system.value_or(""), folder->path());
  call.working_dir = folder->path();
  call.input = request.prompt;
  call.deadline = call_limits().provider;
  auto run = co_await platform::run_process_async(std::move(call));
  if (!run) co_return model_fail(Kind::kUnavailable, "could not start Codex: " + run.error());
  if (run->timed_out) {
    co_return model_fail(Kind::kFailed, ErrorKind::kTimeout,
                         "Codex did not answer within " + limit_text() + "s");
  }
  CodexStream stream;
  const std::string out_text = make_valid_utf8(run->out);
  // A view into out_text, which must stay unchanged while the lines are read. "a\r\nb" yields "a",
  // then "b".
  std::string_view rest = out_text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    (void)parse_codex_output(stream, line);
    // The last line may lack a newline. Without this break, npos + 1 would wrap to 0, nothing
    // would be removed and the loop would not end.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  // A failure in the stream outweighs text already received and an exit code of 0.
  if (stream.failure) co_return std::unexpected(classify_codex_failure(*stream.failure));
  ModelReply out;
  out.text = trim(stream.text);
  // Text counts as an answer even when the exit code is not 0, which is why the code is looked at
  // afterwards.
  if (!out.text.empty()) {
    out.route = Route::kOpenai;
    out.model = model;
    out.input_tokens = stream.input_tokens;
    out.output_tokens = stream.output_tokens;
    co_return out;
  }
  if (run->exit_code == 0) co_return model_fail(Kind::kEmpty, "Codex returned nothing");
  // The stream's last error is preferred; standard error is used when the stream gave none.
  co_return std::unexpected(
      classify_codex_failure(stream.last_error ? *stream.last_error : trim(make_valid_utf8(run->err))));
}

}  // namespace

// The request is taken by value so that it lives in this coroutine while the helpers refer to it.
// Records are added to held on the API path; the command-line paths leave it untouched.
asio::awaitable<ModelResult<ModelReply>> call_provider_or_cli(ModelRequest request, Route route,
                                                             std::vector<netlog::HttpCallRecord>* held) {
  const auto provider = provider_of(route);
  if (!provider) co_return model_fail(Kind::kFailed, std::string(to_string(route)) + " is not a paid route");
  // The process's own usage log: the router sits below every command, pass, turn and tool that
  // calls a model, and a day's token cap counts the calls of them all.
  store::Store* usage = store::usage_log_store();
  if (auto refusal = check_daily_cap(usage, *provider)) co_return model_fail(Kind::kUnavailable, *refusal);
  const Flavour flavour = provider_flavour(usage, *provider);
  std::optional<std::string> kept_model;
  // A model that does not belong to the route is dropped without an error, and the path's default
  // applies.
  if (request.model && model_fits_route(route, *request.model)) kept_model = request.model;

  ModelResult<ModelReply> reply = model_fail(Kind::kFailed, "the call was not made");
  if (flavour == Flavour::kApi) {
    reply = co_await call_api(*provider, request, kept_model, held);
  } else if (*provider == Provider::kClaude) {
    reply = co_await call_claude_cli(request, kept_model);
  } else {
    reply = co_await call_codex_cli(request, kept_model);
  }
  // A failed call records nothing; a count missing from a successful reply is recorded as 0.
  if (reply) record_provider_usage(*provider, flavour, reply->input_tokens.value_or(0), reply->output_tokens.value_or(0));
  co_return reply;
}

}  // namespace kelm::model
