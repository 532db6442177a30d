#include "triage/progress.h"

#include "core/json_writer.h"

namespace kelm::triage {

namespace {

using nlohmann::ordered_json;

ordered_json kind(std::string_view name) {
  ordered_json event = ordered_json::object();
  event["kind"] = name;
  return event;
}

}  // namespace

void send_event(const EventSink& sink, ordered_json event) {
  if (!sink) return;
  try {
    sink(event);
  } catch (...) {
    // A page that went away loses the event; the run goes on.
  }
}

const JsonOut<TriageStats>& json_out(const TriageStats*) {
  using S = TriageStats;
  static const auto shape = JsonOut<S>("TriageStats")
                                .field("considered", &S::considered)
                                .field("read", &S::read)
                                .field("starved", &S::starved)
                                .field("failed", &S::failed)
                                .field("claimed", &S::claimed)
                                .field("kept", &S::kept)
                                .field("unchanged", &S::unchanged)
                                .field("withheld", &S::withheld)
                                .field("superseded", &S::superseded)
                                .field("collapsed", &S::collapsed)
                                .field("unreadable", &S::unreadable)
                                .field("truncated", &S::truncated)
                                .field("repointed", &S::repointed)
                                .field("tooOld", &S::too_old)
                                .field("dropped", &S::dropped)
                                .field("route", &S::route)
                                .field("model", &S::model)
                                .field("ms", &S::ms);
  return shape;
}

void send_started(const EventSink& sink, std::uint64_t chains) {
  auto event = kind("started");
  event["chains"] = chains;
  send_event(sink, std::move(event));
}

void send_chain(const EventSink& sink, const std::string& id,
                const std::optional<std::string>& title, std::optional<std::uint64_t> found,
                std::uint64_t done, std::uint64_t of) {
  auto event = kind("chain");
  event["id"] = id;
  event["title"] = title ? ordered_json(*title) : ordered_json(nullptr);
  if (found) event["found"] = *found;
  event["done"] = done;
  event["of"] = of;
  send_event(sink, std::move(event));
}

void send_skipped(const EventSink& sink, const std::string& id, const std::string& why) {
  auto event = kind("skipped");
  event["id"] = id;
  event["why"] = why;
  send_event(sink, std::move(event));
}

void send_done(const EventSink& sink, ordered_json report) {
  auto event = kind("done");
  event["report"] = std::move(report);
  send_event(sink, std::move(event));
}

void send_trouble(const EventSink& sink, const std::string& id, const std::string& message) {
  auto event = kind("trouble");
  event["id"] = id;
  event["message"] = message;
  send_event(sink, std::move(event));
}

}  // namespace kelm::triage
