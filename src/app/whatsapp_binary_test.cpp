// The WhatsApp commands through the built program: a WhatsApp desktop store made in the private
// home where the program looks for it, then integrations_status, whatsapp_sync and whatsapp_forget
// as the page calls them.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/build_settings.h"
#include "store/sqlite.h"
#include "support/kelm_process.h"
#include "support/temp_dir.h"

namespace kelm::app {
namespace {

// With automatic checkpoints off, the rows stay in the write-ahead log while the writing
// connection is open. Of the four messages, three have type 0; the type 6 row "Ben joined" is not
// counted, which is why a full import reports 3.
constexpr std::string_view kStore = R"sql(
  PRAGMA journal_mode = WAL;
  PRAGMA wal_autocheckpoint = 0;
  CREATE TABLE ZWACHATSESSION (Z_PK INTEGER PRIMARY KEY, ZCONTACTJID VARCHAR, ZPARTNERNAME VARCHAR);
  CREATE TABLE ZWAGROUPMEMBER (Z_PK INTEGER PRIMARY KEY, ZMEMBERJID VARCHAR, ZCONTACTNAME VARCHAR,
    ZFIRSTNAME VARCHAR);
  CREATE TABLE ZWAPROFILEPUSHNAME (Z_PK INTEGER PRIMARY KEY, ZJID VARCHAR, ZPUSHNAME VARCHAR);
  CREATE TABLE ZWAMESSAGE (Z_PK INTEGER PRIMARY KEY, ZCHATSESSION INTEGER, ZGROUPMEMBER INTEGER,
    ZISFROMME INTEGER, ZMESSAGEDATE TIMESTAMP, ZMESSAGETYPE INTEGER, ZSTANZAID VARCHAR, ZTEXT VARCHAR);
  INSERT INTO ZWACHATSESSION VALUES (1, '4915112345678@s.whatsapp.net', 'Anna'),
                                    (2, '120363025555555555@g.us', 'Board');
  INSERT INTO ZWAGROUPMEMBER VALUES (1, '4915199999999@s.whatsapp.net', 'Ben', NULL);
  INSERT INTO ZWAMESSAGE (ZCHATSESSION, ZGROUPMEMBER, ZISFROMME, ZMESSAGEDATE, ZMESSAGETYPE, ZSTANZAID, ZTEXT)
    VALUES (1, NULL, 0, 0.0, 0, 'A1', 'Can you send the deck?'),
           (1, NULL, 1, 60.0, 0, 'A2', 'Yes'),
           (2, 1, 0, 120.0, 0, 'B1', 'Board on Monday'),
           (2, NULL, 0, 121.0, 6, 'B2', 'Ben joined');
)sql";

class WhatsAppProgram : public ::testing::Test {
 protected:
  WhatsAppProgram() : env_(support::kelm_environment(dir_.path())) {}

  // Starts a new process for the command and takes its last output line as the answer. The exit
  // code has to agree with it: 0 when "ok" is true, otherwise 1. A run without output gives a JSON
  // null.
  nlohmann::ordered_json call(const std::string& name, const std::string& args = "{}") {
    auto ran = support::run_kelm({"--call", name, args}, env_);
    EXPECT_TRUE(ran) << ran.error();
    if (!ran || ran->lines.empty()) return nullptr;
    EXPECT_EQ(ran->exit_code, ran->lines.back()["ok"] == true ? 0 : 1);
    return ran->lines.back();
  }

