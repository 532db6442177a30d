/*
 * Checks the temporary folder's whole life, from creation through writing to removal, and the
 * environment prepared for child programs. The first test redirects TMPDIR into an outer temporary
 * folder, so the location of the inner ones can be predicted.
 */
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace kelm::support {
namespace {

namespace fs = std::filesystem;

// Sets TMPDIR for the scope of one test and puts the old value back.
class ScopedTmpdir {
 public:
  explicit ScopedTmpdir(const fs::path& folder) {
    // Copied into a string because the setenv below may invalidate the pointer from getenv.
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", folder.c_str(), 1);
  }
  ~ScopedTmpdir() {
    // Unset and empty are kept apart: a variable that was not there is removed again, not left as
    // "".
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  std::optional<std::string> old_;
};

fs::perms permissions_of(const fs::path& path) {
  // The mask drops set-id and sticky bits, so a folder that inherited setgid, 02700, still
  // compares as 0700.
  return fs::status(path).permissions() & fs::perms::all;
}

TEST(TempDir, IsAFreshPrivateFolderUnderTmpdirRemovedWithEverythingInIt) {
  TempDir outer;
  // Declared after outer, so TMPDIR is restored before outer is removed.
  ScopedTmpdir tmpdir(outer.path());
  fs::path inner_path;
  {
    TempDir inner;
    TempDir sibling;
    inner_path = inner.path();
    EXPECT_EQ(inner.path().parent_path(), outer.path());
    EXPECT_NE(inner.path(), sibling.path());
    EXPECT_EQ(permissions_of(inner.path()), fs::perms::owner_all);
    EXPECT_TRUE(fs::is_empty(inner.path()));

    // The explicit length of 9 keeps the embedded NUL; without it the string would end after
    // "line".
    const auto file = inner.write_file("a/b/notes.txt", std::string("line\0two\n", 9));
    EXPECT_EQ(file, inner / "a/b/notes.txt");
    EXPECT_EQ(read_text_file(file).value_or("?"), std::string("line\0two\n", 9));
    // Seven bytes over nine: without truncation the old tail would remain and the file would read
    // "shortero\n".
    inner.write_file("a/b/notes.txt", "shorter");
    EXPECT_EQ(read_text_file(file).value_or("?"), "shorter");

    const auto locked = inner.make_dir("locked/deeper");
    EXPECT_TRUE(fs::is_directory(locked));
    fs::permissions(inner / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  }
  EXPECT_FALSE(fs::exists(inner_path));
}

TEST(TempDir, PointsAChildsHomeAndXdgFoldersInsideTheFolder) {
  TempDir dir;
  // HOME must be replaced, while PATH stands for the variables that must stay as they were.
  Environment environment = {{"HOME", "/root"}, {"PATH", "/usr/bin"}};
  point_home_into(environment, dir.path());

  const std::pair<const char*, fs::path> want[] = {
      {"HOME", dir / "home"},
      {"XDG_DATA_HOME", dir / "home/.local/share"},
      {"XDG_CONFIG_HOME", dir / "home/.config"},
      {"XDG_CACHE_HOME", dir / "home/.cache"},
      {"XDG_STATE_HOME", dir / "home/.local/state"},
      {"XDG_RUNTIME_DIR", dir / "run"},
  };
  for (const auto& [name, path] : want) {
    SCOPED_TRACE(name);
    EXPECT_EQ(environment[name], path.string());
    EXPECT_TRUE(fs::is_directory(path));
  }
  EXPECT_EQ(permissions_of(dir / "run"), fs::perms::owner_all);
  EXPECT_EQ(environment["PATH"], "/usr/bin");
}

}  // namespace
}  // namespace kelm::support
