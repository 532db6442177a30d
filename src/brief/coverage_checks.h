#pragma once
// The morning brief's coverage checks: when a source (what is owed, mail, calendar, tasks) was
// not read completely, a sentence claiming that source is empty cannot be trusted and is removed,
// the headline too. A brief left with nothing gets a plain sentence saying what was not read.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/cloud_brief.h"

namespace kelm::brief {

// The brief's own sentence splitter (its white space collapsed, sentences trimmed, none empty).
using SplitSentences = std::function<std::vector<std::string>(std::string_view text)>;

struct CheckedBrief {
  std::string content;
  std::optional<std::string> headline;
  std::uint64_t removed = 0;  // the headline counts as one when removed
};

// `when`: the part of the day the brief is written in, as its sentence about unread sources says
// it: "this morning" for the morning's brief, "this afternoon" or "this evening" for one written
// again later (day_part).
CheckedBrief empty_claim_kinds(const std::optional<std::string>& headline, std::string_view content,
                               const cloud::BriefCoverage& coverage, const SplitSentences& split,
                               std::string_view when = "this morning");
// Keeps the sentences that make no uncovered claim; adds the others to `removed`.
std::vector<std::string> drop_uncovered_claims(const std::vector<std::string>& sentences,
                                               const cloud::BriefCoverage& coverage,
                                               std::uint64_t& removed);
std::string unread_sources_line(const cloud::BriefCoverage& coverage,
                                std::string_view when = "this morning");
// "this morning" before noon, "this afternoon" before six in the evening, else "this evening";
// `hour` is the local hour of the day, 0 to 23.
std::string_view day_part(int hour);

}  // namespace kelm::brief
