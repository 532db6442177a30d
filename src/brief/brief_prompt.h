#pragma once
// The morning brief's prompt and answer: the facts the brief pass gathered written as the model's
// user message (and as the evidence its answer is checked against), the fixed system text, and
// the model's answer read back into a headline and content with the text checks applied. Pure
// functions of their inputs; the local zone is read for clock times.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brief/recent_chains.h"
#include "cloud/cloud_brief.h"
#include "cloud/cloud_calendar.h"
#include "core/time.h"
#include "index/records.h"
#include "ledger/obligation_record.h"

namespace kelm::brief {

extern const std::string_view kBriefSystemPrompt;

struct TaskLine {
  std::string title;
  std::optional<std::string> due;
};

struct BriefFacts {
  std::string date_label;
  std::vector<index::Chain> moved;
  std::optional<std::string> narrative;
  std::optional<std::vector<ledger::Obligation>> owed_asks;  // none: the ledger could not be read
  std::optional<std::vector<cloud::BriefEvent>> events;      // none: the calendar was not read
  std::optional<std::vector<TaskLine>> open_tasks;           // none: the tasks were not read
  cloud::BriefCoverage coverage;
  ChainSimulationCounts marked;
};

struct BriefAnswer {
  std::string content;  // never blank
  std::optional<std::string> headline;
  std::uint64_t sentences_dropped = 0;
};

// "Tuesday 3 March 2026 (2026-03-03)" for the wall-clock reading's date.
std::string today_label(WallTime wall);

// Of the candidates, in their order, at most 15 with a summary (an empty one counts), a readable
// last message time at most 36 hours before now (a later one counts as none) and not only test
// mail.
std::vector<index::Chain> chains_moved_since_yesterday(const std::vector<index::Chain>& candidates,
                                                       WallTime now,
                                                       const ChainSimulationCounts& marked);
std::vector<cloud::BriefEvent> calendar_lines(const std::vector<cloud::CalendarEvent>& events);

// ", summary covers through DATE, N newer message(s) not in it", ", summary coverage unknown" or
// "".
std::string summary_coverage_note(const index::Chain& chain);
// "; N of M messages are marked test or sandbox …" when some of the chain's messages are, else "".
std::string marked_note(const index::Chain& chain, const ChainSimulationCounts& marked);

std::string brief_facts_text(const BriefFacts& facts);
std::string brief_user_message(const BriefFacts& facts);

// The text from the first "{" through the last "}" parsed as one JSON value; none otherwise.
std::optional<nlohmann::json> extract_json_object(std::string_view text);
// At most five phrases stay between "**" marks; later ones and an unpaired mark lose them.
std::string limit_emphasis(std::string_view text);
// None when the reply holds no brief: no JSON object, or neither content nor headline left.
std::optional<BriefAnswer> parse_brief_answer(std::string_view reply, std::string_view facts_text);

}  // namespace kelm::brief
