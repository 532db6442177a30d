#include "ledger/rulings.h"

#include "core/secret_scrub.h"
#include "core/time.h"
#include "ledger/ledger_queries.h"
#include "store/store.h"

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
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY_VOID(require_obligation_for_ruling(lock, obligation_id));
  return append_decision(lock, obligation_id, verdict, DecisionSource::kPerson, note, false,
                         clock.now_rfc3339());
}

Result<void> close_verified(store::Store& store, std::string_view obligation_id,
                            std::string_view note) {
  KELM_TRY(auto lock, store::lock_store(store));
  // The process's clock: the ledger's writers run under triage, verify and the answers, which hand
  // no clock down this far.
  return append_decision(lock, obligation_id, ObligationVerdict::kDone, DecisionSource::kKelm,
                         std::string(note), false, now_rfc3339());
}

std::string duplicate_note(std::string_view kept_id) {
  return "[duplicate] the same ask from the same sender arrived on another thread; it is kept "
         "open as " +
         std::string(kept_id);
}

Result<void> retire_duplicate(store::Store& store, std::string_view retired_id,
                              std::string_view kept_id) {
  KELM_TRY(auto lock, store::lock_store(store));
  return append_decision(lock, retired_id, ObligationVerdict::kNotOwed, DecisionSource::kKelm,
                         duplicate_note(kept_id), true, now_rfc3339());
}

}  // namespace kelm::ledger
