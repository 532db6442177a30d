/*
 * Lets a running turn hand one task to a nested step loop after a person has agreed. The question
 * is filed in the RunControl as a callback that owns an AnswerSlot; an answer, or the slot's
 * destruction, reaches the waiting coroutine through a channel that is raced against a timer.
 * After a yes, delegate_call builds a separate tool context, tool set and conversation, awaits
 * turn_step_loop and turns its final text into the tool result.
 */
#include "harness/delegate.h"

#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/crypto.h"
#include "core/text.h"
#include "harness/prompt.h"
#include "harness/run_registry.h"
#include "harness/shaping.h"

namespace kelm::harness {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kNoTask = "delegate needs a task: one complete instruction for the helper.";
constexpr std::string_view kNobodyToAsk =
    "delegation needs your approval, and this run has no one to ask. Start it from a chat.";
// Also the reply when the run has no control, the wait times out or the run was cancelled, not
// just for a plain no.
constexpr std::string_view kNotApproved = "you did not approve the delegation, so it was not run.";
constexpr std::string_view kOutOfSteps = "the helper ran out of steps before producing a result.";
constexpr std::string_view kProducedNothing = "the helper produced nothing.";
constexpr std::string_view kHelperPrompt =
    "You are a focused helper Kelm handed one task to. You cannot see the conversation it came from \u2014 work "
    "only from the task as written. Use your tools to do it now; do not stop at a plan, and never invent a "
    "message, meeting, figure or person. Reply with the result and nothing else.";

using AnswerChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>;

// The sending end of one question. Dropped without an answer (a newer question under the same id
// replaced it), it closes the channel so that the waiting turn stops waiting at once. It holds the
// channel weakly: once the wait is over the channel goes with the waiter, and a late answer or a
// late drop has nothing left to touch.
struct AnswerSlot {
  explicit AnswerSlot(std::weak_ptr<AnswerChannel> c) : channel(std::move(c)) {}
  // A copy would close the channel when it was destroyed, ending the wait while the original could
  // still be answered.
  AnswerSlot(const AnswerSlot&) = delete;
  AnswerSlot& operator=(const AnswerSlot&) = delete;
  ~AnswerSlot() {
    if (answered) return;
    if (auto open = channel.lock()) open->close();
  }
  void answer(bool approved) {
    // Set even when the channel is already gone, so that the destructor does not close the channel
    // after an answer.
    answered = true;
    if (auto open = channel.lock()) (void)open->try_send(boost::system::error_code{}, approved);
  }
  std::weak_ptr<AnswerChannel> channel;
  bool answered = false;
};

// Gives tiers an order that does not depend on their enum values. A new tier needs its own rank
// here; without one it would rank 0, level with kCorpus, and pass as lower than the caller's.
int tier_rank(agents::Tier tier) {
  switch (tier) {
    case agents::Tier::kCorpus:
      return 0;
    case agents::Tier::kReach:
      return 1;
    case agents::Tier::kPipeline:
      return 2;
  }
  return 0;
}

}  // namespace

namespace {

// Files the question in the run's control; the answer arrives on the returned channel.
std::shared_ptr<AnswerChannel> file_question(RunControl& control, std::string call_id,
                                             const asio::any_io_executor& executor) {
  // Room for one value lets an answer that comes before async_receive has started wait in the
  // buffer; try_send would otherwise find no receiver and lose it.
  auto channel = std::make_shared<AnswerChannel>(executor, 1);
  auto slot = std::make_shared<AnswerSlot>(channel);
  // The shared pointer keeps the callback copyable although the slot is not. The slot dies with
  // the last copy, which is what closes the channel when the question is dropped.
  control.wait_for_approval(std::move(call_id), [slot](bool approved) { slot->answer(approved); });
  return channel;
}

asio::awaitable<bool> await_answer(std::shared_ptr<AnswerChannel> channel, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
  // The || operator waits for the first side to succeed, so a receive that threw on a closed
  // channel would leave the wait running until the deadline. as_tuple turns the error into a
  // value, which ends the race at once and cancels the timer.
  auto outcome = co_await (channel->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                           deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
  // Index 1 means that the timer finished first.
  if (outcome.index() != 0) co_return false;
  auto [error, approved] = std::get<0>(outcome);
  co_return !error && approved;
}

}  // namespace

asio::awaitable<bool> wait_for_answer(std::shared_ptr<RunControl> control, std::string call_id,
                                      std::chrono::milliseconds limit, std::function<void()> ask) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto channel = file_question(*control, std::move(call_id), executor);
  ask();
  auto answered = await_answer(std::move(channel), limit);
  co_return co_await std::move(answered);
}

