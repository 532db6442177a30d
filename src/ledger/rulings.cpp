#include "ledger/rulings.h"

#include <algorithm>

#include "core/secret_scrub.h"
#include "core/time.h"
#include "ledger/ledger_queries.h"
#include "store/queries.h"
#include "store/store.h"
#include "store/write_transaction.h"

namespace kelm::ledger {

namespace {

constexpr std::string_view kAppendDecision = R"sql(
  INSERT INTO obligation_decisions (obligation_id, verdict, source, note, housekeeping, at)
  VALUES (?1, ?2, ?3, ?4, ?5, ?6)
)sql";

}  // namespace

Result<void> append_decision(store::StoreLock& lock, std::string_view obligation_id,
                             ObligationVerdict verdict, DecisionSource source,
                             const std::optional<std::string>& note, bool housekeeping,
                             std::string_view at) {
  // Notes quote mail; a code or password in one is kept out of the log from the start rather
  // than left for the next sweep.
  std::optional<std::string> stored = note;
  if (note) {
    if (auto scrubbed = scrub_codes_and_passwords(*note)) stored = std::move(*scrubbed);
  }
  KELM_TRY(auto statement, lock->prepare_cached(kAppendDecision));
  KELM_TRY_VOID(statement.bind_all(obligation_id, to_string(verdict), to_string(source), stored,
                                   housekeeping, at));
  return statement.run();
}

Result<void> rule_obligation(store::Store& store, std::string_view obligation_id,
                             ObligationVerdict verdict, const std::optional<std::string>& note,
                             const Clock& clock) {
  // Checked in the transaction that appends: an obligation another process forgot or re-keyed
  // in between gets no ruling left behind without it.
  return store::in_write_transaction(store, [&](store::StoreLock& lock) -> Result<void> {
    KELM_TRY_VOID(require_obligation_for_ruling(lock, obligation_id));
    return append_decision(lock, obligation_id, verdict, DecisionSource::kPerson, note, false,
                           clock.now_rfc3339());
  });
}

namespace {

bool ruled_by_person(const std::vector<Decision>& log) {
  return std::any_of(log.begin(), log.end(),
                     [](const Decision& d) { return d.source == DecisionSource::kPerson; });
}

constexpr std::string_view kUnfiled =
    "SELECT 1 FROM obligations WHERE id = ?1 AND promoted_task_id IS NULL";

// Whether the assistant may still close the obligation: it is there and open, no person has ruled
// on it and, where `unfiled` asks, it is not on the task list. Read in the appending transaction.
Result<bool> still_the_assistants(store::StoreLock& lock, std::string_view obligation_id,
                                  bool unfiled) {
  if (unfiled) {
    KELM_TRY(auto free, store::read_optional_row(lock, kUnfiled, {obligation_id}, store::presence()));
    if (!free) return false;
  }
  KELM_TRY(auto log, decision_log(lock, obligation_id));
  return !ruled_by_person(log) && is_open(Standing::of(log));
}

}  // namespace

Result<bool> close_verified(store::Store& store, std::string_view obligation_id,
                            std::string_view note) {
  return store::in_write_transaction(store, [&](store::StoreLock& lock) -> Result<bool> {
    KELM_TRY(const bool may, still_the_assistants(lock, obligation_id, false));
    if (!may) return false;
    // The process's clock: the ledger's writers run under triage, verify and the answers, which
    // hand no clock down this far.
    KELM_TRY_VOID(append_decision(lock, obligation_id, ObligationVerdict::kDone,
                                  DecisionSource::kKelm, std::string(note), false, now_rfc3339()));
    return true;
  });
}

std::string duplicate_note(std::string_view kept_id) {
  return "[duplicate] the same ask from the same sender arrived on another thread; it is kept "
         "open as " +
         std::string(kept_id);
}

Result<bool> retire_duplicate(store::Store& store, std::string_view retired_id,
                              std::string_view kept_id) {
  return store::in_write_transaction(store, [&](store::StoreLock& lock) -> Result<bool> {
    KELM_TRY(const bool may, still_the_assistants(lock, retired_id, true));
    if (!may) return false;
    KELM_TRY_VOID(append_decision(lock, retired_id, ObligationVerdict::kNotOwed,
                                  DecisionSource::kKelm, duplicate_note(kept_id), true,
                                  now_rfc3339()));
    return true;
  });
}

Result<bool> rule_automatically(store::StoreLock& lock, std::string_view obligation_id,
                                ObligationVerdict verdict, const std::optional<std::string>& note,
                                std::string_view at) {
  return store::in_write_transaction(lock, [&](store::StoreLock& held) -> Result<bool> {
    KELM_TRY(auto log, decision_log(held, obligation_id));
    if (ruled_by_person(log)) return false;
    const auto standing = Standing::of(log);
    if (standing && standing->verdict == verdict) return false;
    KELM_TRY_VOID(append_decision(held, obligation_id, verdict, DecisionSource::kKelm, note,
                                  false, at));
    return true;
  });
}

}  // namespace kelm::ledger
