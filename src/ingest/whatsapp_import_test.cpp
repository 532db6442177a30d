/*
 * Tests the importer against real SQLite stores built on disk, in a temporary folder that stands
 * in for the user's home. A test builds a fixture store, sets the consent switch, runs an import
 * and compares a one-line rendering of the result, then in many cases checks the stored rows and
 * that no snapshot folder is left behind. State carries over between runs within a test: the rows
 * already stored decide where the next import starts, so cases that reuse one index forget the
 * earlier import first. The cases cover consent, row selection, resuming, damaged or replaced
 * stores, and the limits on size, time, value length and row count.
 */
#include "ingest/whatsapp_import.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include "index/accounts.h"
#include "index/forget.h"
#include "store/sqlite.h"
#include "support/index_fixture.h"
#include "support/scoped_env.h"

namespace kelm::ingest {
namespace {

namespace fs = std::filesystem;

// The WhatsApp desktop store's tables as far as the importer reads them, with the columns the
// application also keeps beside them.
constexpr std::string_view kStoreTables = R"sql(
  PRAGMA journal_mode = WAL;
  PRAGMA wal_autocheckpoint = 0;
  CREATE TABLE ZWACHATSESSION (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, ZSESSIONTYPE INTEGER,
    ZCONTACTJID VARCHAR, ZPARTNERNAME VARCHAR, ZLASTMESSAGEDATE TIMESTAMP);
  CREATE TABLE ZWAGROUPMEMBER (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, ZCHATSESSION INTEGER,
    ZMEMBERJID VARCHAR, ZCONTACTNAME VARCHAR, ZFIRSTNAME VARCHAR);
  CREATE TABLE ZWAPROFILEPUSHNAME (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, ZJID VARCHAR,
    ZPUSHNAME VARCHAR);
  CREATE TABLE ZWAMESSAGE (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, ZCHATSESSION INTEGER,
    ZGROUPMEMBER INTEGER, ZISFROMME INTEGER, ZMESSAGEDATE TIMESTAMP, ZMESSAGETYPE INTEGER,
    ZSTANZAID VARCHAR, ZTEXT VARCHAR, ZFROMJID VARCHAR, ZTOJID VARCHAR);
  INSERT INTO ZWACHATSESSION (Z_PK, ZSESSIONTYPE, ZCONTACTJID, ZPARTNERNAME) VALUES
    (1, 0, '4915112345678@s.whatsapp.net', 'Anna'),
    (2, 1, '120363025555555555@g.us', 'Board'),
    (3, 0, '88001122@lid', NULL),
    (4, 3, 'status@broadcast', 'Status'),
    (5, 0, 'nojid', 'Odd'),
    (6, 0, '4917700000000@s.whatsapp.net', '');
  INSERT INTO ZWAGROUPMEMBER (Z_PK, ZCHATSESSION, ZMEMBERJID, ZCONTACTNAME, ZFIRSTNAME) VALUES
    (1, 2, '4915199999999@s.whatsapp.net', '', 'Ben'),
    (2, 2, NULL, NULL, NULL);
  INSERT INTO ZWAPROFILEPUSHNAME (ZJID, ZPUSHNAME) VALUES
    ('4915199999999@s.whatsapp.net', 'benny'),
    ('88001122@lid', 'Lidia'),
    ('4917700000000@s.whatsapp.net', 'Pushed');
  INSERT INTO ZWAMESSAGE (ZCHATSESSION, ZGROUPMEMBER, ZISFROMME, ZMESSAGEDATE, ZMESSAGETYPE,
                          ZSTANZAID, ZTEXT) VALUES
    (1, NULL, 0, 0.0, 0, 'A1', 'Can you send the deck by Friday?'),
    (1, NULL, 1, 100.25, 0, 'A2', 'Sure'),
    (2, 1, 0, 200.0, 0, 'B1', 'Board meets Monday'),
    (2, 2, 0, 201.0, NULL, 'B2', ''),
    (2, NULL, 0, 202.0, 6, 'B3', 'Ben joined'),
    (2, NULL, 0, 203.0, 10, 'B4', 'changed'),
    (2, NULL, 0, 204.0, 59, 'B5', 'call'),
    (3, NULL, 0, 300.0, 0, 'C1', 'hi from lid'),
    (4, NULL, 0, 400.0, 0, 'D1', 'status'),
    (5, NULL, 0, 500.0, 0, 'E1', 'odd'),
    (1, NULL, 0, NULL, 0, 'A3', 'no date'),
    (1, NULL, 0, 601.0, 0, NULL, 'no stanza'),
    (6, NULL, 0, 700.0, 0, 'A1', 'same stanza elsewhere');
)sql";

// Holds one container folder and one data folder per test. Tests change the WhatsApp side through
// a SQLite connection or plain file operations, and look at the outcome only through the import's
// result, the index and the file system.
class WhatsAppImportTest : public index::testing::IndexTest {
 protected:
  // The base class has to be set up first, because the folders made here go under its temporary
  // directory.
  void SetUp() override {
    IndexTest::SetUp();
    container_ = dir_.make_dir("home/Library/Group Containers/group.net.whatsapp.WhatsApp.shared");
    base_ = dir_.make_dir("data");
  }

