#pragma once
// What a turn or a run has taken in from outside, and the founder's say over what it does next.
// Text written by someone else (a mail, a web page, a file, an earlier model's words) may try to
// steer the model; once any has come in, a call that acts for the founder (tools::
// acts_for_the_founder) runs only after the founder approved it on the page, seeing the call's
// name and arguments, through the same question a delegation asks. A run nobody can answer for
// (unattended, or without a page) is refused such a call with a sentence instead.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "harness/events.h"
#include "tools/tool_result.h"

namespace kelm::harness {

class RunControl;

// Shared by a turn, the helpers it delegates to and every tool-server request of its run: copies
// see the same mark.
struct OutsideTextGuard {
  std::shared_ptr<std::atomic<bool>> taken = std::make_shared<std::atomic<bool>>(false);
  // Where the founder's answer arrives; none when nobody can answer in this run.
  std::shared_ptr<RunControl> control;
  // Where the question goes: the page's channel of the run.
  EventSink ask;

  void took_in() const { taken->store(true); }
  bool has_taken_in() const { return taken->load(); }
};

// "Let Kelm run NAME?" with one line per argument, each value whole up to a generous length.
std::string approval_prompt(std::string_view name, const nlohmann::json& arguments);

// None when the call may run: it does not act for the founder, no outside text has come in, or
// the founder approved it. Otherwise the failed result the model reads instead: the call's own
// refusal (tools::refusal_before_approval), given before anyone is asked; not approved (a no, no
// answer within the approval wait, or the run stopped meanwhile); or nobody to ask.
boost::asio::awaitable<std::optional<tools::ToolResult>> approve_call(OutsideTextGuard guard,
                                                                      std::string name,
                                                                      nlohmann::json arguments);

// A successful result of a tool that returns someone else's text is fenced under the tool's kind,
// and the guard marks outside text as taken in. Failures and the program's own texts pass as they
// are.
void take_in_result(const OutsideTextGuard& guard, std::string_view name,
                    tools::ToolResult& result);

}  // namespace kelm::harness
