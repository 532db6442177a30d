#pragma once
// The chain pass: wakes the agent tasks whose chain is due to continue, for the page to run them.
// Each woken task is leased for ten minutes, so that neither this pass nor another waker offers
// it again meanwhile, and announced to the page with "kelm://chain-due".

#include <string_view>

#include "core/time.h"
#include "scheduler/runner.h"

namespace kelm::scheduler {

inline constexpr std::string_view kChainDueEvent = "kelm://chain-due";

// "no index" without a store, "could not read" when the due chains cannot be read, else
// "N woken" (also 0). A lease taken by someone else, or one whose write fails, is skipped silently.
PassOutcome chain_job(PassHandle& handle, TimePoint now);

}  // namespace kelm::scheduler
