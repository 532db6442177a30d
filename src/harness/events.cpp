/*
 * Turns a run's events into JSON and passes them to its sink. send_run_event calls to_json, where
 * the lambda for the alternative held fills a data object and event_json wraps it under the
 * event's name. ordered_json keeps insertion order, so moving an assignment changes the text the
 * page receives.
 */
#include "harness/events.h"

#include <cmath>

namespace kelm::harness {

namespace {

using J = nlohmann::ordered_json;

// Merges the lambdas' call operators into one overload set for std::visit; an event type without a
// lambda fails to compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

J event_json(std::string_view name, J data) {
  J out = J::object();
  out["event"] = name;
  out["data"] = std::move(data);
  return out;
}

}  // namespace

nlohmann::ordered_json to_json(const StreamEvent& event) {
  return std::visit(
      Overload{
          [](const TokenEvent& e) {
            J data = J::object();
            data["text"] = e.text;
            return event_json("token", std::move(data));
          },
          [](const ToolStartEvent& e) {
            J data = J::object();
            data["name"] = e.name;
            return event_json("toolStart", std::move(data));
          },
          [](const ToolDoneEvent& e) {
            J data = J::object();
            data["name"] = e.name;
            data["summary"] = e.summary;
            data["ok"] = e.ok;
            // Starts as an array so that an event without sources writes [] and not null.
            J sources = J::array();
            for (const auto& source : e.sources) sources.push_back(write_json(source));
            data["sources"] = std::move(sources);
            return event_json("toolDone", std::move(data));
          },
          [](const ApprovalRequiredEvent& e) {
            J data = J::object();
            data["callId"] = e.call_id;
            data["tool"] = e.tool;
            data["prompt"] = e.prompt;
            return event_json("approvalRequired", std::move(data));
          },
          [](const DoneEvent& e) {
            J data = J::object();
            data["evalCount"] = e.eval_count ? J(*e.eval_count) : J(nullptr);
            // Presence is tested before the dereference. 50.0 passes through, while a missing
            // rate, infinity or NaN becomes null.
            const bool finite = e.tokens_per_second && std::isfinite(*e.tokens_per_second);
            data["tokensPerSecond"] = finite ? J(*e.tokens_per_second) : J(nullptr);
            return event_json("done", std::move(data));
          },
          [](const ErrorEvent& e) {
            J data = J::object();
            data["message"] = e.message;
            return event_json("error", std::move(data));
          },
      },
      event);
}

void send_run_event(const EventSink& sink, const StreamEvent& event) {
  // Calling an empty std::function would throw.
  if (sink) sink(to_json(event));
}

}  // namespace kelm::harness
