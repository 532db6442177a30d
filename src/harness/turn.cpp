/*
 * Drives one chat turn from its messages to a closing event. run_turn builds the tool context, the
 * tool set and the conversation, then awaits turn_step_loop, which alternates between asking the
 * model and running the tools it calls through handle_call. Replies and tool results are appended
 * to the one conversation, so the next request carries them. The loop reports its failures to the
 * sink itself and returns `stopped`, which is why run_turn stays silent on that outcome.
 * Cancelling and steering both come in through the shared RunControl.
 */
#include "harness/turn.h"

#include <algorithm>

#include "core/fence.h"
#include "harness/delegate.h"
#include "harness/prompt.h"
#include "harness/run_registry.h"
#include "harness/shaping.h"
#include "model/local_server.h"
#include "model/usage.h"
#include "net/shared_clients.h"
#include "tools/run_tool.h"

namespace kelm::harness {

namespace asio = boost::asio;

namespace {

// Goes into the conversation as a user message for the model to read; the three texts below go to
// the sink instead.
constexpr std::string_view kNudge =
    "You answered without checking. Call the tool that would tell you, then answer only from what it returns.";
constexpr std::string_view kSteerLate = "arrived after the last round \u2014 it will be read with your next message";
constexpr std::string_view kUnchecked = "answered without checking \u2014 treat as unverified";
constexpr std::string_view kNoTools = "the model asked for a tool, but it has none";

// Stands for a cancel and for a failure alike. On a failure the error event has to be sent first,
// because run_turn sends nothing for a stopped outcome.
TurnOutcome stopped() {
  TurnOutcome outcome;
  outcome.stopped = true;
  return outcome;
}

// One call of a tool round: after outside text, a call that acts for the founder first waits for
// their approval; its result is fenced when it carries someone else's text.
asio::awaitable<tools::ToolResult> handle_call(const LoopContext& loop, tools::ToolContext& context,
                                               const ModelToolCall& call, const EventSink& sink) {
  if (call.refusal) co_return tools::tool_error(*call.refusal);
  // delegate_tool_def is added to the definitions but not to tool_set.names, so the name is
  // matched here, before the lookup below. When delegation was not offered, the call falls through
  // and is treated like any other name.
  if (call.name == "delegate" && loop.delegation_offered) {
    auto delegated = delegate_call(loop, context, call.arguments, sink);
    co_return co_await std::move(delegated);
  }
  // Offered tools only: a name outside the set is refused by run_tool without a question.
  const bool offered = std::find(loop.tool_set.names.begin(), loop.tool_set.names.end(),
                                 call.name) != loop.tool_set.names.end();
  if (offered) {
    auto asked = approve_call(loop.outside, call.name, call.arguments);
    std::optional<tools::ToolResult> refused = co_await std::move(asked);
    if (refused) co_return std::move(*refused);
  }
  auto ran = tools::run_tool(loop.tool_set, context, call.name, call.arguments);
  tools::ToolResult result = co_await std::move(ran);
  // Has to follow the run and precede the next call: approve_call consults the same guard, so what
  // this result brought in counts from then on.
  take_in_result(loop.outside, call.name, result);
  co_return result;
}

}  // namespace

// Ends in one of three ways: a reply without tool calls becomes the answer, a cancel or reported
// failure gives `stopped`, and running out of steps gives `gave_up`. The tool context and
// conversation are held by reference, so the caller must keep both alive until the awaitable
// finishes.
asio::awaitable<TurnOutcome> turn_step_loop(LoopContext loop, std::vector<nlohmann::json> definitions,
                                            tools::ToolContext& tool_context, nlohmann::json& conversation,
                                            EventSink sink) {
  bool nudged = false;
  int notes_given = 0;
  const bool has_tools = !loop.tool_set.names.empty() || loop.delegation_offered;
  std::optional<std::vector<nlohmann::json>> offered;
  // Left unset when there are no definitions, so that the model is asked without tools on every
  // step.
  if (!definitions.empty()) offered = std::move(definitions);
  for (int step = 0; step < kTurnSteps; ++step) {
    if (cancelled(loop.control)) co_return stopped();
    drain_steering(loop.steering_enabled, loop.control.get(), tool_context.founders_words, conversation);
    // With nine steps, tools are offered on steps 0 to 7; step 8 is asked without them, to get an
    // answer out of what has been gathered.
    const bool tools_now = offered.has_value() && step < kTurnSteps - 1;
    // The cap is looked at before every request, not once per turn, since one turn can make up to
    // nine. A local model has no provider and skips it.
    if (loop.provider) {
      if (auto refusal = model::check_daily_cap(tool_context.store, loop.provider->provider)) {
        send_run_event(sink, ErrorEvent{*refusal});
        co_return stopped();
      }
    }
    // Every awaitable is named before it is awaited: g++ 12 destroys a temporary inside a
    // co_await expression twice.
    std::optional<std::vector<nlohmann::json>> step_tools;
    // A copy, because the call below consumes its argument and later steps need the definitions
    // again.
    if (tools_now) step_tools = offered;
    auto asked = stream_model_reply(loop.client, loop.provider, loop.server_address, loop.model, conversation, sink,
                                    std::move(step_tools), loop.control);
    Result<StreamedReply> streamed = co_await std::move(asked);
    if (!streamed) {
      send_run_event(sink, ErrorEvent{streamed.error()});
      co_return stopped();
    }
    // A cancel may have come while the reply was streaming; the reply is then dropped before any
    // of its tool calls run.
    if (cancelled(loop.control)) co_return stopped();
    StreamedReply& reply = *streamed;

    if (reply.tool_calls.empty()) {
      // Happens at most once a turn, and only while tools are on offer, so at least one more step
      // follows. The unchecked answer is appended before the nudge, so the model sees what it is
      // being asked to redo.
      if (tools_now && !nudged && asks_to_check(loop.last_user_text) && !is_refusal(reply.text)) {
        nudged = true;
        conversation.push_back({{"role", "assistant"}, {"content", reply.text}});
        conversation.push_back({{"role", "user"}, {"content", kNudge}});
        continue;
      }
      // A message that came in during the reply would miss this turn if the answer ended it. The
      // answer is kept as an assistant message, the new text is drained after it and the loop asks
      // again; on step 8 no request is left, so only a notice is sent.
      if (loop.steering_enabled && loop.control && loop.control->has_steering()) {
        if (step < kTurnSteps - 1) {
          conversation.push_back({{"role", "assistant"}, {"content", reply.text}});
          drain_steering(true, loop.control.get(), tool_context.founders_words, conversation);
          continue;
        }
        send_run_event(sink, ToolDoneEvent{"steer", std::string(kSteerLate), false, {}});
      }
      if (nudged) send_run_event(sink, ToolDoneEvent{"check", std::string(kUnchecked), false, {}});
      TurnOutcome outcome;
      outcome.eval_count = reply.eval_count;
      outcome.tokens_per_second = reply.tokens_per_second;
      outcome.text = std::move(reply.text);
      co_return outcome;
    }

    if (!has_tools) {
      send_run_event(sink, ErrorEvent{std::string(kNoTools)});
      co_return stopped();
    }
    // The assistant message with the calls must come before their results, so that the tool
    // messages below have something to answer.
    conversation.push_back(
        {{"role", "assistant"}, {"content", reply.text}, {"tool_calls", tool_calls_json(reply.tool_calls)}});
    std::vector<FailedCall> failed;
    for (const auto& call : reply.tool_calls) {
      send_run_event(sink, ToolStartEvent{call.name});
      auto handled = handle_call(loop, tool_context, call, sink);
      tools::ToolResult result = co_await std::move(handled);
      if (!result.ok) failed.push_back({call.name, result.summary});
      send_run_event(sink, ToolDoneEvent{call.name, result.summary, result.ok, result.sources});
      // Only the model's copy is clipped to the budget; the sink was given the summary.
      nlohmann::json message = {
          {"role", "tool"}, {"tool_name", call.name}, {"content", clip_for_model(result.text, kToolResultBudget)}};
      // Set only when the model gave the call an id; otherwise tool_name alone ties the result to
      // its call.
      if (call.id) message["tool_call_id"] = *call.id;
      conversation.push_back(std::move(message));
    }
    // Comes after all results of the round, so the note does not split the calls from their
    // answers.
    if (auto note = rejected_call_note(failed, notes_given, 1)) {
      conversation.push_back({{"role", "user"}, {"content", *note}});
      ++notes_given;
    }
  }
  TurnOutcome outcome;
  outcome.gave_up = true;
  co_return outcome;
}

asio::awaitable<void> run_turn(TurnContext context, std::optional<std::filesystem::path> folder,
                               std::optional<ProviderAccess> provider, EventSink sink,
                               std::shared_ptr<RunControl> control) {
  // Points into `context`, which the coroutine holds by value, so it stays valid across the
  // awaits.
  const agents::Agent* agent = context.agent ? &*context.agent : nullptr;
  agents::TurnScope scope = agents::turn_scope(agent, context.store, context.messages);

  tools::ToolContext tool_context;
  tool_context.account = scope.account;
  tool_context.granted_scopes = context.scopes;
  tool_context.founders_words = std::move(scope.user_turns);
  tool_context.folder = folder;
  tool_context.store = context.store;
  tool_context.session = context.auth;
  tool_context.acting_agent = context.agent;
  tool_context.claude_model = context.claude_model;

  tools::ToolSet tool_set = tools::build_tool_set(scope.tier, tool_context);
  // Copied before tool_set is moved into the loop context further down.
  std::vector<nlohmann::json> definitions = tool_set.definitions;
  // Needs someone watching, and a store or a folder for a helper to work with.
  const bool delegation = !context.not_interactive && (context.store != nullptr || folder.has_value());
  if (delegation) definitions.push_back(delegate_tool_def());

  nlohmann::json conversation = nlohmann::json::array();
  for (const auto& message : context.messages) {
    conversation.push_back({{"role", message.role}, {"content", message.content}});
  }
  system_prompt(conversation, tool_set, context.store, scope.account);

  std::string last_user_text;
  // Walks from the newest message back, so for user, assistant, user it takes the third. Without a
  // user message the text stays empty.
  for (auto it = context.messages.rbegin(); it != context.messages.rend(); ++it) {
    if (it->role == "user") {
      last_user_text = it->content;
      break;
    }
  }

  // The result is dropped on purpose of flow: the turn goes on to the loop either way, and the
  // loop reports a request that fails.
  if (!provider) {
    auto ensured = model::ensure_ollama_running(context.server_address);
    (void)co_await std::move(ensured);
  }

  LoopContext loop;
  loop.server_address = context.server_address;
  loop.model = context.model;
  loop.last_user_text = std::move(last_user_text);
  loop.control = control;
  loop.client = net::turn_http_client();
  loop.provider = std::move(provider);
  loop.tool_set = std::move(tool_set);
  loop.not_interactive = context.not_interactive;
  loop.delegation_offered = delegation;
  loop.steering_enabled = true;
  // Only someone watching the chat can approve a call; an unattended run is refused it.
  if (!context.not_interactive) loop.outside.control = control;
  loop.outside.ask = sink;

  auto looped = turn_step_loop(std::move(loop), std::move(definitions), tool_context, conversation, sink);
  TurnOutcome outcome = co_await std::move(looped);
  // Checked again here because a cancel can come after the loop's last look at it; no done event
  // may follow one.
  if (outcome.stopped || cancelled(control)) co_return;
  if (outcome.gave_up) {
    send_run_event(sink, ErrorEvent{"gave up after " + std::to_string(kTurnSteps - 1) + " rounds of tool calls"});
    co_return;
  }
  send_run_event(sink, DoneEvent{outcome.eval_count, outcome.tokens_per_second});
}

}  // namespace kelm::harness
