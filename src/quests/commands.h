#pragma once
// The page's commands of the quest subsystem: those that judge chained agent runs (the run
// assessment, the wake gate and the wait in words, which read only their arguments and answer at
// once), and those that show what a quest produced, which only read the quest's folder.

#include <cstdint>
#include <string>
#include <vector>

#include "command/row.h"
#include "core/json_reader.h"

namespace kelm::quests {

struct RelativeTimeArgs {
  std::int64_t ms = 0;
};
const JsonRecord<RelativeTimeArgs>& json_shape(const RelativeTimeArgs*);

// The quest's folder as stored with the quest.
struct QuestFolderArgs {
  std::string folder;
};
const JsonRecord<QuestFolderArgs>& json_shape(const QuestFolderArgs*);

struct OpenOutputArgs {
  std::string folder;
  std::string rel;  // an output's `rel`
};
const JsonRecord<OpenOutputArgs>& json_shape(const OpenOutputArgs*);

std::vector<command::Row> commands();

}  // namespace kelm::quests