  // The caller has to keep the returned connection: closing the last one makes SQLite fold the log
  // into the main file, and the import would no longer be tested against a live log.
  store::Connection make_store() {
    const auto folder = dir_.make_dir("home/Library/Group Containers/group.net.whatsapp.WhatsApp.shared");
    auto db = store::Connection::open((folder / "ChatStorage.sqlite").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    EXPECT_TRUE(db) << db.error();
    auto made = db->exec(kStore);
    EXPECT_TRUE(made) << made.error();
    return std::move(*db);
  }

  // The working copy's folder, which the tests expect to be gone after an import, whether it
  // succeeded, was refused or lacked consent.
  std::filesystem::path snapshot() const {
    return std::filesystem::path(env_.at("XDG_DATA_HOME")) / build::kAppId / "wa-snapshot";
  }

  // Declared before env_, because the constructor builds env_ from this folder's path.
  support::TempDir dir_;
  support::Environment env_;
};

TEST_F(WhatsAppProgram, ImportsWithConsentOnlyThenNothingNewAndForgets) {
  EXPECT_EQ(call("integrations_status")["value"].dump(),
            R"([{"id":"whatsapp","enabled":false,"optedInAt":null,"available":false}])");
  auto db = make_store();  // held open: its newest pages stay in the write-ahead log
  EXPECT_EQ(call("integrations_status")["value"][0]["available"], true);

  // Having a store and having consent are reported apart: the store is found, yet nothing is
  // scanned until the integration is switched on.
  EXPECT_EQ(call("whatsapp_sync")["value"].dump(), R"({"permitted":false,"available":true,"scanned":0,"ingested":0})");
  EXPECT_FALSE(std::filesystem::exists(snapshot()));

  ASSERT_EQ(call("set_integration", R"({"id":"whatsapp","enabled":true})")["ok"], true);
  EXPECT_EQ(call("whatsapp_sync")["value"].dump(), R"({"permitted":true,"available":true,"scanned":3,"ingested":3})");
  EXPECT_FALSE(std::filesystem::exists(snapshot()));
  // The second import finds nothing after the point the first one reached, so it scans 0 rows
  // rather than reading three and dropping them as duplicates.
  EXPECT_EQ(call("whatsapp_sync")["value"].dump(), R"({"permitted":true,"available":true,"scanned":0,"ingested":0})");
  EXPECT_FALSE(std::filesystem::exists(snapshot()));

  EXPECT_EQ(call("whatsapp_forget")["value"], 3);
  EXPECT_EQ(call("whatsapp_forget")["value"], 0);
  // The consent stays: the next import reads the whole store again.
  EXPECT_EQ(call("whatsapp_sync")["value"]["ingested"], 3);
}

// Whoever can write the WhatsApp store chooses what it holds. A store that cannot be read ends its
// import with a sentence, a row that cannot be read is left out alone, and neither holds up the
// commands sent beside the import.
TEST_F(WhatsAppProgram, AHostileStoreEndsWithASentenceOrItsGoodRowsWhileOtherCommandsAreAnswered) {
  struct Case {
    std::string what;
    std::string sql;
    bool ok;
    std::string answer;  // the error, or the value as JSON
  };
  // The first case would never finish if the view were read, so it has to be refused for being a
  // view. In the other two, one bad row joins the usual four, and the count stays 3. The column's
  // numeric affinity cannot turn 'monday' into a number, so SQLite keeps it as text.
  const Case cases[] = {
      {"messages as an endless view",
       "DROP TABLE ZWAMESSAGE; CREATE VIEW ZWAMESSAGE AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
       "FROM n) SELECT i AS Z_PK, 1 AS ZCHATSESSION, NULL AS ZGROUPMEMBER, 0 AS ZISFROMME, i AS ZMESSAGEDATE, 0 AS "
       "ZMESSAGETYPE, 'x' || i AS ZSTANZAID, printf('%.*c', 1000000, 'x') AS ZTEXT FROM n",
       false,
       "The WhatsApp store holds something other than WhatsApp's own table ZWAMESSAGE, so Kelm did not read it. "
       "Nothing was imported."},
      {"one text of a megabyte",
       "INSERT INTO ZWAMESSAGE (ZCHATSESSION, ZISFROMME, ZMESSAGEDATE, ZMESSAGETYPE, ZSTANZAID, ZTEXT) VALUES "
       "(1, 0, 30.0, 0, 'BIG', printf('%.*c', 1048576, 'x'))",
       true, R"({"permitted":true,"available":true,"scanned":3,"ingested":3})"},
      {"a date that is text",
       "INSERT INTO ZWAMESSAGE (ZCHATSESSION, ZISFROMME, ZMESSAGEDATE, ZMESSAGETYPE, ZSTANZAID, ZTEXT) VALUES "
       "(1, 0, 'monday', 0, 'TEXT', 'dated in words')",
       true, R"({"permitted":true,"available":true,"scanned":3,"ingested":3})"},
  };
  ASSERT_EQ(call("set_integration", R"({"id":"whatsapp","enabled":true})")["ok"], true);
  const auto folder = dir_.path() / "home/Library/Group Containers/group.net.whatsapp.WhatsApp.shared";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The log and shared-memory files go with the database, since a log left behind would belong
    // to the deleted file.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::filesystem::remove(folder / (std::string("ChatStorage.sqlite") + suffix));
    }
    // Forgetting also resets the import's position, so each case can count its three good messages
    // as new.
    ASSERT_EQ(call("whatsapp_forget")["ok"], true);
    auto db = make_store();
    ASSERT_TRUE(db.exec(c.sql));
    support::KelmSession session(env_, dir_.path());
    // Both commands go to one running program, the import first, but the statistics are waited for
    // first: they must be answered even with the import under way.
    const int sync = session.send("whatsapp_sync", nlohmann::json::object());
    const int stats = session.send("index_stats", nlohmann::json::object());
    EXPECT_EQ(session.result(stats)["ok"], true);
    const auto answer = session.result(sync);
    ASSERT_TRUE(answer.is_object()) << "whatsapp_sync was not answered";
    EXPECT_EQ(answer["ok"], c.ok);
    if (c.ok) {
      EXPECT_EQ(answer["value"].dump(), c.answer);
    } else {
      EXPECT_EQ(answer["error"], c.answer);
    }
    EXPECT_FALSE(std::filesystem::exists(snapshot()));
  }
}

TEST_F(WhatsAppProgram, WithoutAHomeNothingIsRead) {
  auto db = make_store();
  ASSERT_EQ(call("set_integration", R"({"id":"whatsapp","enabled":true})")["ok"], true);
  // The data folder comes from XDG_DATA_HOME, so the index is the same one without HOME.
  env_.erase("HOME");
  // Consent was given and the store is on disk, yet without HOME there is no place to look, so
  // both flags are false.
  EXPECT_EQ(call("whatsapp_sync")["value"].dump(), R"({"permitted":false,"available":false,"scanned":0,"ingested":0})");
}

}  // namespace
}  // namespace kelm::app
