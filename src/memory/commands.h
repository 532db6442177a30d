#pragma once
// The memory folder's page commands: over the founder memory and its gaps, and over the telemetry
// facts the store records (fact_summary, facts, forget_facts). Each needs the store and answers its
// open error first. The founder's account is the chief of staff's, looked up
// on every call: without one the readers answer empty results, and answering or raising gaps
// refuses with a sentence.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "command/row.h"
#include "core/json_reader.h"

namespace kelm::memory {

struct PathArgs {
  std::string path;
};
const JsonRecord<PathArgs>& json_shape(const PathArgs*);

struct GapAnswerArgs {
  std::string gap_id;
  std::string memory_namespace;
  std::string path;
  std::string summary;
  std::optional<std::string> detail;
};
const JsonRecord<GapAnswerArgs>& json_shape(const GapAnswerArgs*);

struct FactsArgs {
  std::optional<std::uint64_t> limit;  // none: 500
};
const JsonRecord<FactsArgs>& json_shape(const FactsArgs*);

struct FactSummaryArgs {
  std::optional<std::int64_t> days;  // none: 7; held to 1..3650
};
const JsonRecord<FactSummaryArgs>& json_shape(const FactSummaryArgs*);

struct NoteViewArgs {
  std::string view;
};
const JsonRecord<NoteViewArgs>& json_shape(const NoteViewArgs*);

// The window start of fact_summary for `days` (none: 7) before `now`, as RFC 3339 text; the days
// are held between one day and ten years, so no count the page sends can overflow the clock.
std::string fact_window_start(std::optional<std::int64_t> days,
                              const Clock& clock = process_clock());

std::vector<command::Row> commands();

}  // namespace kelm::memory
