/*
 * Exercises the settings operations against a SQLite store supplied by the fixture, and the pass
 * status functions that keep their state in the same table. Most tests write through one call and
 * read back through another; where the stamp or the number of rows matters, they query sync_state
 * directly. Times come from a clock the tests can pin, which lets stamps be compared as exact
 * text. Several tests make a write fail midway, with a trigger or a refusing callback, to show
 * that the values from before still stand.
 */
#include "store/settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "core/time.h"
#include "support/test_store.h"

namespace kelm::store {
namespace {

using fixture::TestStore;

// A pass's status as the list of passes reads it, under a hold of the lock of its own.
Result<std::optional<PassSaidOk>> said_ok(Store& store, std::string_view pass) {
  // query_pass_said_ok works on a guard its caller holds, so the lock is taken here and kept until
  // the answer has been computed.
  KELM_TRY(auto lock, lock_store(store));
  return query_pass_said_ok(lock, pass);
}
using namespace std::chrono_literals;

// Builds the instant a test pins the clock to: at_utc(2026, 3, 14, 9, 27, 0, 1ms) is stamped as
// 2026-03-14T09:27:00.001Z.
TimePoint at_utc(int year, unsigned month, unsigned day, int hour, int minute, int second,
                 std::chrono::milliseconds millis = 0ms) {
  using namespace std::chrono;
  // The calendar types are written with std::chrono:: because the parameters year, month and day
  // hide the names that the using directive brings in.
  return sys_days{std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day}} +
         hours{hour} + minutes{minute} + seconds{second} + millis;
}

class Settings : public TestStore {
 protected:
  // GoogleTest runs this even after a fatal assertion has ended the test body, so a pinned clock
  // does not carry over into the next test. The base fixture's teardown comes last.
  void TearDown() override {
    clear_test_now();
    TestStore::TearDown();
  }
};

TEST_F(Settings, AbsentKeyIsNoneAndEmptyTextIsAStoredValue) {
  auto before = load_setting(store(), kNotifyFocus);
  ASSERT_TRUE(before) << before.error();
  EXPECT_FALSE(before->has_value());

  // Both reads succeed, and only has_value() tells "not set" from "set to nothing". A reader that
  // treated the two alike would apply its default over a stored empty text.
  ASSERT_TRUE(save_setting(store(), kNotifyFocus, ""));
  auto after = load_setting(store(), kNotifyFocus);
  ASSERT_TRUE(after) << after.error();
  ASSERT_TRUE(after->has_value());
  EXPECT_EQ(**after, "");
}

TEST_F(Settings, SavingTwiceKeepsOneRowWithTheSecondValueAndStamp) {
  // The two saves get different pinned instants, so the final query shows whether the stamp was
  // replaced: 09:27:00.001 is right, 09:26:53.589 would mean the first one was kept.
  set_test_now(at_utc(2026, 3, 14, 9, 26, 53, 589ms));
  ASSERT_TRUE(save_setting(store(), kBudgetPace, "normal"));
  set_test_now(at_utc(2026, 3, 14, 9, 27, 0, 1ms));
  ASSERT_TRUE(save_setting(store(), kBudgetPace, "fast"));

  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sync_state WHERE key = 'budget.pace'"), "1");
  EXPECT_EQ(scalar("SELECT value FROM sync_state WHERE key = 'budget.pace'"), "fast");
  EXPECT_EQ(scalar("SELECT updated_at FROM sync_state WHERE key = 'budget.pace'"),
            "2026-03-14T09:27:00.001Z");
}

TEST_F(Settings, SavingTheSameValueAgainStillMovesTheStamp) {
  set_test_now(at_utc(2026, 3, 14, 9, 0, 0));
  ASSERT_TRUE(save_setting(store(), kStyleEnabled, "1"));
  set_test_now(at_utc(2026, 3, 14, 10, 0, 0));
  ASSERT_TRUE(save_setting(store(), kStyleEnabled, "1"));
  // A write at a whole second still carries three fraction digits.
  EXPECT_EQ(scalar("SELECT updated_at FROM sync_state WHERE key = 'style.enabled'"),
            "2026-03-14T10:00:00.000Z");
}

// A read kept prepared between calls must not keep its snapshot: each read sees what another
// connection committed in between, and leaves no read open that would hold back a checkpoint.
TEST_F(Settings, EachReadSeesAnotherConnectionsLatestCommitAndHoldsNoSnapshot) {
  auto other = open_store(db_path());
  ASSERT_TRUE(other) << other.error();
  // Each entry differs from the one before it, and the first from the initial absence, so a read
  // stuck on an old snapshot shows up on every turn. The empty text follows the deletion to keep
  // "absent" and "empty" apart across connections as well.
  const std::vector<std::optional<std::string>> written = {"api", "cli", std::nullopt, ""};
  for (const auto& value : written) {
    if (value) {
      ASSERT_TRUE(save_setting(**other, kNotifyFocus, *value));
    } else {
      ASSERT_TRUE(delete_setting(**other, kNotifyFocus));
    }
    // Twice: the second read takes the statement back from the connection.
    for (int read = 0; read < 2; ++read) {
      auto seen = load_setting(store(), kNotifyFocus);
      ASSERT_TRUE(seen) << seen.error();
      EXPECT_EQ(*seen, value) << "read " << read;
    }
    // This guard lives until the end of the loop turn. The next turn's save_setting or
    // delete_setting takes the same store's lock itself, so the guard must not be moved out of the
    // loop.
    auto lock = lock_store(**other);
    ASSERT_TRUE(lock) << lock.error();
    auto checkpoint = (*lock)->prepare("PRAGMA wal_checkpoint(TRUNCATE)");
    ASSERT_TRUE(checkpoint) << checkpoint.error();
    auto row = checkpoint->step();
    ASSERT_TRUE(row && *row);
    // The first column of a wal_checkpoint row is SQLite's busy flag: 1 when a reader or writer
    // kept the checkpoint from completing, 0 when it ran through. TRUNCATE has to wait for readers
    // of the log, so a read statement that was never reset would show here.
    EXPECT_EQ(checkpoint->int64(0), 0) << "a reader still held the log";
  }
}

TEST_F(Settings, DeleteRemovesTheRowAndAnAbsentKeyIsNoError) {
  ASSERT_TRUE(save_setting(store(), kGlobalRoute, "claude"));
  ASSERT_TRUE(delete_setting(store(), kGlobalRoute));
  auto value = load_setting(store(), kGlobalRoute);
  ASSERT_TRUE(value) << value.error();
  EXPECT_FALSE(value->has_value());
  EXPECT_TRUE(delete_setting(store(), kGlobalRoute));
}

TEST_F(Settings, OptionalModelSettingsStoreTextAndDeleteWithoutOne) {
  struct Case {
    std::string_view key;
    // Both savers have the same signature, so a plain function pointer lets one table drive the
    // same three steps for each key.
    Result<void> (*save)(Store&, const std::optional<std::string>&);
  };
  const Case cases[] = {{kClaudeBin, save_claude_bin},
                        {kGlobalClaudeModel, save_global_claude_model}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    ASSERT_TRUE(c.save(store(), std::string("/opt/agent")));
    EXPECT_EQ(load_setting(store(), c.key).value(), std::optional<std::string>("/opt/agent"));
    // The empty text is saved before the deletion on purpose: the last step then has a row to
    // remove, and none afterwards proves the row is gone rather than never written.
    ASSERT_TRUE(c.save(store(), std::string()));
    EXPECT_EQ(load_setting(store(), c.key).value(), std::optional<std::string>(""));
    ASSERT_TRUE(c.save(store(), std::nullopt));
    EXPECT_EQ(load_setting(store(), c.key).value(), std::nullopt);
  }
}

TEST_F(Settings, ForgetAllFactsRemovesTheInstallIdEvenWithoutFacts) {
  ASSERT_TRUE(save_setting(store(), kTelemetryInstallId, "0123456789abcdef0123456789abcdef"));
  auto forgotten = forget_all_facts(store());
  ASSERT_TRUE(forgotten) << forgotten.error();
  EXPECT_EQ(*forgotten, 0u);
  EXPECT_EQ(load_setting(store(), kTelemetryInstallId).value(), std::nullopt);
}

// Two of the three facts share an event name, so the answer 3 shows that rows are counted;
// counting distinct events would give 2.
TEST_F(Settings, ForgetAllFactsAnswersTheFactsDeleted) {
  exec(R"sql(
    INSERT INTO facts (event, at) VALUES ('called', '2026-03-01T00:00:00.000Z');
    INSERT INTO facts (event, at) VALUES ('called', '2026-03-02T00:00:00.000Z');
    INSERT INTO facts (event, at) VALUES ('failed', '2026-03-03T00:00:00.000Z');
  )sql");
  auto forgotten = forget_all_facts(store());
  ASSERT_TRUE(forgotten) << forgotten.error();
  EXPECT_EQ(*forgotten, 3u);
  EXPECT_EQ(count("facts"), 0);
}

TEST_F(Settings, RecordPassRunWritesTheStatusWithOneStampAndClearsBegan) {
  // Saved before the clock is pinned, so if this row survived the run, its different stamp would
  // also upset the single-stamp check at the end.
  ASSERT_TRUE(save_setting(store(), pass_began_key("mail"), "2026-03-14T09:00:00.000Z"));
  set_test_now(at_utc(2026, 3, 14, 9, 5, 0, 7ms));
  // The run's end, 09:04:59.000, is a value handed in, while the clock stands at 09:05:00.007.
  // Keeping them apart shows that pass.mail.at holds the argument and updated_at holds the moment
  // of writing.
  ASSERT_TRUE(record_pass_run(store(), "mail", "2026-03-14T09:04:59.000Z", "read 12 messages",
                              false, true));

  EXPECT_EQ(load_setting(store(), "pass.mail.at").value(),
            std::optional<std::string>("2026-03-14T09:04:59.000Z"));
  EXPECT_EQ(load_setting(store(), "pass.mail.said").value(),
            std::optional<std::string>("read 12 messages"));
  EXPECT_EQ(load_setting(store(), "pass.mail.ok").value(), std::optional<std::string>("0"));
  EXPECT_EQ(load_setting(store(), "pass.mail.more").value(), std::optional<std::string>("1"));
  EXPECT_EQ(load_setting(store(), "pass.mail.began").value(), std::nullopt);
  // Yields the number of distinct stamps, a space and the earliest stamp, so one comparison covers
  // every pass.mail row: "1" means they all share the instant that follows.
  EXPECT_EQ(scalar("SELECT COUNT(DISTINCT updated_at) || ' ' || MIN(updated_at) FROM sync_state "
                   "WHERE key LIKE 'pass.mail.%'"),
            "1 2026-03-14T09:05:00.007Z");
}

TEST_F(Settings, FailedRecordPassRunLeavesThePreviousStatusAndBegan) {
  // This first run is needed for the trigger below: it fires on UPDATE, so the pass.notify.more
  // row must already exist for the second run's upsert to reach it.
  ASSERT_TRUE(
      record_pass_run(store(), "notify", "2026-03-14T08:00:00.000Z", "nothing new", true, false));
  ASSERT_TRUE(save_setting(store(), pass_began_key("notify"), "2026-03-14T09:00:00.000Z"));
  // The fourth write fails after three succeeded inside the transaction.
  exec(R"sql(
    CREATE TEMP TRIGGER refuse_more BEFORE UPDATE ON sync_state WHEN NEW.key = 'pass.notify.more'
    BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;
  )sql");

  // Every value passed here differs from the first run's, so any write left behind would be
  // visible. RAISE(ABORT) undoes only the statement that hit it; the three earlier writes go back
  // only because the whole transaction is rolled back.
  auto recorded =
      record_pass_run(store(), "notify", "2026-03-14T09:01:00.000Z", "sent 2 banners", false, true);
  ASSERT_FALSE(recorded);
  EXPECT_EQ(recorded.error(), "database or disk is full");

  EXPECT_EQ(load_setting(store(), "pass.notify.at").value(),
            std::optional<std::string>("2026-03-14T08:00:00.000Z"));
  EXPECT_EQ(load_setting(store(), "pass.notify.said").value(),
            std::optional<std::string>("nothing new"));
  EXPECT_EQ(load_setting(store(), "pass.notify.ok").value(), std::optional<std::string>("1"));
  EXPECT_EQ(load_setting(store(), "pass.notify.began").value(),
            std::optional<std::string>("2026-03-14T09:00:00.000Z"));
}

TEST_F(Settings, OnlyZeroReadsAsAFailedPass) {
  struct Case {
    std::optional<std::string_view> ok;
    bool want;
  };
  // Anything but "0" counts as success, unknown text and absence included. The absent case comes
  // last, when the previous turn has left a row to delete.
  const Case cases[] = {
      {"0", false}, {"1", true}, {"", true}, {"false", true}, {std::nullopt, true}};
  // The sentence has to be there first: without pass.brief.said the status is none, and the ok
  // flag would not be looked at.
  ASSERT_TRUE(save_setting(store(), pass_said_key("brief"), "settled"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ok.value_or("(absent)"));
    if (c.ok) {
      ASSERT_TRUE(save_setting(store(), pass_ok_key("brief"), *c.ok));
    } else {
      ASSERT_TRUE(delete_setting(store(), pass_ok_key("brief")));
    }
    auto status = said_ok(store(), "brief");
    ASSERT_TRUE(status) << status.error();
    ASSERT_TRUE(status->has_value());
    EXPECT_EQ((*status)->said, "settled");
    EXPECT_EQ((*status)->ok, c.want);
  }
}

TEST_F(Settings, APassThatNeverRanHasNoStatusEvenWithAnOkKey) {
  ASSERT_TRUE(save_setting(store(), pass_ok_key("filing"), "0"));
  auto status = said_ok(store(), "filing");
  ASSERT_TRUE(status) << status.error();
  EXPECT_FALSE(status->has_value());
}

TEST_F(Settings, OnlyOneMeansThePassWantsMore) {
  struct Case {
    std::optional<std::string_view> more;
    bool want;
  };
  // The default is the reverse of the ok flag's: only the exact text "1" asks for an early re-run,
  // so "yes", an empty text and an absent key all read as false.
  const Case cases[] = {
      {"1", true}, {"0", false}, {"", false}, {"yes", false}, {std::nullopt, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.more.value_or("(absent)"));
    if (c.more) {
      ASSERT_TRUE(save_setting(store(), pass_more_key("triage"), *c.more));
    } else {
      ASSERT_TRUE(delete_setting(store(), pass_more_key("triage")));
    }
    auto more = pass_wants_more(store(), "triage");
    ASSERT_TRUE(more) << more.error();
    EXPECT_EQ(*more, c.want);
  }
}

TEST_F(Settings, ReopeningAPassForgetsAFailedRunWholeAndASuccessOnlyWhenAskedTo) {
  struct Case {
    std::string_view name;
    bool ok;
    PassReopen how;
    bool reopened;
    std::optional<std::string> said_after;  // pass.<key>.said once reopened (or not)
  };
  // The four rows pair each outcome with each PassReopen value. Only a success with kWhenFailed is
  // left untouched; a success with kAlways counts as reopened but keeps its sentence.
  const Case cases[] = {
      {"failed, when failed", false, PassReopen::kWhenFailed, true, std::nullopt},
      {"failed, always", false, PassReopen::kAlways, true, std::nullopt},
      {"ok, when failed", true, PassReopen::kWhenFailed, false, "no mailbox connected"},
      {"ok, always", true, PassReopen::kAlways, true, "no mailbox connected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(record_pass_run(store(), "triage", "2026-03-14T09:00:00.000Z",
                                "no mailbox connected", c.ok, true));
    // Must come after record_pass_run, which deletes the began row. That call also rewrites the
    // other status rows, so no turn depends on what the previous one reopened.
    ASSERT_TRUE(save_setting(store(), pass_began_key("triage"), "2026-03-14T09:10:00.000Z"));
    // The counter belongs to the process and other reopenings move it too, so the test compares
    // the difference and not an absolute number.
    const std::uint64_t before = passes_reopened();
    auto reopened = reopen_pass(store(), "triage", c.how);
    ASSERT_TRUE(reopened) << reopened.error();
    EXPECT_EQ(*reopened, c.reopened);
    // What the background loop watches to end its pause.
    EXPECT_EQ(passes_reopened() - before, c.reopened ? 1u : 0u);
    // The instant and the more flag go together whenever the pass is reopened, while said and ok
    // stay or go as a pair. For "ok, always" the first two are gone and the last two remain.
    EXPECT_EQ(load_setting(store(), "pass.triage.at").value().has_value(), !c.reopened);
    EXPECT_EQ(load_setting(store(), "pass.triage.more").value().has_value(), !c.reopened);
    EXPECT_EQ(load_setting(store(), "pass.triage.said").value(), c.said_after);
    EXPECT_EQ(load_setting(store(), "pass.triage.ok").value().has_value(),
              c.said_after.has_value());
    // A run in progress records itself.
    EXPECT_EQ(load_setting(store(), "pass.triage.began").value(),
              std::optional<std::string>("2026-03-14T09:10:00.000Z"));
  }
}

