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

CheckedBrief empty_claim_kinds(const std::optional<std::string>& headline, std::string_view content,
                               const cloud::BriefCoverage& coverage, const SplitSentences& split);
// Keeps the sentences that make no uncovered claim; adds the others to `removed`.
std::vector<std::string> drop_uncovered_claims(const std::vector<std::string>& sentences,
                                               const cloud::BriefCoverage& coverage,
                                               std::uint64_t& removed);
std::string unread_sources_line(const cloud::BriefCoverage& coverage);

}  // namespace kelm::brief
