#include "store/read_only.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "store/settings.h"
#include "support/temp_dir.h"

namespace kelm::store {
namespace {

constexpr std::string_view kMakeWritable =
    "Make the folder writable again (or mount it read-write) and start Kelm again.";

TEST(ReadOnlyStore, AFolderWithoutAnIndexSaysSoAndWhatToDo) {
  support::TempDir dir;
  auto opened = open_read_only(dir / "index.sqlite3", "Read-only file system");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "cannot open index: the data folder " + dir.path().string() +
                                " is read-only (Read-only file system) and holds no index yet. " +
                                std::string(kMakeWritable));
}

// Both ways of reading without writing: the file alone, and the file with commits still in its
// write-ahead log (a writer holds it open).
TEST(ReadOnlyStore, ReadsEveryCommitAndRefusesWritesWithTheSentence) {
  for (const bool log_has_frames : {false, true}) {
    SCOPED_TRACE(log_has_frames ? "commits in the log" : "the file alone");
    support::TempDir dir;
    const auto path = dir / "index.sqlite3";
    auto writer = open_store(path);
    ASSERT_TRUE(writer) << writer.error();
    ASSERT_TRUE(save_setting(**writer, "owner.aliases", "a@b.example"));
    if (!log_has_frames) writer->reset();
    EXPECT_EQ(std::filesystem::exists(dir / "index.sqlite3-wal"), log_has_frames);

    auto reader = open_read_only(path, "Permission denied");
    ASSERT_TRUE(reader) << reader.error();
    auto read = load_setting(**reader, "owner.aliases");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->value_or("absent"), "a@b.example");
    auto written = save_setting(**reader, "owner.aliases", "c@d.example");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), kReadOnlyStore);
    auto note = read_only_note(**reader);
    ASSERT_TRUE(note);
    EXPECT_TRUE(note->starts_with("the data folder " + dir.path().string() + " is read-only (")) << *note;
    EXPECT_TRUE(note->ends_with(": Kelm shows what it holds but cannot save anything. " +
                                std::string(kMakeWritable)))
        << *note;
    if (log_has_frames) {
      EXPECT_EQ(read_only_note(**writer), std::nullopt);
    }
  }
}

}  // namespace
}  // namespace kelm::store