  // The store as WhatsApp leaves it while it runs: the messages still in the write-ahead log.
  store::Connection open_fixture() {
    // In WAL mode, closing the last connection checkpoints the log into the main file and deletes
    // it. Tests that want messages to sit in the log must therefore keep the returned connection
    // alive while they import. Those that want everything in one file let it go out of scope.
    auto db = store::Connection::open((container_ / "ChatStorage.sqlite").string(),
                                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    // EXPECT is used rather than ASSERT because ASSERT returns without a value, which does not
    // compile in a function that returns a connection.
    EXPECT_TRUE(db) << db.error();
    auto made = db->exec(kStoreTables);
    EXPECT_TRUE(made) << made.error();
    return std::move(*db);
  }

  // A failing ASSERT leaves only this helper, not the test that called it. The test then goes on
  // with the switch as it was.
  void consent(bool on) { ASSERT_TRUE(index::upsert_integration(store(), "whatsapp", on)); }

  Result<WhatsAppStatus> run(const WhatsAppLimits& limits = {}) {
    return import_whatsapp(store(), container_, base_, limits);
  }

  // The fixture store changed by `sql`, made afresh; the index forgets what it imported before.
  store::Connection fixture_with(std::string_view sql) {
    // Without this, the newest message of the previous case would stay the starting point, and the
    // fresh fixture's messages, dated no later, would be passed over. Forgetting leaves the
    // consent switch alone, so callers may set it once before a loop of cases.
    EXPECT_TRUE(index::forget_whatsapp(store()));
    // All three files go together, since a log left from the previous store must not end up beside
    // a new one. Removing a file that does not exist is no error here.
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(container_ / (std::string("ChatStorage.sqlite") + suffix));
    auto db = open_fixture();
    auto changed = db.exec(sql);
    EXPECT_TRUE(changed) << changed.error();
    return db;
  }

  // Messages of one instant in one chat are ordered by id, so the expected lists stay stable when
  // several share a timestamp.
  std::vector<std::string> imported_ids() { return column("SELECT id FROM wa_messages ORDER BY sent_at, session_jid, id"); }

  // Packs a result into one string so that a single comparison covers all four fields, and a
  // failure shows its sentence. The form is permitted, available, scanned/ingested: "11 6/6" means
  // switch on, store found, six messages written and all six new.
  static std::string show(const Result<WhatsAppStatus>& status) {
    if (!status) return "error: " + status.error();
    return std::to_string(status->permitted) + std::to_string(status->available) + " " +
           std::to_string(status->scanned) + "/" + std::to_string(status->ingested);
  }

  fs::path container_;
  fs::path base_;
};

TEST_F(WhatsAppImportTest, WithoutConsentNothingIsCopiedOrRead) {
  auto db = open_fixture();
  // The switch has not been set at all here, and below it is set to off; both count as no consent.
  // The store's existence is still reported, hence the 1 in second place.
  EXPECT_EQ(show(run()), "01 0/0");
  consent(false);
  EXPECT_EQ(show(run()), "01 0/0");
  EXPECT_FALSE(fs::exists(base_ / "wa-snapshot"));
  EXPECT_EQ(count("wa_messages"), 0);
}

TEST_F(WhatsAppImportTest, ImportsTheKindsItKnowsFromTheWriteAheadLogAndLeavesNoSnapshot) {
  // The connection stays open through the import, so the rows are still in the log and a copy of
  // the main file alone would miss them.
  auto db = open_fixture();
  ASSERT_TRUE(fs::exists(container_ / "ChatStorage.sqlite-wal"));
  consent(true);
  // Of the thirteen fixture messages seven are left out: B3, B4 and B5 with types 6, 10 and 59, D1
  // in the status chat, E1 whose chat has no proper JID, the one without a date and the one
  // without a stanza id.
  EXPECT_EQ(show(run()), "11 6/6");
  EXPECT_FALSE(fs::exists(base_ / "wa-snapshot"));
  // IFNULL is needed because joining NULL with || makes the whole row NULL. Dates count seconds
  // from 2001-01-01 UTC, so 100.25 becomes 00:01:40.250. B2 shows an empty text stored as NULL and
  // a missing type stored as 0. A chat without a name takes the push name (Lidia), while an empty
  // name stays empty; for a group member an empty contact name gives way to the first name (Ben).
  // A1 appears twice because a stanza id identifies a message only within its chat.
  EXPECT_EQ(column("SELECT session_jid || '|' || id || '|' || session_kind || '|' || chain_id || '|' || sent_at || '|' || "
                   "IFNULL(sender_jid, '-') || '|' || IFNULL(sender_name, '-') || '|' || IFNULL(text, '-') || '|' || "
                   "msg_type || '|' || is_from_me FROM wa_messages ORDER BY sent_at, session_jid"),
            (std::vector<std::string>{
                "4915112345678@s.whatsapp.net|A1|dm|wa:4915112345678@s.whatsapp.net|2001-01-01T00:00:00.000Z|"
                "4915112345678@s.whatsapp.net|Anna|Can you send the deck by Friday?|0|0",
                "4915112345678@s.whatsapp.net|A2|dm|wa:4915112345678@s.whatsapp.net|2001-01-01T00:01:40.250Z|-|-|"
                "Sure|0|1",
                "120363025555555555@g.us|B1|group|wa:120363025555555555@g.us|2001-01-01T00:03:20.000Z|"
                "4915199999999@s.whatsapp.net|Ben|Board meets Monday|0|0",
                "120363025555555555@g.us|B2|group|wa:120363025555555555@g.us|2001-01-01T00:03:21.000Z|-|-|-|0|0",
                "88001122@lid|C1|dm|wa:88001122@lid|2001-01-01T00:05:00.000Z|88001122@lid|Lidia|hi from lid|0|0",
                "4917700000000@s.whatsapp.net|A1|dm|wa:4917700000000@s.whatsapp.net|2001-01-01T00:11:40.000Z|"
                "4917700000000@s.whatsapp.net||same stanza elsewhere|0|0",
            }));
}

TEST_F(WhatsAppImportTest, ASecondRunReadsOnlyWhatIsNewerAndForgettingReadsAllAgain) {
  auto db = open_fixture();
  consent(true);
  ASSERT_TRUE(run());
  EXPECT_EQ(show(run()), "11 0/0");
  EXPECT_FALSE(fs::exists(base_ / "wa-snapshot"));

  // A late arrival dated before the newest stored message is never read; a newer one is.
  ASSERT_TRUE(db.exec("INSERT INTO ZWAMESSAGE (ZCHATSESSION, ZISFROMME, ZMESSAGEDATE, ZMESSAGETYPE, ZSTANZAID, ZTEXT)"
                      " VALUES (1, 0, 650.0, 0, 'late', 'late'), (1, 0, 800.5, 0, 'new', 'new')"));
  // The newest stored message is the one at 700.0, so 650.0 falls behind it and only 800.5 is
  // taken.
  EXPECT_EQ(show(run()), "11 1/1");

  // Forgetting also removes the starting point. The late message at 650.0 is now read with the
  // rest: six from the fixture plus the two added gives eight.
  ASSERT_TRUE(index::forget_whatsapp(store()));
  EXPECT_EQ(show(run()), "11 8/8");
}

TEST_F(WhatsAppImportTest, AMissingLogOrStoreIsHandled) {
  {
    auto db = open_fixture();
    // Moves the logged messages into the main file, so that deleting the log afterwards loses none
    // of them.
    ASSERT_TRUE(db.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  }
  fs::remove(container_ / "ChatStorage.sqlite-wal");
  fs::remove(container_ / "ChatStorage.sqlite-shm");
  consent(true);
  EXPECT_EQ(show(run()), "11 6/6");
  EXPECT_FALSE(fs::exists(base_ / "wa-snapshot"));

  fs::remove(container_ / "ChatStorage.sqlite");
  // A store that is gone is a normal status with nothing scanned, not an error, even when earlier
  // imports succeeded.
  EXPECT_EQ(show(run()), "10 0/0");
}

TEST_F(WhatsAppImportTest, AnUnreadableCopyWritesNothingAndRemovesTheSnapshot) {
  std::filesystem::create_directories(container_);
  dir_.write_file("home/Library/Group Containers/group.net.whatsapp.WhatsApp.shared/ChatStorage.sqlite",
                  "not a database at all, just text that is long enough to be looked at");
  consent(true);
  auto failed = run();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "The WhatsApp store ChatStorage.sqlite is not a database: its first bytes are not "
            "those of a SQLite "
            "file, so Kelm did not read it. Nothing was imported.");
  EXPECT_FALSE(fs::exists(base_ / "wa-snapshot"));
  EXPECT_EQ(count("wa_messages"), 0);
}

// A store that is not one, or a damaged one, is refused saying which, not in SQLite's words.
TEST_F(WhatsAppImportTest, AForeignOrDamagedStoreIsRefusedSayingWhatIsWrongWithIt) {
  consent(true);
  const std::string not_a_database =
      "The WhatsApp store ChatStorage.sqlite is not a database: its first bytes are not those of a "
      "SQLite file, so "
      "Kelm did not read it. Nothing was imported.";
  const std::string damaged =
      "The WhatsApp store ChatStorage.sqlite is damaged: parts of it do not read as a SQLite "
      "database, so Kelm did "
      "not read it. Nothing was imported.";
  struct Case {
    std::string what;
    std::size_t at;     // where the store's bytes are overwritten
    std::string bytes;  // with these
    std::string want;
  };
  // With 4096-byte pages, the first case replaces the 100-byte file header. The second leaves page
  // 1 whole and overwrites pages 2 to 5 (bytes 4096 to 20479). The third keeps the header but
  // overwrites bytes 100 to 3999, where the schema's page content starts. Only a broken header
  // makes the file "not a database"; the other two still look like SQLite and count as damaged.
  const Case cases[] = {
      {"a file of another kind", 0, std::string(100, 'x'), not_a_database},
      {"a store whose table pages were overwritten", 4096, std::string(4 * 4096, '\xff'), damaged},
      {"a store whose schema page was overwritten", 100, std::string(3900, '\x7f'), damaged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* suffix : {"", "-wal", "-shm"})
      fs::remove(container_ / (std::string("ChatStorage.sqlite") + suffix));
    {
      // The store with every message in the file itself, as WhatsApp leaves it once it
      // checkpointed.
      auto db = open_fixture();
      // Leaving WAL mode matters as well: pages still in a log would take precedence over the
      // bytes overwritten in the main file, and the damage would not be seen.
      ASSERT_TRUE(db.exec("PRAGMA wal_checkpoint(TRUNCATE); PRAGMA journal_mode = DELETE;"));
    }
    // Opening for both reading and writing keeps the existing contents; an output-only stream
    // would truncate the store instead of patching it.
    std::fstream file(container_ / "ChatStorage.sqlite",
                      std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(c.at));
    file.write(c.bytes.data(), static_cast<std::streamsize>(c.bytes.size()));
    file.close();
    EXPECT_EQ(show(run()), "error: " + c.want);
    EXPECT_EQ(count("wa_messages"), 0);
    EXPECT_FALSE(fs::exists(base_ / "wa-snapshot"));
  }
}

// What would be copied is judged before anything is: a link could lead anywhere (one to a large
// sparse file had its gigabytes written out before any deadline), and a store past the bound is
// not copied at all. The copy itself counts within the import's deadline.
TEST_F(WhatsAppImportTest, AStoreThatIsALinkOrTooLargeIsRefusedBeforeAnythingIsCopied) {
  consent(true);
  // Creates an empty file, since resizing needs an existing one, and then extends its length
  // without writing data. Gigabyte-sized cases thus cost little disk space or time to set up.
  const auto sparse = [](const fs::path& path, std::uintmax_t size) {
    fs::remove(path);
    std::ofstream(path).close();
    fs::resize_file(path, size);
  };
  const fs::path elsewhere = dir_.make_dir("elsewhere");
  const fs::path store = container_ / "ChatStorage.sqlite";
  struct Case {
    std::string what;
    std::function<void()> make;
    WhatsAppLimits limits;
    std::string want;
  };
  // The error sentence gives the deadline in whole seconds, so 20 milliseconds appears as "0
  // seconds" in the expected text.
  WhatsAppLimits briefly;
  briefly.deadline = std::chrono::milliseconds(20);
  // In the two link cases the fixture's connection is closed at once, which folds the log into the
  // store. The store can then be moved as a single file, and the name of the log is free for the
  // link. The last case uses exactly 2 GiB, which the size bound still admits, so it gets as far
  // as the copy and meets the deadline there.
  const Case cases[] = {
      {"the store is a link to a store elsewhere",
       [&] {
         { auto db = open_fixture(); }
         fs::rename(store, elsewhere / "ChatStorage.sqlite");
         fs::create_symlink(elsewhere / "ChatStorage.sqlite", store);
       },
       {},
       "The WhatsApp store's ChatStorage.sqlite is a link to another file, not WhatsApp's own "
       "file, so Kelm did not "
       "copy or read it. Nothing was imported."},
      {"its log is a link to a large sparse file",
       [&] {
         { auto db = open_fixture(); }
         sparse(elsewhere / "large", std::uintmax_t{3} << 30);
         fs::create_symlink(elsewhere / "large", container_ / "ChatStorage.sqlite-wal");
       },
       {},
       "The WhatsApp store's ChatStorage.sqlite-wal is a link to another file, not WhatsApp's own "
       "file, so Kelm did "
       "not copy or read it. Nothing was imported."},
      {"the store is a sparse file of 3 GiB",
       [&] { sparse(store, std::uintmax_t{3} << 30); },
       {},
       "The WhatsApp store holds 3 GiB, more than the 2 GiB Kelm copies to read it, so nothing was "
       "copied or "
       "imported."},
      {"the store and its log hold 2.5 GiB together",
       [&] {
         // 3 << 29 bytes is 1.5 GiB and the log adds 1 GiB. Each is below the 2 GiB bound alone,
         // so only their sum can cause the refusal.
         sparse(store, std::uintmax_t{3} << 29);
         sparse(container_ / "ChatStorage.sqlite-wal", std::uintmax_t{1} << 30);
       },
       {},
       "The WhatsApp store holds 2.5 GiB, more than the 2 GiB Kelm copies to read it, so nothing "
       "was copied or "
       "imported."},
      {"copying 2 GiB takes longer than the deadline",
       [&] { sparse(store, std::uintmax_t{2} << 30); }, briefly,
       "Reading the WhatsApp store took longer than 0 seconds, so the import stopped. The messages "
       "imported before "
       "that were kept; Read now goes on from there."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both folders are emptied before each case, because creating a link or moving a file onto a
    // name left from the last case would interfere. Removing a link deletes the link itself, not
    // what it points to.
    for (const fs::path& folder : {container_, elsewhere}) {
      for (const auto& entry : fs::directory_iterator(folder)) fs::remove(entry.path());
    }
    c.make();
    EXPECT_EQ(show(run(c.limits)), "error: " + c.want);
    EXPECT_EQ(count("wa_messages"), 0);
    EXPECT_FALSE(fs::exists(base_ / "wa-snapshot"));
  }
}

// The store is another program's file: a view or a virtual table in its place could run any query,
// without end (one over an endless recursion held the import for good).
TEST_F(WhatsAppImportTest, AViewOrVirtualTableInPlaceOfAStoreTableIsRefusedWithASentence) {
  consent(true);
  struct Case {
    std::string what;
    std::string sql;
    std::string table;
  };
  // The endless view gives each row a later date than the one before, so a reader waiting for the
  // last message would never finish. The chat view is named in lower case because SQLite matches
  // names without regard to case; the refusal must do the same, and its sentence still uses the
  // upper-case spelling. The virtual table needs an SQLite built with FTS5.
  const Case cases[] = {
      {"messages as an endless recursive view",
       "DROP TABLE ZWAMESSAGE; CREATE VIEW ZWAMESSAGE AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
       "FROM n) SELECT i AS Z_PK, 1 AS ZCHATSESSION, NULL AS ZGROUPMEMBER, 0 AS ZISFROMME, i AS ZMESSAGEDATE, 0 AS "
       "ZMESSAGETYPE, 'x' || i AS ZSTANZAID, 'endless' AS ZTEXT FROM n",
       "ZWAMESSAGE"},
      {"chats as a view",
       "ALTER TABLE ZWACHATSESSION RENAME TO chats; CREATE VIEW zwachatsession AS SELECT * FROM chats",
       "ZWACHATSESSION"},
      {"push names as a virtual table",
       "DROP TABLE ZWAPROFILEPUSHNAME; CREATE VIRTUAL TABLE ZWAPROFILEPUSHNAME USING fts5(ZJID, ZPUSHNAME)",
       "ZWAPROFILEPUSHNAME"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto db = fixture_with(c.sql);
    EXPECT_EQ(show(run()), "error: The WhatsApp store holds something other than WhatsApp's own table " + c.table +
                               ", so Kelm did not read it. Nothing was imported.");
    EXPECT_EQ(count("wa_messages"), 0);
    EXPECT_FALSE(fs::exists(base_ / "wa-snapshot"));
  }
}

// One row that does not read (a text where a date or a number belongs, a value past the bound) is
// left out alone: every other message, the later ones too, is imported.
TEST_F(WhatsAppImportTest, ARowThatDoesNotReadIsSkippedAndEveryOtherMessageImported) {
  consent(true);
  WhatsAppLimits limits;
  // Lowered from the default so that the 10,000-character values below exceed it while the
  // ordinary fixture values stay well within it.
  limits.max_value_bytes = 4096;
  const std::string later =
      "; INSERT INTO ZWAMESSAGE (ZCHATSESSION, ZISFROMME, ZMESSAGEDATE, ZMESSAGETYPE, ZSTANZAID, ZTEXT) VALUES "
      "(1, 0, 900.0, 0, 'Z9', 'after the bad row')";
  struct Case {
    std::string what;
    std::string sql;
  };
  // SQLite keeps a text that is not a number as text even in a numeric column, which is how
  // 'yesterday' and 'yes' get into the store. The rows dated 650.0 come before the fixture's
  // message at 700.0 and the added one at 900.0, so stopping at the bad row would lose both. In
  // the chat name case the message itself is fine; the value that is too long comes from its chat.
  const Case cases[] = {
      {"a date that is text",
       "INSERT INTO ZWAMESSAGE (ZCHATSESSION, ZISFROMME, ZMESSAGEDATE, ZMESSAGETYPE, ZSTANZAID, ZTEXT) VALUES "
       "(1, 0, 'yesterday', 0, 'T1', 'text date')"},
      {"a text longer than the bound",
       "INSERT INTO ZWAMESSAGE (ZCHATSESSION, ZISFROMME, ZMESSAGEDATE, ZMESSAGETYPE, ZSTANZAID, ZTEXT) VALUES "
       "(1, 0, 650.0, 0, 'H1', printf('%.*c', 10000, 'x'))"},
      {"a stanza id longer than the bound",
       "INSERT INTO ZWAMESSAGE (ZCHATSESSION, ZISFROMME, ZMESSAGEDATE, ZMESSAGETYPE, ZSTANZAID, ZTEXT) VALUES "
       "(1, 0, 650.0, 0, printf('%.*c', 10000, 's'), 'long id')"},
      {"a chat name longer than the bound",
       "INSERT INTO ZWACHATSESSION (Z_PK, ZCONTACTJID, ZPARTNERNAME) VALUES (7, '4915100000007@s.whatsapp.net', "
       "printf('%.*c', 10000, 'n')); INSERT INTO ZWAMESSAGE (ZCHATSESSION, ZISFROMME, ZMESSAGEDATE, ZMESSAGETYPE, "
       "ZSTANZAID, ZTEXT) VALUES (7, 0, 650.0, 0, 'N1', 'named at length')"},
      {"a flag that is text",
       "INSERT INTO ZWAMESSAGE (ZCHATSESSION, ZISFROMME, ZMESSAGEDATE, ZMESSAGETYPE, ZSTANZAID, ZTEXT) VALUES "
       "(1, 'yes', 650.0, 0, 'F1', 'flag')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto db = fixture_with(c.sql + later);
    // Six fixture messages plus Z9. The bad row does not count as scanned either, since that
    // number covers only messages handed to the batch write.
    EXPECT_EQ(show(run(limits)), "11 7/7");
    EXPECT_EQ(imported_ids(), (std::vector<std::string>{"A1", "A2", "B1", "B2", "C1", "A1", "Z9"}));
    EXPECT_FALSE(fs::exists(base_ / "wa-snapshot"));
  }
}

TEST_F(WhatsAppImportTest, AnImportPastItsDeadlineEndsWithASentenceAndTheNextGoesOn) {
  auto db = open_fixture();
  consent(true);
  WhatsAppLimits limits;
  // A deadline of zero has passed as soon as the import starts, so nothing is stored and the next
  // run, with the default limits, finds all six messages.
  limits.deadline = std::chrono::milliseconds(0);
  EXPECT_EQ(show(run(limits)),
            "error: Reading the WhatsApp store took longer than 0 seconds, so the import stopped. The messages "
            "imported before that were kept; Read now goes on from there.");
  EXPECT_FALSE(fs::exists(base_ / "wa-snapshot"));
  EXPECT_EQ(show(run()), "11 6/6");
}

// Each import takes at most its cap of messages and writes them in batches; neither cut falls
// between messages of one instant, which the next import (reading after the newest stored
// instant) would never read.
TEST_F(WhatsAppImportTest, TheRowCapAndTheBatchesNeverCutBetweenMessagesOfOneInstant) {
  consent(true);
  auto db = fixture_with(
      "DELETE FROM ZWAMESSAGE; INSERT INTO ZWAMESSAGE (ZCHATSESSION, ZISFROMME, ZMESSAGEDATE, ZMESSAGETYPE, "
      "ZSTANZAID, ZTEXT) VALUES (1, 0, 10.0, 0, 'M1', 'one'), (1, 0, 20.0, 0, 'M2', 'two'), "
      "(1, 0, 20.0, 0, 'M3', 'three'), (1, 0, 20.0, 0, 'M4', 'four'), (1, 0, 30.0, 0, 'M5', 'five')");
  WhatsAppLimits limits;
  limits.max_rows = 3;
  limits.batch_rows = 1;
  // The cap of three would take M1, M2 and M3 and cut the instant 20.0 in two, so only M1 is
  // written. The next run takes M2, M3 and M4 whole, although the batch size is one, and the third
  // takes M5. Had M2 and M3 been stored in the first run, the next would have started after 20.0
  // and lost M4.
  EXPECT_EQ(show(run(limits)), "11 1/1");
  EXPECT_EQ(show(run(limits)), "11 3/3");
  EXPECT_EQ(show(run(limits)), "11 1/1");
  EXPECT_EQ(show(run(limits)), "11 0/0");
  EXPECT_EQ(imported_ids(), (std::vector<std::string>{"M1", "M2", "M3", "M4", "M5"}));
}

TEST(WhatsAppStore, IsLookedForUnderHomeOnly) {
  support::TempDir dir;
  {
    // Without HOME there is no folder to look in, and the existence check answers false rather
    // than failing.
    support::ScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ(whatsapp_container_dir(), std::nullopt);
    EXPECT_FALSE(whatsapp_store_exists());
  }
  support::ScopedEnv home("HOME", dir.path().string());
  const auto folder = dir.make_dir("Library/Group Containers/group.net.whatsapp.WhatsApp.shared");
  EXPECT_EQ(whatsapp_container_dir(), folder);
  EXPECT_FALSE(whatsapp_store_exists());
  fs::create_directory(folder / "ChatStorage.sqlite");
  EXPECT_FALSE(whatsapp_store_exists());  // a folder of that name is not the store
  fs::remove(folder / "ChatStorage.sqlite");
  // An empty file is enough here: this check asks only whether the file exists, and its contents
  // are judged when an import runs.
  dir.write_file("Library/Group Containers/group.net.whatsapp.WhatsApp.shared/ChatStorage.sqlite", "");
  EXPECT_TRUE(whatsapp_store_exists());
}

}  // namespace
}  // namespace kelm::ingest
