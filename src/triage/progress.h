#pragma once
// What a triage run reports: its counts (TriageStats), which the run answers, and the progress
// events it streams to a caller's channel while it works. Both are JSON objects with every field
// always written, in a fixed order.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_reader.h"

namespace kelm::triage {

struct TriageStats {
  std::uint64_t considered = 0;
  std::uint64_t read = 0;
  std::uint64_t starved = 0;
  std::uint64_t failed = 0;
  std::uint64_t claimed = 0;
  std::uint64_t kept = 0;
  std::uint64_t unchanged = 0;
  std::uint64_t withheld = 0;
  std::uint64_t superseded = 0;
  std::uint64_t collapsed = 0;
  std::uint64_t unreadable = 0;
  std::uint64_t truncated = 0;
  std::uint64_t repointed = 0;
  // Asks set aside as too old to trust: retired by the age rule as they were stored, or by the
  // sweep before the run.
  std::uint64_t too_old = 0;
  std::vector<std::pair<std::string, std::uint64_t>> dropped;  // guard name, rejections
  std::string route;
  std::string model;
  std::uint64_t ms = 0;
  // What the model's server answered the last exchange that failed, of its kind; not written to
  // the page.
  std::optional<Error> last_failure;
};
// Every count, then each guard's rejections as [guard, count], the route, the model and the time.
const JsonOut<TriageStats>& json_out(const TriageStats*);

// Where a run's events go; none drops them. A sink must not throw.
using EventSink = std::function<void(const nlohmann::ordered_json& event)>;

// Sends one event through the sink when there is one; a page that went away loses it.
void send_event(const EventSink& sink, nlohmann::ordered_json event);

// Each event: {"kind": …, fields in order}. Sent through the sink when there is one.
void send_started(const EventSink& sink, std::uint64_t chains);
void send_chain(const EventSink& sink, const std::string& id,
                const std::optional<std::string>& title, std::optional<std::uint64_t> found,
                std::uint64_t done, std::uint64_t of);
void send_skipped(const EventSink& sink, const std::string& id, const std::string& why);
void send_done(const EventSink& sink, nlohmann::ordered_json report);
void send_trouble(const EventSink& sink, const std::string& id, const std::string& message);

}  // namespace kelm::triage
