#pragma once
// A fresh private folder for one test (or one fixture) under $TMPDIR, or /tmp when that is unset,
// removed with everything in it when the object goes away.

#include <filesystem>
#include <string_view>

#include "support/child_process.h"

namespace kelm::support {

class TempDir {
 public:
  // Creates the folder with mode 0700. A test cannot go on without it, so a failure aborts the
  // process after printing why.
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // A path inside the folder; nothing is created.
  std::filesystem::path operator/(std::string_view relative) const { return path_ / relative; }

  // Creates the folder `relative` (and its parents) and answers its path. A failure is recorded
  // as a failure of the running test.
  std::filesystem::path make_dir(std::string_view relative) const;

  // Writes `content` to the file `relative`, creating its folders, and answers its path. A
  // failure is recorded as a failure of the running test.
  std::filesystem::path write_file(std::string_view relative, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

// Points HOME, the XDG base folders and XDG_RUNTIME_DIR of a child's environment into `folder`
// (home/, home/.local/share, home/.config, home/.cache, home/.local/state, run/) and creates
// them, so that a program under test never touches the real home folder.
void point_home_into(Environment& environment, const std::filesystem::path& folder);

}  // namespace kelm::support
