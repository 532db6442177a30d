#pragma once
// The founder's voice preferences (one record per installation, JSON text in the setting
// personal.prefs) and the voice block a chat turn is given as a system message. The block changes
// how the assistant talks, never what it may do. Nothing else reads the record.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agents_table.h"
#include "core/json_writer.h"
#include "core/result.h"
#include "store/store.h"

namespace kelm::brief {

// In their sort order; the names travel.
enum class Tone : std::uint8_t { kDefault, kDirect, kWarm, kFormal, kPlayful };
enum class Length : std::uint8_t { kDefault, kBrief, kThorough };
enum class Trait : std::uint8_t {
  kCandid,
  kSkeptical,
  kHumor,
  kForwardLooking,
  kEncouraging,
  kPlain
};
enum class Avoid : std::uint8_t { kEmDashes, kEmoji, kClosingQuestions };
std::string_view to_string(Tone value);
std::string_view to_string(Length value);
std::string_view to_string(Trait value);
std::string_view to_string(Avoid value);
const JsonEnum<Tone>& json_shape(const Tone*);
const JsonEnum<Length>& json_shape(const Length*);
const JsonEnum<Trait>& json_shape(const Trait*);
const JsonEnum<Avoid>& json_shape(const Avoid*);

// Every field at its default: no preferences stated.
struct Personalization {
  std::string call_me;
  Tone tone = Tone::kDefault;
  Length length = Length::kDefault;
  std::vector<Trait> traits;
  std::vector<Avoid> avoid;
  std::string instructions;
  bool operator==(const Personalization&) const = default;
};
// Read from an object by key or from an array by position; written as a compact object.
const JsonFields<Personalization>& json_fields(const Personalization*);

inline constexpr std::string_view kPersonalPrefsKey = "personal.prefs";

// The stored JSON text; refuses what is not exactly one record (the reader's reason).
Result<Personalization> read_personalization(std::string_view text);
std::string personalization_json(const Personalization& prefs);
// call me trimmed and cut to 60 characters, instructions to 1500, both lists sorted and unique.
Personalization normalise_personalization(Personalization prefs);

// Never fails: an absent, unreadable or damaged record is the default one.
Personalization load_personalization(store::Store& store);
// Stores the normalised record and answers it, or the store's error text.
Result<Personalization> save_personalization(store::Store& store, const Personalization& prefs);

// The voice block; none when the record states nothing.
std::optional<std::string> personalization_prompt(const Personalization& prefs);
// The conversation with the voice block after its leading system messages; unchanged without one.
std::vector<agents::ChatMessage> chat_personalization_prompt(
    std::vector<agents::ChatMessage> messages, const Personalization& prefs);

}  // namespace kelm::brief
