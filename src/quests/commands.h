#pragma once
// The page's commands of the quest subsystem that judge chained agent runs: the run assessment,
// the wake gate and the wait in words. All three read only their arguments and answer at once.

#include <cstdint>
#include <vector>

#include "command/row.h"
#include "core/json_reader.h"

namespace kelm::quests {

struct RelativeTimeArgs {
  std::int64_t ms = 0;
};
const JsonRecord<RelativeTimeArgs>& json_shape(const RelativeTimeArgs*);

std::vector<command::Row> commands();

}  // namespace kelm::quests
