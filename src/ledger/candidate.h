#pragma once
// An owed ask as the triage pass hands it to the ledger.

#include <optional>
#include <string>

#include "ledger/obligations.h"

namespace kelm::ledger {

struct ObligationCandidate {
  std::string action_text;
  std::string evidence_quote;  // verbatim from the evidence message
  std::string evidence_message_id;
  std::string owed_by;
  std::optional<std::string> due_raw;
  std::optional<std::string> due_at;  // RFC 3339
  double confidence = 0;
  ObligationVerdict verdict = ObligationVerdict::kOpen;
  Addressed addressed = Addressed::kUnknown;
  DueSource due_at_source = DueSource::kNone;
};

}  // namespace kelm::ledger
