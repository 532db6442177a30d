// The record of the last gensync run as stored and read back, and the sync status over a real
// store: a fresh install, unreadable records, and live pulled items counted per kind.

#include "devices/sync_status.h"

#include <gtest/gtest.h>

#include "core/json_writer.h"
#include "index/sync_rows.h"
#include "store/settings.h"
#include "support/temp_dir.h"
#include "support/test_store.h"

namespace kelm::devices {
namespace {

TEST(SyncRunRecord, IsWrittenWithEveryKeyInOrderAndReadBackStrictly) {
  SyncRun run;
  run.at = "2026-03-02T09:15:00.25+00:00";
  run.pushed = 5;
  run.more = true;
  // The two unset texts appear as null and the untouched counters as 0, so no key is dropped for
  // holding a default.
  EXPECT_EQ(write_sync_run(run).dump(),
            R"({"at":"2026-03-02T09:15:00.25+00:00","deviceName":null,"pushed":5,"stale":0,"pulled":0,)"
            R"("refused":0,"more":true,"trouble":null})");
  auto back = read_sync_run(write_sync_run(run).dump());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->pushed, 5u);
  EXPECT_FALSE(back->device_name);

  // Holds the required keys except more, and neither optional text; each case below adds what it
  // wants to test.
  const std::string whole = R"("at":"a","pushed":1,"stale":0,"pulled":0,"refused":0)";
  struct Case {
    std::string text;
    bool readable;
  };
  // Unknown keys are ignored and the optional texts may be absent or null, but more is required
  // although the struct gives it a default. A negative number or a number in quotes makes the
  // whole record unreadable.
  const Case cases[] = {
      {"{" + whole + R"(,"more":false,"extra":[1]})", true},
      {"{" + whole + R"(,"more":false,"deviceName":"Desk","trouble":null})", true},
      {"{" + whole + "}", false},  // no more
      {"{}", false},
      {"not json", false},
      {R"({"at":"a","pushed":-1,"stale":0,"pulled":0,"refused":0,"more":false})", false},
      {R"({"at":"a","pushed":"1","stale":0,"pulled":0,"refused":0,"more":false})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_sync_run(c.text).has_value(), c.readable);
  }
}

// Opens a real store in a temporary directory for each test. dir_ is declared before index_, so
// the index is destroyed first and the directory outlives it.
class SyncStatusOfStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::open_store(dir_ / "index.sqlite3");
    ASSERT_TRUE(opened) << opened.error();
    index_ = std::make_unique<store::Index>(std::move(*opened));
  }
  store::Store& store() { return index_->get()->get(); }
  // A failed read is reported as a test failure and gives JSON null, so the caller's own checks
  // still run.
  nlohmann::ordered_json status() {
    auto read = gensync_status(*index_);
    EXPECT_TRUE(read) << read.error();
    return read ? write_json(*read) : nullptr;
  }
  support::TempDir dir_;
  std::unique_ptr<store::Index> index_;
};

TEST_F(SyncStatusOfStore, AFreshInstallHasNoRunAndNothingReceived) {
  EXPECT_EQ(status().dump(), R"({"last":null,"received":[]})");
  // Valid JSON that is not a whole record must read as no run. The save that follows then replaces
  // it, which shows that a bad value does not block later ones.
  ASSERT_TRUE(store::save_setting(store(), store::kGensyncLast, "{}"));
  EXPECT_EQ(status()["last"], nullptr);
  SyncRun run;
  run.at = "a";
  run.trouble = "Could not sync: x";
  save_sync_run(store(), run);
  EXPECT_EQ(status()["last"]["trouble"], "Could not sync: x");
}

// Only one of the three rows is live. The deleted "b" must not raise the summary count, and
// "brief", whose only row is deleted, must be missing from the list and not appear with a count of
// 0.
TEST_F(SyncStatusOfStore, CountsLiveItemsPerKindWithTheNewestArrival) {
  auto add = [&](std::string kind, std::string id, bool deleted) {
    index::PulledEnvelope item;
    item.kind = std::move(kind);
    item.id = std::move(id);
    item.generated_at = item.updated_at = "2026-01-01T00:00:00.000Z";
    item.deleted = deleted;
    auto stored = index::upsert_sync_item(store(), item);
    ASSERT_TRUE(stored) << stored.error();
  };
  add("summary", "a", false);
  add("summary", "b", true);
  add("brief", "2026-01-01", true);
  const auto received = status()["received"];
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0]["kind"], "summary");
  EXPECT_EQ(received[0]["count"], 1);
  // The item's own dates are fixed in the past, so matching received_at shows that newestAt is the
  // time of arrival and not the time the item was generated or updated.
  EXPECT_EQ(received[0]["newestAt"], store::fixture::first_value(store(), "SELECT received_at FROM sync_items WHERE id = 'a'"));
}

// An index built from a text fails with that text, and a default one fails with its own message;
// both errors must come through gensync_status unchanged.
TEST(SyncStatusWithoutStore, FailsWithTheOpenError) {
  auto broken = gensync_status(store::Index(std::string("the disk is full")));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "the disk is full");
  auto never = gensync_status(store::Index());
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error(), "the local index was never opened");
}

}  // namespace
}  // namespace kelm::devices
