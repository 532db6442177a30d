#pragma once
// Reading a typed question into one intent of the fixed English question table, or into the
// reason it cannot be read so: the text is brought to a canonical form (quotes, case, white space,
// polite openings and closings, contractions), refused when it joins clauses, quotes, links, runs
// long or asks for an action, and then matched against 120 anchored patterns in order.
//
// The table and the action pattern are compiled once, on first use, from any thread; reading a
// question is otherwise pure text work and never touches the store.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "answers/records.h"
#include "answers/when.h"
#include "mailtext/noise.h"
#include "memory/memory.h"

namespace kelm::answers {

enum class WhoForm : std::uint8_t { kAddress, kName };

// The person a question is about, lower case and trimmed, a trailing "'s" removed.
struct Who {
  WhoForm form = WhoForm::kName;
  std::string text;
  bool operator==(const Who&) const = default;
};

enum class Side : std::uint8_t { kMine, kTheirs, kAll };
std::string_view side_title(Side side);  // "Mine", "Theirs", "All"

enum class ScopeKind : std::uint8_t { kEverything, kNamespace, kWho };
struct MemoryScope {
  ScopeKind kind = ScopeKind::kEverything;
  // for kNamespace
  memory::MemoryNamespace memory_namespace = memory::MemoryNamespace::kPreferences;
  Who who;  // for kWho
  bool operator==(const MemoryScope&) const = default;
};

// One recognised question and the slots its kind carries.
struct Intent {
  IntentKind kind = IntentKind::kNow;
  std::optional<Who> who;
  std::string domain;
  std::optional<When> when;
  Side side = Side::kAll;
  std::optional<mailtext::NoiseClass> noise_class;
  std::optional<std::uint32_t> days;
  MemoryScope scope;
  bool operator==(const Intent&) const = default;
};

using ParsedQuestion = std::variant<Intent, IntentRefusal>;

// The canonical form the table is matched against.
std::string normalise_question(std::string_view question);
ParsedQuestion parse_question(std::string_view question, Day today);

// Slot readers of the table's builders.
std::optional<std::string> classify_who_domain(std::string_view who);
std::optional<std::uint32_t> capture_days(std::string_view text);
std::optional<mailtext::NoiseClass> noise_class_from_words(std::string_view words);

}  // namespace kelm::answers
