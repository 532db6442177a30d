#pragma once
// Which owed asks the filing pass may put on the founder's task list, newest first, and why each
// of the others may not. Pure: decide_filings reads nothing but its arguments.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/time.h"
#include "filing/filing_kinds.h"
#include "ledger/obligations.h"
#include "mailtext/noise.h"

namespace kelm::filing {

enum class FilingReason : std::uint8_t {
  kPersonRuled,
  kClosed,
  kRefused,
  kNotYourMove,
  kNotOwedByYou,
  kUnplaced,
  kSuggestByChoice,
  kHiddenByChoice,
  kConditional,
  kNotAskedDirectly,
  kUnsure,
  kTooOld,
  kConversationHasTask,
  kSenderHasTask,
  kSameAskHasTask,
  kAlreadyHandled,
  kCapped,
};
std::string_view to_string(FilingReason reason);

// One open ask the founder owes, on no task, with its evidence message and what the ledger knows
// of the asks around it.
struct FilingCandidate {
  std::string id;
  std::string chain_id;
  std::string action_text;
  std::string owed_by;
  ledger::BallInCourt ball_in_court = ledger::BallInCourt::kShared;
  ledger::Addressed addressed = ledger::Addressed::kUnknown;  // unknown when not recorded
  double confidence = 0;
  std::optional<std::string> due_at;
  std::string from_email;
  std::optional<std::string> from_name;
  std::string received_at;
  std::optional<std::string> subject;
  std::string evidence_quote;
  std::optional<mailtext::NoiseClass> noise_class;
  std::optional<ledger::Direction> direction;
  std::optional<ledger::Standing> standing;
  bool person_ruled = false;
  bool known = false;
  bool sibling_on_task = false;
  bool sender_on_task = false;
  bool same_ask_on_task = false;
  bool refused = false;
};

struct FilingPlan {
  std::vector<FilingCandidate> to_file;  // in filing order
  std::vector<std::pair<FilingCandidate, FilingReason>> skipped;
};

// `owners` trimmed and lower-cased.
FilingPlan decide_filings(const std::vector<FilingCandidate>& candidates,
                          const std::vector<std::string>& owners, TimePoint now,
                          const FilingChoices& choices);

}  // namespace kelm::filing
