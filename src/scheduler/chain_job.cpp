/*
 * Reads a few due chains, leases each one and announces its task to the page. The lease comes
 * before the event, so a task that another waker took since the read is not announced here. Only
 * leased chains count towards the outcome.
 */
#include "scheduler/chain_job.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/task_chain.h"
#include "core/time.h"
#include "store/store.h"

namespace kelm::scheduler {

namespace {

constexpr std::uint32_t kWokenPerRun = 3;
constexpr std::chrono::seconds kLease{600};

}  // namespace

PassOutcome chain_job(PassHandle& handle, TimePoint now) {
  if (!handle.index) return {"no index", false, false};
  auto opened = handle.index->get();
  if (!opened) return {"no index", false, false};
  store::Store& store = opened->get();
  const std::string at = format_rfc3339(now);
  const std::string until = format_rfc3339(now + kLease);
  auto due = agents::due_chains(store, at, kWokenPerRun, until);
  if (!due) return {"could not read", false, false};
  std::uint32_t woken = 0;
  for (const auto& chain : *due) {
    // An error and a refused lease are treated alike: the chain is passed over and the loop goes
    // on.
    auto leased = agents::lease_chain(store, chain.task_id, at, until);
    if (!leased || !*leased) continue;
    // A page that missed the event finds the task again once the lease has run out.
    if (handle.emit) handle.emit(kChainDueEvent, command::Json(chain.task_id));
    ++woken;
  }
  return {fmt::format("{} woken", woken), true, false};
}

}  // namespace kelm::scheduler
