#include "quests/quest_folder.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/text.h"

namespace kelm::quests {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kQuestsFolder = "quests";

}  // namespace

Result<ReachedFolder> reach_quest_folder(const fs::path& folder, tools::MissingFolders missing) {
  const bool make = missing == tools::MissingFolders::kMake;
  const auto refuse = [&](std::string why) -> Result<ReachedFolder> {
    if (make) return fail("could not make the quest's folder: " + why);
    return fail(std::move(why));
  };
  const auto cannot = [&](int error) {
    if (make) return refuse(os_error_text(error));
    return refuse(fmt::format("cannot open the quest's folder {}: {}", folder.string(),
                              os_error_text(error)));
  };
  if (!folder.has_filename() || folder.filename() == "." || folder.filename() == "..") {
    return cannot(ENOTDIR);
  }
  // Kelm makes every quest's folder inside a quests folder of its base; a folder stored in some
  // other place has its parent for a base.
  const bool in_quests = folder.parent_path().filename() == kQuestsFolder;
  const fs::path base = in_quests ? folder.parent_path().parent_path() : folder.parent_path();
  const fs::path below = in_quests ? fs::path(kQuestsFolder) / folder.filename() : folder.filename();
  if (make) {
    // The base is the founder's own (the attached folder was checked when it was opened) or the
    // program's; only what lies below it is where the agents can write.
    std::error_code error;
    fs::create_directories(base, error);
    if (error) return cannot(error.value());
  }
  const UniqueFd at(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!at) {
    if (errno == ENOENT && !make) return fail("the quest's folder is gone: " + folder.string());
    return cannot(errno);
  }
  auto opened = tools::open_folders_at(at.get(), below, missing);
  if (!opened) {
    const tools::FolderStop& stop = opened.error();
    if (stop.link) {
      return refuse(fmt::format("{} is a link, and a quest's folder is never reached through "
                                "one: remove the link",
                                (base / stop.reached).string()));
    }
    if (stop.error == ENOENT && missing == tools::MissingFolders::kRefuse) {
      return fail("the quest's folder is gone: " + folder.string());
    }
    return cannot(stop.error);
  }
  return ReachedFolder{std::move(*opened), folder};
}

Result<void> write_file_at(int at, const char* name, std::string_view text) {
  const UniqueFd out(
      ::openat(at, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out) return fail(os_error_text(errno));
  while (!text.empty()) {
    const ssize_t wrote = ::write(out.get(), text.data(), text.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return fail(os_error_text(wrote < 0 ? errno : EIO));
    text.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return ok();
}

}  // namespace kelm::quests
