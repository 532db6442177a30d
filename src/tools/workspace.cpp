#include "tools/workspace.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/text.h"

namespace kelm::tools {

namespace fs = std::filesystem;

const std::string_view kWorkspaceReadme =
    "# Kelm workspace\n"
    "\n"
    "This folder is what Kelm can see on disk. Nothing outside it is reachable.\n"
    "\n"
    "- `docs/` \u2014 what Kelm writes. Yours to edit, move or delete.\n"
    "- Everything else you put here is knowledge Kelm can read: notes, a vault, a\n"
    "  handbook, whatever your business actually runs on.\n"
    "\n"
    "Your mail and calendar do NOT live here. They come from Kelm itself \u2014 the\n"
    "local mail index and your connected account \u2014 so this folder never has to\n"
    "pretend to hold them.\n"
    "\n"
    "When a task is escalated to Claude CLI, Claude runs with this same folder and\n"
    "reads these same files. That is what \"the same tools\" means here: not a shared\n"
    "API, a shared folder.\n";

namespace {

constexpr std::string_view kDocsPrefix = "docs/";

std::string without_docs_prefix(std::string_view name) {
  while (name.starts_with(kDocsPrefix)) name.remove_prefix(kDocsPrefix.size());
  return std::string(name);
}

// Component-wise: "/a/bc" does not lie inside "/a/b".
bool inside(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    // A trailing separator gives an empty last component, which any path matches.
    if (f->empty() && std::next(f) == folder.end()) return true;
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

}  // namespace

Result<fs::path> open_workspace(std::string_view path) {
  std::error_code error;
  fs::path canonical = fs::canonical(fs::path(std::string(path)), error);
  if (error) return fail(fmt::format("cannot open {}: {}", path, error.message()));
  if (!fs::is_directory(canonical, error)) return fail(fmt::format("{} is not a folder", canonical.string()));
  return canonical;
}

Result<void> init_workspace(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder / "docs", error);
  if (error) return fail(fmt::format("cannot create docs/: {}", error.message()));
  const fs::path readme = folder / "README.md";
  // Any entry of that name, even a broken link, counts as the founder's own.
  if (fs::symlink_status(readme, error).type() != fs::file_type::not_found) return ok();
  std::ofstream out(readme, std::ios::binary | std::ios::trunc);
  out << kWorkspaceReadme;
  out.close();
  if (!out) return fail(fmt::format("cannot write README.md: {}", std::generic_category().message(errno)));
  return ok();
}

std::string plain_path(const fs::path& folder) {
  const std::string text = folder.string();
  constexpr std::string_view kUnc = R"(\\?\UNC\)";
  constexpr std::string_view kLong = R"(\\?\)";
  if (text.starts_with(kUnc)) return R"(\\)" + text.substr(kUnc.size());
  if (text.size() >= 7 && text.starts_with(kLong) && ((text[4] | 0x20) >= 'a' && (text[4] | 0x20) <= 'z') && text[5] == ':' && text[6] == '\\') {
    return text.substr(kLong.size());
  }
  return text;
}

Result<fs::path> resolve_in_workspace(const fs::path& folder, std::string_view path) {
  const std::string trimmed = trim(path);
  std::string_view rest = trimmed;
  while (rest.starts_with("./")) rest.remove_prefix(2);
  if (rest.empty()) return fail("no path given");
  const fs::path relative{std::string(rest)};
  if (relative.has_root_name() || relative.has_root_directory()) {
    return fail(fmt::format("`{}` must be relative to the folder", rest));
  }
  for (const auto& part : relative) {
    if (part == "..") return fail(fmt::format("`{}` climbs out of the folder", rest));
  }
  const fs::path joined = folder / relative;
  if (!joined.has_parent_path()) return fail(fmt::format("`{}` has no parent directory", rest));
  std::error_code error;
  const fs::path parent = fs::canonical(joined.parent_path(), error);
  if (error) return fail(fmt::format("cannot reach {}: {}", joined.parent_path().string(), error.message()));
  if (!inside(parent, folder)) return fail(fmt::format("`{}` resolves outside the folder", rest));
  if (!joined.has_filename()) return fail(fmt::format("`{}` is not a file name", rest));
  const fs::path resolved = parent / joined.filename();
  // The file itself may be a link; where it leads must lie inside too, or a link planted in the
  // folder would let a read or a write reach any file. A file that does not exist yet passes.
  if (fs::is_symlink(fs::symlink_status(resolved, error))) {
    const fs::path target = fs::weakly_canonical(resolved, error);
    if (error || !inside(target, folder)) return fail(fmt::format("`{}` resolves outside the folder", rest));
  }
  return resolved;
}

Result<std::string> read_workspace_doc(const fs::path& folder, std::string_view name) {
  const std::string relative = std::string(kDocsPrefix) + without_docs_prefix(name);
  KELM_TRY(const fs::path file, resolve_in_workspace(folder, relative));
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail(fmt::format("cannot read {}: {}", relative, std::generic_category().message(errno)));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return fail(fmt::format("cannot read {}: {}", relative, std::generic_category().message(errno)));
  std::string body = std::move(text).str();
  if (!valid_utf8(body)) return fail(fmt::format("cannot read {}: stream did not contain valid UTF-8", relative));
  return body;
}

Result<std::vector<ListedFile>> list_workspace_files(const fs::path& folder, const std::optional<std::string>& subfolder) {
  fs::path start = folder;
  if (subfolder && !trim(*subfolder).empty()) {
    KELM_TRY(start, resolve_in_workspace(folder, *subfolder));
  }
  std::vector<ListedFile> listed;
  std::vector<std::pair<fs::path, int>> stack{{start, 0}};
  while (!stack.empty()) {
    auto [at, depth] = std::move(stack.back());
    stack.pop_back();
    if (depth > kDeepestLevel || listed.size() >= kMostListedFiles) continue;
    std::error_code error;
    fs::directory_iterator entries(at, error);
    if (error) continue;  // an unreadable folder is passed over
    for (const auto& entry : entries) {
      if (listed.size() >= kMostListedFiles) break;
      if (entry.path().filename().string().starts_with('.')) continue;
      if (entry.is_directory(error)) {
        stack.emplace_back(entry.path(), depth + 1);
        continue;
      }
      const std::string relative = entry.path().lexically_relative(folder).string();
      // Files reached through a link that leads out of the folder are not the folder's.
      if (!resolve_in_workspace(folder, relative)) continue;
      const std::uint64_t size = entry.is_regular_file(error) ? entry.file_size(error) : 0;
      listed.push_back({relative, error ? 0 : size});
    }
  }
  std::sort(listed.begin(), listed.end(), [](const ListedFile& a, const ListedFile& b) { return a.path < b.path; });
  return listed;
}

std::vector<std::string> list_workspace_docs(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  fs::directory_iterator entries(folder / "docs", error);
  if (error) return names;
  for (const auto& entry : entries) {
    if (!entry.is_regular_file(error)) continue;
    std::string name = entry.path().filename().string();
    if (valid_utf8(name)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace kelm::tools
