#pragma once
// The filing kinds and the founder's choice for each, and the rows of the filing-kinds view.

#include <array>
#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

namespace kelm::filing {

// The filing kinds and choices, in the view's order.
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

}  // namespace kelm::filing
