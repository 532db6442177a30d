#pragma once
// The extractor's rules as the ledger's age sweep applies them to what is already stored: the
// evidence screen recheck_reason, and the reading of asks and promises for re-attribution.

#include "ledger/age_sweep.h"

namespace kelm::triage {

ledger::AgeRules age_rules();

}  // namespace kelm::triage
