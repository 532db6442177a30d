#pragma once
// The founder's eras as every reader sees them: phases of work (a project, a person, a theme)
// whose dates, status, truth and title in force are derived each time they are read, from the
// linked conversations and the founder's rulings. The tables are written by the eras pass (new
// eras, evidence, considered marks) and by rule_era (one appended ruling) alone.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/time.h"
#include "store/store.h"

namespace kelm::brief {

// In this order the statuses sort a list.
enum class EraStatus : std::uint8_t { kCurrent, kHistorical, kUnknown };
std::string_view to_string(EraStatus status);  // "current", "historical", "unknown"

enum class EraTruth : std::uint8_t { kInferred, kConfirmed, kRejected };
std::string_view to_string(EraTruth truth);  // "inferred", "confirmed", "rejected"

// What an era is about.
enum class EraKind : std::uint8_t { kProject, kPerson, kTheme };
std::string_view to_string(EraKind kind);  // "project", "person", "theme": stored and sent
// The exact word, or none.
std::optional<EraKind> parse_era_kind(std::string_view text);
// A stored kind: a word no writer stores reads as a theme, the kind that claims least.
EraKind stored_era_kind(std::string_view text);

struct Era {
  std::string id;
  EraKind kind = EraKind::kTheme;
  std::string subject;
  std::string title;  // the newest rename by the founder, else the stored title
  std::optional<std::string> summary;
  std::optional<std::string> started_at;  // the earliest first message of its conversations
  std::optional<std::string> latest_at;   // the latest last message of its conversations
  std::optional<std::string> ended_at;    // the end the founder set, as stored
  EraStatus status = EraStatus::kUnknown;
  EraTruth truth = EraTruth::kInferred;
  std::uint64_t conversations = 0;
  std::optional<std::string> follows_id;
  std::string why;  // one lower-case sentence explaining the status
};

// The instant in UTC in whole seconds: 2025-03-04T23:59:59Z (the form of an era's end).
std::string seconds_rfc3339(TimePoint t);

// The date of an instant written as text: its first ten bytes, unless the text is no longer than
// that or the cut would split a character, when it is the whole text.
std::string date_part(std::string_view text);

// Every era of the mailbox namespace, rejected ones too, with status and explanation as of `now`,
// in the store's order. Holds the store's lock twice, once per read.
Result<std::vector<Era>> load_eras(store::Store& store, std::string_view account, TimePoint now);

// The eras the founder sees: load_eras without the rejected ones, current first, then historical,
// then unknown; within a status the newest latest message first, eras without one after the
// others; ties keep the load order.
Result<std::vector<Era>> list_eras(store::Store& store, std::string_view account, TimePoint now);

// One linked conversation of an era, as the page lists it.
struct EraConversation {
  std::string chain_id;
  std::optional<std::string> title;
  std::optional<std::string> first_message_at;
  std::optional<std::string> last_message_at;
  std::int64_t message_count = 0;
};

// The era's conversations of the namespace, newest last message first; an unknown era, or one of
// another namespace, has none.
Result<std::vector<EraConversation>> era_conversations(store::Store& store, std::string_view account,
                                                       std::string_view era_id);

// A summarised conversation the eras pass should judge.
struct EraCandidate {
  std::string chain_id;
  std::string title;  // "(no subject)" when the chain has none
  std::optional<std::string> first_message_at;
  std::optional<std::string> last_message_at;
  std::string summary;
  std::optional<std::string> through;  // the chain's summary watermark
};

// At most `limit` conversations of the namespace, newest first, that are summarised, linked to no
// era and not judged at their current summary. Rehearsal-only chains among the rows read are
// marked considered here and left out.
Result<std::vector<EraCandidate>> era_candidates(store::Store& store, std::string_view account,
                                                 std::size_t limit,
                                                 const Clock& clock = process_clock());

// Appends one ruling of the founder: "confirm", "reject", "rename" (note: the new title), "end"
// (note: a day YYYY-MM-DD or an instant; none ends it at its latest message) or "reopen". Refuses
// with "no such era in this mailbox", "a new name is needed", "an end date reads YYYY-MM-DD" or
// "not a ruling: <action>", writing nothing.
Result<void> rule_era(store::Store& store, std::string_view account, std::string_view era_id,
                      std::string_view action, const std::optional<std::string>& note, TimePoint now);

}  // namespace kelm::brief
