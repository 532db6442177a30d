#include "triage/age_rules.h"

#include "triage/clauses.h"
#include "triage/screens.h"

namespace kelm::triage {

ledger::AgeRules age_rules() {
  ledger::AgeRules rules;
  rules.guards = recheck_reason;
  rules.reading.ask_or_offer = [](std::string_view quote, std::string_view action) {
    return ask_or_offer(quote, action);
  };
  rules.reading.promise_kind = [](std::string_view quote, std::string_view action) {
    return promise_kind(quote, action);
  };
  return rules;
}

}  // namespace kelm::triage
