#pragma once
// The body of every pass: given its key, runs that pass's work once and words the result as one
// outcome. A body never fails upward; every failure is an outcome that is not ok. The bodies sit
// above every subsystem whose work they run (mail, triage, filing, the brief, quests, devices), so
// a pass reads here from its first step to its last: triage's obligations go straight on to the
// filing of their tasks.

#include <functional>

#include <boost/asio/awaitable.hpp>

#include "core/result.h"
#include "scheduler/runner.h"

namespace kelm::store {
class Store;
}

namespace kelm::passes {

using scheduler::Pass;
using scheduler::PassHandle;
using scheduler::PassOutcome;
using scheduler::RunScope;

// What the bodies take from the composition root, which alone holds it: the owner's aliases
// seeded once from the build's owner addresses (true when it seeded now), before triage and
// filing read the founder's addresses; empty, nothing is seeded.
struct PassSteps {
  std::function<Result<bool>(store::Store&)> seed_owner_aliases;
};

boost::asio::awaitable<PassOutcome> run_pass_job(Pass pass, PassHandle& handle, RunScope scope,
                                                 PassSteps steps);

// The runner's settings that run these bodies under the pass table's time limits: what the
// scheduler's loop, pass_now and the pass after a sign-in all run through.
scheduler::RunnerSettings runner_settings(PassSteps steps);

}  // namespace kelm::passes
