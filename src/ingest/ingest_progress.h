#pragma once
// The progress events of an ingest pass and the report of a finished one, in the JSON forms the
// page reads: events tagged by "kind", the report with its sixteen keys in a fixed order.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace kelm {
template <class T>
class JsonOut;
}

namespace kelm::ingest {

struct IngestReport {
  std::string account;
  std::uint64_t pages = 0;
  std::uint64_t seen = 0;
  std::uint64_t inserted = 0;
  std::uint64_t updated = 0;
  std::uint64_t bodies_fetched = 0;
  std::uint64_t bodies_rescued = 0;
  std::uint64_t bodies_gone = 0;
  std::uint64_t classified = 0;
  std::uint64_t chains = 0;
  std::uint64_t largest_chain = 0;
  std::uint64_t singletons = 0;
  std::uint64_t thread_fallbacks = 0;
  // Mail left unread when the pass ended: envelopes past the listing's cap, or bodies waiting.
  bool truncated = false;
  std::vector<std::string> recovered;
  std::uint64_t flags_changed = 0;
  // Why the body queue stopped before its end, in the founder's words: the server broke off the
  // download of message texts. Not one of the sixteen keys; the caller reports it as the
  // mailbox's trouble while the rest of the report stands.
  std::optional<std::string> unfinished;
  // Left unread because a cap per pass cut the read (not a failure), so the next pass may follow
  // at once. Not one of the report's keys.
  bool cut_by_cap = false;

  // The sixteen keys in their fixed order (its json_out).
  nlohmann::ordered_json to_json_value() const;
  // The compact JSON text a command answers; a text that cannot be encoded is the error.
  Result<std::string> to_json() const;
};

const JsonOut<IngestReport>& json_out(const IngestReport*);

namespace progress {
struct Page {
  std::uint64_t page = 0, seen = 0, inserted = 0, updated = 0;
};
struct Body {
  std::uint64_t fetched = 0, of = 0;
};
struct Chains {
  std::uint64_t chains = 0, largest = 0, singletons = 0, thread_fallbacks = 0,
                summaries_invalidated = 0;
};
struct Done {
  IngestReport report;
};
struct Trouble {
  std::string step;
  std::string message;
};
struct Recovered {
  std::string what;
};
}  // namespace progress

using IngestProgress = std::variant<progress::Page, progress::Body, progress::Chains,
                                    progress::Done, progress::Trouble, progress::Recovered>;

// {"kind": name, then the kind's fields in order}; the chains kind keeps its underscore keys.
nlohmann::ordered_json to_json_value(const IngestProgress& event);

// Where a pass's events go: the page's channel of the call that started it, or nowhere (an empty
// function). Ordered JSON, so that "kind" stays the first key on its way to the page. A page that
// has gone drops the event; anything the function throws is dropped too.
using ProgressChannel = std::function<void(const nlohmann::ordered_json& event)>;

// Sends one event; with no channel, or when it cannot be encoded or sent, it is dropped.
void emit_ingest_event(const ProgressChannel& channel, const IngestProgress& event);

}  // namespace kelm::ingest
