#pragma once
// The founder narrative's prompt and answer: what the narrative step gathered (corrections, what
// the founder stated, recent conversations, the phases of their work, the previous narrative)
// written as the model's user message, the fixed system text, and the answer read back into a
// NarrativeData with the text checks applied. Pure functions of their inputs.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brief/recent_chains.h"
#include "cloud/cloud_brief.h"
#include "core/time.h"
#include "index/records.h"
#include "memory/memory.h"

namespace kelm::brief {

extern const std::string_view kNarrativeSystemPrompt;

struct NarrativeFacts {
  std::string date_label;
  std::vector<std::string> corrections;
  std::vector<memory::MemoryEntry> memory;
  std::vector<index::Chain> recent;
  std::vector<std::string> phases;
  std::optional<std::string> previous;
  std::optional<std::string> previous_date;  // "YYYY-MM-DD"
  ChainSimulationCounts marked;
  TimePoint now;
};

// The local calendar date ("YYYY-MM-DD") of an RFC 3339 instant; none when it does not read.
std::optional<std::string> local_date_of(std::string_view instant);

// "today", "1 day ago", "N days ago" or "age unknown".
std::string conversation_age(const index::Chain& chain, TimePoint now);

// The current evidence: corrections, what the founder stated, recent conversations.
std::string narrative_facts_text(const NarrativeFacts& facts);
// The previous narrative and the phases around the facts part.
std::string narrative_user_message(const NarrativeFacts& facts);

// None when the reply holds no JSON object or its content is empty after the checks; the version
// is the previous one plus 1.
std::optional<cloud::NarrativeData> parse_narrative_answer(std::string_view reply,
                                                           std::string_view user_message,
                                                           std::string_view facts_text,
                                                           std::int64_t previous_version);

}  // namespace kelm::brief
