/*
 * Names the filing kinds and choices, supplies a default choice for each kind, and reads and
 * writes the founder's own choices as one JSON setting. Text from the store goes through
 * choices_from_text, which drops what it cannot use, and choice_for then fills the gaps with
 * defaults. The rule that kTheirs never takes kAdd is applied when choices are offered, read and
 * saved, so a change to it has to reach all three places. filing_kind_row joins choices and counts
 * into a row for the view, and the json_out functions describe its JSON form.
 */
#include "filing/filing_kinds.h"

#include "core/json_writer.h"
#include "store/settings.h"
#include "store/store.h"

namespace kelm::filing {

// These names are also the keys of the stored setting and what parse_filing_kind accepts, so
// renaming one makes stored entries under the old name unreadable and puts that kind back on its
// default.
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

std::optional<FilingKind> parse_filing_kind(std::string_view text) {
  // Parsing searches the names to_string gives, so the two directions cannot drift apart. A new
  // kind must also be added to kFilingKinds, or its name will not parse.
  for (auto kind : kFilingKinds) {
    if (to_string(kind) == text) return kind;
  }
  return std::nullopt;
}

std::optional<FilingChoice> parse_filing_choice(std::string_view text) {
  for (auto choice : {FilingChoice::kAdd, FilingChoice::kSuggest, FilingChoice::kHide}) {
    if (to_string(choice) == text) return choice;
  }
  return std::nullopt;
}

FilingChoice default_filing_choice(FilingKind kind) {
  switch (kind) {
    case FilingKind::kCorrespondent:
    case FilingKind::kMoneyOrExpiry:
      return FilingChoice::kAdd;
    case FilingKind::kNewPerson:
    case FilingKind::kMachineStake:
    case FilingKind::kTheirs:
      return FilingChoice::kSuggest;
    case FilingKind::kSecurity:
    case FilingKind::kNoStake:
      return FilingChoice::kHide;
  }
  return FilingChoice::kSuggest;
}

std::vector<FilingChoice> offered_choices(FilingKind kind) {
  // Their move is never the founder's task, so "add" is not offered for it.
  if (kind == FilingKind::kTheirs) return {FilingChoice::kSuggest, FilingChoice::kHide};
  return {FilingChoice::kAdd, FilingChoice::kSuggest, FilingChoice::kHide};
}

// Only explicit choices are kept in the map, so a changed default reaches the kinds the founder
// never set.
FilingChoice choice_for(const FilingChoices& choices, FilingKind kind) {
  auto it = choices.find(kind);
  return it != choices.end() ? it->second : default_filing_choice(kind);
}

FilingChoices choices_from_text(std::string_view text) {
  FilingChoices choices;
  // With exceptions turned off, malformed text yields a discarded value, which the next line turns
  // into an empty map.
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return choices;
  for (const auto& [key, value] : parsed.items()) {
    // get_ref below needs a string value, so an entry such as a number has to be passed over
    // first.
    if (!value.is_string()) continue;
    auto kind = parse_filing_kind(key);
    auto choice = parse_filing_choice(value.get_ref<const std::string&>());
    if (!kind || !choice) continue;
    // Dropping the entry sends kTheirs back to its default, kSuggest.
    if (*kind == FilingKind::kTheirs && *choice == FilingChoice::kAdd) continue;
    choices[*kind] = *choice;
  }
  return choices;
}

std::string choices_json(const FilingChoices& choices) {
  // nlohmann's object keeps its keys sorted by name, which is the order the setting is kept in.
  nlohmann::json out = nlohmann::json::object();
  // The map runs in enum order, but the output does not: kNewPerson precedes kMoneyOrExpiry in the
  // enum, while "money_or_expiry" precedes "new_person" in the text.
  for (const auto& [kind, choice] : choices) out[std::string(to_string(kind))] = to_string(choice);
  return out.dump();
}

Result<FilingChoices> load_filing_choices(store::Store& store) {
  KELM_TRY(auto stored, store::load_setting(store, kFilingChoicesKey));
  // A setting that was never saved is not an error; an empty map means defaults throughout.
  if (!stored) return FilingChoices{};
  return choices_from_text(*stored);
}

Result<void> save_filing_choice(store::Store& store, FilingKind kind, FilingChoice choice) {
  // Checked before the store is touched, so a refused choice changes nothing.
  if (kind == FilingKind::kTheirs && choice == FilingChoice::kAdd) {
    return fail(std::string(kChoiceNotOffered));
  }
  KELM_TRY_VOID(store::update_setting(
      store, kFilingChoicesKey,
      [&](const std::optional<std::string>& current) -> Result<std::optional<std::string>> {
        // The current text is parsed inside the callback, so the change builds on what is stored
        // at that moment. Entries that do not parse are lost on this write; a setting that is not
        // a JSON object is replaced by one holding just the new choice.
        FilingChoices choices = current ? choices_from_text(*current) : FilingChoices{};
        choices[kind] = choice;
        return choices_json(choices);
      }));
  return {};
}

FilingKindRow filing_kind_row(FilingKind kind, const FilingChoices& stored_choices,
                              const std::map<FilingKind, std::uint64_t>& open,
                              const std::map<FilingKind, std::uint64_t>& added) {
  FilingKindRow row;
  row.kind = kind;
  row.offers = offered_choices(kind);
  // A kind missing from the map leaves the row's initial 0 in place. find is used because the maps
  // are const and operator[] would insert.
  if (auto it = open.find(kind); it != open.end()) row.open = it->second;
  if (auto it = added.find(kind); it != added.end()) row.added = it->second;
  row.default_choice = default_filing_choice(kind);
  row.choice = choice_for(stored_choices, kind);
  return row;
}

// The pointer argument only selects the overload by type and is never read. The shape is built on
// the first call and kept for the life of the program, so the returned reference stays valid.
const JsonOut<FilingKindRow>& json_out(const FilingKindRow*) {
  static const auto shape = JsonOut<FilingKindRow>("FilingKindRow")
                                .field("kind", &FilingKindRow::kind)
                                .field("choice", &FilingKindRow::choice)
                                .field("defaultChoice", &FilingKindRow::default_choice)
                                .field("offers", &FilingKindRow::offers)
                                .field("open", &FilingKindRow::open)
                                .field("added", &FilingKindRow::added);
  return shape;
}

const JsonOut<FilingKindsView>& json_out(const FilingKindsView*) {
  static const auto shape = JsonOut<FilingKindsView>("FilingKindsView")
                                .field("kinds", &FilingKindsView::kinds)
                                .field("unplaced", &FilingKindsView::unplaced);
  return shape;
}

}  // namespace kelm::filing
