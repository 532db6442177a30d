// The attached folder's commands end to end: the built kelm program driven with `kelm --call` on
// real folders.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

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

// Every entry below `root`, folders with a trailing "/", so that a test can tell nothing was made.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> entries;
  std::error_code error;
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    entries.push_back(it->path().lexically_relative(root).string() + (it->is_directory() ? "/" : ""));
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

class WorkspaceBinary : public ::testing::Test {
 protected:
  WorkspaceBinary() : env_(support::kelm_environment(dir_.path())) {
    // No command-line agent anywhere the program looks, unless a test puts one there.
    env_["PATH"] = dir_.make_dir("empty-path").string();
  }

  // Runs the calls in one program (`kelm --calls`, answered concurrently) and answers each one's
  // result in the order given. The program runs in a folder of the test's own, so that a path
  // read relative to it would show what it made there.
  std::vector<ordered_json> calls(const std::vector<std::pair<std::string, json>>& list) {
    std::string input;
    for (std::size_t i = 0; i < list.size(); ++i) {
      input += json{{"id", i}, {"cmd", list[i].first}, {"args", list[i].second}}.dump() + "\n";
    }
    support::ProgramCall program{.argv = {support::kelm_binary().string(), "--calls"},
                                 .environment = env_,
                                 .working_dir = dir_.make_dir("cwd/inner"),
                                 .input = std::move(input)};
    std::vector<ordered_json> results(list.size());
    auto ran = support::run_program(program);
    EXPECT_TRUE(ran) << ran.error();
    if (!ran) return results;
    EXPECT_EQ(ran->signal, 0) << ran->err;
    std::istringstream lines(ran->out);
    for (std::string line; std::getline(lines, line);) {
      const ordered_json answer = ordered_json::parse(line);
      if (answer["t"] == "result") results.at(answer["id"].get<std::size_t>()) = answer;
    }
    return results;
  }
  ordered_json call(const std::string& name, const json& args) {
    support::ProgramCall program{.argv = {support::kelm_binary().string(), "--call", name, args.dump()},
                                 .environment = env_,
                                 .working_dir = dir_.make_dir("cwd/inner")};
    auto ran = support::run_program(program);
    EXPECT_TRUE(ran) << ran.error();
    if (!ran) return nullptr;
    EXPECT_EQ(ran->signal, 0) << ran->err;
    const auto end = ran->out.find_last_not_of('\n');
    if (end == std::string::npos) return nullptr;
    const auto start = ran->out.rfind('\n', end);
    const ordered_json last = ordered_json::parse(ran->out.substr(start == std::string::npos ? 0 : start + 1));
    EXPECT_EQ(ran->exit_code, last["ok"] == true ? 0 : 1) << ran->err;
    return last;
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

TEST_F(WorkspaceBinary, OnlyAFolderOfTheFoundersOwnIsAttachedAndARefusedOneGetsNothingWritten) {
  const fs::path file = dir_.write_file("a-file.txt", "x");
  const fs::path missing = dir_ / "nowhere";
  const fs::path home = dir_.make_dir("home");
  const fs::path locked = dir_.make_dir("locked");
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
  fs::create_symlink("/etc", dir_ / "etc-link");
  fs::create_symlink("/usr", dir_ / "usr-link");
  dir_.make_dir("mine");
  fs::create_symlink(dir_ / "mine", dir_ / "mine-link");
  const std::string to_shown = fs::canonical(dir_.path()).string();
  // The system would read only up to the NUL: "docs", relative to where the program runs.
  const std::string nul_name("docs\0/etc/passwd", 16);
  struct Case {
    std::string path;
    std::string sentence;
  };
  std::vector<Case> cases = {
      {"/", "/ is the whole file system, not a folder Kelm may work in: choose a folder of your own"},
      {"/etc", "/etc is a system folder: choose a folder of your own"},
      {"/usr/share/", "/usr/share is a system folder: choose a folder of your own"},
      {(dir_ / "etc-link").string(),
       "cannot open " + (dir_ / "etc-link").string() + ": it is a link; attach the folder it leads to instead"},
      {(dir_ / "etc-link/.").string(),
       "cannot open " + (dir_ / "etc-link/.").string() + ": it is a link; attach the folder it leads to instead"},
      {(dir_ / "mine-link/").string(),
       "cannot open " + (dir_ / "mine-link/").string() + ": it is a link; attach the folder it leads to instead"},
      {(dir_ / "usr-link/share/..").string(), "/usr is a system folder: choose a folder of your own"},
      {"..", "cannot open ..: give the folder's full path, starting with /"},
      {"mine", "cannot open mine: give the folder's full path, starting with /"},
      {"", "cannot open : give the folder's full path, starting with /"},
      {nul_name, "cannot open " + nul_name + ": a folder's path cannot hold a NUL character"},
      {(dir_ / "mine").string() + nul_name,
       "cannot open " + (dir_ / "mine").string() + nul_name + ": a folder's path cannot hold a NUL character"},
      {home.string(), fs::canonical(home).string() + " is your home folder: choose or make a folder inside it for Kelm"},
      {dir_.path().string(), to_shown + " holds your home folder: choose a folder inside your home folder"},
      {file.string(), fs::canonical(file).string() + " is not a folder"},
      {missing.string(), "cannot open " + missing.string() + ": No such file or directory"},
      {locked.string(), fs::canonical(locked).string() + " is not writable: choose a folder you can write to"},
  };
  // Where the test's home lies below /tmp, /tmp holds it; /mnt shows a shared folder.
  if (fs::is_directory("/mnt")) {
    cases.push_back({"/mnt", "/mnt is shared by everyone on this computer: choose a folder of your own"});
  }
  // Only the superuser can give a folder away; as anyone else that case is left out.
  const fs::path theirs = dir_.make_dir("theirs");
  if (::chown(theirs.c_str(), 65534, 65534) == 0) {
    cases.push_back({theirs.string(), fs::canonical(theirs).string() + " belongs to another user: choose a folder of your own"});
  }

  const fs::path watched[] = {"/", "/etc", "/usr/share", "/mnt", dir_.path(), dir_ / "cwd", dir_ / "cwd/inner",
                              home, locked, theirs, dir_ / "mine"};
  std::map<fs::path, std::vector<bool>> before;
  for (const auto& folder : watched) {
    before[folder] = {fs::exists(folder / "README.md"), fs::exists(folder / "docs")};
  }
  dir_.make_dir("cwd/inner");
  const auto mine_before = tree(dir_ / "mine");
  const auto cwd_before = tree(dir_ / "cwd");
  std::vector<std::pair<std::string, json>> attaches;
  for (const auto& c : cases) attaches.emplace_back("attach_workspace", json{{"path", c.path}, {"today", "2026-03-02"}});
  const auto answers = calls(attaches);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].path);
    EXPECT_EQ(answers[i]["error"], cases[i].sentence) << answers[i].dump();
  }
  for (const auto& folder : watched) {
    EXPECT_EQ((std::vector<bool>{fs::exists(folder / "README.md"), fs::exists(folder / "docs")}), before[folder])
        << folder;
  }
  EXPECT_EQ(tree(dir_ / "mine"), mine_before);
  EXPECT_EQ(tree(dir_ / "cwd"), cwd_before);
  EXPECT_FALSE(fs::exists(missing));
  // The documents' commands take only such a folder too.
  const auto more = calls({
      {"attach_workspace", {{"path", file.string()}}},
      {"workspace_docs", {{"path", "/etc"}}},
      {"workspace_doc", {{"path", "/"}, {"name", "../etc/passwd"}}},
      {"workspace_doc", {{"path", (dir_ / "etc-link").string()}, {"name", "../passwd"}}},
  });
  EXPECT_EQ(more[0]["error"].get<std::string>().find("invalid args `today`"), 0u);
  EXPECT_EQ(more[1]["error"], "/etc is a system folder: choose a folder of your own");
  EXPECT_EQ(more[2]["error"], "/ is the whole file system, not a folder Kelm may work in: choose a folder of your own");
  EXPECT_EQ(more[3]["error"],
            "cannot open " + (dir_ / "etc-link").string() + ": it is a link; attach the folder it leads to instead");
  fs::permissions(locked, fs::perms::owner_all);
}

