/*
 * Turns eras and founder corrections into lines of prompt text. eras_for_brief loads the sorted
 * eras once, takes the current ones first and passes the same list on for the past ones, with
 * era_line wording both. Corrections go their own way: correction_lines drains its span through
 * quote_match_closure.
 */
#include "brief/era_lines.h"

#include <fmt/format.h>

#include "core/text.h"

namespace kelm::brief {

namespace {

constexpr std::size_t kCurrentEraLines = 8;
constexpr std::size_t kPastEraLines = 4;
constexpr std::size_t kCorrectionLines = 40;

}  // namespace

std::string era_line(const Era& era) {
  const std::string start = era.started_at ? date_part(*era.started_at) : "unknown";
  std::string end;
  // A recorded end wins over the status, so even a current era shows that date and not "now".
  if (era.ended_at) {
    end = date_part(*era.ended_at);
  } else if (era.status == EraStatus::kCurrent) {
    end = "now";
  } else if (!era.latest_at) {
    end = "unknown";
  } else {
    end = date_part(*era.latest_at);
  }
  // Any truth other than confirmed, a rejected one included, reads as inferred.
  const std::string_view label = era.truth == EraTruth::kConfirmed ? "confirmed by you" : "inferred";
  return fmt::format("- {} ({}, {} to {}; {})", era.title, era.subject, start, end, label);
}

void past_obligation_lines(std::vector<std::string>& lines, std::span<const Era> eras, std::size_t most) {
  std::size_t added = 0;
  for (const Era& era : eras) {
    // Tested before appending, so a `most` of 0 adds nothing; lines already in the vector don't
    // count.
    if (added == most) return;
    if (era.status != EraStatus::kHistorical) continue;
    lines.push_back(era_line(era) + " [past]");
    ++added;
  }
}

std::optional<std::string> quote_match_closure(std::span<const Correction>& rest) {
  while (!rest.empty()) {
    const Correction& correction = rest.front();
    // Moving on before the blank check is what lets the loop end when an insight is blank.
    rest = rest.subspan(1);
    const std::string insight = trim(correction.insight);
    if (insight.empty()) continue;
    const std::string topic = trim(correction.topic);
    return topic.empty() ? insight : topic + ": " + insight;
  }
  return std::nullopt;
}

std::vector<std::string> correction_lines(std::span<const Correction> corrections) {
  std::vector<std::string> lines;
  while (auto line = quote_match_closure(corrections)) lines.push_back(std::move(*line));
  // With 45 lines the oldest 5 go. The size check keeps `end() - 40` inside a shorter vector.
  if (lines.size() > kCorrectionLines) lines.erase(lines.begin(), lines.end() - kCorrectionLines);
  return lines;
}

Result<std::vector<std::string>> eras_for_brief(store::Store& store, std::string_view account, TimePoint now) {
  KELM_TRY(auto eras, list_eras(store, account, now));
  std::vector<std::string> lines;
  for (const Era& era : eras) {
    if (lines.size() == kCurrentEraLines) break;
    if (era.status == EraStatus::kCurrent) lines.push_back(era_line(era));
  }
  past_obligation_lines(lines, eras, kPastEraLines);
  return lines;
}

}  // namespace kelm::brief
