/*
 * Turns the memory enums into their stored names and back, makes paths canonical, and folds a
 * decision log into what an entry currently says. Nothing here touches the store: the query code
 * reads a log and passes it to Standing::of, stated_details and summary_quote, which rely on it
 * being oldest first. The parsers compare against to_string, so a new enumerator must be added
 * both to its switch and to the parser's candidate list.
 */
#include "memory/memory.h"

#include "core/text.h"

namespace kelm::memory {

std::string_view to_string(MemoryNamespace memory_namespace) {
  switch (memory_namespace) {
    case MemoryNamespace::kYou:
      return "you";
    case MemoryNamespace::kPeople:
      return "people";
    case MemoryNamespace::kAreas:
      return "areas";
    case MemoryNamespace::kPreferences:
      return "preferences";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "you";
}

std::optional<MemoryNamespace> parse_memory_namespace(std::string_view text) {
  const std::string name = to_lower(trim(text));
  for (auto candidate : {MemoryNamespace::kYou, MemoryNamespace::kPeople, MemoryNamespace::kAreas,
                         MemoryNamespace::kPreferences}) {
    if (name == to_string(candidate)) return candidate;
  }
  return std::nullopt;
}

std::string_view to_string(MemoryState state) {
  switch (state) {
    case MemoryState::kObserved:
      return "observed";
    case MemoryState::kStated:
      return "stated";
    case MemoryState::kRejected:
      return "rejected";
  }
  return "observed";
}

std::string_view to_string(MemorySource source) {
  switch (source) {
    case MemorySource::kPerson:
      return "person";
    case MemorySource::kKelm:
      return "kelm";
  }
  return "kelm";
}

// No trimming or case folding, unlike parse_memory_namespace: "Stated" gives none, and
// memory_decision_log then drops that row.
std::optional<MemoryState> memory_state_from_name(std::string_view name) {
  for (auto state : {MemoryState::kObserved, MemoryState::kStated, MemoryState::kRejected}) {
    if (name == to_string(state)) return state;
  }
  return std::nullopt;
}

std::optional<MemorySource> memory_source_from_name(std::string_view name) {
  for (auto source : {MemorySource::kPerson, MemorySource::kKelm}) {
    if (name == to_string(source)) return source;
  }
  return std::nullopt;
}

// For people, "/People/Lead_Investor/" is first made "/people/lead-investor/", then loses its
// outer slashes and the namespace prefix, and comes back as "people/lead-investor".
Result<std::string> normalise_path(MemoryNamespace memory_namespace, std::string_view raw) {
  std::string text = to_lower(trim(raw));
  // Both replaced characters are single ASCII bytes, which never occur inside a multi-byte UTF-8
  // character, so a byte loop is enough.
  for (char& c : text) {
    if (c == ' ' || c == '_') c = '-';
  }
  // A view into text, so text must not change from here on; the return copies it.
  std::string_view rest = text;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  const std::string prefix = std::string(to_string(memory_namespace)) + "/";
  // Dropped once, and only together with its slash: "people/people/x" keeps the second "people" as
  // part of the name, and a bare "people" becomes "people/people".
  if (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty()) return fail("a memory needs a name — what or who it is about");
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = rest.find('/', start);
    const std::string_view segment =
        rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // The end slashes are gone by now, so an empty segment means a doubled slash inside, as in
    // "a//b". Whole segments are compared, so "a..b" passes.
    if (segment.empty() || segment == "." || segment == "..") {
      return fail("a memory path cannot contain `..` or an empty segment");
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return prefix + std::string(rest);
}

std::optional<Standing> Standing::of(const std::vector<MemoryDecision>& log) {
  const MemoryDecision* deciding = nullptr;
  bool by_person = false;
  for (const auto& decision : log) {
    const bool person = decision.source == MemorySource::kPerson;
    // Once a person has ruled, the assistant's later rows no longer count: stated by the person at
    // 09:00 and rejected by kelm at 10:00 stays stated.
    if (by_person && !person) continue;
    // ">=" so that the later of two equal instants wins; a first person decision always takes over.
    if (!deciding || (person && !by_person) || decision.at >= deciding->at) deciding = &decision;
    by_person = by_person || person;
  }
  if (!deciding) return std::nullopt;
  return Standing{deciding->state, deciding->source, deciding->at, by_person};
}

std::vector<MemoryDetail> stated_details(const std::vector<MemoryDecision>& log) {
  std::vector<MemoryDetail> details;
  for (const auto& decision : log) {
    if (decision.state != MemoryState::kStated || !decision.detail) continue;
    details.push_back(
        {*decision.detail, decision.quote, decision.source, decision.at});
  }
  return details;
}

std::optional<std::string> summary_quote(const std::vector<MemoryDecision>& log) {
  for (auto it = log.rbegin(); it != log.rend(); ++it) {
    // Stops at the newest such statement even when it has no quote; searching further back would
    // pair old words with a newer summary.
    if (it->state == MemoryState::kStated && it->source == MemorySource::kPerson) return it->quote;
  }
  return std::nullopt;
}

const JsonOut<MemoryDetail>& json_out(const MemoryDetail*) {
  static const auto shape = JsonOut<MemoryDetail>("MemoryDetail")
                                .field("detail", &MemoryDetail::detail)
                                .field("quote", &MemoryDetail::quote)
                                .field("origin", &MemoryDetail::origin)
                                .field("at", &MemoryDetail::at);
  return shape;
}

const JsonOut<MemoryEntry>& json_out(const MemoryEntry*) {
  static const auto shape = JsonOut<MemoryEntry>("MemoryEntry")
                                .field("id", &MemoryEntry::id)
                                .field("namespace", &MemoryEntry::memory_namespace)
                                .field("path", &MemoryEntry::path)
                                .field("summary", &MemoryEntry::summary)
                                .field("quote", &MemoryEntry::quote)
                                .field("state", &MemoryEntry::state)
                                .field("settledByPerson", &MemoryEntry::settled_by_person)
                                .field("updatedAt", &MemoryEntry::updated_at)
                                .field("details", &MemoryEntry::details);
  return shape;
}

}  // namespace kelm::memory
