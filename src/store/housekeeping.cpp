#include "store/housekeeping.h"

#include <chrono>

#include "core/time.h"
#include "store/queries.h"
#include "store/settings.h"
#include "store/store.h"
#include "store/write_transaction.h"

namespace kelm::store {
namespace {

constexpr std::chrono::seconds kDebugRetention{86'400};
constexpr std::chrono::seconds kFactsRetention{2'592'000};

// The delete is asked only when a row is due: a delete that finds nothing still takes the file's
// write lock, and the open that runs it at every start would then wait for any other program
// that holds the file, though it only meant to read.
Result<std::uint64_t> delete_before(Store& store, std::string_view any_due, std::string_view sql,
                                    const std::string& cutoff) {
  KELM_TRY(auto lock, lock_store(store));
  KELM_TRY(const bool due, read_row(lock, any_due, {cutoff}, flag_column()));
  if (!due) return 0;
  KELM_TRY(auto statement, lock->prepare(sql));
  KELM_TRY_VOID(statement.bind(1, cutoff));
  KELM_TRY_VOID(statement.run());
  return static_cast<std::uint64_t>(lock->changes());
}

}  // namespace

std::string debug_retention_cutoff(const Clock& clock) {
  return format_rfc3339_fewest(clock.now() - kDebugRetention);
}

std::string facts_retention_cutoff(const Clock& clock) {
  return format_rfc3339(clock.now() - kFactsRetention);
}

namespace {

constexpr std::string_view kAnyDebugCallBefore =
    "SELECT EXISTS (SELECT 1 FROM debug_calls WHERE at < ?1)";
constexpr std::string_view kDeleteDebugCallsBefore = "DELETE FROM debug_calls WHERE at < ?1";

}  // namespace

Result<std::uint64_t> prune_debug_calls_before(Store& store, const std::string& cutoff) {
  return delete_before(store, kAnyDebugCallBefore, kDeleteDebugCallsBefore, cutoff);
}

namespace {

constexpr std::string_view kAnyFactBefore = "SELECT EXISTS (SELECT 1 FROM facts WHERE at < ?1)";
constexpr std::string_view kDeleteFactsBefore = "DELETE FROM facts WHERE at < ?1";

}  // namespace

Result<std::uint64_t> prune_facts(Store& store, const std::string& cutoff) {
  return delete_before(store, kAnyFactBefore, kDeleteFactsBefore, cutoff);
}

namespace {

constexpr std::string_view kFreeLocalRoutes =
    "UPDATE agents SET route = 'default' WHERE route = 'local' AND created_by IN ('seed', 'kelm')";

}  // namespace

Result<void> free_local_routes(Store& store) {
  // The marker is read in the move's transaction: a route the founder set to local after another
  // process's move is never moved a second time. The move and its marker commit together, so a
  // failure leaves the move to be made next time.
  return in_write_transaction(store, [](StoreLock& lock) -> Result<void> {
    KELM_TRY(auto done, query_setting(lock, kRoutesFreed));
    if (done) return ok();
    KELM_TRY(auto statement, lock->prepare(kFreeLocalRoutes));
    KELM_TRY_VOID(statement.run());
    return save_setting_locked(lock, kRoutesFreed, "1");
  });
}

Result<PruneReport> prune_store(Store& store, const Clock& clock) {
  PruneReport report;
  KELM_TRY(report.facts_deleted, prune_facts(store, facts_retention_cutoff(clock)));
  KELM_TRY(report.debug_calls_deleted,
           prune_debug_calls_before(store, debug_retention_cutoff(clock)));
  KELM_TRY(auto lock, lock_store(store));
  KELM_TRY(auto checkpoint, wal_checkpoint_truncate(lock));
  report.checkpointed = checkpoint.busy == 0;
  return report;
}

}  // namespace kelm::store
