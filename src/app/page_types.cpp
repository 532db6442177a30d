#include "app/page_types.h"

#include <algorithm>
#include <vector>

#include "app/command_table.h"
#include "core/enum_values.h"
#include "core/fence.h"
#include "core/json_writer.h"
#include "core/trouble.h"
#include "model/catalogue.h"
#include "model/reading_model.h"

namespace kelm::app {

namespace {

// What the page's fence forms hold in place of the label and of the text.
constexpr std::string_view kFenceLabel = "{label}";
constexpr std::string_view kFenceText = "{text}";

std::string indent(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\n') out += "  ";
  }
  return out;
}

}  // namespace

Result<std::string> page_types() {
  const CommandTable& table = gathered_commands();
  std::vector<const command::Row*> rows;
  for (const auto& row : table.rows) rows.push_back(&row);
  std::sort(rows.begin(), rows.end(), [](const auto* a, const auto* b) { return a->name < b->name; });

  TsTypes types;
  std::string args = "export interface CommandArgs {\n";
  std::string answers = "export interface CommandAnswers {\n";
  std::string names = "export const commandNames = [\n";
  for (const auto* row : rows) {
    args += "  " + std::string(row->name) + ": " + indent(row->describe_args(types)) + ";\n";
    const std::string answer = row->describe_answer ? row->describe_answer(types) : "null";
    answers += "  " + std::string(row->name) + ": " + answer + ";\n";
    names += "  " + ts_quoted(row->name) + ",\n";
  }
  args += "}\n";
  answers += "}\n";
  names += "] as const;\n";

  std::vector<command::EventRow> events = table.events;
  std::sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  std::string payloads = "export interface EventPayloads {\n";
  for (const auto& event : events) {
    payloads += "  " + ts_quoted(event.name) + ": " + event.describe_payload(types) + ";\n";
  }
  payloads += "}\n";

  // The page lists and labels the provider models from the back end's own table.
  const std::string catalogue_type = ts_type<model::ModelCatalogue>(types);
  const std::string catalogue = "export const modelCatalogue: " + catalogue_type + " = " +
                                write_json(model::model_catalogue()).dump(2) + ";\n";

  // The kinds a failure reaches the page with: beside a sentence, or inside the account service's
  // {kind, message}.
  std::string kinds = "export type ErrorKind =";
  for (const ErrorKind kind : every_error_kind()) kinds += "\n  | " + ts_quoted(to_string(kind));
  kinds += ";\n";

  // The set-up names the reading models the back end prefers and downloads.
  nlohmann::ordered_json reading = nlohmann::ordered_json::object();
  reading["preferred"] = nlohmann::ordered_json::array();
  for (const std::string_view name : model::kReadingModels) reading["preferred"].push_back(name);
  reading["download"] = model::kDefaultReadingModel;
  const std::string reading_models =
      "export const readingModels = " + reading.dump(2) + " as const;\n";

  // The page fences outside text in the prompts it writes exactly as the back end does: each form
  // is the back end's fence around the text placeholder under the label placeholder.
  nlohmann::ordered_json fence = nlohmann::ordered_json::object();
  fence["label"] = kFenceLabel;
  fence["text"] = kFenceText;
  fence["forms"] = nlohmann::ordered_json::object();
  for (const OutsideKind kind : enum_values<OutsideKind>()) {
    fence["forms"][std::string(to_string(kind))] = fence_with_label(kind, {}, kFenceText, kFenceLabel);
  }
  fence["defused"] = nlohmann::ordered_json::array();
  for (const auto& [mark, defused] : kDefusedMarks) {
    fence["defused"].push_back(nlohmann::ordered_json::array({mark, defused}));
  }
  const std::string outside_fence = "export const outsideFence = " + fence.dump(2) + " as const;\n";

  if (!types.conflicts().empty()) return fail("the page's types cannot be written: " + types.conflicts());
  std::string out =
      "// Generated from the back end's command table by kelm_page_types; do not edit.\n"
      "import type { AnyChannel, Channel } from \"../bridge/bridge\";\n"
      "export type { AnyChannel, Channel };\n\n";
  out += types.declarations() + "\n" + args + "\n" + answers + "\n" + payloads + "\n";
  out += kinds + "\n" + catalogue + "\n" + reading_models + "\n" + outside_fence + "\n" + names +
         "\nexport type CommandName = (typeof commandNames)[number];\n";
  out += "export type EventName = keyof EventPayloads;\n";
  return out;
}

}  // namespace kelm::app
