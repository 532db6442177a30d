#pragma once
// The scheduler's and the notifications' commands and events, gathered by the application's
// command table: the passes' status and a run on request, the notification preferences, their
// history and a test banner.

#include <optional>
#include <string>
#include <vector>

#include "command/row.h"
#include "core/json_reader.h"
#include "core/json_writer.h"
#include "scheduler/runner.h"

namespace kelm::scheduler {

struct PassNowArgs {
  std::string key;
};
const JsonRecord<PassNowArgs>& json_shape(const PassNowArgs*);

struct NotifySetPrefsArgs {
  bool enabled = true;
  std::optional<std::string> focus;
};
const JsonRecord<NotifySetPrefsArgs>& json_shape(const NotifySetPrefsArgs*);

// The preferences as the page reads them: focus as "HH:MM-HH:MM", or none.
struct NotifyPrefsReply {
  bool enabled = true;
  std::optional<std::string> focus;
};
const JsonOut<NotifyPrefsReply>& json_out(const NotifyPrefsReply*);

// `runner` is what pass_now runs a pass through: the same bodies the loop runs.
std::vector<command::Row> commands(RunnerSettings runner);
std::vector<command::EventRow> events();

}  // namespace kelm::scheduler
