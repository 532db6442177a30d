// The folder tools on real folders: documents written and read back under docs/, files read whole
// only when they are text of at most 40,000 bytes, and nothing reached through a link that leads
// out of the folder.

#include "tools/folder_tools.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "support/temp_dir.h"
#include "tools/workspace.h"

namespace kelm::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class FolderTools : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.make_dir("work");
    dir_.write_file("outside/secret.txt", "secret");
    auto opened = open_workspace((dir_ / "work").string());
    ASSERT_TRUE(opened) << opened.error();
    folder_ = *opened;
    ASSERT_TRUE(init_workspace(folder_));
  }
  std::string read_back(std::string_view relative) { return contents(dir_ / (std::string("work/") + std::string(relative))); }
  static std::string contents(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  support::TempDir dir_;
  fs::path folder_;
};

TEST_F(FolderTools, WriteDocChecksTypeAndPathThenReplacesWhole) {
  struct Case {
    json args;
    std::string want;
  };
  const Case cases[] = {
      {{{"name", "plan.md"}, {"content", " \n\t "}}, "Error: refusing to write an empty document"},
      {{{"name", "report"}, {"content", "x"}}, "Error: `report` needs a file extension"},
      {{{"name", "report.pdf"}, {"content", "x"}},
       "Error: `.pdf` is not a document type this app writes. Use one of: md, txt, csv, json"},
      {{{"name", "../x.md"}, {"content", "x"}}, "Error: `docs/../x.md` climbs out of the folder"},
      {{{"name", "a/../../x.md"}, {"content", "x"}}, "Error: `docs/a/../../x.md` climbs out of the folder"},
      {{{"name", "report.MD"}, {"content", "one two\n\nthree"}},
       "Written to docs/report.MD (3 words). The founder has not sent it."},
      {{{"name", "docs/docs/q3/plan.md"}, {"content", "x"}}, "Written to docs/q3/plan.md (1 words). The founder has not sent it."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(write_doc(folder_, c.args).text, c.want);
  }
  EXPECT_FALSE(fs::exists(dir_ / "x.md"));
  EXPECT_FALSE(fs::exists(dir_ / "work/x.md"));
  EXPECT_EQ(read_back("docs/report.MD"), "one two\n\nthree");
  EXPECT_EQ(write_doc(folder_, {{"name", "report.MD"}, {"content", "new"}}).summary, "wrote docs/report.MD");
  EXPECT_EQ(read_back("docs/report.MD"), "new");
  // No temporary file is left beside it.
  EXPECT_EQ(list_docs(folder_).text, "report.MD");
}

TEST_F(FolderTools, ALinkToOutsideIsRefusedForWritingReadingAndListing) {
  fs::create_symlink(dir_ / "outside/secret.txt", dir_ / "work/docs/x.md");
  fs::create_symlink(dir_ / "outside", dir_ / "work/docs/away");
  EXPECT_EQ(write_doc(folder_, {{"name", "x.md"}, {"content", "overwritten"}}).text,
            "Error: `docs/x.md` resolves outside the folder");
  EXPECT_EQ(write_doc(folder_, {{"name", "away/y.md"}, {"content", "y"}}).text,
            "Error: `docs/away/y.md` resolves outside the folder");
  EXPECT_EQ(contents(dir_ / "outside/secret.txt"), "secret");
  EXPECT_FALSE(fs::exists(dir_ / "outside/y.md"));
  EXPECT_EQ(read_doc(folder_, {{"name", "x.md"}}).text, "Error: `docs/x.md` resolves outside the folder");
  EXPECT_EQ(read_file(folder_, {{"path", "docs/x.md"}}).text, "Error: `docs/x.md` resolves outside the folder");
  EXPECT_EQ(list_docs(folder_).text, "No documents yet.");
  EXPECT_EQ(list_files(folder_, json::object()).text.find("x.md"), std::string::npos);
}

TEST_F(FolderTools, ReadFileReadsTextUpTo40000Bytes) {
  dir_.write_file("work/exact.txt", std::string(40000, 'a'));
  dir_.write_file("work/over.txt", std::string(40001, 'a'));
  dir_.write_file("work/empty.txt", "");
  dir_.write_file("work/utf16.txt", std::string("\xFF\xFEh\0i\0", 6));
  dir_.make_dir("work/sub");
  struct Case {
    json args;
    std::string want;
  };
  const Case cases[] = {
      {{{"path", "over.txt"}}, "Error: `over.txt` is 40001 bytes, too large to read whole."},
      {{{"path", " sub "}}, "Error: ` sub ` is a folder. Use list_files."},
      {{{"path", "utf16.txt"}}, "Error: `utf16.txt` is not a text file."},
      {{{"path", "../outside/secret.txt"}}, "Error: `../outside/secret.txt` climbs out of the folder"},
      {{{"path", "/etc/passwd"}}, "Error: `/etc/passwd` must be relative to the folder"},
      {{{"path", "././"}}, "Error: no path given"},
      {json::object(), "Error: no path given"},
      {{{"path", "empty.txt"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(read_file(folder_, c.args).text, c.want);
  }
  const ToolResult exact = read_file(folder_, {{"path", " exact.txt "}});
  EXPECT_TRUE(exact.ok);
  EXPECT_EQ(exact.text.size(), 40000u);
  EXPECT_EQ(exact.summary, "read  exact.txt ");
  ASSERT_EQ(exact.sources.size(), 1u);
  EXPECT_EQ(exact.sources[0].id, "exact.txt");
  EXPECT_EQ(exact.sources[0].kind, SourceKind::kFile);
}

// A document goes to the model whole: one of more than 4 MiB is refused by its size, taken before
// it is read, so that a file of hundreds of megabytes put in its place is never read into memory.
TEST_F(FolderTools, ReadDocReadsDocumentsUpTo4MiB) {
  dir_.write_file("work/docs/exact.md", std::string(kLargestDoc, 'a'));
  dir_.write_file("work/docs/over.md", std::string(kLargestDoc + 1, 'a'));
  std::ofstream(dir_ / "work/docs/huge.md").close();
  fs::resize_file(dir_ / "work/docs/huge.md", std::uintmax_t{300} << 20);
  // A link inside the folder is read where it leads, the folder's own files too.
  fs::create_symlink(dir_ / "work/README.md", dir_ / "work/docs/readme.md");
  struct Case {
    std::string name;
    std::string want;  // the start of the text
  };
  const Case cases[] = {
      {"over.md", "Error: `docs/over.md` is 4194305 bytes, too large to read whole."},
      {"docs/huge.md", "Error: `docs/huge.md` is 314572800 bytes, too large to read whole."},
      {"readme.md", "# Kelm workspace\n"},
      {"exact.md", "aaaa"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolResult result = read_doc(folder_, {{"name", c.name}});
    EXPECT_TRUE(result.text.starts_with(c.want)) << result.text.substr(0, 200);
    EXPECT_EQ(result.ok, !c.want.starts_with("Error: "));
  }
  EXPECT_EQ(read_doc(folder_, {{"name", "exact.md"}}).text.size(), kLargestDoc);
}

TEST_F(FolderTools, ListsFilesAndDocuments) {
  const ToolResult start = list_files(folder_, json::object());
  EXPECT_EQ(start.text, "README.md (642 bytes)");
  EXPECT_EQ(start.summary, "listed 1 file(s)");
  EXPECT_EQ(list_files(folder_, {{"subfolder", " docs "}}).text, "The folder is empty.");
  for (int i = 0; i < 305; ++i) dir_.write_file("work/many/f" + std::to_string(i), "x");
  const ToolResult many = list_files(folder_, json::object());
  EXPECT_TRUE(many.text.starts_with("Showing the first 300; there are more.\n"));
  EXPECT_EQ(many.summary, "listed 300 file(s)");
  EXPECT_EQ(read_doc(folder_, {{"name", "docs/none.md"}}).summary, read_doc(folder_, {{"name", "none.md"}}).summary);
  ASSERT_TRUE(write_doc(folder_, {{"name", "b.md"}, {"content", "b"}}).ok);
  ASSERT_TRUE(write_doc(folder_, {{"name", "a.txt"}, {"content", "a"}}).ok);
  const ToolResult docs = list_docs(folder_);
  EXPECT_EQ(docs.text, "a.txt\nb.md");
  EXPECT_EQ(docs.summary, "listed 2 document(s)");
  const ToolResult read = read_doc(folder_, {{"name", "docs/b.md"}});
  EXPECT_EQ(read.text, "b");
  EXPECT_EQ(read.summary, "read docs/docs/b.md");
}

}  // namespace
}  // namespace kelm::tools
