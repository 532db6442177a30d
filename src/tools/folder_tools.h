#pragma once
// The tools over the attached folder: list its files, read one, and the documents agents write
// under docs/. Each takes the canonical folder (open_workspace) and the call's arguments; every
// path a model gives passes resolve_in_workspace first.

#include <filesystem>

#include <nlohmann/json_fwd.hpp>

#include "tools/tool_result.h"

namespace kelm::tools {

ToolResult list_files(const std::filesystem::path& folder, const nlohmann::json& args);
ToolResult read_file(const std::filesystem::path& folder, const nlohmann::json& args);
ToolResult list_docs(const std::filesystem::path& folder);
ToolResult read_doc(const std::filesystem::path& folder, const nlohmann::json& args);
ToolResult write_doc(const std::filesystem::path& folder, const nlohmann::json& args);

// The number of pieces of the text between runs of Unicode white space.
std::size_t word_count(std::string_view text);

}  // namespace kelm::tools
