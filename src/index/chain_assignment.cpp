#include "index/chain_assignment.h"

#include <span>
#include <string>
#include <string_view>

#include "core/time.h"
#include "index/chain_run.h"
#include "store/schema.h"
#include "store/settings.h"

namespace kelm::index {

Result<void> count_recipients_write(store::StoreLock& lock, std::span<const std::string_view> ids) {
  KELM_TRY(auto statement, lock->prepare_cached(chain_run::kRecipientsNameAParty));
  for (const auto id : ids) {
    KELM_TRY_VOID(statement.bind(1, id));
    auto named = statement.step();
    (void)statement.reset();
    if (!named) return std::unexpected(std::move(named).error());
    if (*named) return count_chain_input_write(lock);
  }
  return ok();
}

Result<void> count_chain_input_write(store::StoreLock& lock) {
  KELM_TRY(auto statement, lock->prepare_cached(chain_run::kCountChainInputWrite));
  // The process's clock: the index's row writers run inside the ingest pipeline, the importer and
  // the reading passes' inner steps, which hand no clock down this far.
  const std::string now = now_rfc3339();
  KELM_TRY_VOID(statement.bind_all(chain_run::kChainInputWrites, now));
  auto done = statement.run();
  (void)statement.reset();
  return done;
}

Result<ChainStats> assign_chains(store::Store& store) {
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY(const auto writes, store::query_setting(lock, chain_run::kChainInputWrites));
  KELM_TRY(const auto assigned_through,
           store::query_setting(lock, chain_run::kChainsAssignedThrough));
  const std::string counted = writes.value_or("0");
  if (assigned_through == counted) return chain_run::stats_of_stored_chains(lock);
  // The kept words and logs vouch for the last run only where it was this build's and wrote them.
  KELM_TRY(const auto words_through, store::query_setting(lock, store::kChainWordsThrough));
  if (assigned_through && words_through == assigned_through) {
    KELM_TRY(auto stats, chain_run::assign_changed(lock, counted));
    if (stats) return *stats;
  }
  return chain_run::assign_all(lock, counted);
}

}  // namespace kelm::index
