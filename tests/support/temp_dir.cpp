/*
 * Creates a uniquely named folder, fills it on request and deletes it on destruction. Failing to
 * create the folder itself aborts, while later failures are recorded against the running test and
 * the path is still returned. point_home_into uses the same folder helper to build a private home
 * for child processes.
 */
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <system_error>

namespace kelm::support {
namespace {

std::filesystem::path temp_root() {
  const char* tmpdir = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; otherwise the pattern would be relative and the folder would
  // land in the current directory.
  return tmpdir != nullptr && *tmpdir != '\0' ? std::filesystem::path(tmpdir) : "/tmp";
}

bool make_folders(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  // The return value of create_directories is no test of success: it is also false when the folder
  // already exists.
  if (error) {
    ADD_FAILURE() << "cannot create " << folder.string() << ": " << error.message();
    return false;
  }
  return true;
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = (temp_root() / "kelm-test.XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern holds the real name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::fprintf(stderr, "cannot create a temporary folder %s: %s\n", pattern.c_str(),
                 std::strerror(errno));
    std::abort();
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // Fixtures may leave files owned by other users (a mail server's) or without write permission;
  // as root both are removable, and otherwise a leftover folder is only untidy.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::make_dir(std::string_view relative) const {
  const auto folder = path_ / relative;
  make_folders(folder);
  return folder;
}

std::filesystem::path TempDir::write_file(std::string_view relative,
                                          std::string_view content) const {
  const auto file = path_ / relative;
  if (!make_folders(file.parent_path())) return file;
  std::ofstream stream(file, std::ios::binary | std::ios::trunc);
  stream.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closing first flushes buffered bytes, so the single check below covers a failed open, write or
  // flush.
  stream.close();
  if (!stream) ADD_FAILURE() << "cannot write " << file.string();
  return file;
}

void point_home_into(Environment& environment, const std::filesystem::path& folder) {
  const auto home = folder / "home";
  const std::pair<const char*, std::filesystem::path> folders[] = {
      {"HOME", home},
      {"XDG_DATA_HOME", home / ".local/share"},
      {"XDG_CONFIG_HOME", home / ".config"},
      {"XDG_CACHE_HOME", home / ".cache"},
      {"XDG_STATE_HOME", home / ".local/state"},
      {"XDG_RUNTIME_DIR", folder / "run"},
  };
  for (const auto& [name, path] : folders) {
    make_folders(path);
    environment[name] = path.string();
  }
  // The runtime folder must be private, or programs that use it refuse it.
  std::error_code ignored;
  // With a umask of 022 the folder starts as 0755; replace sets it to exactly 0700.
  std::filesystem::permissions(folder / "run", std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ignored);
}

}  // namespace kelm::support