TEST_F(Settings, ReopeningAPassThatNeverRanChangesNothing) {
  // Uses kAlways, the mode that forgets more, so the false answer comes from there being no run to
  // forget.
  auto reopened = reopen_pass(store(), "verify", PassReopen::kAlways);
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_FALSE(*reopened);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sync_state WHERE key LIKE 'pass.verify.%'"), "0");
}

TEST_F(Settings, PerEntityKeysJoinAreaEntityAndField) {
  struct Case {
    std::string got;
    std::string_view want;
  };
  // The order of the parts differs by area: pass and ai put the entity in the middle and the field
  // last, while the mail keys end with the account.
  const Case cases[] = {
      {pass_began_key("mail"), "pass.mail.began"},
      {pass_at_key("mail"), "pass.mail.at"},
      {pass_said_key("mail"), "pass.mail.said"},
      {pass_ok_key("mail"), "pass.mail.ok"},
      {pass_more_key("mail"), "pass.mail.more"},
      {ai_route_key("triage"), "ai.triage.route"},
      {ai_model_key("triage"), "ai.triage.model"},
      {ai_flavour_key("claude"), "ai.claude.flavour"},
      {ai_cap_key("openai"), "ai.openai.cap"},
      {mail_flags_key("imap-1"), "mail.flags.imap-1"},
      {mail_lists_key("imap-1"), "mail.lists.imap-1"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST_F(Settings, SettingsUnderAPrefixAreReadInKeyOrderWithoutItAndNoOthers) {
  // The keys sit right at the edges of the prefix: "/" is the character directly after ".", so
  // "page.storage/" is the first key past the range, and the bare prefix itself is inside it, read
  // back with an empty name. kelm.b is saved before kelm.a so that the order comes from the read.
  for (const char* key : {"page.storage.kelm.b", "page.storage.kelm.a", "page.storagex", "page.storag",
                          "page.storage/", "page.storage.", "serve.port"}) {
    ASSERT_TRUE(save_setting(store(), key, std::string("v:") + key));
  }
  auto rows = load_settings_with_prefix(store(), kPageStoragePrefix);
  ASSERT_TRUE(rows) << rows.error();
  const SettingRows want = {{"", "v:page.storage."},
                            {"kelm.a", "v:page.storage.kelm.a"},
                            {"kelm.b", "v:page.storage.kelm.b"}};
  EXPECT_EQ(*rows, want);
}

TEST_F(Settings, ChangesUnderAPrefixAreSavedAndDeletedTogetherOrNotAtAll) {
  ASSERT_TRUE(save_setting(store(), "page.storage.kelm.gone", "x"));
  ASSERT_TRUE(save_settings_with_prefix(store(), kPageStoragePrefix,
                                        {{"kelm.doc", "Investor list"}, {"kelm.gone", std::nullopt}, {"kelm.empty", ""}}));
  auto rows = load_settings_with_prefix(store(), kPageStoragePrefix);
  ASSERT_TRUE(rows) << rows.error();
  // The extra parentheses keep the preprocessor from splitting the braced list into several macro
  // arguments at its commas.
  EXPECT_EQ(*rows, (SettingRows{{"kelm.doc", "Investor list"}, {"kelm.empty", ""}}));

  // A change the file refuses takes the others of its batch back with it.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON sync_state WHEN NEW.key LIKE '%refused' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The acceptable change is listed before the refused one, so kelm.doc still reading "Investor
  // list" shows that the batch was undone as a whole.
  auto refused = save_settings_with_prefix(store(), kPageStoragePrefix,
                                           {{"kelm.doc", "changed"}, {"kelm.refused", "x"}});
  EXPECT_FALSE(refused);
  rows = load_settings_with_prefix(store(), kPageStoragePrefix);
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(*rows, (SettingRows{{"kelm.doc", "Investor list"}, {"kelm.empty", ""}}));
}

TEST_F(Settings, UpdateSettingChangesAndDeletesInOneHold) {
  const auto append = [](std::string_view address) {
    return
        [address](const std::optional<std::string>& current) -> Result<std::optional<std::string>> {
          if (!current || current->empty()) return std::optional<std::string>(std::string(address));
          return std::optional<std::string>(*current + "," + std::string(address));
        };
  };
  ASSERT_TRUE(update_setting(store(), kOwnerAliases, append("a@example.com")));
  auto second = update_setting(store(), kOwnerAliases, append("b@example.com"));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, std::optional<std::string>("a@example.com,b@example.com"));

  auto refused =
      update_setting(store(), kOwnerAliases,
                     [](const std::optional<std::string>&) -> Result<std::optional<std::string>> {
                       return fail("too many aliases");
                     });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "too many aliases");
  EXPECT_EQ(load_setting(store(), kOwnerAliases).value(),
            std::optional<std::string>("a@example.com,b@example.com"));

  ASSERT_TRUE(
      update_setting(store(), kOwnerAliases,
                     [](const std::optional<std::string>&) -> Result<std::optional<std::string>> {
                       // A successful Result holding an empty optional asks for deletion, unlike
                       // the fail() above, which leaves the stored list as it was.
                       return std::optional<std::string>();
                     }));
  EXPECT_EQ(load_setting(store(), kOwnerAliases).value(), std::nullopt);
}

// Each update appends one character, so the final length counts the updates that survived: 4
// writers times 25 make 100, and one lost change would leave 99. The threads share one store, so
// this covers writers within a single process.
TEST_F(Settings, ConcurrentUpdatesOfOneListLoseNothing) {
  constexpr int kWriters = 4;
  constexpr int kEach = 25;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([this] {
      for (int i = 0; i < kEach; ++i) {
        auto done = update_setting(
            store(), kOwnerAliases,
            [](const std::optional<std::string>& current) -> Result<std::optional<std::string>> {
              return std::optional<std::string>(current.value_or("") + "x");
            });
        // A fatal assertion in a thread leaves only this lambda, so that writer stops early while
        // the others go on, and the length check then fails as well.
        ASSERT_TRUE(done) << done.error();
      }
    });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(load_setting(store(), kOwnerAliases).value()->size(),
            static_cast<std::size_t>(kWriters * kEach));
}

TEST_F(Settings, OperationsOnAPoisonedStoreAnswerTheLockError) {
  // A read and a write are both tried, since each takes the lock by itself and has to hand on the
  // lock's error text unchanged.
  poison();
  auto loaded = load_setting(store(), kAccountId);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "index lock poisoned");
  auto saved = save_setting(store(), kAccountId, "acc-1");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "index lock poisoned");
}

}  // namespace
}  // namespace kelm::store
