#include "triage/progress.h"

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

ordered_json to_json(const TriageStats& s) {
  ordered_json out = ordered_json::object();
  out["considered"] = s.considered;
  out["read"] = s.read;
  out["starved"] = s.starved;
  out["failed"] = s.failed;
  out["claimed"] = s.claimed;
  out["kept"] = s.kept;
  out["unchanged"] = s.unchanged;
  out["withheld"] = s.withheld;
  out["superseded"] = s.superseded;
  out["collapsed"] = s.collapsed;
  out["unreadable"] = s.unreadable;
  out["truncated"] = s.truncated;
  out["repointed"] = s.repointed;
  ordered_json dropped = ordered_json::array();
  for (const auto& [guard, count] : s.dropped) dropped.push_back(ordered_json::array({guard, count}));
  out["dropped"] = std::move(dropped);
  out["route"] = s.route;
  out["model"] = s.model;
  out["ms"] = s.ms;
  return out;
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
