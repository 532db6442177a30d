/*
 * Exercises the listing, path resolution and opening of a quest's outputs against real files,
 * links and a named pipe in a temporary folder. A first fixture builds that folder beside an
 * outside one, and its tests call list_outputs, output_path and check_reachable directly. A second
 * fixture derives from it and sends the same kinds of folder through the command rows, with a
 * recording host in place of the desktop, so answers and opened paths can both be compared.
 * Modification times are set by hand after the content is written, because the expected order
 * depends on them.
 */
#include "quests/outputs.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cloud/auth_state.h"
#include "command/call.h"
#include "quests/commands.h"
#include "runtime/runtime.h"
#include "store/log_stores.h"
#include "support/recording_host.h"
#include "support/temp_dir.h"
#include "tools/workspace.h"

namespace kelm::quests {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Sets the modification time, in seconds since 1970 (negative: before), of the entry itself.
void set_time(const fs::path& path, std::int64_t seconds) {
  // The same value serves as access and modification time. AT_SYMLINK_NOFOLLOW makes a link's own
  // time change, not its target's. The assertion below ends only this helper when it fails; the
  // calling test goes on.
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Keeps the order of the listing, so comparing the result with a vector checks the sorting as well
// as which outputs are there.
std::vector<std::string> rels(const std::vector<OutputFile>& outputs) {
  std::vector<std::string> out;
  for (const auto& o : outputs) out.push_back(o.rel);
  return out;
}

// A quest folder `q` beside a folder `outside` that no output may reach.
class QuestFolder : public ::testing::Test {
 protected:
  // A constructor cannot use ASSERT, which returns from the function, so a failed open is recorded
  // with EXPECT and folder_ stays empty. folder_ has to be the canonical path: list_outputs and
  // output_path expect one, and the tests compare returned paths with folder_ / rel.
  QuestFolder() {
    dir_.make_dir("q");
    auto canonical = tools::open_workspace((dir_ / "q").string());
    EXPECT_TRUE(canonical) << canonical.error();
    if (canonical) folder_ = *canonical;
    dir_.write_file("outside/secret.txt", "secret");
    // Shares its name with the site's own image, so that when site/img is replaced by a link to
    // this folder, site/img/logo.png still names an existing file and a check for mere existence
    // would pass.
    dir_.write_file("outside/logo.png", "not ours");
  }

  // Writing sets the time to now, so the wanted time is stamped afterwards. The default of 1000
  // seconds shows up in a listing as 1000000 milliseconds.
  fs::path file(std::string_view rel, std::string_view content, std::int64_t seconds = 1000) {
    const fs::path path = dir_.write_file("q/" + std::string(rel), content);
    set_time(path, seconds);
    return path;
  }
  // Also serves to stamp a folder that exists already, since create_directories leaves it alone.
  // Call it after the files inside have been written: each new entry changes the folder's own
  // modification time.
  fs::path folder(std::string_view rel, std::int64_t seconds) {
    const fs::path path = dir_ / ("q/" + std::string(rel));
    fs::create_directories(path);
    set_time(path, seconds);
    return path;
  }
  // The target is stored as given and need not exist. An absolute target keeps its meaning
  // wherever the link is placed in the folder.
  void link(std::string_view rel, const fs::path& target) {
    fs::create_symlink(target, folder_ / rel);
  }

  // The folder of a quest that made a site, documents, a bundle and a project with its
  // dependencies, and met links planted to lead it outside.
  void make_mixed_folder() {
    // Only this exact name at the top is the quest's own file. The lower-case quest.md and the
    // sub/QUEST.md written further down are ordinary documents and are expected in the listing.
    file("QUEST.md", "# goal\n");
    file(".kelm/runs/1.md", "run one");
    file(".env", "KEY=1");
    file(".hidden/visible.md", "hidden");
    // The entry page is given an older time than most of the others, so it can come first only by
    // the site rule. The style sheet, script and inner page at 9000 would head the list if a
    // site's workings were listed; the image and the PDF below it are outputs in their own right.
    file("site/index.html", "<html></html>", 1000);
    file("site/style.css", "body{}", 9000);
    file("site/app.js", "x()", 9000);
    file("site/img/logo.png", "png-bytes", 2500);
    file("site/docs/index.html", "<p>docs</p>", 9000);
    file("site/docs/guide.pdf", "%PDF", 2500);
    file("deck.pptx", "pptx", 5000);
    // Shares 3000 seconds with notes.MD, so the path decides between them: "n" sorts before "q".
    // README and README.md do the same at 2000.
    file("quest.md", "lower-case quest file", 3000);
    file("notes.MD", "notes", 3000);
    file("README", "plain", 2000);
    file("README.md", "readme", 2000);
    file("archive.zip", "zip", 1500);
    // One second before 1970, which the listing reports as no time at all instead of a negative
    // number.
    file("script.py", "print(1)", -1);
    file("sub/QUEST.md", "not the quest's own", -5000);
    file("targets/plan.md", "walked: not a dependency folder's name", 1200);
    // The file makes report.key a folder with content, yet the bundle is to be listed as one
    // output and Index.zip not at all. The folder is stamped next, after this write, or its time
    // would be that of the write.
    file("report.key/Index.zip", "inside a bundle");
    folder("report.key", 6000);
    file("Tool.app/Contents/Info.plist", "inside a bundle");
    folder("Tool.app", 6000);
    // Each gets a document that would be listed anywhere else, so its absence shows that the
    // folder was skipped because of its name. The copy inside site below checks the same away from
    // the top level.
    for (std::string_view dependency :
         {"node_modules", "bower_components", "venv", "target", "__pycache__"}) {
      file(std::string(dependency) + "/lib/readme.md", "dependency");
    }
    file("site/node_modules/x/index.md", "dependency of the site");
    // One link to a file outside, one to a file inside and one to a folder outside. A listing
    // shows none of them, while output_path accepts the one that stays inside.
    link("link-out", dir_ / "outside/secret.txt");
    link("link-in", folder_ / "deck.pptx");
    link("dir-link", dir_ / "outside");
    // A named pipe is neither a regular file nor a folder. Opening one for reading can block until
    // a writer appears, so code that opened it before looking at its type could hang here.
    ASSERT_EQ(::mkfifo((folder_ / "fifo").c_str(), 0600), 0);
  }

  support::TempDir dir_;
  fs::path folder_;
};

TEST_F(QuestFolder,
       ListsWhatTheAgentMadeSiteEntryFirstThenNewestLeavingOutBookkeepingDependenciesAndLinks) {
  make_mixed_folder();
  struct Want {
    std::string rel;
    OutputKind kind;
    OutputAction action;
    std::uint64_t bytes;
    std::optional<std::int64_t> modified_ms;
  };
  using K = OutputKind;
  using A = OutputAction;
  // In the expected order. Times are the fixture's seconds times 1000, so 2500 becomes 2500000,
  // and sizes are the lengths of the texts written, such as 13 for "<html></html>"; a bundle
  // folder counts 0.
  const Want want[] = {
      {"site/index.html", K::kSite, A::kOpen, 13, 1000000},
      {"Tool.app", K::kOther, A::kReveal, 0, 6000000},  // byte order: "T" before "r"
      {"report.key", K::kDeck, A::kOpen, 0, 6000000},
      {"deck.pptx", K::kDeck, A::kOpen, 4, 5000000},
      {"notes.MD", K::kDocument, A::kOpen, 5, 3000000},
      {"quest.md", K::kDocument, A::kOpen, 21, 3000000},
      {"site/docs/guide.pdf", K::kDocument, A::kOpen, 4, 2500000},
      {"site/img/logo.png", K::kImage, A::kOpen, 9, 2500000},
      {"README", K::kOther, A::kReveal, 5, 2000000},  // a prefix comes first
      {"README.md", K::kDocument, A::kOpen, 6, 2000000},
      {"archive.zip", K::kOther, A::kReveal, 3, 1500000},
      {"targets/plan.md", K::kDocument, A::kOpen, 38, 1200000},
      // Times before 1970 are no times, and come last.
      {"script.py", K::kCode, A::kReveal, 8, std::nullopt},
      {"sub/QUEST.md", K::kDocument, A::kOpen, 19, std::nullopt},
  };
  const auto listed = list_outputs(folder_);
  // Has to stop the test on a mismatch, because the loop indexes want by the listing's length. The
  // message names what was listed.
  ASSERT_EQ(listed.size(), std::size(want)) << fmt::format("{}", fmt::join(rels(listed), ", "));
  for (std::size_t i = 0; i < listed.size(); ++i) {
    SCOPED_TRACE(want[i].rel);
    EXPECT_EQ(listed[i].rel, want[i].rel);
    EXPECT_EQ(listed[i].kind, want[i].kind);
    EXPECT_EQ(listed[i].action, want[i].action);
    EXPECT_EQ(listed[i].bytes, want[i].bytes);
    EXPECT_EQ(listed[i].modified_ms, want[i].modified_ms);
  }
  EXPECT_EQ(
      write_json(listed[0]).dump(),
      R"({"rel":"site/index.html","kind":"site","action":"open","bytes":13,"modified_ms":1000000})");
  // A missing time is written as null and the key stays, so the page finds the same keys in every
  // output.
  EXPECT_EQ(
      write_json(listed.back()).dump(),
      R"({"rel":"sub/QUEST.md","kind":"document","action":"open","bytes":19,"modified_ms":null})");
}

TEST_F(QuestFolder, KindsAndActionsFollowTheExtensionInAnyCase) {
  struct Case {
    std::string name;
    OutputKind kind;
    OutputAction action;
  };
  using K = OutputKind;
  using A = OutputAction;
  // No name here is index.html, which would make the folder a site and hide pages and style sheets
  // beside it. "n." ends in an empty extension, and "o.tar.gz" is judged by its last one, which
  // has no kind of its own. "m.app" is a plain file here, not a bundle folder.
  const Case cases[] = {
      {"a.HTM", K::kSite, A::kOpen},        {"b.txt", K::kDocument, A::kOpen},
      {"c.Docx", K::kDocument, A::kOpen},   {"d.pages", K::kDocument, A::kOpen},
      {"e.tsv", K::kSpreadsheet, A::kOpen}, {"f.numbers", K::kSpreadsheet, A::kOpen},
      {"g.key", K::kDeck, A::kOpen},        {"h.webp", K::kImage, A::kOpen},
      {"i.SVG", K::kImage, A::kOpen},       {"j.astro", K::kCode, A::kReveal},
      {"k.yml", K::kCode, A::kReveal},      {"l.h", K::kCode, A::kReveal},
      {"m.app", K::kOther, A::kReveal},     {"n.", K::kOther, A::kReveal},
      {"o.tar.gz", K::kOther, A::kReveal},  {"p.json", K::kCode, A::kReveal},
  };
  for (const auto& c : cases) file(c.name, "x");
  for (const auto& output : list_outputs(folder_)) {
    SCOPED_TRACE(output.rel);
    // Looked up by name, so this test does not depend on the order of the listing.
    const auto c = std::find_if(std::begin(cases), std::end(cases),
                                [&](const Case& c) { return c.name == output.rel; });
    ASSERT_NE(c, std::end(cases));
    EXPECT_EQ(output.kind, c->kind);
    EXPECT_EQ(output.action, c->action);
  }
  // The loop above would also pass on a listing that lacks some files, or on an empty one; the
  // count rules that out.
  EXPECT_EQ(list_outputs(folder_).size(), std::size(cases));
}

TEST_F(QuestFolder, AFolderHoldingOnlyTheQuestFileAndBookkeepingHasNoOutputs) {
  file("QUEST.md", "# goal\n");
  file(".kelm/runs/1.md", "run one");
  EXPECT_TRUE(list_outputs(folder_).empty());
}

TEST_F(QuestFolder, AQuestFolderThatIsASiteListsItsPageButNotItsWorkingsNorTheQuestFile) {
  file("QUEST.md", "# goal\n");
  file("Index.HTML", "<html></html>", 100);
  file("style.css", "body{}");
  file("about.html", "<p>about</p>");
  file("pages/index.html", "<p>inner</p>");
  file("pages/chart.png", "png", 50);
  // The entry name is matched in any case. With the quest folder itself as the site,
  // pages/index.html counts as an inner page and not as a second entry, while the chart, an image,
  // remains an output.
  EXPECT_EQ(rels(list_outputs(folder_)),
            (std::vector<std::string>{"Index.HTML", "pages/chart.png"}));
}

TEST_F(QuestFolder, ReadsEightLevelsDownAndNoFurther) {
  // Folder h is the eighth level below the quest folder, equal to kDeepestOutputLevel, so its
  // files are still read; i is the ninth.
  file("a/b/c/d/e/f/g/h/eight.txt", "listed");
  file("a/b/c/d/e/f/g/h/i/nine.txt", "too deep");
  EXPECT_EQ(rels(list_outputs(folder_)), (std::vector<std::string>{"a/b/c/d/e/f/g/h/eight.txt"}));
}

TEST_F(QuestFolder, ListsAtMostFiveHundredOutputsSorted) {
  // The times repeat every seven files, so 006.txt and 013.txt both get 1006 and many neighbours
  // must be ordered by path. Padding to three digits makes the order by bytes the same as the
  // order by number.
  for (int i = 0; i < 600; ++i) file(fmt::format("many/{:03}.txt", i), "x", 1000 + i % 7);
  const auto listed = list_outputs(folder_);
  ASSERT_EQ(listed.size(), kMostOutputs);
  for (std::size_t i = 1; i < listed.size(); ++i) {
    SCOPED_TRACE(listed[i].rel);
    // Both times can be dereferenced because each file was stamped after 1970. The strict
    // comparison of paths below also fails if an output is listed twice.
    const bool newer = *listed[i - 1].modified_ms > *listed[i].modified_ms;
    const bool same_time_in_order =
        listed[i - 1].modified_ms == listed[i].modified_ms && listed[i - 1].rel < listed[i].rel;
    EXPECT_TRUE(newer || same_time_in_order);
  }
}

TEST_F(QuestFolder, OutputPathsRefuseWhatIsNoFileOfTheFolderWithTheirSentences) {
  make_mixed_folder();
  const std::string f = folder_.string();
  // A file missing from an existing folder gets the founder's sentence, while a missing folder on
  // the way gets the system's reason. The paths through the links name files that do exist
  // outside, so they are refused for where they lead and not for being absent.
  const struct {
    std::string rel;
    std::string error;
  } cases[] = {
      {"", "no path given"},
      {"/etc/passwd", "`/etc/passwd` must be relative to the folder"},
      {"../outside/secret.txt", "`../outside/secret.txt` climbs out of the folder"},
      {"link-out", "`link-out` resolves outside the folder"},
      {"dir-link/secret.txt", "`dir-link/secret.txt` resolves outside the folder"},
      {"gone.txt", "`gone.txt` is not in this folder any more"},
      {"nowhere/x.txt", "cannot reach " + f + "/nowhere: No such file or directory"},
      {"site", "`site` is not a file"},
      {"site/img", "`site/img` is not a file"},
      {"fifo", "`fifo` is not a file"},
      {".", "`.` is not a file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    const auto target = output_path(folder_, c.rel);
    // The streamed text is evaluated only when the assertion fails, which is when target does hold
    // a value.
    ASSERT_FALSE(target) << target->path;
    EXPECT_EQ(target.error(), c.error);
  }
}

TEST_F(QuestFolder, OutputPathsLeadToTheFileInsideAndSayHowItOpens) {
  make_mixed_folder();
  // Here path is what the target should be below the folder, which differs from rel where a
  // leading "./" is dropped or a link is resolved.
  const struct {
    std::string rel;
    std::string path;
    OutputAction action;
  } cases[] = {
      {"script.py", "script.py", OutputAction::kReveal},
      {"notes.MD", "notes.MD", OutputAction::kOpen},
      {"./site/img/logo.png", "site/img/logo.png", OutputAction::kOpen},
      {"report.key", "report.key", OutputAction::kOpen},
      {"Tool.app", "Tool.app", OutputAction::kReveal},
      // A link that stays inside leads to its target, which decides how it opens.
      {"link-in", "deck.pptx", OutputAction::kOpen},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    const auto target = output_path(folder_, c.rel);
    ASSERT_TRUE(target) << target.error();
    EXPECT_EQ(target->path, folder_ / c.path);
    EXPECT_EQ(target->action, c.action);
    // Takes the resolved target, so link-in passes: the path walked is that of deck.pptx, which
    // has no link in it. rel serves for the sentence of a failure.
    EXPECT_TRUE(check_reachable(folder_, *target, c.rel));
  }
}

TEST_F(QuestFolder, AFolderSwappedForALinkAfterTheCheckIsNotFollowed) {
  file("site/img/logo.png", "ours");
  // Resolved while site/img is still a real folder. The swap that follows leaves this target's
  // path unchanged but makes it lead outside, so only a fresh walk from the folder can notice.
  const auto target = output_path(folder_, "site/img/logo.png");
  ASSERT_TRUE(target) << target.error();
  fs::rename(folder_ / "site/img", folder_ / "site/img-before");
  link("site/img", dir_ / "outside");
  const auto reached = check_reachable(folder_, *target, "site/img/logo.png");
  ASSERT_FALSE(reached);
  EXPECT_EQ(reached.error(), "`site/img/logo.png` resolves outside the folder");
  // Nor is anything listed through it.
  EXPECT_EQ(rels(list_outputs(folder_)), (std::vector<std::string>{"site/img-before/logo.png"}));

  // Removes the link itself and not the folder it leads to, then puts the real folder back. With
  // the link gone and the file deleted, the failure has to be the system's reason and no longer
  // the one about leaving the folder.
  fs::remove(folder_ / "site/img");
  fs::rename(folder_ / "site/img-before", folder_ / "site/img");
  fs::remove(folder_ / "site/img/logo.png");
  const auto gone = check_reachable(folder_, *target, "site/img/logo.png");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "could not open `site/img/logo.png`: No such file or directory");
}

// The commands' rows run as the dispatcher runs them, with a host that records what the desktop
// was asked to open.
class OutputCommands : public QuestFolder {
 protected:
  // Finds the row by name, runs its coroutine on the runtime and blocks until it answers. Errors
  // come back as plain text, so a test can compare the sentence directly.
  std::expected<command::Json, std::string> call(std::string_view name, json args) {
    const command::Row* row = nullptr;
    for (const auto& r : rows_) {
      if (r.name == name) row = &r;
    }
    // ASSERT cannot be used in a function that returns a value, so the failure is recorded here
    // and the next line returns before row is dereferenced.
    EXPECT_NE(row, nullptr) << name;
    if (row == nullptr) return std::unexpected("no such command");
    command::CommandContext context{.command = row->name,
                                    .runtime = runtime_,
                                    .host = host_,
                                    .auth = auth_,
                                    .index = nullptr,
                                    .emit = {},
                                    .keychain_delete = {},
                                    .channel = std::nullopt,
                                    .log_stores = store::process_log_stores()};
    // Waiting here matters for lifetime as well: context is a local of this function, and get()
    // keeps it alive until the coroutine has answered.
    auto answer = runtime_.spawn_future(row->async(context, std::move(args))).get();
    // The conversion throws if a command's error is anything but a JSON string, which would fail
    // the test.
    if (!answer) return std::unexpected(answer.error().to_json().get<std::string>());
    return std::move(*answer);
  }
  std::expected<command::Json, std::string> open(std::string_view rel,
                                                 std::optional<std::string> in = std::nullopt) {
    return call("open_output", {{"folder", in.value_or(folder_.string())}, {"rel", rel}});
  }

  runtime::Runtime runtime_;
  cloud::AuthState auth_;
  std::vector<command::Row> rows_ = commands();
  // GoogleTest builds a new fixture for each test, so the record of opened files starts empty and
  // the tests can count its entries exactly.
  support::RecordingHost host_;
};

TEST_F(OutputCommands, OpenOutputOpensDocumentsAndBundlesAndShowsCodeInTheFileManager) {
  make_mixed_folder();
  const struct {
    std::string rel;
    std::string how;
    std::string path;
  } cases[] = {
      {"script.py", "reveal", "script.py"},           {"notes.MD", "open", "notes.MD"},
      {"report.key", "open", "report.key"},           {"Tool.app", "reveal", "Tool.app"},
      {"site/index.html", "open", "site/index.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    const auto answer = open(c.rel);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, c.how);
    // Guards the calls of back() below, which are undefined on an empty vector.
    ASSERT_FALSE(host_.opened_files().empty());
    EXPECT_EQ(host_.opened_files().back().how, c.how);
    EXPECT_EQ(host_.opened_files().back().path, (folder_ / c.path).string());
  }
  // One entry for each call: nothing was opened twice, or both opened and revealed.
  EXPECT_EQ(host_.opened_files().size(), std::size(cases));
}

TEST_F(OutputCommands, OpenOutputRefusalsSayWhyAndOpenNothing) {
  make_mixed_folder();
  ASSERT_EQ(::chmod((folder_ / "notes.MD").c_str(), 0), 0);
  // Taking away the mode bits does not stop the superuser from reading, so the refusal for lack of
  // permission is expected only when this probe fails.
  const bool privileged = ::access((folder_ / "notes.MD").c_str(), R_OK) == 0;
  const std::string f = folder_.string();
  struct Case {
    std::string rel;
    std::optional<std::string> folder;
    std::string error;
  };
  // Without a folder the case uses the quest folder. The cases with a bad folder expect the
  // folder's own sentence, even for "x", which names no output, so the folder is judged before
  // rel.
  std::vector<Case> cases = {
      {"link-out", std::nullopt, "`link-out` resolves outside the folder"},
      {"dir-link/logo.png", std::nullopt, "`dir-link/logo.png` resolves outside the folder"},
      {"../outside/secret.txt", std::nullopt, "`../outside/secret.txt` climbs out of the folder"},
      {"site", std::nullopt, "`site` is not a file"},
      {"gone.pdf", std::nullopt, "`gone.pdf` is not in this folder any more"},
      {"notes.MD", "q", "cannot open q: give the folder's full path, starting with /"},
      {"notes.MD", f + "/deck.pptx", f + "/deck.pptx is not a folder"},
      {"notes.MD", f + "/missing", "cannot open " + f + "/missing: No such file or directory"},
      {"x", f + "/link-in",
       "cannot open " + f + "/link-in: it is a link; attach the folder it leads to instead"},
  };
  // Opening needs the file to be readable; the superuser reads it anyway.
  if (!privileged)
    cases.push_back({"notes.MD", std::nullopt, "could not open `notes.MD`: Permission denied"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    const auto answer = open(c.rel, c.folder);
    ASSERT_FALSE(answer) << answer->dump();
    EXPECT_EQ(answer.error(), c.error);
  }
  EXPECT_TRUE(host_.opened_files().empty());
  // Showing it in the file manager needs no right to read it.
  ASSERT_EQ(::chmod((folder_ / "script.py").c_str(), 0), 0);
  // value_or turns a refusal into a text that cannot match, so the comparison fails without
  // reading an absent value.
  EXPECT_EQ(open("script.py").value_or("refused"), "reveal");

  // From here the host turns requests down. quest.md exists and is readable, so the refusal can
  // come only from the host, whose reason is appended to the command's sentence.
  host_.refuse_files("no application is registered for text/markdown");
  const auto refused = open("quest.md");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "could not open `quest.md`: no application is registered for text/markdown");
}

TEST_F(OutputCommands, OpenQuestFolderOpensItOrShowsOneWhoseNameHasAnExtension) {
  const auto opened = call("open_quest_folder", {{"folder", folder_.string()}});
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(opened->is_null());
  // The ".v2" counts as an extension, so this folder is shown in the file manager instead of being
  // handed to a handler.
  dir_.make_dir("results.v2");
  const auto shown = call("open_quest_folder", {{"folder", (dir_ / "results.v2").string()}});
  ASSERT_TRUE(shown) << shown.error();
  dir_.make_dir(".quest");  // a leading "." is no extension
  ASSERT_TRUE(call("open_quest_folder", {{"folder", (dir_ / ".quest").string()}}));
  // A copy, so the refused calls further down cannot change what is compared. The size is asserted
  // before the entries are indexed.
  const auto files = host_.opened_files();
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].how, "open");
  EXPECT_EQ(files[0].path, folder_.string());
  EXPECT_EQ(files[1].how, "reveal");
  // The host receives the canonical path, which differs from dir_ / "results.v2" if the temporary
  // folder is itself reached through a link.
  EXPECT_EQ(files[1].path, fs::canonical(dir_ / "results.v2").string());
  EXPECT_EQ(files[2].how, "open");

  host_.refuse_files("no file manager is installed");
  const auto refused = call("open_quest_folder", {{"folder", folder_.string()}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "could not open the folder: no file manager is installed");
  // The host still refuses at this point, yet the answer is about the missing folder, so the
  // folder is checked before the host is asked.
  const auto missing = call("open_quest_folder", {{"folder", folder_.string() + "/gone"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "cannot open " + folder_.string() + "/gone: No such file or directory");
}

TEST_F(OutputCommands, QuestOutputsAnswersTheListingOrTheFolderRefusal) {
  file("QUEST.md", "# goal\n");
  file("plan.md", "plan", 7);
  const auto listed = call("quest_outputs", {{"folder", folder_.string()}});
  ASSERT_TRUE(listed) << listed.error();
  // Seven seconds become 7000 milliseconds, and QUEST.md is left out as in a direct listing.
  EXPECT_EQ(
      listed->dump(),
      R"([{"rel":"plan.md","kind":"document","action":"open","bytes":4,"modified_ms":7000}])");
  // list_outputs has no failure to report, so the command itself must check the folder; otherwise
  // a file given as the folder would not get this sentence.
  const auto refused = call("quest_outputs", {{"folder", (folder_ / "plan.md").string()}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (folder_ / "plan.md").string() + " is not a folder");
}

}  // namespace
}  // namespace kelm::quests
