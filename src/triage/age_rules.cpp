#include "triage/age_rules.h"

#include "triage/clauses.h"
#include "triage/screens.h"

namespace kelm::triage {

namespace {

// The screens' reasons under the names the sweep's notes and counters use.
ledger::AgeGuard age_guard(RecheckReason reason) {
  switch (reason) {
    case RecheckReason::kSecret:
      return ledger::AgeGuard::kSecret;
    case RecheckReason::kNotAPerson:
      return ledger::AgeGuard::kStake;
    case RecheckReason::kBoilerplate:
      return ledger::AgeGuard::kBoilerplate;
    case RecheckReason::kNoDebtor:
      return ledger::AgeGuard::kDebtor;
    case RecheckReason::kNoise:
      return ledger::AgeGuard::kNotAPerson;
    case RecheckReason::kOffer:
      return ledger::AgeGuard::kOffer;
    case RecheckReason::kReport:
      return ledger::AgeGuard::kReport;
  }
  return ledger::AgeGuard::kStake;
}

}  // namespace

ledger::AgeRules age_rules() {
  ledger::AgeRules rules;
  rules.guards = [](const ledger::AgeCandidate& c,
                    const std::vector<std::string>& owners) -> std::optional<ledger::AgeGuard> {
    const RecheckInput input{c.evidence_quote, c.action_text, c.owed_by, c.from_email,
                             c.noise_class};
    const auto reason = recheck_reason(input, c.subject.value_or(""), owners);
    if (!reason) return std::nullopt;
    return age_guard(*reason);
  };
  rules.reading.ask_or_offer = [](std::string_view quote, std::string_view action) {
    return ask_or_offer(quote, action);
  };
  rules.reading.promise_kind = [](std::string_view quote, std::string_view action) {
    return promise_kind(quote, action);
  };
  return rules;
}

}  // namespace kelm::triage
