#pragma once
// Which filing kind an owed ask is, from whose move it is, who owes it and its evidence message.
// Pure functions; the patterns are compiled once and shared read-only by every thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "filing/filing_kinds.h"
#include "ledger/obligations.h"
#include "mailtext/noise.h"

namespace kelm::filing {

struct FilingKindInputs {
  ledger::BallInCourt ball_in_court = ledger::BallInCourt::kShared;
  std::string owed_by;
  std::string sender;   // the evidence message's sender address; empty when none
  std::string subject;  // empty when none
  std::string quote;
  std::optional<mailtext::NoiseClass> noise_class;
  std::optional<ledger::Direction> direction;
  bool known = false;  // the founder wrote to the sender in the last year
};

// The same inputs as views, for a reader that keeps its rows' texts elsewhere.
struct FilingKindInputView {
  ledger::BallInCourt ball_in_court = ledger::BallInCourt::kShared;
  std::string_view owed_by;
  std::string_view sender;
  std::string_view subject;
  std::string_view quote;
  std::optional<mailtext::NoiseClass> noise_class;
  std::optional<ledger::Direction> direction;
  bool known = false;
};

// None: the ask fits no kind (unplaced). `owners` trimmed and lower-cased.
std::optional<FilingKind> classify_filing_kind(const FilingKindInputView& inputs,
                                               const std::vector<std::string>& owners);
std::optional<FilingKind> classify_filing_kind(const FilingKindInputs& inputs,
                                               const std::vector<std::string>& owners);

// A local part (before "+") that is a role word, alone or with a short prefix or any suffix
// after a separator: support@, billing-eu@, hr.info@.
bool is_role_address(std::string_view address);
bool has_payment_wording(std::string_view text);

enum class NamedAddress : std::uint8_t { kOwner, kOthersOnly, kNone };
// Whether the text names one of the founder's addresses (also with a "+" tag dropped), only other
// addresses, or no address at all.
NamedAddress names_owner_address(std::string_view text, const std::vector<std::string>& owners);
// The text names only other addresses, and one of them is a machine sender.
bool owed_by_machine(std::string_view text, const std::vector<std::string>& owners);

}  // namespace kelm::filing
