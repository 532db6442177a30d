// The folder rules on real folders: what a path given relative to the attached folder may reach,
// and what a walk of the folder lists.

#include "tools/workspace.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace kelm::tools {
namespace {

namespace fs = std::filesystem;

class Workspace : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.make_dir("work/notes");
    dir_.write_file("work/notes/a.md", "a");
    dir_.write_file("outside/secret.txt", "secret");
    fs::create_symlink(dir_ / "outside", dir_ / "work/away");
    fs::create_symlink(dir_ / "outside/secret.txt", dir_ / "work/notes/secret.md");
    auto opened = open_workspace((dir_ / "work").string());
    ASSERT_TRUE(opened) << opened.error();
    folder_ = *opened;
  }

  support::TempDir dir_;
  fs::path folder_;
};

TEST_F(Workspace, ResolvesOnlyPathsThatStayInsideTheFolder) {
  struct Case {
    std::string path;
    std::string answer;  // the resolved path below the folder, or the refusal
  };
  const Case cases[] = {
      {"notes/a.md", "notes/a.md"},
      {"  ././notes/new.md ", "notes/new.md"},
      {"notes/./a.md", "notes/a.md"},
      {"  ./ ", "no path given"},
      {"/etc/passwd", "`/etc/passwd` must be relative to the folder"},
      {"notes/../../outside/secret.txt", "`notes/../../outside/secret.txt` climbs out of the folder"},
      {"away/secret.txt", "`away/secret.txt` resolves outside the folder"},
      {"notes/secret.md", "`notes/secret.md` resolves outside the folder"},
      {"missing/a.md", "cannot reach " + (folder_ / "missing").string() + ": No such file or directory"},
      {"notes/", "`notes/` is not a file name"},
  };
  for (const auto& c : cases) {
    auto resolved = resolve_in_workspace(folder_, c.path);
    const std::string got = resolved ? resolved->lexically_relative(folder_).string() : resolved.error();
    EXPECT_EQ(got, c.answer) << c.path;
  }
}

TEST_F(Workspace, AWalkSkipsHiddenFilesLinksOutAndWhatIsTooDeep) {
  dir_.write_file("work/.hidden", "h");
  dir_.write_file("work/.git/config", "c");
  dir_.write_file("work/1/2/3/4/four.txt", "four");
  dir_.write_file("work/1/2/3/4/5/five.txt", "five");
  auto listed = list_workspace_files(folder_, std::nullopt);
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::string> paths;
  for (const auto& file : *listed) paths.push_back(file.path + " " + std::to_string(file.size));
  EXPECT_EQ(paths, (std::vector<std::string>{"1/2/3/4/four.txt 4", "notes/a.md 1"}));

  auto below = list_workspace_files(folder_, "1/2");
  ASSERT_TRUE(below) << below.error();
  std::vector<std::string> deeper;
  for (const auto& file : *below) deeper.push_back(file.path);
  // Four levels below the subfolder reach one level further into the folder.
  EXPECT_EQ(deeper, (std::vector<std::string>{"1/2/3/4/5/five.txt", "1/2/3/4/four.txt"}));
  EXPECT_EQ(list_workspace_files(folder_, "../outside").error(), "`../outside` climbs out of the folder");
}

}  // namespace
}  // namespace kelm::tools
