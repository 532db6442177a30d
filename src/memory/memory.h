#pragma once
// The founder memory's own rules, apart from the store: the four namespaces, how a path someone
// wrote becomes the one address of its subject, and the standing an entry's append-only log of
// decisions folds into. A person's newest ruling always decides over the assistant's.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_writer.h"
#include "core/result.h"

namespace kelm::memory {

enum class MemoryNamespace : std::uint8_t { kYou, kPeople, kAreas, kPreferences };
std::string_view to_string(MemoryNamespace memory_namespace);
// Trimmed of Unicode white space and lower-cased, then exactly one of the four names.
std::optional<MemoryNamespace> parse_memory_namespace(std::string_view text);

enum class MemoryState : std::uint8_t { kObserved, kStated, kRejected };
enum class MemorySource : std::uint8_t { kPerson, kKelm };
std::string_view to_string(MemoryState state);
std::string_view to_string(MemorySource source);
// Exact stored names; anything else is none.
std::optional<MemoryState> memory_state_from_name(std::string_view name);
std::optional<MemorySource> memory_source_from_name(std::string_view name);

// One row of an entry's log as read back.
struct MemoryDecision {
  MemoryState state = MemoryState::kObserved;
  MemorySource source = MemorySource::kKelm;
  std::string at;
  std::optional<std::string> detail;
  std::optional<std::string> quote;
};

// The address of a subject in a namespace: trimmed, lower-cased by Unicode rules, spaces and
// underscores made hyphens one for one, leading slashes and one prefix naming the namespace itself
// dropped, slashes trimmed at both ends; "people/lead-investor". Fails with "a memory needs a name
// — what or who it is about" when nothing is left, and with "a memory path cannot contain `..` or
// an empty segment" for an empty, "." or ".." segment.
Result<std::string> normalise_path(MemoryNamespace memory_namespace, std::string_view raw);

// What an entry's log decides: the last person decision in log order when there is one, else the
// last decision; among equal instants the later-appended one. None for an empty log.
struct Standing {
  MemoryState state = MemoryState::kStated;
  MemorySource source = MemorySource::kPerson;
  std::string at;
  bool settled_by_person = false;

  // The log in (at, append) order.
  static std::optional<Standing> of(const std::vector<MemoryDecision>& log);
};

// A stated decision that carries a detail, as the page and the tools read it.
struct MemoryDetail {
  std::string detail;
  std::optional<std::string> quote;
  MemorySource origin = MemorySource::kPerson;
  std::string at;
};
const JsonOut<MemoryDetail>& json_out(const MemoryDetail*);

// A visible entry: live, and its standing stated. `details` only from memory_entry_at.
struct MemoryEntry {
  std::string id;
  std::string memory_namespace;
  std::string path;
  std::string summary;
  // The founder's own words of the statement that set the summary; none when it carried none.
  std::optional<std::string> quote;
  std::string state = "stated";
  bool settled_by_person = false;
  std::string updated_at;
  std::vector<MemoryDetail> details;
};
const JsonOut<MemoryEntry>& json_out(const MemoryEntry*);

// Every stated decision with a detail (an empty one counts), whatever its source, in log order.
std::vector<MemoryDetail> stated_details(const std::vector<MemoryDecision>& log);

// The quote of the last statement by a person in log order: the one whose summary the entry
// shows, since every statement replaces the summary. None when that statement quoted nothing.
std::optional<std::string> summary_quote(const std::vector<MemoryDecision>& log);

}  // namespace kelm::memory
