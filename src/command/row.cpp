/*
 * Fills an argument record from the page's JSON by walking the record's field table, and finds a
 * row's streaming argument among its names.
 */
#include "command/row.h"

#include <fmt/format.h>

namespace kelm::command {

const JsonRecord<NoArgs>& json_shape(const NoArgs*) {
  static const auto shape = JsonRecord<NoArgs>("struct NoArgs");
  return shape;
}

std::vector<std::string_view> split_words(std::string_view list) {
  std::vector<std::string_view> words;
  while (!list.empty()) {
    auto space = list.find(' ');
    auto word = list.substr(0, space);
    // Doubled or leading spaces give empty words, which are dropped: " a  b" yields a and b.
    if (!word.empty()) words.push_back(word);
    if (space == std::string_view::npos) break;
    list.remove_prefix(space + 1);
  }
  return words;
}

// The view points into row.args, so it must not outlive the row or a change to that string.
std::optional<std::string_view> channel_argument_name(const Row& row) {
  for (auto word : split_words(row.args)) {
    if (word == "onEvent" || word == "progress") return word;
  }
  return std::nullopt;
}

namespace row_detail {

Result<void> read_args_into(std::string_view command, const json_detail::RecordTable& table,
                            const nlohmann::json& args, void* record) {
  // Stops at the first bad field, leaving the record partly filled; read_args() then returns only
  // the error.
  for (const auto& field : table.fields) {
    const nlohmann::json* value = nullptr;
    if (args.is_object()) {
      if (auto it = args.find(field.name); it != args.end() && !it->is_null()) value = &*it;
    }
    if (value == nullptr) {
      if (field.presence == json_detail::Presence::kRequired) {
        return fail(invalid_args(command, field.name, fmt::format("missing field `{}`", field.name)));
      }
      // The member keeps the value read_args() gave it with Args{}.
      continue;
    }
    if (auto read = json_detail::read_field(*value, field, record); !read) {
      return fail(invalid_args(command, field.name, read.error()));
    }
  }
  return ok();
}

}  // namespace row_detail

}  // namespace kelm::command
