// The attached folder's commands end to end: the built kelm program driven with `kelm --call` on
// real folders.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/kelm_process.h"
#include "support/temp_dir.h"

namespace kelm::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class WorkspaceBinary : public ::testing::Test {
 protected:
  WorkspaceBinary() : env_(support::kelm_environment(dir_.path())) {
    // No command-line agent anywhere the program looks, unless a test puts one there.
    env_["PATH"] = dir_.make_dir("empty-path").string();
  }

  ordered_json call(const std::string& name, const json& args) {
    auto ran = support::run_kelm({"--call", name, args.dump()}, env_);
    EXPECT_TRUE(ran) << ran.error();
    if (!ran || ran->lines.empty()) return nullptr;
    EXPECT_EQ(ran->exit_code, ran->lines.back()["ok"] == true ? 0 : 1) << ran->err;
    return ran->lines.back();
  }
  ordered_json value(const std::string& name, const json& args) {
    auto answer = call(name, args);
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    return answer["value"];
  }
  std::string error(const std::string& name, const json& args) {
    auto answer = call(name, args);
    EXPECT_EQ(answer["ok"], false) << answer.dump();
    return answer["error"].is_string() ? answer["error"].get<std::string>() : answer["error"].dump();
  }
  json attach(const fs::path& path) { return value("attach_workspace", {{"path", path.string()}, {"today", "2026-03-02"}}); }

  support::TempDir dir_;
  support::Environment env_;
};

TEST_F(WorkspaceBinary, AttachingAnEmptyFolderPreparesItAndCountsWhatItHolds) {
  const fs::path work = dir_.make_dir("work");
  const json status = attach(dir_ / "work/../work/");
  EXPECT_EQ(status, (json{{"path", fs::canonical(work).string()}, {"docs", 0}, {"readable", 1},
                          {"readableCapped", false}, {"claude", false}}));
  EXPECT_TRUE(fs::is_directory(work / "docs"));
  const std::string readme = read_all(work / "README.md");
  EXPECT_EQ(readme.size(), 642u);
  EXPECT_TRUE(readme.starts_with("# Kelm workspace\n\nThis folder is what Kelm can see on disk.")) << readme;
  EXPECT_TRUE(readme.ends_with("API, a shared folder.\n")) << readme;

  // Attached again, after the founder rewrote the README and wrote a document: both stay theirs.
  dir_.write_file("work/README.md", "mine");
  dir_.write_file("work/docs/plan.md", "# Plan");
  dir_.write_file("bin-home/.local/bin/claude", "#!/bin/sh\n");
  fs::permissions(dir_ / "bin-home/.local/bin/claude", fs::perms::owner_all);
  env_["HOME"] = (dir_ / "bin-home").string();
  const json again = attach(work);
  EXPECT_EQ(again["docs"], 1);
  EXPECT_EQ(again["readable"], 2);
  EXPECT_EQ(again["claude"], true);
  EXPECT_EQ(read_all(work / "README.md"), "mine");
}

TEST_F(WorkspaceBinary, AFolderOfManyFilesCountsToItsLimit) {
  for (int i = 0; i < 320; ++i) dir_.write_file("many/notes/n" + std::to_string(i) + ".md", "n");
  const json status = attach(dir_ / "many");
  EXPECT_EQ(status["readable"], 300);
  EXPECT_EQ(status["readableCapped"], true);
}

TEST_F(WorkspaceBinary, WhatCannotBeAttachedSaysWhyAndMakesNothing) {
  const fs::path file = dir_.write_file("a-file.txt", "x");
  const fs::path missing = dir_ / "nowhere";
  struct Case {
    fs::path path;
    std::string sentence;
  };
  const Case cases[] = {
      {file, fs::canonical(file).string() + " is not a folder"},
      {missing, "cannot open " + missing.string() + ": No such file or directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(error("attach_workspace", {{"path", c.path.string()}, {"today", "2026-03-02"}}), c.sentence);
  EXPECT_FALSE(fs::exists(dir_ / "docs"));
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_EQ(error("attach_workspace", {{"path", file.string()}}).find("invalid args `today`"), 0u);
}

TEST_F(WorkspaceBinary, ListsAndReadsTheFoldersDocumentsAndNothingOutsideThem) {
  const fs::path work = dir_.make_dir("work");
  attach(work);
  dir_.write_file("work/docs/b.md", "# B\n");
  dir_.write_file("work/docs/a.txt", "alpha");
  dir_.write_file("work/docs/sub/c.md", "c");
  dir_.write_file("work/secret.txt", "outside docs");
  dir_.write_file("work/docs/latin1.md", "caf\xe9");
  EXPECT_EQ(value("workspace_docs", {{"path", work.string()}}), (json{"a.txt", "b.md", "latin1.md"}));

  struct Case {
    std::string name;
    json answer;  // the text, or {"error": sentence}
  };
  const Case cases[] = {
      {"b.md", "# B\n"},
      {"docs/docs/b.md", "# B\n"},
      {"sub/c.md", "c"},
      {"../secret.txt", {{"error", "`docs/../secret.txt` climbs out of the folder"}}},
      {"gone.md", {{"error", "cannot read docs/gone.md: No such file or directory"}}},
      {"latin1.md", {{"error", "cannot read docs/latin1.md: stream did not contain valid UTF-8"}}},
  };
  for (const auto& c : cases) {
    const json args{{"path", work.string()}, {"name", c.name}};
    if (c.answer.is_object()) {
      EXPECT_EQ(error("workspace_doc", args), c.answer["error"]) << c.name;
    } else {
      EXPECT_EQ(value("workspace_doc", args), c.answer) << c.name;
    }
  }

  fs::remove_all(work / "docs");
  EXPECT_EQ(value("workspace_docs", {{"path", work.string()}}), json::array());
  EXPECT_EQ(error("workspace_docs", {{"path", (dir_ / "nowhere").string()}}),
            "cannot open " + (dir_ / "nowhere").string() + ": No such file or directory");
}

}  // namespace
}  // namespace kelm::tools
