#include "ingest/ingest_progress.h"

#include "core/json_writer.h"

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

// `recovered` is an array even when empty: the page reads a list, never null.
const JsonOut<IngestReport>& json_out(const IngestReport*) {
  static const auto shape = JsonOut<IngestReport>("IngestReport")
                                .field("account", &IngestReport::account)
                                .field("pages", &IngestReport::pages)
                                .field("seen", &IngestReport::seen)
                                .field("inserted", &IngestReport::inserted)
                                .field("updated", &IngestReport::updated)
                                .field("bodiesFetched", &IngestReport::bodies_fetched)
                                .field("bodiesRescued", &IngestReport::bodies_rescued)
                                .field("bodiesGone", &IngestReport::bodies_gone)
                                .field("classified", &IngestReport::classified)
                                .field("chains", &IngestReport::chains)
                                .field("largestChain", &IngestReport::largest_chain)
                                .field("singletons", &IngestReport::singletons)
                                .field("threadFallbacks", &IngestReport::thread_fallbacks)
                                .field("truncated", &IngestReport::truncated)
                                .field("recovered", &IngestReport::recovered)
                                .field("flagsChanged", &IngestReport::flags_changed);
  return shape;
}

nlohmann::ordered_json IngestReport::to_json_value() const { return write_json(*this); }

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