TEST_F(WorkspaceBinary, AFolderOfTheFoundersOwnIsAttachedByItsFullPathInAnyForm) {
  dir_.make_dir("work");
  dir_.make_dir("home/Projects");
  dir_.make_dir("real/shared");
  fs::create_symlink(dir_ / "real", dir_ / "linked-parent");
  const std::string work = fs::canonical(dir_ / "work").string();
  struct Case {
    fs::path path;
    std::string canonical;
  };
  const Case cases[] = {
      {dir_ / "work", work},
      {dir_ / "work/", work},
      {dir_ / "work/.", work},
      {dir_ / "cwd/../work", work},
      {dir_ / "home/Projects", fs::canonical(dir_ / "home/Projects").string()},
      // A link higher up the path is the founder's own arrangement; only the folder itself may not be one.
      {dir_ / "linked-parent/shared", fs::canonical(dir_ / "real/shared").string()},
  };
  dir_.make_dir("cwd");
  std::vector<std::pair<std::string, json>> attaches;
  for (const auto& c : cases) attaches.emplace_back("attach_workspace", json{{"path", c.path.string()}, {"today", "2026-03-02"}});
  const auto answers = calls(attaches);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].path);
    EXPECT_EQ(answers[i]["ok"], true) << answers[i].dump();
    EXPECT_EQ(answers[i]["value"]["path"], cases[i].canonical);
    EXPECT_TRUE(fs::is_regular_file(fs::path(cases[i].canonical) / "README.md"));
    EXPECT_TRUE(fs::is_directory(fs::path(cases[i].canonical) / "docs"));
  }
}

