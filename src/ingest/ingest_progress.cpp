#include "ingest/ingest_progress.h"

#include <exception>
#include <string>
#include <utility>

namespace kelm::ingest {
namespace {

using Json = nlohmann::ordered_json;

Json event_json(const progress::Page& e) {
  Json out = Json::object();
  out["kind"] = "page";
  out["page"] = e.page;
  out["seen"] = e.seen;
  out["inserted"] = e.inserted;
  out["updated"] = e.updated;
  return out;
}

Json event_json(const progress::Body& e) {
  Json out = Json::object();
  out["kind"] = "body";
  out["fetched"] = e.fetched;
  out["of"] = e.of;
  return out;
}

// The chain statistics keep the underscore names of the chain assignment, unlike the report.
Json event_json(const progress::Chains& e) {
  Json out = Json::object();
  out["kind"] = "chains";
  out["chains"] = e.chains;
  out["largest"] = e.largest;
  out["singletons"] = e.singletons;
  out["thread_fallbacks"] = e.thread_fallbacks;
  out["summaries_invalidated"] = e.summaries_invalidated;
  return out;
}

Json event_json(const progress::Done& e) {
  Json out = Json::object();
  out["kind"] = "done";
  out["report"] = e.report.to_json_value();
  return out;
}

Json event_json(const progress::Trouble& e) {
  Json out = Json::object();
  out["kind"] = "trouble";
  out["step"] = e.step;
  out["message"] = e.message;
  return out;
}

Json event_json(const progress::Recovered& e) {
  Json out = Json::object();
  out["kind"] = "recovered";
  out["what"] = e.what;
  return out;
}

}  // namespace

nlohmann::ordered_json IngestReport::to_json_value() const {
  Json out = Json::object();
  out["account"] = account;
  out["pages"] = pages;
  out["seen"] = seen;
  out["inserted"] = inserted;
  out["updated"] = updated;
  out["bodiesFetched"] = bodies_fetched;
  out["bodiesRescued"] = bodies_rescued;
  out["bodiesGone"] = bodies_gone;
  out["classified"] = classified;
  out["chains"] = chains;
  out["largestChain"] = largest_chain;
  out["singletons"] = singletons;
  out["threadFallbacks"] = thread_fallbacks;
  out["truncated"] = truncated;
  // An array even when empty: the page reads a list, never null.
  Json notes = Json::array();
  for (const auto& note : recovered) notes.push_back(note);
  out["recovered"] = std::move(notes);
  out["flagsChanged"] = flags_changed;
  return out;
}

Result<std::string> IngestReport::to_json() const {
  try {
    return to_json_value().dump();
  } catch (const std::exception& e) {
    // Text from a mail server that is not UTF-8 cannot be written as JSON.
    return fail(std::string("cannot write the mailbox report: ") + e.what());
  }
}

nlohmann::ordered_json to_json_value(const IngestProgress& event) {
  return std::visit([](const auto& e) { return event_json(e); }, event);
}

void emit_ingest_event(const ProgressChannel& channel, const IngestProgress& event) {
  if (!channel) return;
  try {
    Json value = to_json_value(event);
    // Encode once here so that a text the page could not receive (not UTF-8) is dropped now
    // rather than failing later inside the channel.
    (void)value.dump();
    channel(value);
  } catch (...) {
    // Progress is advisory: a pass never fails because its page could not be told.
  }
}

}  // namespace kelm::ingest
