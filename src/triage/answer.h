#pragma once
// Reading the model's answer to the extraction request: reasoning blocks removed, the array cut
// out, raw line breaks inside strings repaired, each element read under a fixed set of names, and
// what cannot be read reported in one short sentence. Nothing is invented. Pure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "triage/parties.h"

namespace kelm::triage {

// One element of the model's array as written.
struct RawItem {
  std::optional<std::string> action;
  std::optional<std::string> owed_by;
  std::optional<std::string> quote;
  std::optional<std::string> message_id;
  std::optional<std::string> status;
  std::optional<std::string> due;
  std::optional<double> confidence;
};

struct ParsedAnswer {
  std::vector<Candidate> candidates;
  std::optional<std::string> failure;
};

std::string strip_think_tags(std::string_view text);
bool is_empty_array_answer(std::string_view text);
ParsedAnswer parse_extraction_answer(std::string_view text);

// None when the element has the wrong shape.
std::optional<RawItem> found_obligation_from_value(const nlohmann::json& value);
std::vector<Candidate> candidates_from_values(const std::vector<nlohmann::json>& values,
                                              std::uint64_t& unreadable);
std::optional<Candidate> parse_model_obligation_item(const RawItem& raw);

}  // namespace kelm::triage
