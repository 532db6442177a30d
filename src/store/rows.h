#pragma once
// The row readers that several queries share (message, agent, mail account) and the small helpers
// that sit with them. The records here are the least each reader fills; the subsystems that own
// them (the mail index, agents, memory, filing, the ledger) use these records rather than defining
// their own. Readers read by column position in the order of their SELECT lists; an enumeration
// text outside its known values fails the row with a conversion error naming the column.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "store/queries.h"

namespace kelm::store {

// The filing kinds and choices (the filing subsystem's vocabulary), in the view's order.
enum class FilingKind : std::uint8_t {
  kCorrespondent,
  kNewPerson,
  kMoneyOrExpiry,
  kMachineStake,
  kSecurity,
  kNoStake,
  kTheirs,
};
enum class FilingChoice : std::uint8_t { kAdd, kSuggest, kHide };
inline constexpr std::array<FilingKind, 7> kFilingKinds = {
    FilingKind::kCorrespondent, FilingKind::kNewPerson, FilingKind::kMoneyOrExpiry,
    FilingKind::kMachineStake,  FilingKind::kSecurity,  FilingKind::kNoStake,
    FilingKind::kTheirs,
};
std::string_view to_string(FilingKind kind);
std::string_view to_string(FilingChoice choice);

// hide for no_stake, suggest for theirs, add for every other kind.
FilingChoice default_filing_choice(FilingKind kind);

struct FilingKindRow {
  std::vector<FilingChoice> choices;  // what the founder may pick for the kind
  std::int64_t waiting = 0;           // the account's obligations of the kind not on the task list
  std::int64_t filed = 0;             // obligations of the kind the assistant filed or linked
  FilingChoice choice = FilingChoice::kAdd;
  FilingChoice default_choice = FilingChoice::kAdd;
  FilingKind kind = FilingKind::kCorrespondent;
};

// One row of the filing-kinds view; a kind missing from a map counts 0 or takes its default.
FilingKindRow filing_kind_row(FilingKind kind,
                              const std::map<FilingKind, FilingChoice>& stored_choices,
                              const std::map<FilingKind, std::int64_t>& waiting,
                              const std::map<FilingKind, std::int64_t>& filed);

// An obligation as the re-keying reads it (the ledger's record for that step).
struct RekeyRow {
  std::string id;
  std::string chain_id;
  std::string action_text;
  std::string first_seen_at;
  std::string last_seen_at;
  std::optional<std::string> promoted_task_id;
  std::optional<std::string> promoted_at;
};

// Within a group of the same new fingerprint: last_seen_at descending, then first_seen_at
// ascending, then id ascending, byte by byte. The first row survives.
bool rekey_order(const RekeyRow& a, const RekeyRow& b);

}  // namespace kelm::store
