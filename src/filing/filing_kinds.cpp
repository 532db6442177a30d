#include "filing/filing_kinds.h"

namespace kelm::filing {

std::string_view to_string(FilingKind kind) {
  switch (kind) {
    case FilingKind::kCorrespondent:
      return "correspondent";
    case FilingKind::kNewPerson:
      return "new_person";
    case FilingKind::kMoneyOrExpiry:
      return "money_or_expiry";
    case FilingKind::kMachineStake:
      return "machine_stake";
    case FilingKind::kSecurity:
      return "security";
    case FilingKind::kNoStake:
      return "no_stake";
    case FilingKind::kTheirs:
      return "theirs";
  }
  return "correspondent";
}

std::string_view to_string(FilingChoice choice) {
  switch (choice) {
    case FilingChoice::kAdd:
      return "add";
    case FilingChoice::kSuggest:
      return "suggest";
    case FilingChoice::kHide:
      return "hide";
  }
  return "add";
}

FilingChoice default_filing_choice(FilingKind kind) {
  if (kind == FilingKind::kNoStake) return FilingChoice::kHide;
  if (kind == FilingKind::kTheirs) return FilingChoice::kSuggest;
  return FilingChoice::kAdd;
}

FilingKindRow filing_kind_row(FilingKind kind,
                              const std::map<FilingKind, FilingChoice>& stored_choices,
                              const std::map<FilingKind, std::int64_t>& waiting,
                              const std::map<FilingKind, std::int64_t>& filed) {
  FilingKindRow row;
  row.kind = kind;
  // Their move is never the founder's task, so "add" is not offered for it.
  if (kind == FilingKind::kTheirs) {
    row.choices = {FilingChoice::kSuggest, FilingChoice::kHide};
  } else {
    row.choices = {FilingChoice::kAdd, FilingChoice::kSuggest, FilingChoice::kHide};
  }
  if (auto it = waiting.find(kind); it != waiting.end()) row.waiting = it->second;
  if (auto it = filed.find(kind); it != filed.end()) row.filed = it->second;
  row.default_choice = default_filing_choice(kind);
  auto stored = stored_choices.find(kind);
  row.choice = stored != stored_choices.end() ? stored->second : row.default_choice;
  return row;
}

}  // namespace kelm::filing