TEST_F(WorkspaceBinary, AFolderOtherUsersMayChangeIsNeitherAttachedNorUsed) {
  const auto folder_with = [&](const std::string& name, fs::perms mode) {
    const fs::path made = dir_.make_dir(name);
    fs::permissions(made, mode);
    return fs::canonical(made);
  };
  const fs::perms open_to_all = fs::perms::all;
  const fs::perms shared_like_tmp = fs::perms::all | fs::perms::sticky_bit;
  const fs::perms own = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec;
  const fs::path everyone = folder_with("home/everyone", open_to_all);
  const fs::path sticky = folder_with("home/sticky", shared_like_tmp);
  const fs::path parent_open = folder_with("home/open-parent", open_to_all);
  const fs::path inside_open = folder_with("home/open-parent/mine", own);
  const fs::path deep_open = folder_with("home/open-parent/mine/deeper", own);
  const fs::path parent_sticky = folder_with("home/sticky-parent", shared_like_tmp);
  const fs::path inside_sticky = folder_with("home/sticky-parent/mine", own);
  const auto changed_by_all = [](const fs::path& folder) {
    return folder.string() + " can be changed by everyone on this computer: choose a folder only you can "
                             "write to, or make it yours alone (chmod o-w)";
  };
  const auto lies_inside = [](const fs::path& folder, const fs::path& above) {
    return folder.string() + " lies inside " + above.string() +
           ", which everyone on this computer can change: choose a folder elsewhere";
  };
  struct Case {
    fs::path path;
    std::string sentence;  // empty: attached
  };
  const Case cases[] = {
      {everyone, changed_by_all(everyone)},
      {sticky, changed_by_all(sticky)},
      {inside_open, lies_inside(inside_open, parent_open)},
      {deep_open, lies_inside(deep_open, parent_open)},
      // A sticky folder above, as /tmp is, keeps other users off the folder's own entry.
      {inside_sticky, ""},
  };
  std::vector<std::pair<std::string, json>> attaches;
  for (const auto& c : cases) attaches.emplace_back("attach_workspace", json{{"path", c.path.string()}, {"today", "2026-03-02"}});
  const auto answers = calls(attaches);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].path);
    if (cases[i].sentence.empty()) {
      EXPECT_EQ(answers[i]["ok"], true) << answers[i].dump();
    } else {
      EXPECT_EQ(answers[i].value("error", std::string()), cases[i].sentence) << answers[i].dump();
      EXPECT_FALSE(fs::exists(cases[i].path / "docs"));
      EXPECT_FALSE(fs::exists(cases[i].path / "README.md"));
    }
  }

  // A folder attached while it was the founder's alone and opened to everyone since is refused
  // wherever it is used.
  const fs::path work = folder_with("home/work", own);
  attach(work);
  fs::permissions(work, shared_like_tmp);
  const std::string refused = changed_by_all(work);
  const auto uses = calls({
      {"attach_workspace", {{"path", work.string()}, {"today", "2026-03-02"}}},
      {"workspace_docs", {{"path", work.string()}}},
      {"workspace_doc", {{"path", work.string()}, {"name", "plan.md"}}},
      {"save_draft", {{"path", work.string()}, {"name", "plan.md"}, {"content", "x"}}},
      {"quest_start",
       {{"account", "acct"}, {"goal", "Plan"}, {"doneWhen", nullptr}, {"budgetMinutes", nullptr},
        {"maxRuns", nullptr}, {"workspace", work.string()}}},
  });
  for (const auto& used : uses) EXPECT_EQ(used.value("error", std::string()), refused) << used.dump();
  EXPECT_FALSE(fs::exists(work / "docs/plan.md"));
  EXPECT_FALSE(fs::exists(work / "quests"));
}

