#pragma once
// The page's commands of the quest subsystem: starting, reading and steering quests, showing
// what a quest produced (which only reads the quest's folder), and judging chained agent runs (the
// run assessment, the wake gate and the wait in words, which read only their arguments and answer
// at once).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "command/row.h"
#include "core/json_reader.h"

namespace kelm::quests {

struct RelativeTimeArgs {
  std::int64_t ms = 0;
};
const JsonRecord<RelativeTimeArgs>& json_shape(const RelativeTimeArgs*);

struct QuestStartArgs {
  std::string account;
  std::string goal;
  std::optional<std::string> done_when;
  std::optional<std::uint32_t> budget_minutes;
  std::optional<std::uint32_t> max_runs;
  std::optional<std::string> workspace;
};
const JsonRecord<QuestStartArgs>& json_shape(const QuestStartArgs*);

struct QuestAccountArgs {
  std::string account;
};
const JsonRecord<QuestAccountArgs>& json_shape(const QuestAccountArgs*);

struct QuestIdArgs {
  std::string id;
};
const JsonRecord<QuestIdArgs>& json_shape(const QuestIdArgs*);

struct QuestExtendArgs {
  std::string id;
  std::uint32_t minutes = 0;
  std::uint32_t runs = 0;
};
const JsonRecord<QuestExtendArgs>& json_shape(const QuestExtendArgs*);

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
// "kelm://quest" and "kelm://quest-notice".
std::vector<command::EventRow> events();

}  // namespace kelm::quests
