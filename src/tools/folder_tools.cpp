#include "tools/folder_tools.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "tools/workspace.h"

namespace kelm::tools {

ToolResult list_files(const std::filesystem::path& folder, const nlohmann::json& args) {
  std::optional<std::string> subfolder;
  if (auto given = text_arg(args, "subfolder")) subfolder = trim(*given);
  auto files = list_workspace_files(folder, subfolder);
  if (!files) return tool_error(files.error());
  if (files->empty()) return {"The folder is empty.", "folder: empty", {}, true};
  std::vector<std::string> lines;
  lines.reserve(files->size());
  for (const ListedFile& file : *files) lines.push_back(fmt::format("{} ({} bytes)", file.path, file.size));
  std::sort(lines.begin(), lines.end());
  ToolResult result;
  if (files->size() >= kMostListedFiles) result.text = fmt::format("Showing the first {}; there are more.\n", kMostListedFiles);
  result.text += fmt::format("{}", fmt::join(lines, "\n"));
  result.summary = fmt::format("listed {} file(s)", files->size());
  return result;
}

ToolResult read_file(const std::filesystem::path& folder, const nlohmann::json& args) {
  const std::string path = text_or_empty(args, "path");
  auto text = read_workspace_file(folder, path);
  if (!text) return tool_error(text.error());
  const std::string shown = trim(path);
  return {std::move(*text), "read " + path, {{SourceKind::kFile, shown, shown, std::nullopt}}, true};
}

ToolResult list_docs(const std::filesystem::path& folder) {
  const std::vector<std::string> names = list_workspace_docs(folder);
  if (names.empty()) return {"No documents yet.", "docs: none yet", {}, true};
  return {fmt::format("{}", fmt::join(names, "\n")), fmt::format("listed {} document(s)", names.size()), {}, true};
}

ToolResult read_doc(const std::filesystem::path& folder, const nlohmann::json& args) {
  const std::string name = text_or_empty(args, "name");
  auto text = read_workspace_doc(folder, name);
  if (!text) return tool_error(text.error());
  return {std::move(*text), "read docs/" + name, {}, true};
}

ToolResult write_doc(const std::filesystem::path& folder, const nlohmann::json& args) {
  const std::string name = text_or_empty(args, "name");
  const std::string content = text_or_empty(args, "content");
  if (trim(content).empty()) return tool_error("refusing to write an empty document");
  auto written = write_workspace_doc(folder, name, content);
  if (!written) return tool_error(written.error());
  return {fmt::format("Written to {} ({} words). The founder has not sent it.", *written, word_count(content)),
          "wrote " + *written,
          {},
          true};
}

std::size_t word_count(std::string_view text) {
  const std::string collapsed = collapse_spaces(text);
  if (collapsed.empty()) return 0;
  return static_cast<std::size_t>(std::count(collapsed.begin(), collapsed.end(), ' ')) + 1;
}

}  // namespace kelm::tools