TEST_F(WorkspaceBinary, ADraftsNameHoldingALineBreakOrAnotherControlCharacterIsRefused) {
  const fs::path work = dir_.make_dir("work");
  attach(work);
  struct Case {
    std::string name;
    std::string shown;
  };
  const Case cases[] = {
      {"plan\n.md", "docs/plan\\n.md"},
      {"a/\rb.md", "docs/a/\\rb.md"},
      {"bell\a.txt", "docs/bell\\u0007.txt"},
      {"esc\x1b]0;title\x07.md", "docs/esc\\u001b]0;title\\u0007.md"},
  };
  std::vector<std::pair<std::string, json>> drafts;
  for (const auto& c : cases) {
    drafts.emplace_back("save_draft", json{{"path", work.string()}, {"name", c.name}, {"content", "x"}});
  }
  const auto answers = calls(drafts);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].shown);
    EXPECT_EQ(answers[i].value("error", std::string()), "`" + cases[i].shown +
                                       "` holds a line break or another control character: a document's "
                                       "name is one line of plain text");
  }
  EXPECT_EQ(tree(work / "docs"), std::vector<std::string>{});
}

TEST_F(WorkspaceBinary, LinksInsideTheFolderLeadNoWriteOrListingOutOfIt) {
  const fs::path work = dir_.make_dir("work");
  dir_.write_file("outside/secret.md", "secret");
  fs::create_symlink(dir_ / "outside", work / "docs");
  EXPECT_EQ(error("attach_workspace", {{"path", work.string()}, {"today", "2026-03-02"}}),
            "cannot create docs/: a file or link of that name is in the way");
  EXPECT_EQ(value("workspace_docs", {{"path", work.string()}}), json::array());
  EXPECT_EQ(error("workspace_doc", {{"path", work.string()}, {"name", "secret.md"}}),
            "`docs/secret.md` resolves outside the folder");
  EXPECT_EQ(tree(dir_ / "outside"), (std::vector<std::string>{"secret.md"}));

  fs::remove(work / "docs");
  attach(work);
  fs::create_symlink(dir_ / "outside/secret.md", work / "docs/leak.md");
  dir_.write_file("work/docs/plan.md", "plan");
  EXPECT_EQ(value("workspace_docs", {{"path", work.string()}}), (json{"plan.md"}));
  const std::string nul_name("docs\0/etc/passwd", 16);
  EXPECT_EQ(error("workspace_doc", {{"path", work.string()}, {"name", nul_name}}),
            "`docs/" + nul_name + "` holds a NUL character");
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
