/*
 * Finds the files a quest left in its folder, sorts them for display, and leads a chosen one back
 * to a path that can be opened. list_outputs walks the folder with an explicit stack, opens each
 * level through open_listing, and judges entries by name, extension and whether they lie inside a
 * site. For a chosen entry output_path comes first and yields the target and its action;
 * check_reachable then probes that target without passing links. Listing and opening share the
 * same extension tables, so the action shown for an output is the one its opening takes.
 */
#include "quests/outputs.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <memory>
#include <system_error>
#include <utility>

#include "core/bounds.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "tools/workspace.h"

namespace kelm::quests {

namespace fs = std::filesystem;

namespace {

struct ByExtension {
  std::string_view extension;
  OutputKind kind;
};

// Keys are lower case and without a dot, the form extension_of returns. The first match wins, so
// an extension should appear once.
constexpr ByExtension kKinds[] = {
    {"htm", OutputKind::kSite},         {"html", OutputKind::kSite},
    {"md", OutputKind::kDocument},      {"txt", OutputKind::kDocument},
    {"pdf", OutputKind::kDocument},     {"doc", OutputKind::kDocument},
    {"rtf", OutputKind::kDocument},     {"docx", OutputKind::kDocument},
    {"pages", OutputKind::kDocument},   {"csv", OutputKind::kSpreadsheet},
    {"tsv", OutputKind::kSpreadsheet},  {"xls", OutputKind::kSpreadsheet},
    {"xlsx", OutputKind::kSpreadsheet}, {"numbers", OutputKind::kSpreadsheet},
    {"ppt", OutputKind::kDeck},         {"pptx", OutputKind::kDeck},
    {"key", OutputKind::kDeck},         {"png", OutputKind::kImage},
    {"jpg", OutputKind::kImage},        {"jpeg", OutputKind::kImage},
    {"gif", OutputKind::kImage},        {"svg", OutputKind::kImage},
    {"webp", OutputKind::kImage},       {"js", OutputKind::kCode},
    {"mjs", OutputKind::kCode},         {"cjs", OutputKind::kCode},
    {"jsx", OutputKind::kCode},         {"ts", OutputKind::kCode},
    {"tsx", OutputKind::kCode},         {"css", OutputKind::kCode},
    {"scss", OutputKind::kCode},        {"py", OutputKind::kCode},
    {"rb", OutputKind::kCode},          {"go", OutputKind::kCode},
    {"rs", OutputKind::kCode},          {"java", OutputKind::kCode},
    {"kt", OutputKind::kCode},          {"swift", OutputKind::kCode},
    {"c", OutputKind::kCode},           {"h", OutputKind::kCode},
    {"cpp", OutputKind::kCode},         {"hpp", OutputKind::kCode},
    {"cs", OutputKind::kCode},          {"php", OutputKind::kCode},
    {"sh", OutputKind::kCode},          {"zsh", OutputKind::kCode},
    {"bash", OutputKind::kCode},        {"sql", OutputKind::kCode},
    {"json", OutputKind::kCode},        {"yaml", OutputKind::kCode},
    {"yml", OutputKind::kCode},         {"toml", OutputKind::kCode},
    {"xml", OutputKind::kCode},         {"vue", OutputKind::kCode},
    {"svelte", OutputKind::kCode},      {"astro", OutputKind::kCode},
};

// Folders with these extensions are listed as one output and not walked. `key`, `pages` and
// `numbers` also stand in kKinds, which gives such a folder its kind; the others, such as `app`,
// come out as kOther.
constexpr std::array<std::string_view, 9> kBundles = {
    "key", "app", "pkg", "mpkg", "pages", "bundle", "plugin", "numbers", "framework"};
// Bundles that are documents of an office program, opened rather than shown.
constexpr std::array<std::string_view, 3> kOpenedBundles = {"key", "pages", "numbers"};
// Compared with the whole folder name and case-sensitively: `target` is skipped, `Target` is
// walked.
constexpr std::array<std::string_view, 5> kDependencyFolders = {"node_modules", "bower_components",
                                                                "venv", "target", "__pycache__"};
// What a site is made of besides its pages' content: inside a site these are its workings.
constexpr std::array<std::string_view, 11> kSiteWorkings = {
    "htm", "html", "css", "js", "mjs", "map", "ttf", "otf", "ico", "woff", "woff2"};
// Kept in lower case because list_outputs lowers a name before comparing, so `Index.HTML` also
// marks a site.
constexpr std::string_view kSiteEntry = "index.html";
// Left out of the listing only at the top of the quest folder and only in this exact spelling;
// `notes/QUEST.md` is an ordinary document.
constexpr std::string_view kQuestFile = "QUEST.md";

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The text after the last "." of the name, in ASCII lower case; none for a name without one or
// whose only "." comes first.
std::string extension_of(std::string_view name) {
  // `Report.PDF` gives `pdf` and `archive.tar.gz` gives `gz`. A dot at index 0, as in `.profile`,
  // is part of the name and gives no extension.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return ascii_lower(name.substr(dot + 1));
}

// Everything the table does not name, a name without extension among them, is other.
OutputKind kind_of(std::string_view extension) {
  for (const auto& entry : kKinds) {
    if (entry.extension == extension) return entry.kind;
  }
  return OutputKind::kOther;
}

// Code and unknown kinds are only shown, so that choosing `build.sh` does not hand a script to
// whatever the system runs for it. A new kind is opened unless it is added to this test.
OutputAction file_action(OutputKind kind) {
  return kind == OutputKind::kCode || kind == OutputKind::kOther ? OutputAction::kReveal
                                                                 : OutputAction::kOpen;
}

// `Pitch.key` is opened like a document, while `Tool.app` is only shown, so that choosing it does
// not launch a program.
OutputAction bundle_action(std::string_view extension) {
  return one_of(kOpenedBundles, extension) ? OutputAction::kOpen : OutputAction::kReveal;
}

std::optional<std::int64_t> modified_ms(const struct stat& info) {
  // One below the quotient leaves room for the milliseconds added below: the largest accepted
  // second times 1000, plus 999, still fits in 64 bits.
  constexpr auto kLatest = std::numeric_limits<std::int64_t>::max() / 1000 - 1;
  if (info.st_mtim.tv_sec < 0 || info.st_mtim.tv_sec > kLatest) return std::nullopt;
  return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1'000'000;
}

// Lets unique_ptr close a listing on every way out of a loop pass, the `continue` lines included.
struct CloseDir {
  void operator()(DIR* listing) const { ::closedir(listing); }
};

// A folder still to be walked: its path below the quest folder ("" for the quest folder itself).
struct Pending {
  std::string rel;
  // The quest folder has depth 0 and each folder below adds one; list_outputs compares this with
  // kDeepestOutputLevel.
  int depth = 0;
  // True when a folder above this one holds a site's entry page; everything further down inherits
  // it.
  bool in_site = false;
};

// The listing of the folder `rel` below the quest folder, opened from the quest folder's own
// descriptor; none when it cannot be reached without passing a link or cannot be read.
std::unique_ptr<DIR, CloseDir> open_listing(const fs::path& folder, const std::string& rel) {
  UniqueFd at;
  if (rel.empty()) {
    at = tools::open_folder(folder);
  } else if (auto opened = tools::open_inside(folder, folder / rel, O_RDONLY | O_DIRECTORY)) {
    at = std::move(*opened);
  }
  if (!at) return nullptr;
  // fdopendir takes over the descriptor only on success, so `at` keeps it until then and closes it
  // when the call fails.
  std::unique_ptr<DIR, CloseDir> listing(::fdopendir(at.get()));
  if (listing) at.release();  // closedir closes it
  return listing;
}

// Sort order for the listing: entry pages of sites, then newest first, then by path. Paths in one
// listing differ, so the last step settles ties and the order does not depend on how the disk
// returned the names.
bool before(const OutputFile& a, const OutputFile& b) {
  const auto entry_point = [](const OutputFile& o) {
    return o.kind == OutputKind::kSite && o.rel.ends_with(kSiteEntry);
  };
  if (entry_point(a) != entry_point(b)) return entry_point(a);
  if (a.modified_ms != b.modified_ms) {
    // Exactly one of the two has no time here, and the one that has a time goes first.
    if (!a.modified_ms || !b.modified_ms) return a.modified_ms.has_value();
    return *a.modified_ms > *b.modified_ms;
  }
  return a.rel < b.rel;  // byte by byte: char_traits<char> compares as unsigned char
}

}  // namespace

// These words also appear in the json_shape below, in enumerator order. A new kind has to be added
// in both places.
std::string_view to_string(OutputKind kind) {
  switch (kind) {
    case OutputKind::kSite:
      return "site";
    case OutputKind::kDocument:
      return "document";
    case OutputKind::kSpreadsheet:
      return "spreadsheet";
    case OutputKind::kDeck:
      return "deck";
    case OutputKind::kImage:
      return "image";
    case OutputKind::kCode:
      return "code";
    case OutputKind::kOther:
      return "other";
  }
  // Reached only by a value outside the enumerators, which the underlying uint8_t can hold.
  return "other";
}

const JsonEnum<OutputKind>& json_shape(const OutputKind*) {
  static const JsonEnum<OutputKind> shape(
      "enum OutputKind", {"site", "document", "spreadsheet", "deck", "image", "code", "other"});
  return shape;
}

std::string_view to_string(OutputAction action) {
  switch (action) {
    case OutputAction::kOpen:
      return "open";
    case OutputAction::kReveal:
      return "reveal";
  }
  // An unknown value falls back to showing, as file_action does for an unknown kind.
  return "reveal";
}

const JsonEnum<OutputAction>& json_shape(const OutputAction*) {
  static const JsonEnum<OutputAction> shape("enum OutputAction", {"open", "reveal"});
  return shape;
}

// The member `modified_ms` keeps its underscore in the JSON, unlike the argument names the page
// sends, such as `doneWhen`.
const JsonOut<OutputFile>& json_out(const OutputFile*) {
  static const auto shape = JsonOut<OutputFile>("OutputFile")
                                .field("rel", &OutputFile::rel)
                                .field("kind", &OutputFile::kind)
                                .field("action", &OutputFile::action)
                                .field("bytes", &OutputFile::bytes)
                                .field("modified_ms", &OutputFile::modified_ms);
  return shape;
}

// Walks depth first without recursion. Folders that cannot be opened and entries that cannot be
// examined are skipped, which is why the return type carries no error.
std::vector<OutputFile> list_outputs(const fs::path& folder) {
  std::vector<OutputFile> found;
  // One default Pending, with an empty path at depth 0, stands for the quest folder itself.
  std::vector<Pending> stack{{}};
  std::vector<std::string> names;
  while (!stack.empty()) {
    const Pending at = std::move(stack.back());
    stack.pop_back();
    // Files in a folder at depth 8 are still listed; its subfolders are queued at depth 9 and
    // dropped here. Once the listing is full, the rest of the stack drains without touching the
    // disk.
    if (at.depth > kDeepestOutputLevel || found.size() >= kMostOutputs) continue;
    const auto listing = open_listing(folder, at.rel);
    if (!listing) continue;
    // Entries are examined relative to this descriptor, so they belong to the folder that was
    // really opened, even if its path changes meanwhile. The listing owns it; do not close it
    // here.
    const int fd = ::dirfd(listing.get());
    // All names are read before any is judged, because `index.html` may come last and decides how
    // the others are treated. They are copied, since a later readdir may overwrite the entry.
    names.clear();
    while (const dirent* entry = ::readdir(listing.get())) names.emplace_back(entry->d_name);

    // Only the outermost entry page makes a site. With `web/index.html` present,
    // `web/about/index.html` counts as a working part and is left out.
    const bool site_own =
        !at.in_site && std::any_of(names.begin(), names.end(), [](const std::string& name) {
          return ascii_lower(name) == kSiteEntry;
        });
    const bool in_site = at.in_site || site_own;
    const std::string prefix = at.rel.empty() ? std::string() : at.rel + "/";
    for (const std::string& name : names) {
      if (found.size() >= kMostOutputs) break;
      // Besides hidden names this drops `.` and `..`, which would otherwise send the walk round in
      // circles.
      if (name.starts_with('.')) continue;
      // A name that is no text could be neither shown nor handed back to open it.
      if (!valid_utf8(name)) continue;
      struct stat info {};
      // Without AT_SYMLINK_NOFOLLOW the call would describe a link's target and the S_ISLNK test
      // could never hold. An entry deleted since the listing was read fails here and is skipped.
      if (::fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(info.st_mode))
        continue;
      const std::string extension = extension_of(name);
      if (S_ISDIR(info.st_mode)) {
        // Tested before the folder is queued, so `Notes.pages` becomes one output and its inner
        // files do not appear. Its size is given as 0 because the contents are not added up.
        if (one_of(kBundles, extension)) {
          found.push_back(
              {prefix + name, kind_of(extension), bundle_action(extension), 0, modified_ms(info)});
        } else if (!one_of(kDependencyFolders, name)) {
          stack.push_back({prefix + name, at.depth + 1, in_site});
        }
        continue;
      }
      // Sockets, pipes and devices are no outputs.
      if (!S_ISREG(info.st_mode)) continue;
      // The order of the cases counts: the entry page is kept before the site filter could drop it
      // for its `html`. With `index.html`, `style.css`, `logo.png` and `QUEST.md` at the top of
      // the quest folder, the page and the logo are listed, the style sheet and QUEST.md are not.
      const bool listed = site_own && ascii_lower(name) == kSiteEntry ? true
                          : at.rel.empty() && name == kQuestFile      ? false
                          : in_site ? !one_of(kSiteWorkings, extension)
                                    : true;
      if (!listed) continue;
      const OutputKind kind = kind_of(extension);
      found.push_back({prefix + name, kind, file_action(kind),
                       static_cast<std::uint64_t>(info.st_size), modified_ms(info)});
    }
  }
  std::stable_sort(found.begin(), found.end(), before);
  return found;
}

// The folder has to be canonical already, because the result is compared with it and tested for
// lying inside it.
Result<OutputTarget> output_path(const fs::path& folder, std::string_view rel) {
  KELM_TRY(const fs::path resolved, tools::resolve_in_workspace(folder, rel));
  const std::string shown = quoted_value(rel);
  std::error_code error;
  // Resolves every link and needs the file to exist. The error_code overload reports failure
  // without throwing.
  const fs::path canonical = fs::canonical(resolved, error);
  if (error) return fail(fmt::format("`{}` is not in this folder any more", shown));
  // Tested on the canonical path, since a link inside the folder can lead out of it while its own
  // name looks harmless.
  if (!tools::inside_folder(canonical, folder)) {
    return fail(fmt::format("`{}` resolves outside the folder", shown));
  }
  struct stat info {};
  if (::lstat(canonical.c_str(), &info) != 0) {
    return fail(fmt::format("cannot read `{}`: {}", shown, os_error_text(errno)));
  }
  // Taken from the resolved name, not from `rel`: a link `report.pdf` to `build.sh` in the same
  // folder gets the script's action and is only shown.
  const std::string extension = extension_of(canonical.filename().string());
  if (S_ISREG(info.st_mode)) return OutputTarget{canonical, file_action(kind_of(extension))};
  // The quest folder itself is no output, whatever its name.
  if (S_ISDIR(info.st_mode) && canonical != folder && one_of(kBundles, extension)) {
    return OutputTarget{canonical, bundle_action(extension)};
  }
  // An ordinary folder ends here too: the listing walks through it but never offers it as an
  // output.
  return fail(fmt::format("`{}` is not a file", shown));
}

// Opens the target as a trial and lets the descriptor close on return. Call it with the result of
// output_path, shortly before the desktop is asked, because the disk may have changed since the
// path was resolved.
Result<void> check_reachable(const fs::path& folder, const OutputTarget& target,
                             std::string_view rel) {
  const std::string shown = quoted_value(rel);
  // Showing a file in the file manager needs no right to read it, only to reach it.
  const int flags = target.action == OutputAction::kOpen ? O_RDONLY | O_NONBLOCK : O_PATH;
  const auto opened = tools::open_inside(folder, target.path, flags);
  if (!opened) {
    // ELOOP arises when a link stands where none may be followed, ENOTDIR when a step of the path
    // is no directory. Both mean the path no longer leads where output_path found it, so they
    // share its sentence about leaving the folder.
    if (opened.error() == ELOOP || opened.error() == ENOTDIR) {
      return fail(fmt::format("`{}` resolves outside the folder", shown));
    }
    return fail(fmt::format("could not open `{}`: {}", shown, os_error_text(opened.error())));
  }
  // Asks the open descriptor and not the path, so the answer concerns exactly what was opened.
  struct stat info {};
  if (::fstat(opened->get(), &info) != 0) {
    return fail(fmt::format("could not open `{}`: {}", shown, os_error_text(errno)));
  }
  // O_PATH with O_NOFOLLOW opens a link itself rather than refusing it.
  if (S_ISLNK(info.st_mode)) return fail(fmt::format("`{}` resolves outside the folder", shown));
  return ok();
}

}  // namespace kelm::quests
