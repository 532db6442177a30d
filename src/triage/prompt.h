#pragma once
// What goes into the extraction request besides the model's settings: the fixed system text with
// the account's calibration paragraph at its marker, and the user message of computed facts
// followed by the conversation's new messages. Pure.

#include <string>
#include <string_view>
#include <vector>

#include "core/time.h"
#include "ledger/tallies.h"

namespace kelm::index {
struct Chain;
struct TriageMessage;
}  // namespace kelm::index

namespace kelm::triage {

// 1514 bytes, 35 lines each ended by CR LF; the last line is the marker.
extern const std::string_view kExtractionPrompt;
inline constexpr std::string_view kLessonsMarker = "{{LESSONS}}";

// The founder's past dismissals by class as a few sentences; empty under three dismissals.
std::string calibration_lessons(const std::vector<ledger::ClassRuling>& rows);
// The prompt with every marker replaced by the lessons.
std::string extraction_system_text(std::string_view lessons);
std::string extraction_user_message(const index::Chain& chain,
                                    const std::vector<index::TriageMessage>& messages,
                                    const std::vector<std::string>& owners, TimePoint now);

}  // namespace kelm::triage
