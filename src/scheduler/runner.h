#pragma once
// The one way a pass runs, whoever asks for it (the scheduler, pass_now, the pass after a
// sign-in): it marks the pass as running, opens its telemetry span, runs its body under the
// pass's time limit, turns a crash or an overrun into an outcome sentence, records the outcome,
// and tells the page with "kelm://pass-ran". Runs of one pass never overlap: a second caller
// waits until the first run has been recorded and announced, then runs its own. A body that
// overruns is cancelled at the await it is in (a blocking step it is inside finishes first) and
// unwinds before the run is recorded, so whatever it holds is given back before the next run.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "scheduler/handle.h"
#include "store/facts.h"
#include "store/passes.h"

namespace kelm::store {
class Store;
}

namespace kelm::scheduler {

using store::Pass;
using store::PassOutcome;

// What one run hands its body besides the program: the most conversations a reading pass may
// take in this run, set only for a run the reading budget allowed in part.
struct RunScope {
  std::optional<std::uint32_t> reading_allowance;
};

using PassBody = std::function<boost::asio::awaitable<PassOutcome>(Pass, PassHandle&, RunScope)>;
using PassLimit = std::function<std::chrono::milliseconds(Pass)>;

// What the runner runs, given by whoever builds it: the body of every pass (the program's live
// above the scheduler, in passes/, and reach down into triage, filing, the brief and quests) and
// the time limits, which are the pass table's when empty.
struct RunnerSettings {
  PassBody body;
  PassLimit time_limit;
};

inline constexpr std::string_view kPassRanEvent = "kelm://pass-ran";

// Never fails: a crash, an overrun and a missing store are all inside the outcome.
boost::asio::awaitable<PassOutcome> run_pass(PassHandle& handle, Pass pass,
                                             RunnerSettings settings);
boost::asio::awaitable<PassOutcome> run_budgeted_pass(PassHandle& handle, Pass pass,
                                                      std::uint32_t allowance,
                                                      RunnerSettings settings);

// "it crashed: " and the failure's text, else "no reason given"; not ok, no more.
PassOutcome crash_outcome(std::string_view what);
// "it was still running after N minutes and was stopped", N the pass's limit in whole minutes; not
// ok, no more, of kind kOverrun.
PassOutcome overrun_outcome(Pass pass);

// Closes the span as its own fact when the outcome is ok, else as `command_failed` named by the
// trouble class of the outcome's kind.
void finish_pass_span(store::Span span, store::Store& store, const PassOutcome& outcome);

}  // namespace kelm::scheduler
