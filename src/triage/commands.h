#pragma once
// The triage folder's two page commands, which read conversations at once: index_triage (what is
// owed) and index_summarise (the rolling summaries). Both run on the local model and stream their progress
// on the page's onEvent channel.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "command/row.h"
#include "model/records.h"

namespace kelm::triage {

struct ReadingArgs {
  std::optional<model::Route> route;  // checked, not used: the reading runs on the local route
  std::optional<std::string> model_name;
  std::optional<std::uint64_t> limit;
  std::optional<command::Stream<nlohmann::ordered_json>> on_event;
};
const JsonRecord<ReadingArgs>& json_shape(const ReadingArgs*);

std::vector<command::Row> commands();

}  // namespace kelm::triage