// Cheap refusals come before the question, so nobody is asked about a call that could not run.
// loop and context are references read again after the wait, so the caller has to keep both alive
// until the result is back.
asio::awaitable<tools::ToolResult> delegate_call(const LoopContext& loop, const tools::ToolContext& context,
                                                 nlohmann::json arguments, EventSink sink) {
  const std::string task = trim(tools::text_or_empty(arguments, "task"));
  if (task.empty()) co_return tools::tool_error(std::string(kNoTask));
  if (loop.not_interactive) co_return tools::tool_error(std::string(kNobodyToAsk));
  if (!loop.control) co_return tools::tool_error(std::string(kNotApproved));

  // A fresh id for each call keeps one delegation's question from replacing another's in the same
  // run.
  const std::string call_id = new_uuid();
  auto control = loop.control;
  auto answered = wait_for_answer(control, call_id, kApprovalWait, [&] {
    send_run_event(sink, ApprovalRequiredEvent{call_id, "delegate", "Let Kelm delegate this to a helper?\n\n" + task});
  });
  const bool approved = co_await std::move(answered);
  // The wait does not end on a cancel, so a yes may arrive for a run cancelled in the meantime; it
  // is refused here.
  if (!approved || control->cancelled()) co_return tools::tool_error(std::string(kNotApproved));

  agents::Tier tier = loop.tool_set.tier;
  if (auto asked = tools::text_arg(arguments, "tier")) {
    // The request can lower the tier but not raise it. For a caller at kReach, asking for kCorpus
    // gives kCorpus, while kPipeline or an unknown name leaves kReach.
    if (auto parsed = agents::parse_tier(*asked); parsed && tier_rank(*parsed) < tier_rank(tier)) tier = *parsed;
  }

  // Works on a copy so the caller's context keeps its values. Both fields are cleared before the
  // tool set is built from it, so the helper's tools do not start from the caller's words or
  // agent.
  tools::ToolContext helper_context = context;
  helper_context.founders_words.clear();
  helper_context.acting_agent.reset();
  tools::ToolSet helper_tools = tools::build_tool_set(tier, helper_context);
  // Copied out now because helper_tools is moved into the helper's loop context below.
  std::vector<nlohmann::json> definitions = helper_tools.definitions;
  nlohmann::json conversation = nlohmann::json::array(
      {{{"role", "system"}, {"content", kHelperPrompt}}, {{"role", "user"}, {"content", task}}});
  system_prompt(conversation, helper_tools, helper_context.store, helper_context.account);

  LoopContext helper = loop;
  helper.last_user_text = task;
  helper.tool_set = std::move(helper_tools);
  // Keeps the helper from being offered delegation in its turn, so nesting stays at one level.
  helper.delegation_offered = false;
  helper.steering_enabled = false;
  auto looped = turn_step_loop(std::move(helper), std::move(definitions), helper_context, conversation, EventSink{});
  TurnOutcome outcome = co_await std::move(looped);

  std::string text = trim(outcome.text);
  // Only blank text is a failure, and gave_up then picks the message. A helper that gave up but
  // left some text still returns that text as its result.
  if (text.empty()) co_return tools::tool_error(std::string(outcome.gave_up ? kOutOfSteps : kProducedNothing));
  tools::ToolResult result;
  result.summary = "delegated: " + first_line_summary(text);
  result.text = std::move(text);
  co_return result;
}

}  // namespace kelm::harness
