#include "tools/workspace.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <expected>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/bounds.h"
#include "core/text.h"
#include "core/unique_fd.h"

namespace kelm::tools {

namespace fs = std::filesystem;

bool inside_folder(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    // A trailing separator gives an empty last component, which any path matches.
    if (f->empty() && std::next(f) == folder.end()) return true;
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

UniqueFd open_folder(const fs::path& folder) {
  return UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

std::expected<UniqueFd, int> open_inside(const fs::path& folder, const fs::path& target,
                                         int flags) {
  const fs::path relative = target.lexically_relative(folder);
  if (relative.empty() || !relative.has_filename()) return std::unexpected(ENOENT);
  UniqueFd at = open_folder(folder);
  if (!at) return std::unexpected(errno);
  for (auto part = relative.begin(); part != relative.end(); ++part) {
    if (*part == ".." || *part == "." || part->empty()) return std::unexpected(ENOENT);
    const bool last = std::next(part) == relative.end();
    const int part_flags = last ? flags : O_RDONLY | O_DIRECTORY;
    UniqueFd next(::openat(at.get(), part->c_str(), part_flags | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return std::unexpected(errno);
    at = std::move(next);
  }
  return at;
}

std::expected<UniqueFd, FolderStop> open_folders_at(int at, const fs::path& relative,
                                                    MissingFolders missing) {
  UniqueFd here(::fcntl(at, F_DUPFD_CLOEXEC, 0));
  if (!here) return std::unexpected(FolderStop{errno, {}, false});
  fs::path reached;
  for (const auto& part : relative) {
    if (part.empty() || part == ".") continue;
    reached /= part;
    if (part == ".." || part == "/") return std::unexpected(FolderStop{ENOENT, reached, false});
    if (missing == MissingFolders::kMake && ::mkdirat(here.get(), part.c_str(), 0777) != 0 &&
        errno != EEXIST) {
      return std::unexpected(FolderStop{errno, reached, false});
    }
    UniqueFd next(
        ::openat(here.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      const int error = errno;
      struct stat info{};
      const bool link = ::fstatat(here.get(), part.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                        S_ISLNK(info.st_mode);
      return std::unexpected(FolderStop{error, reached, link});
    }
    here = std::move(next);
  }
  return here;
}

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

// Where the system keeps itself: never a folder of the founder's, nor is anything inside them,
// except inside the home folder (which some systems keep below /var, and root's is /root) and on
// a removable drive (which some desktops mount below /run/media).
constexpr std::array<std::string_view, 18> kSystemFolders = {
    "/bin", "/boot", "/dev",  "/etc", "/lib", "/lib32", "/lib64", "/libx32", "/opt",
    "/proc", "/root", "/run", "/sbin", "/snap", "/srv", "/sys",  "/usr",    "/var"};
// Folders every user shares: a folder of one's own inside them is fine, the folder itself is not.
constexpr std::string_view kRemovableDrives = "/run/media";
constexpr std::array<std::string_view, 5> kSharedFolders = {"/home", "/media", "/mnt", "/tmp",
                                                            kRemovableDrives};

std::optional<fs::path> home_folder() {
  std::string home;
  if (const char* from_env = std::getenv("HOME"); from_env && *from_env) {
    home = from_env;
  } else {
    std::array<char, 4096> buffer{};
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
      return std::nullopt;
    }
    home = found->pw_dir;
  }
  std::error_code error;
  fs::path canonical = fs::canonical(home, error);
  if (error) return fs::path(home).lexically_normal();
  return canonical;
}

// The given path without trailing separators and "." components, so that "link/" and "link/."
// name the link itself rather than what it leads to.
std::string last_component_form(std::string path) {
  for (;;) {
    if (path.size() > 1 && path.ends_with('/')) {
      path.pop_back();
    } else if (path.size() > 2 && path.ends_with("/.")) {
      path.resize(path.size() - 2);
    } else {
      return path;
    }
  }
}

// Why the founder's folder is not one Kelm may work in, or none. `info` describes the opened
// folder itself, `fd` its descriptor.
std::optional<std::string> refusal(const fs::path& folder, int fd, const struct stat& info) {
  const std::string shown = folder.string();  // canonical, so no longer than the system allows
  if (folder == folder.root_path()) {
    return fmt::format("{} is the whole file system, not a folder Kelm may work in: choose a "
                       "folder of your own", shown);
  }
  const auto home = home_folder();
  if (home && folder == *home) {
    return fmt::format("{} is your home folder: choose or make a folder inside it for Kelm",
                       shown);
  }
  if (home && inside_folder(*home, folder)) {
    return fmt::format("{} holds your home folder: choose a folder inside your home folder",
                       shown);
  }
  const bool in_home = home && inside_folder(folder, *home);
  const bool on_drive =
      inside_folder(folder, kRemovableDrives) && folder != fs::path(kRemovableDrives);
  for (const std::string_view system : kSystemFolders) {
    if (!in_home && !on_drive && inside_folder(folder, fs::path(system))) {
      return fmt::format("{} is a system folder: choose a folder of your own", shown);
    }
  }
  for (const std::string_view shared : kSharedFolders) {
    if (folder == fs::path(shared)) {
      return fmt::format("{} is shared by everyone on this computer: choose a folder of your own",
                         shown);
    }
  }
  if (info.st_uid != ::geteuid()) {
    return fmt::format("{} belongs to another user: choose a folder of your own", shown);
  }
  // Anyone may make entries in such a folder, the sticky bit notwithstanding: another user could
  // put a link where Kelm is about to write, and the agents would follow it out.
  if ((info.st_mode & S_IWOTH) != 0) {
    return fmt::format("{} can be changed by everyone on this computer: choose a folder only you "
                       "can write to, or make it yours alone (chmod o-w)", shown);
  }
  // A folder above it that anyone may rename things in (without the sticky bit, which keeps
  // others' entries apart, as in /tmp) lets another user swap the folder itself for a link.
  for (fs::path above = folder.parent_path(); ; above = above.parent_path()) {
    struct stat parent{};
    if (::lstat(above.c_str(), &parent) == 0 && (parent.st_mode & S_IWOTH) != 0 &&
        (parent.st_mode & S_ISVTX) == 0) {
      return fmt::format("{} lies inside {}, which everyone on this computer can change: choose "
                         "a folder elsewhere", shown, above.string());
    }
    if (above == above.root_path() || above.empty()) break;
  }
  // The owner's write bit as well: the superuser may write anywhere, but a folder its owner made
  // read-only says not to.
  if ((info.st_mode & S_IWUSR) == 0 || ::faccessat(fd, ".", W_OK | X_OK, AT_EACCESS) != 0) {
    return fmt::format("{} is not writable: choose a folder you can write to", shown);
  }
  return std::nullopt;
}

// The lexical check, before anything touches the disk.
Result<void> check_relative(const fs::path& relative, std::string_view shown) {
  if (relative.has_root_name() || relative.has_root_directory()) {
    return fail(fmt::format("`{}` must be relative to the folder", shown));
  }
  for (const auto& part : relative) {
    if (part == "..") return fail(fmt::format("`{}` climbs out of the folder", shown));
  }
  return ok();
}

// The whole text of the file, or none when it holds more than `limit` bytes: a file that grew
// after its size was judged is never read past the bound.
Result<std::optional<std::string>> read_at_most(int fd, std::uint64_t limit) {
  std::string text;
  std::array<char, 65536> buffer{};
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got == 0) return std::optional<std::string>(std::move(text));
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (text.size() + static_cast<std::size_t>(got) > limit) return std::optional<std::string>();
    text.append(buffer.data(), static_cast<std::size_t>(got));
  }
}

std::string too_large(std::string_view shown, std::uint64_t size) {
  return fmt::format("`{}` is {} bytes, too large to read whole.", shown, size);
}

// The sentence for a file that read_at_most found longer than `limit`: its size now, which is past
// the limit even when the file was cut again meanwhile.
std::string grew_too_large(int fd, std::string_view shown, std::uint64_t limit) {
  struct stat info {};
  const std::uint64_t now = ::fstat(fd, &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
  return too_large(shown, std::max(now, limit + 1));
}

}  // namespace

Result<fs::path> open_workspace(std::string_view path) {
  const std::string shown = quoted_value(path);
  // The system would read the path only up to a NUL and open some other folder.
  if (path.find('\0') != std::string_view::npos) {
    return fail(fmt::format("cannot open {}: a folder's path cannot hold a NUL character", shown));
  }
  if (!path.starts_with('/')) {
    return fail(fmt::format("cannot open {}: give the folder's full path, starting with /", shown));
  }
  struct stat link{};
  if (::lstat(last_component_form(std::string(path)).c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    return fail(fmt::format("cannot open {}: it is a link; attach the folder it leads to instead",
                            shown));
  }
  std::error_code error;
  fs::path canonical = fs::canonical(fs::path(std::string(path)), error);
  if (error) return fail(fmt::format("cannot open {}: {}", shown, error.message()));
  if (!fs::is_directory(canonical, error)) {
    return fail(fmt::format("{} is not a folder", canonical.string()));
  }
  const UniqueFd folder = open_folder(canonical);
  struct stat info{};
  if (!folder || ::fstat(folder.get(), &info) != 0) {
    return fail(fmt::format("cannot open {}: {}", shown, os_error_text(errno)));
  }
  if (auto why = refusal(canonical, folder.get(), info)) return fail(std::move(*why));
  return canonical;
}

Result<void> init_workspace(const fs::path& folder) {
  const UniqueFd at = open_folder(folder);
  if (!at) return fail(fmt::format("cannot create docs/: {}", os_error_text(errno)));
  if (::mkdirat(at.get(), "docs", 0777) != 0 && errno != EEXIST) {
    return fail(fmt::format("cannot create docs/: {}", os_error_text(errno)));
  }
  struct stat docs{};
  if (::fstatat(at.get(), "docs", &docs, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(fmt::format("cannot create docs/: {}", os_error_text(errno)));
  }
  // A link named docs would have documents written wherever it leads.
  if (!S_ISDIR(docs.st_mode)) {
    return fail("cannot create docs/: a file or link of that name is in the way");
  }
  // Any entry of that name, even a broken link, counts as the founder's own.
  struct stat readme{};
  if (::fstatat(at.get(), "README.md", &readme, AT_SYMLINK_NOFOLLOW) == 0) return ok();
  if (errno != ENOENT) return fail(fmt::format("cannot write README.md: {}", os_error_text(errno)));
  const UniqueFd out(::openat(at.get(), "README.md",
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out) {
    if (errno == EEXIST) return ok();  // made by a concurrent attach a moment ago
    return fail(fmt::format("cannot write README.md: {}", os_error_text(errno)));
  }
  std::string_view rest = kWorkspaceReadme;
  while (!rest.empty()) {
    const ssize_t wrote = ::write(out.get(), rest.data(), rest.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return fail(fmt::format("cannot write README.md: {}", os_error_text(errno)));
    rest.remove_prefix(static_cast<std::size_t>(wrote));
  }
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
  const std::string shown = quoted_value(rest);
  if (rest.find('\0') != std::string_view::npos) return fail(fmt::format("`{}` holds a NUL character", shown));
  const fs::path relative{std::string(rest)};
  KELM_TRY_VOID(check_relative(relative, shown));
  const fs::path joined = folder / relative;
  if (!joined.has_parent_path()) return fail(fmt::format("`{}` has no parent directory", shown));
  std::error_code error;
  const fs::path parent = fs::canonical(joined.parent_path(), error);
  if (error) {
    // The folder is the system's canonical path, bounded; only the part given from outside is cut.
    const fs::path shown_parent =
        relative.has_parent_path() ? folder / quoted_value(relative.parent_path().string()) : folder;
    return fail(fmt::format("cannot reach {}: {}", shown_parent.string(), error.message()));
  }
  if (!inside_folder(parent, folder))
    return fail(fmt::format("`{}` resolves outside the folder", shown));
  if (!joined.has_filename()) return fail(fmt::format("`{}` is not a file name", shown));
  const fs::path resolved = parent / joined.filename();
  // The file itself may be a link; where it leads must lie inside too, or a link planted in the
  // folder would let a read or a write reach any file. A file that does not exist yet passes.
  if (fs::is_symlink(fs::symlink_status(resolved, error))) {
    const fs::path target = fs::weakly_canonical(resolved, error);
    if (error || !inside_folder(target, folder))
      return fail(fmt::format("`{}` resolves outside the folder", shown));
  }
  return resolved;
}

Result<std::string> read_workspace_doc(const fs::path& folder, std::string_view name) {
  const std::string relative = std::string(kDocsPrefix) + without_docs_prefix(name);
  const std::string shown = quoted_value(relative);
  KELM_TRY(const fs::path file, resolve_in_workspace(folder, relative));
  std::error_code error;
  const fs::path real = fs::canonical(file, error);
  if (error) return fail(fmt::format("cannot read {}: {}", shown, error.message()));
  const auto outside = [&shown] {
    return fail(fmt::format("`{}` resolves outside the folder", shown));
  };
  const auto cannot = [&shown](int error) {
    return fail(fmt::format("cannot read {}: {}", shown, os_error_text(error)));
  };
  // The document's size and kind are taken from its folder before the document itself is opened.
  // (A document's name may lead, through a link inside the folder, to a file of the folder itself.)
  auto at = real.parent_path() == folder
                ? std::expected<UniqueFd, int>(open_folder(folder))
                : open_inside(folder, real.parent_path(), O_RDONLY | O_DIRECTORY);
  if (at && !*at) at = std::unexpected(errno);
  if (!at) return at.error() == ELOOP || at.error() == ENOTDIR ? outside() : cannot(at.error());
  const std::string file_name = real.filename().string();
  struct stat info{};
  if (::fstatat(at->get(), file_name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
    return cannot(errno);
  if (S_ISLNK(info.st_mode)) return outside();
  if (!S_ISREG(info.st_mode)) return fail(fmt::format("cannot read {}: it is not a file", shown));
  if (static_cast<std::uint64_t>(info.st_size) > kLargestDoc)
    return fail(too_large(shown, info.st_size));
  const UniqueFd in(
      ::openat(at->get(), file_name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!in) return errno == ELOOP ? outside() : cannot(errno);
  // Whatever took the name's place since it was looked at is judged again.
  if (::fstat(in.get(), &info) != 0) return cannot(errno);
  if (!S_ISREG(info.st_mode)) return fail(fmt::format("cannot read {}: it is not a file", shown));
  auto body = read_at_most(in.get(), kLargestDoc);
  if (!body) return fail(fmt::format("cannot read {}: {}", shown, body.error()));
  if (!*body) return fail(grew_too_large(in.get(), shown, kLargestDoc));
  if (!valid_utf8(**body))
    return fail(fmt::format("cannot read {}: stream did not contain valid UTF-8", shown));
  return std::move(**body);
}

Result<std::vector<ListedFile>> list_workspace_files(const fs::path& folder, const std::optional<std::string>& subfolder) {
  fs::path start = folder;
  if (subfolder && !trim(*subfolder).empty()) {
    KELM_TRY(const fs::path resolved, resolve_in_workspace(folder, *subfolder));
    // A subfolder given as a link to another folder inside is walked where it leads.
    std::error_code error;
    start = fs::canonical(resolved, error);
    if (error || !inside_folder(start, folder)) start = resolved;
  }
  const UniqueFd root = open_folder(folder);
  if (!root) return std::vector<ListedFile>{};
  std::vector<ListedFile> listed;
  std::vector<std::pair<fs::path, int>> stack{{start.lexically_relative(folder), 0}};
  std::vector<std::string> names;
  while (!stack.empty()) {
    auto [at, depth] = std::move(stack.back());
    stack.pop_back();
    if (depth > kDeepestLevel || listed.size() >= kMostListedFiles) continue;
    // Every folder is opened from the attached folder's descriptor without passing a link, so the
    // walk never leaves the folder, whatever was put in its way since it was listed.
    auto opened = open_folders_at(root.get(), at, MissingFolders::kRefuse);
    if (!opened) continue;  // an unreadable folder is passed over
    DIR* listing = ::fdopendir(opened->get());
    if (!listing) continue;
    const int fd = opened->release();  // closedir closes it
    names.clear();
    while (const dirent* entry = ::readdir(listing)) names.emplace_back(entry->d_name);
    for (const std::string& name : names) {
      if (listed.size() >= kMostListedFiles) break;
      if (name.starts_with('.')) continue;
      struct stat info{};
      if (::fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
      const fs::path path = at / name;
      if (S_ISDIR(info.st_mode)) {
        stack.emplace_back(path, depth + 1);
        continue;
      }
      if (S_ISLNK(info.st_mode)) {
        // A link is never descended into: one to / would walk the whole system, one to
        // /proc/self/cwd the program's own files. A link to a file of the folder is listed.
        if (::fstatat(fd, name.c_str(), &info, 0) != 0 || S_ISDIR(info.st_mode)) continue;
      }
      const std::string relative = path.lexically_normal().string();
      // Files reached through a link that leads out of the folder are not the folder's.
      if (!resolve_in_workspace(folder, relative)) continue;
      listed.push_back({relative, S_ISREG(info.st_mode) ? static_cast<std::uint64_t>(info.st_size) : 0});
    }
    ::closedir(listing);
  }
  std::sort(listed.begin(), listed.end(), [](const ListedFile& a, const ListedFile& b) { return a.path < b.path; });
  return listed;
}

std::vector<std::string> list_workspace_docs(const fs::path& folder) {
  std::vector<std::string> names;
  auto docs = open_inside(folder, folder / "docs", O_RDONLY | O_DIRECTORY);
  if (!docs) return names;
  DIR* listing = ::fdopendir(docs->get());
  if (!listing) return names;
  const int at = docs->release();  // closedir closes it
  while (const dirent* entry = ::readdir(listing)) {
    struct stat info{};
    if (::fstatat(at, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) continue;
    std::string name = entry->d_name;
    if (valid_utf8(name)) names.push_back(std::move(name));
  }
  ::closedir(listing);
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

constexpr std::array<std::string_view, 4> kDocTypes = {"md", "txt", "csv", "json"};

// Writes the whole text to a new file beside the target and renames it into place, so a reader
// never sees half a document and a link planted at the name is replaced, not followed.
Result<void> replace_file(int at, const std::string& name, std::string_view content) {
  std::string temporary;
  UniqueFd out;
  for (int attempt = 0; attempt < 16 && !out; ++attempt) {
    temporary = fmt::format(".{}.{}-{}.tmp", name, ::getpid(), attempt);
    out = UniqueFd(::openat(at, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!out && errno != EEXIST) return fail(os_error_text(errno));
  }
  if (!out) return fail(os_error_text(EEXIST));
  std::string_view rest = content;
  while (!rest.empty()) {
    const ssize_t wrote = ::write(out.get(), rest.data(), rest.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      const int error = errno;
      ::unlinkat(at, temporary.c_str(), 0);
      return fail(os_error_text(error));
    }
    rest.remove_prefix(static_cast<std::size_t>(wrote));
  }
  if (::fsync(out.get()) != 0 || ::renameat(at, temporary.c_str(), at, name.c_str()) != 0) {
    const int error = errno;
    ::unlinkat(at, temporary.c_str(), 0);
    return fail(os_error_text(error));
  }
  return ok();
}

// The code point of the control character (or line or paragraph separator) that starts at
// `text[at]`, and its length in bytes; none when another character starts there.
std::optional<std::pair<char32_t, std::size_t>> control_at(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  if (byte(at) < 0x20 || byte(at) == 0x7f) return std::pair{char32_t(byte(at)), std::size_t{1}};
  // C1 controls, U+0080 to U+009F.
  if (byte(at) == 0xc2 && at + 1 < text.size() && byte(at + 1) >= 0x80 && byte(at + 1) <= 0x9f) {
    return std::pair{char32_t(byte(at + 1)), std::size_t{2}};
  }
  // U+2028 and U+2029 end a line wherever Unicode line breaking is followed.
  if (byte(at) == 0xe2 && at + 2 < text.size() && byte(at + 1) == 0x80 &&
      (byte(at + 2) == 0xa8 || byte(at + 2) == 0xa9)) {
    return std::pair{char32_t(0x2000 + byte(at + 2) - 0x80), std::size_t{3}};
  }
  return std::nullopt;
}

bool holds_control(std::string_view text) {
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (control_at(text, at)) return true;
  }
  return false;
}

// The text with every control character written as an escape ("\n", "\u001b"), so that a
// sentence quoting it stays one line that shows what was there.
std::string spelled_controls(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const auto control = control_at(text, at);
    if (!control) {
      out += text[at++];
      continue;
    }
    switch (control->first) {
      case U'\n':
        out += "\\n";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\t':
        out += "\\t";
        break;
      default:
        out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(control->first));
    }
    at += control->second;
  }
  return out;
}

}  // namespace

Result<std::string> write_workspace_doc(const fs::path& folder, std::string_view name, std::string_view content) {
  // A name of several lines would reach the folder listings, the page and the agents' prompts as
  // lines of their own, which is how a document could pose as something else.
  if (name.find('\0') == std::string_view::npos && holds_control(name)) {
    const std::string relative = std::string(kDocsPrefix) + without_docs_prefix(name);
    return fail(fmt::format("`{}` holds a line break or another control character: a document's "
                            "name is one line of plain text",
                            spelled_controls(quoted_value(relative))));
  }
  const fs::path named{std::string(name)};
  const std::string extension = named.extension().string();
  if (extension.size() <= 1 || !valid_utf8(extension)) {
    return fail(fmt::format("`{}` needs a file extension", quoted_value(name)));
  }
  const std::string type = ascii_lower(std::string_view(extension).substr(1));
  if (std::find(kDocTypes.begin(), kDocTypes.end(), type) == kDocTypes.end()) {
    return fail(fmt::format("`.{}` is not a document type this app writes. Use one of: {}", quoted_value(type),
                            fmt::join(kDocTypes, ", ")));
  }
  const std::string relative_text = std::string(kDocsPrefix) + without_docs_prefix(name);
  const std::string shown = quoted_value(relative_text);
  const fs::path relative{relative_text};
  KELM_TRY_VOID(check_relative(relative, shown));
  if (relative_text.find('\0') != std::string::npos) return fail(fmt::format("`{}` holds a NUL character", shown));
  // The folders of the name are made one at a time from the folder's own descriptor; a link in
  // their place is never followed.
  const fs::path parent = relative.parent_path();
  const UniqueFd root = open_folder(folder);
  if (!root)
    return fail(
        fmt::format("cannot create {}: {}", quoted_value(parent.string()), os_error_text(errno)));
  auto at = open_folders_at(root.get(), parent, MissingFolders::kMake);
  if (!at) {
    if (at.error().error == ELOOP || at.error().error == ENOTDIR) {
      return fail(fmt::format("`{}` resolves outside the folder", shown));
    }
    return fail(fmt::format("cannot create {}: {}", quoted_value(parent.string()),
                            os_error_text(at.error().error)));
  }
  KELM_TRY(const fs::path resolved, resolve_in_workspace(folder, relative_text));
  auto written = replace_file(at->get(), resolved.filename().string(), content);
  if (!written) return fail(fmt::format("cannot write {}: {}", shown, written.error()));
  return relative_text;
}

Result<std::string> read_workspace_file(const fs::path& folder, std::string_view path) {
  const std::string shown = quoted_value(path);
  KELM_TRY(const fs::path file, resolve_in_workspace(folder, path));
  std::error_code error;
  const fs::path real = fs::canonical(file, error);
  if (error) return fail(fmt::format("cannot read `{}`: {}", shown, error.message()));
  const auto in = open_inside(folder, real, O_RDONLY | O_NONBLOCK);
  if (!in) {
    if (in.error() == ELOOP) return fail(fmt::format("`{}` resolves outside the folder", shown));
    return fail(fmt::format("cannot read `{}`: {}", shown, os_error_text(in.error())));
  }
  struct stat info{};
  if (::fstat(in->get(), &info) != 0)
    return fail(fmt::format("cannot read `{}`: {}", shown, os_error_text(errno)));
  if (S_ISDIR(info.st_mode)) return fail(fmt::format("`{}` is a folder. Use list_files.", shown));
  if (!S_ISREG(info.st_mode)) return fail(fmt::format("cannot read `{}`: it is not a file", shown));
  if (static_cast<std::uint64_t>(info.st_size) > kLargestReadFile)
    return fail(too_large(shown, info.st_size));
  auto body = read_at_most(in->get(), kLargestReadFile);
  if (!body) return fail(fmt::format("cannot read `{}`: {}", shown, body.error()));
  if (!*body) return fail(grew_too_large(in->get(), shown, kLargestReadFile));
  if (!valid_utf8(**body)) return fail(fmt::format("`{}` is not a text file.", shown));
  return std::move(**body);
}

}  // namespace kelm::tools
