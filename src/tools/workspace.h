#pragma once
// The attached folder: the one place on disk the agents may list, read and write. Every caller
// opens the folder anew with open_workspace and hands the canonical path it answers to the other
// operations; nothing here keeps state between calls. Every failure is one sentence.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/unique_fd.h"

namespace kelm::tools {

// The most files a walk of the folder lists, and the deepest folder level below its start.
inline constexpr std::size_t kMostListedFiles = 300;
inline constexpr int kDeepestLevel = 4;
// The largest file read_workspace_file reads whole, in bytes.
inline constexpr std::uint64_t kLargestReadFile = 40000;
// The largest document read_workspace_doc reads back, in bytes: what a model wrote there goes to a
// model again whole, and a larger file put in its place would be read into memory whole.
inline constexpr std::uint64_t kLargestDoc = 4 * 1024 * 1024;

// What the folder's README.md says when Kelm writes it; one the founder wrote is never replaced.
extern const std::string_view kWorkspaceReadme;

struct ListedFile {
  std::string path;  // relative to the attached folder
  std::uint64_t size = 0;
};

// Whether `path` is the folder or lies below it, compared component by component ("/a/bc" does
// not lie inside "/a/b"). Both should be canonical.
bool inside_folder(const std::filesystem::path& path, const std::filesystem::path& folder);
// The folder's own descriptor, refused (invalid, errno set) when the folder itself is a link.
UniqueFd open_folder(const std::filesystem::path& folder);
// Opens `target`, a path strictly inside the folder whose links are all resolved, one component at
// a time from the folder's own descriptor and never through a link: a link put in its way after
// it was checked cannot lead the open outside. `flags` apply to the last component. A failure is
// the system's error number (ELOOP or ENOTDIR for a link).
std::expected<UniqueFd, int> open_inside(const std::filesystem::path& folder,
                                         const std::filesystem::path& target, int flags);

// Where open_folders_at stopped: the system's error number, the components walked up to and
// including the one that stopped it, and whether that one is a symbolic link.
struct FolderStop {
  int error = 0;
  std::filesystem::path reached;
  bool link = false;
};
enum class MissingFolders : std::uint8_t { kRefuse, kMake };
// Opens the folder `relative` (plain names; "." and empty components are passed over) below the
// folder open at `at`, one component at a time and never through a link, so that a link put in
// the way cannot lead it anywhere else; with kMake the folders missing on the way are made. A
// link, or a file, in the way stops it with ELOOP or ENOTDIR.
std::expected<UniqueFd, FolderStop> open_folders_at(int at, const std::filesystem::path& relative,
                                                    MissingFolders missing);

// The canonical folder ("cannot open P: CAUSE", "C is not a folder"). Only a folder of the
// founder's own passes: a full path, not a link itself, owned by this user and writable, and not
// the root, the home folder (or one holding it), a system folder or a folder everyone shares.
// Nor one that other users may change: a folder anyone may write to, or one inside a folder
// anyone may rename things in, would let them plant a link where Kelm writes.
Result<std::filesystem::path> open_workspace(std::string_view path);
// docs/ (with missing parents) and README.md when there is none.
Result<void> init_workspace(const std::filesystem::path& folder);
// The path as the founder reads it: without the extended-length prefix some systems put on
// canonical paths.
std::string plain_path(const std::filesystem::path& folder);
// A path given relative to the folder, as an absolute path inside it; nothing that climbs out,
// is absolute, or reaches outside through a link passes.
Result<std::filesystem::path> resolve_in_workspace(const std::filesystem::path& folder, std::string_view path);
// The text of docs/NAME (leading "docs/" in the name are dropped first), opened from the folder
// without following any link that appeared after the name was resolved. A document over
// kLargestDoc bytes is refused with read_workspace_file's sentence, judged before it is opened
// and again while it is read, so that one growing meanwhile is not read past the bound either.
Result<std::string> read_workspace_doc(const std::filesystem::path& folder, std::string_view name);
// At most kMostListedFiles files, no hidden ones, kDeepestLevel levels below the start folder (the
// folder itself, or the subfolder when one is given), sorted by path.
Result<std::vector<ListedFile>> list_workspace_files(const std::filesystem::path& folder,
                                                     const std::optional<std::string>& subfolder);
// The names of the regular files directly in docs/ (links are not files), sorted; none when docs/
// cannot be read or is a link.
std::vector<std::string> list_workspace_docs(const std::filesystem::path& folder);

// Writes CONTENT unchanged to docs/NAME (leading "docs/" dropped; md, txt, csv or json, the type
// compared in lower case), making the folders the name holds; answers the relative path written.
// The text goes to a temporary file renamed over the old one, so an existing document is replaced
// whole and a link at the name is replaced, never followed.
Result<std::string> write_workspace_doc(const std::filesystem::path& folder, std::string_view name,
                                        std::string_view content);
// The whole text of a file given relative to the folder: not a folder, at most kLargestReadFile
// bytes (judged before reading), valid UTF-8. The sentences quote the path as given.
Result<std::string> read_workspace_file(const std::filesystem::path& folder, std::string_view path);

}  // namespace kelm::tools
