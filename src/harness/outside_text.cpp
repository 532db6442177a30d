/*
 * Decides whether a tool call may run once outside text has come in, and records when it does.
 * take_in_result fences such a result and sets the guard's shared mark; approve_call reads that
 * mark before a later call and either lets it through, returns a failed result, or suspends until
 * the founder answers. approval_prompt words the question from the same name and arguments that
 * were checked.
 */
#include "harness/outside_text.h"

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/fence.h"
#include "core/text.h"
#include "harness/delegate.h"
#include "harness/run_registry.h"
#include "tools/run_tool.h"
#include "tools/tool_table.h"

namespace kelm::harness {

namespace asio = boost::asio;

namespace {

// Enough for any address or summary the founder needs to judge; a longer value is itself worth
// noticing, and the count says how much was left out.
constexpr std::size_t kShownValueChars = 2000;

// Strings appear without JSON quotes, other values as compact JSON, with invalid UTF-8 replaced
// because dump would otherwise throw. A text of 2500 characters shows its first 2000 and then
// "(500 more characters)".
std::string shown_value(const nlohmann::json& value) {
  std::string text = value.is_string()
                         ? value.get<std::string>()
                         : value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const std::size_t count = char_count(text);
  if (count <= kShownValueChars) return text;
  return cut_chars(text, kShownValueChars) +
         fmt::format("\u2026 ({} more characters)", count - kShownValueChars);
}

}  // namespace

std::string approval_prompt(std::string_view name, const nlohmann::json& arguments) {
  std::string text = fmt::format(
      "Kelm has read text from outside this conversation (mail, a web page or a file) and now "
      "wants to run {}. Let it?\n",
      name);
  // Null arguments add nothing, and any other non-object becomes a single line, since only an
  // object has keys to list.
  if (!arguments.is_object()) {
    if (!arguments.is_null()) text += "\narguments: " + shown_value(arguments);
    return text;
  }
  for (const auto& [key, value] : arguments.items()) text += "\n" + key + ": " + shown_value(value);
  return text;
}

asio::awaitable<std::optional<tools::ToolResult>> approve_call(OutsideTextGuard guard,
                                                               std::string name,
                                                               nlohmann::json arguments) {
  if (!tools::acts_for_the_founder(name) || !guard.has_taken_in()) co_return std::nullopt;
  // A call its own checks refuse is answered so at once: the founder is never asked to approve
  // what would not run anyway.
  auto refused = tools::refusal_before_approval(name, arguments);
  if (std::optional<tools::ToolResult> refusal = co_await std::move(refused)) co_return refusal;
  if (!guard.control) {
    co_return tools::tool_error(fmt::format(
        "`{}` needs your approval once outside text has come in, and this run has no one to ask. "
        "You can do it yourself in Kelm.",
        name));
  }
  const std::string call_id = new_uuid();
  const std::string prompt = approval_prompt(name, arguments);
  // The question carries the same call_id the wait is keyed on. The lambda captures by reference,
  // which holds across the co_await because the locals and the by-value parameters live in the
  // coroutine frame.
  auto answered = wait_for_answer(guard.control, call_id, kApprovalWait, [&] {
    send_run_event(guard.ask, ApprovalRequiredEvent{call_id, name, prompt});
  });
  const bool approved = co_await std::move(answered);
  // A yes does not revive a run that was cancelled while the question was open.
  if (!approved || guard.control->cancelled()) {
    co_return tools::tool_error(fmt::format("you did not approve `{}`, so it was not run.", name));
  }
  co_return std::nullopt;
}

void take_in_result(const OutsideTextGuard& guard, std::string_view name,
                    tools::ToolResult& result) {
  // Failed results and tools without an outside kind leave both the text and the mark untouched.
  if (!result.ok) return;
  const auto kind = tools::tool_outside_kind(name);
  if (!kind) return;
  result.text = fence_untrusted(*kind, {{"tool", std::string(name)}}, result.text);
  guard.took_in();
}

}  // namespace kelm::harness
