#pragma once
// The filing kinds (who is asking and what is at stake), the founder's choice for each kind, kept
// in the setting filing.choices, and the rows of the filing-kinds view.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace kelm {
template <class T>
class JsonOut;
}

namespace kelm::store {
class Store;
}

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
// Exact, case-sensitive names; anything else is none.
std::optional<FilingKind> parse_filing_kind(std::string_view text);
std::optional<FilingChoice> parse_filing_choice(std::string_view text);

inline constexpr std::string_view kFilingChoicesKey = "filing.choices";
inline constexpr std::string_view kChoiceNotOffered =
    "That choice is not offered for this kind of ask.";

// add for correspondent and money_or_expiry; suggest for new_person, machine_stake and theirs;
// hide for security and no_stake.
FilingChoice default_filing_choice(FilingKind kind);
// add, suggest, hide; theirs never takes add.
std::vector<FilingChoice> offered_choices(FilingKind kind);

using FilingChoices = std::map<FilingKind, FilingChoice>;

// The choice in force: the stored one, else the default.
FilingChoice choice_for(const FilingChoices& choices, FilingKind kind);

// The stored entries of filing.choices; a damaged setting, an entry that names no kind or no
// choice, and add for theirs are left out without error.
FilingChoices choices_from_text(std::string_view text);
// Compact JSON, keys in the alphabetical order of the kind names.
std::string choices_json(const FilingChoices& choices);

Result<FilingChoices> load_filing_choices(store::Store& store);
// Read, changed and written in one hold of the store lock, so two changes never lose one another.
// Refuses add for theirs with kChoiceNotOffered and leaves the setting as it was.
Result<void> save_filing_choice(store::Store& store, FilingKind kind, FilingChoice choice);

struct FilingKindRow {
  FilingKind kind = FilingKind::kCorrespondent;
  FilingChoice choice = FilingChoice::kAdd;
  FilingChoice default_choice = FilingChoice::kAdd;
  std::vector<FilingChoice> offers;
  std::uint64_t open = 0;   // open asks of the kind on no task
  std::uint64_t added = 0;  // asks of the kind the assistant filed or linked
};

struct FilingKindsView {
  std::vector<FilingKindRow> kinds;  // one per kind, in kind order
  std::uint64_t unplaced = 0;        // open asks on no task that fit no kind
};

// One row of the view; a kind missing from a count map counts 0.
FilingKindRow filing_kind_row(FilingKind kind, const FilingChoices& stored_choices,
                              const std::map<FilingKind, std::uint64_t>& open,
                              const std::map<FilingKind, std::uint64_t>& added);

// For the page: camelCase keys, choices and kinds by their names.
const JsonOut<FilingKindRow>& json_out(const FilingKindRow*);
const JsonOut<FilingKindsView>& json_out(const FilingKindsView*);

}  // namespace kelm::filing
