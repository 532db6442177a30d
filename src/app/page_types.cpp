#include "app/page_types.h"

#include <algorithm>
#include <vector>

#include "app/command_table.h"
#include "core/json_writer.h"
#include "core/trouble.h"
#include "model/catalogue.h"

namespace kelm::app {

namespace {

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

  if (!types.conflicts().empty()) return fail("the page's types cannot be written: " + types.conflicts());
  std::string out =
      "// Generated from the back end's command table by kelm_page_types; do not edit.\n"
      "import type { AnyChannel, Channel } from \"../bridge/bridge\";\n"
      "export type { AnyChannel, Channel };\n\n";
  out += types.declarations() + "\n" + args + "\n" + answers + "\n" + payloads + "\n";
  out += kinds + "\n" + catalogue + "\n" + names +
         "\nexport type CommandName = (typeof commandNames)[number];\n";
  out += "export type EventName = keyof EventPayloads;\n";
  return out;
}

}  // namespace kelm::app
