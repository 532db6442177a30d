#pragma once
// The rolling summary of every conversation: three labelled lines kept up with its mail. Chains
// whose mail moved past their summary watermark are read (at most 40 messages each), thin ones
// skipped with their watermark moved, the model's lines that name a date no message holds are
// dropped, and the rest is saved with the new watermark.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/result.h"
#include "model/records.h"
#include "store/passes.h"
#include "triage/progress.h"
#include "triage/triage_pass.h"

namespace kelm::index {
struct Chain;
struct IndexedMessage;
}  // namespace kelm::index

namespace kelm::triage {

// 346 characters, seven lines joined by line feeds, none after the last.
extern const std::string_view kSummarySystem;

struct SummaryStats {
  std::uint64_t considered = 0;
  std::uint64_t summarised = 0;
  std::uint64_t starved = 0;
  std::uint64_t failed = 0;
  std::uint64_t sentences_dropped = 0;
  std::string route;
  std::string model;
  std::uint64_t ms = 0;
  // Not part of the answer: how many of `failed` were model calls that failed (the others were
  // answers with every line dropped), and the last failure's sentence and kind.
  std::uint64_t calls_failed = 0;
  std::optional<Error> last_failure;
};
const JsonOut<SummaryStats>& json_out(const SummaryStats*);

// Whether the run's every model call failed: it read nothing, though there was something to read.
bool read_nothing(const SummaryStats& stats);

std::uint64_t summary_prose_chars(const std::vector<index::IndexedMessage>& messages);
std::string summary_prompt_facts(const index::Chain& chain,
                                 const std::vector<index::IndexedMessage>& messages);
std::string summary_transcript(const std::vector<index::IndexedMessage>& messages);

// A store failure, or a route that cannot be used at all, fails the run with its sentence.
boost::asio::awaitable<Result<SummaryStats>> summarise_chains(store::Store& store,
                                                              ModelAccess access,
                                                              model::Route route,
                                                              std::optional<std::string> model,
                                                              std::int64_t limit,
                                                              EventSink on_event);

// The summarise job's outcome. A run whose every model call failed is a failed run that gives
// the last failure's sentence; one where some conversations failed says how many, and why.
store::PassOutcome summarise_outcome(const Result<SummaryStats>& run);

}  // namespace kelm::triage
