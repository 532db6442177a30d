#include "store/schema.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/obligation_key.h"
#include "store/schema_test_support.h"
#include "store/store.h"

// A file at the current version: what it gains that an older build at the same version left out
// (indexes, narrower triggers, columns, tables), what it keeps meanwhile, that opening it again
// changes nothing, and that a complete one is opened with reads alone. The ladder from older
// files is tested in schema_test.cpp.

namespace kelm::store {
namespace {

using testing::build_fixture;
using testing::column;
using testing::expect_fts_consistent;
using testing::expect_same_schema;
using testing::new_file_schema;
using testing::normalise_sql;
using testing::open_or_fail;
using testing::open_plain;
using testing::schema_of;
using testing::TempFolder;
using testing::user_version;
using testing::value;

// Which of the named indexes the file holds, by name.
std::string list_indexes(const std::vector<std::string>& names) {
  std::string sql = "SELECT name FROM sqlite_master WHERE type = 'index' AND name IN (";
  for (std::size_t i = 0; i < names.size(); ++i) sql += (i ? ", '" : "'") + names[i] + "'";
  return sql + ") ORDER BY name";
}

// What a file made by a build before these indexes looks like.
void drop_indexes(Connection& db, const std::vector<std::string>& names) {
  for (const auto& name : names) ASSERT_TRUE(db.exec("DROP INDEX " + name));
}

// A file the previous build left at the current version, before the ledger's indexes existed:
// the next open adds them, keeps every row, and the ledger's lookups go through them.
TEST(MigrateSchema, FileAtTheCurrentVersionGainsTheLedgerIndexesAndKeepsItsRows) {
  TempFolder folder;
  auto path = folder / "index.sqlite3";
  const std::vector<std::string> ledger_indexes = {
      "chains_activity",        "messages_by_sender_key",        "messages_evidence",
      "messages_sent_from",     "obligation_decisions_standing", "obligations_by_account_id",
      "obligations_by_evidence", "obligations_kind_inputs"};
  const std::string list_them = list_indexes(ledger_indexes);
  ASSERT_TRUE(open_or_fail(path));
  {
    Connection db = open_plain(path);
    drop_indexes(db, ledger_indexes);
    auto filled = db.exec(R"sql(
      INSERT INTO messages (id, account, thread_id, subject, from_email, received_at,
                            first_seen_at, direction, noise_class)
        VALUES ('imap:1', 'acct', 't-1', 'Report', '  Sam@Example.com ', '2024-06-01T08:00:00.000Z',
                '2024-06-01T08:00:00.000Z', 'in', 'human');
      INSERT INTO obligations (id, account, chain_id, action_text, evidence_quote,
                               evidence_message_id, owed_by, ball_in_court, confidence,
                               first_seen_at, last_seen_at)
        VALUES ('ob-1', 'acct', 'chain-1', 'Send the report', 'Could you send it?', 'imap:1',
                'me', 'me', 0.8, '2024-06-01T08:00:00.000Z', '2024-06-01T08:00:00.000Z');
      INSERT INTO obligation_decisions (obligation_id, verdict, source, note, at)
        VALUES ('ob-1', 'open', 'kelm', 'found', '2024-06-01T08:00:00.000Z');
    )sql");
    ASSERT_TRUE(filled) << filled.error();
    EXPECT_EQ(column(db, list_them), std::vector<std::string>{});
    EXPECT_EQ(user_version(db), "28");
  }
  auto store = open_or_fail(path);
  ASSERT_TRUE(store);
  auto lock = lock_store(*store);
  Connection& db = lock->connection();
  EXPECT_EQ(user_version(db), "28");
  EXPECT_EQ(column(db, list_them), ledger_indexes);
  expect_same_schema(schema_of(db), new_file_schema());
  EXPECT_EQ(value(db, "SELECT o.id || ' ' || d.verdict || ' ' || m.subject FROM obligations o "
                      "JOIN obligation_decisions d ON d.obligation_id = o.id "
                      "JOIN messages m ON m.id = o.evidence_message_id"),
            "ob-1 open Report");

  struct Plan {
    std::string query;
    std::string uses;
  };
  const Plan plans[] = {
      {"SELECT id FROM messages WHERE lower(trim(from_email)) = 'sam@example.com'",
       "messages_by_sender_key"},
      {"SELECT id FROM obligations WHERE evidence_message_id = 'imap:1'",
       "obligations_by_evidence"},
      // Named by the ledger's reads: without statistics the planner would take the primary key.
      {"SELECT subject, from_email, noise_class, direction FROM messages "
       "INDEXED BY messages_evidence WHERE id = 'imap:1'",
       "COVERING INDEX messages_evidence"},
      {"SELECT verdict, source, housekeeping, at FROM obligation_decisions "
       "WHERE obligation_id = 'ob-1' ORDER BY at, rowid",
       "COVERING INDEX obligation_decisions_standing"},
      // Whether the founder wrote to a sender: the sent and drafted mail only, never the bodies.
      {"SELECT to_emails, cc_emails, received_at FROM messages "
       "WHERE direction IN ('out', 'outbound', 'draft') "
       "AND (LOWER(COALESCE(to_emails, '')) LIKE '%sam%' ESCAPE '\\' "
       "OR LOWER(COALESCE(cc_emails, '')) LIKE '%sam%' ESCAPE '\\')",
       "COVERING INDEX messages_sent_recipients"},
      // The founder's addresses as the senders of sent mail, and the ledger's narrow copies.
      {"SELECT DISTINCT from_email FROM messages INDEXED BY messages_sent_from "
       "WHERE direction IN ('out', 'outbound') AND from_email <> ''",
       "COVERING INDEX messages_sent_from"},
      {"SELECT o.id, o.ball_in_court, o.promoted_task_id, o.due_at, c.last_message_at, "
       "o.first_seen_at FROM obligations o INDEXED BY obligations_by_account_id "
       "LEFT JOIN chains c INDEXED BY chains_activity ON c.id = o.chain_id "
       "WHERE o.account = 'acct' ORDER BY o.id",
       "COVERING INDEX obligations_by_account_id"},
      {"SELECT o.id, o.owed_by, o.evidence_message_id, o.evidence_quote FROM obligations o "
       "INDEXED BY obligations_kind_inputs WHERE o.account = 'acct' ORDER BY o.id",
       "COVERING INDEX obligations_kind_inputs"},
      {"SELECT last_message_at FROM chains INDEXED BY chains_activity WHERE id = 'chain-1'",
       "COVERING INDEX chains_activity"},
      // The addresses the founder wrote to in the last year: the same index, without drafts.
      {"SELECT to_emails, cc_emails FROM messages "
       "WHERE direction IN ('out', 'outbound', 'draft') AND direction IN ('out', 'outbound') "
       "AND received_at >= '2024-01-01T00:00:00.000Z'",
       "COVERING INDEX messages_sent_recipients"},
  };
  for (const auto& plan : plans) {
    SCOPED_TRACE(plan.query);
    auto explained = db.prepare("EXPLAIN QUERY PLAN " + plan.query);
    ASSERT_TRUE(explained) << explained.error();
    auto row = explained->step();
    ASSERT_TRUE(row && *row);
    const std::string first_step = explained->text(3);
    EXPECT_NE(first_step.find(plan.uses), std::string::npos) << first_step;
  }
  EXPECT_EQ(value(db, "SELECT id FROM messages WHERE lower(trim(from_email)) = 'sam@example.com'"),
            "imap:1");
}

// A file the previous build left at the current version, before the chains' progress indexes
// existed: the next open adds them, and the reading progress's reads of the chains go through them
// alone: the watermarks in chain id order without a sort, the counts as ranges.
TEST(MigrateSchema, FileAtTheCurrentVersionGainsTheChainProgressIndexes) {
  TempFolder folder;
  auto path = folder / "index.sqlite3";
  const std::vector<std::string> progress_indexes = {"chains_extracted", "chains_summarised",
                                                     "chains_watermarks", "chains_with_summary"};
  const std::string list_them = list_indexes(progress_indexes);
  ASSERT_TRUE(open_or_fail(path));
  {
    Connection db = open_plain(path);
    drop_indexes(db, progress_indexes);
    auto filled = db.exec(R"sql(
      INSERT INTO chains (id, account, key, summary, summary_through_at, summary_updated_at,
                          extracted_through_at, extracted_at)
        VALUES ('acct|b', 'acct', 'b', 'so far', '2024-06-02T08:00:00.000Z',
                '2024-06-02T09:00:00.000Z', NULL, NULL),
               ('other|a', 'other', 'a', 'elsewhere', NULL, '2024-06-09T09:00:00.000Z', NULL, NULL),
               ('acct|a', 'acct', 'a', NULL, NULL, NULL, '2024-06-01T08:00:00.000Z',
                '2024-06-01T09:00:00.000Z');
    )sql");
    ASSERT_TRUE(filled) << filled.error();
    EXPECT_EQ(column(db, list_them), std::vector<std::string>{});
  }
  auto store = open_or_fail(path);
  ASSERT_TRUE(store);
  auto lock = lock_store(*store);
  Connection& db = lock->connection();
  EXPECT_EQ(column(db, list_them), progress_indexes);
  expect_same_schema(schema_of(db), new_file_schema());

  struct Plan {
    std::string query;
    std::string uses;
    std::string answers;
  };
  const Plan plans[] = {
      {"SELECT id || ' ' || COALESCE(extracted_through_at, '-') || ' ' || "
       "COALESCE(summary_through_at, '-') FROM chains INDEXED BY chains_watermarks "
       "WHERE account = 'acct' ORDER BY id",
       "COVERING INDEX chains_watermarks",
       "acct|a 2024-06-01T08:00:00.000Z -,acct|b - 2024-06-02T08:00:00.000Z"},
      {"SELECT MAX(extracted_at) FROM chains WHERE account = 'acct'",
       "COVERING INDEX chains_extracted", "2024-06-01T09:00:00.000Z"},
      {"SELECT COUNT(*) FROM chains WHERE account = 'acct' AND summary_updated_at >= "
       "'2024-06-02T00:00:00.000Z'",
       "COVERING INDEX chains_summarised", "1"},
      {"SELECT COUNT(*) FROM chains WHERE account = 'acct' AND summary IS NOT NULL",
       "INDEX chains_with_summary", "1"},
  };
  for (const auto& plan : plans) {
    SCOPED_TRACE(plan.query);
    auto explained = db.prepare("EXPLAIN QUERY PLAN " + plan.query);
    ASSERT_TRUE(explained) << explained.error();
    std::string steps;
    while (true) {
      auto row = explained->step();
      ASSERT_TRUE(row) << row.error();
      if (!*row) break;
      steps += explained->text(3) + ";";
    }
    EXPECT_NE(steps.find(plan.uses), std::string::npos) << steps;
    EXPECT_EQ(steps.find("TEMP B-TREE"), std::string::npos) << steps;
    std::string answers;
    for (const auto& answer : column(db, plan.query)) {
      answers += (answers.empty() ? "" : ",") + answer;
    }
    EXPECT_EQ(answers, plan.answers);
  }
}

// A file from a build whose index held fewer columns: the next open builds it again with what its
// reader reads, which then finds its rows in the index alone. The sender index once held the
// address alone; the account's copy of its obligations left out the debtor.
TEST(MigrateSchema, ANarrowIndexIsBuiltAgainWithWhatItsReaderReads) {
  struct Case {
    const char* index;
    const char* narrow;  // the index as the older build made it
    const char* row;     // a row for the reader to find
    const char* plan;    // the reader's query, whose plan must cover it
    const char* read;    // the same rows shown as one text
    const char* want;
  };
  const Case cases[] = {
      {"messages_by_sender_key",
       "CREATE INDEX messages_by_sender_key ON messages(lower(trim(from_email)))",
       R"sql(INSERT INTO messages (id, account, thread_id, subject, from_email, received_at,
                                  first_seen_at, direction, noise_class)
             VALUES ('imap:1', 'acct', 't-1', 'Report', ' Sam@Example.com',
                     '2024-06-01T08:00:00.000Z', '2024-06-01T08:00:00.000Z', 'in', 'human'))sql",
       "SELECT id, received_at, from_email FROM messages "
       "WHERE lower(trim(from_email)) = 'sam@example.com' AND account = 'acct'",
       "SELECT id || ' ' || received_at FROM messages "
       "WHERE lower(trim(from_email)) = 'sam@example.com' AND account = 'acct'",
       "imap:1 2024-06-01T08:00:00.000Z"},
      {"obligations_by_account_id",
       "CREATE INDEX obligations_by_account_id ON obligations(account, id, ball_in_court, "
       "promoted_task_id, due_at, chain_id, first_seen_at)",
       R"sql(INSERT INTO obligations (id, account, chain_id, action_text, evidence_quote,
                                     evidence_message_id, owed_by, ball_in_court, confidence,
                                     first_seen_at, last_seen_at)
             VALUES ('ob-1', 'acct', 'chain-1', 'Send the report', 'Could you send it?', 'imap:1',
                     'sam@example.com', 'them', 0.8, '2024-06-01T08:00:00.000Z',
                     '2024-06-01T08:00:00.000Z'))sql",
       "SELECT o.id, o.due_at, o.chain_id, o.first_seen_at, o.owed_by "
       "FROM obligations o INDEXED BY obligations_by_account_id WHERE o.account = 'acct' "
       "ORDER BY o.id",
       "SELECT id || ' ' || owed_by FROM obligations INDEXED BY "
       "obligations_by_account_id WHERE account = 'acct'",
       "ob-1 sam@example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    TempFolder folder;
    auto path = folder / "index.sqlite3";
    ASSERT_TRUE(open_or_fail(path));
    {
      Connection db = open_plain(path);
      ASSERT_TRUE(db.exec(std::string("DROP INDEX ") + c.index));
      ASSERT_TRUE(db.exec(c.narrow));
      ASSERT_TRUE(db.exec(c.row));
      auto wanted = schema_wants_steps(db);
      ASSERT_TRUE(wanted) << wanted.error();
      EXPECT_TRUE(*wanted);
    }
    auto store = open_or_fail(path);
    ASSERT_TRUE(store);
    auto lock = lock_store(*store);
    Connection& db = lock->connection();
    expect_same_schema(schema_of(db), new_file_schema());
    auto explained = db.prepare(std::string("EXPLAIN QUERY PLAN ") + c.plan);
    ASSERT_TRUE(explained) << explained.error();
    auto row = explained->step();
    ASSERT_TRUE(row && *row);
    EXPECT_NE(explained->text(3).find(std::string("COVERING INDEX ") + c.index), std::string::npos)
        << explained->text(3);
    EXPECT_EQ(value(db, c.read), c.want);
    auto again = schema_wants_steps(db);
    ASSERT_TRUE(again) << again.error();
    EXPECT_FALSE(*again);
  }
}

TEST(MigrateSchema, FullTextUpdateTriggerIsNarrowedUnlessItNamesItsColumns) {
  const std::string narrow = [] {
    TempFolder folder;
    auto store = open_or_fail(folder / "index.sqlite3");
    auto lock = lock_store(*store);
    return value(lock->connection(),
                 "SELECT sql FROM sqlite_master WHERE name = 'messages_fts_update'");
  }();
  ASSERT_NE(
      narrow.find("AFTER UPDATE OF subject, body, snippet, from_name, from_email ON messages"),
      std::string::npos);

  const std::string lower_case =
      R"sql(create trigger messages_fts_update after update of subject, body, snippet,
    from_name, from_email on messages begin
      insert into messages_fts(messages_fts, rowid, subject, body, snippet, from_name, from_email)
        values ('delete', old.rowid, old.subject, old.body, old.snippet,
                old.from_name, old.from_email);
      insert into messages_fts(rowid, subject, body, snippet, from_name, from_email)
        values (new.rowid, new.subject, new.body, new.snippet, new.from_name, new.from_email);
    end)sql";
  const std::string wide = R"sql(CREATE TRIGGER messages_fts_update AFTER UPDATE ON messages BEGIN
      INSERT INTO messages_fts(messages_fts, rowid, subject, body, snippet, from_name, from_email)
        VALUES ('delete', old.rowid, old.subject, old.body, old.snippet,
                old.from_name, old.from_email);
      INSERT INTO messages_fts(rowid, subject, body, snippet, from_name, from_email)
        VALUES (new.rowid, new.subject, new.body, new.snippet, new.from_name, new.from_email);
    END)sql";
  struct Case {
    std::string name;
    std::string stored;  // empty: no trigger at all
    bool replaced;
  };
  const Case cases[] = {
      {"wide", wide, true},
      {"lower case", lower_case, false},
      {"absent", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    auto path = folder / "index.sqlite3";
    ASSERT_TRUE(open_or_fail(path));
    {
      Connection db = open_plain(path);
      ASSERT_TRUE(db.exec("DROP TRIGGER messages_fts_update"));
      if (!c.stored.empty()) {
        ASSERT_TRUE(db.exec(c.stored));
      }
      ASSERT_TRUE(db.exec("PRAGMA user_version = 28"));
    }
    Connection db = open_plain(path);
    const std::string before =
        value(db, "SELECT sql FROM sqlite_master WHERE name = 'messages_fts_update'");
    ASSERT_TRUE(migrate_schema(db));
    EXPECT_EQ(value(db, "SELECT sql FROM sqlite_master WHERE name = 'messages_fts_update'"),
              c.replaced ? narrow : before);
  }
}

TEST(MigrateSchema, MissingDeadlineAndImapServerAreAddedWhateverTheVersion) {
  for (int version : {0, 12, 28, 31}) {
    SCOPED_TRACE(version);
    TempFolder folder;
    auto path = folder / "index.sqlite3";
    ASSERT_TRUE(open_or_fail(path));
    {
      Connection db = open_plain(path);
      ASSERT_TRUE(db.exec("ALTER TABLE task_chain DROP COLUMN deadline"));
      ASSERT_TRUE(db.exec("ALTER TABLE mail_accounts DROP COLUMN imap_server"));
      ASSERT_TRUE(db.exec("PRAGMA user_version = " + std::to_string(version)));
    }
    auto store = open_or_fail(path);
    auto lock = lock_store(*store);
    Connection& db = lock->connection();
    EXPECT_EQ(
        column(db, "SELECT name FROM pragma_table_info('task_chain') ORDER BY cid DESC LIMIT 1"),
        std::vector<std::string>{"deadline"});
    EXPECT_EQ(
        column(db, "SELECT name FROM pragma_table_info('mail_accounts') ORDER BY cid DESC LIMIT 1"),
        std::vector<std::string>{"imap_server"});
    EXPECT_EQ(user_version(db), "28");
  }
}

TEST(MigrateSchema, RunningItAgainChangesNothing) {
  for (const char* script : {"", "v0.sql", "v21.sql", "v31.sql"}) {
    SCOPED_TRACE(script);
    TempFolder folder;
    auto path = folder / "index.sqlite3";
    if (*script) build_fixture(path, script);
    ASSERT_TRUE(open_or_fail(path));

    Connection db = open_plain(path);
    // Another connection's data_version moves with every commit, even one that changes no row.
    Connection watcher = open_plain(path);
    const std::string commits_seen = value(watcher, "PRAGMA data_version");
    const std::string schema_version = value(db, "PRAGMA schema_version");
    const auto schema =
        column(db, "SELECT type || ' ' || name || ' ' || COALESCE(sql, '') FROM sqlite_master");
    for (int run = 0; run < 2; ++run) {
      const auto changes_before = sqlite3_total_changes64(db.raw());
      auto migrated = migrate_schema(db);
      ASSERT_TRUE(migrated) << migrated.error();
      EXPECT_EQ(sqlite3_total_changes64(db.raw()), changes_before);
    }
    EXPECT_EQ(value(watcher, "PRAGMA data_version"), commits_seen);
    EXPECT_EQ(value(db, "PRAGMA schema_version"), schema_version);
    EXPECT_EQ(
        column(db, "SELECT type || ' ' || name || ' ' || COALESCE(sql, '') FROM sqlite_master"),
        schema);
    EXPECT_EQ(user_version(db), "28");
  }
}

// The statements a connection runs, as their texts, while it is being watched.
class StatementLog {
 public:
  explicit StatementLog(Connection& connection) : connection_(connection) {
    sqlite3_trace_v2(connection_.raw(), SQLITE_TRACE_STMT, &StatementLog::record, this);
  }
  ~StatementLog() { sqlite3_trace_v2(connection_.raw(), 0, nullptr, nullptr); }
  StatementLog(const StatementLog&) = delete;
  StatementLog& operator=(const StatementLog&) = delete;

  // The statements run that write: schema changes and row changes.
  std::vector<std::string> writes() const {
    std::vector<std::string> found;
    for (const auto& text : texts_) {
      std::string verb;
      for (char c : text) {
        if (std::isalpha(static_cast<unsigned char>(c))) {
          verb += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        } else if (!verb.empty()) {
          break;
        }
      }
      for (std::string_view writing : {"create", "drop", "alter", "insert", "update", "delete",
                                       "replace", "reindex", "vacuum"}) {
        if (verb == writing) found.push_back(text);
      }
    }
    return found;
  }

 private:
  static int record(unsigned, void* self, void* statement, void*) {
    const char* text = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
    static_cast<StatementLog*>(self)->texts_.emplace_back(text ? text : "");
    return 0;
  }
  Connection& connection_;
  std::vector<std::string> texts_;
};

// A file that already has everything, whatever version wrote it first, is opened with reads
// alone: no creation batch runs again.
TEST(MigrateSchema, AFileWithEveryObjectIsOpenedWithReadsAlone) {
  for (const char* script : {"", "v0.sql", "v21.sql", "v31.sql"}) {
    SCOPED_TRACE(script);
    TempFolder folder;
    auto path = folder / "index.sqlite3";
    if (*script) build_fixture(path, script);
    ASSERT_TRUE(open_or_fail(path));

    Connection db = open_plain(path);
    auto wanted = schema_wants_steps(db);
    ASSERT_TRUE(wanted) << wanted.error();
    EXPECT_FALSE(*wanted);
    StatementLog log(db);
    auto migrated = migrate_schema(db);
    ASSERT_TRUE(migrated) << migrated.error();
    EXPECT_EQ(log.writes(), std::vector<std::string>());
  }
}

// SQLite compares names without regard to ASCII case, and so does the check: an index an older
// program spelt in capitals is the same index, and nothing is run for it.
TEST(MigrateSchema, NamesMatchTheSchemaInAnyCase) {
  TempFolder folder;
  auto path = folder / "index.sqlite3";
  ASSERT_TRUE(open_or_fail(path));
  Connection db = open_plain(path);
  ASSERT_TRUE(
      db.exec("DROP INDEX messages_by_time; "
              "CREATE INDEX Messages_By_Time ON messages(received_at DESC)"));
  auto wanted = schema_wants_steps(db);
  ASSERT_TRUE(wanted) << wanted.error();
  EXPECT_FALSE(*wanted);
  ASSERT_TRUE(migrate_schema(db));
  EXPECT_EQ(value(db, "SELECT name FROM sqlite_master WHERE lower(name) = 'messages_by_time'"),
            "Messages_By_Time");
}

// A file at the current version that lacks what a batch or a repair gives (written by an older
// build at the same version, or changed since) is told apart from a complete one and ends with
// the schema of a new file.
TEST(MigrateSchema, AFileAtTheCurrentVersionGetsWhateverItLacks) {
  const std::vector<std::string> want = new_file_schema();
  struct Case {
    std::string_view what;
    std::string_view damage;
  };
  const Case cases[] = {
      {"an index", "DROP INDEX messages_by_sender_domain"},
      {"a unique index", "DROP INDEX notifications_once_per_message"},
      {"a trigger", "DROP TRIGGER messages_fts_insert"},
      {"the update trigger", "DROP TRIGGER messages_fts_update"},
      {"a table", "DROP TABLE style_exclusions"},
      {"an index every open drops", "CREATE INDEX messages_text_by_chain ON messages(chain_id)"},
      {"the narrow sender index",
       "DROP INDEX messages_by_sender_key; "
       "CREATE INDEX messages_by_sender_key ON messages(lower(trim(from_email)))"},
      {"the wide update trigger",
       "DROP TRIGGER messages_fts_update; "
       "CREATE TRIGGER messages_fts_update AFTER UPDATE ON messages BEGIN "
       "INSERT INTO messages_fts(messages_fts, rowid, subject, body, snippet, from_name, "
       "from_email) VALUES ('delete', old.rowid, old.subject, old.body, old.snippet, "
       "old.from_name, old.from_email); "
       "INSERT INTO messages_fts(rowid, subject, body, snippet, from_name, from_email) "
       "VALUES (new.rowid, new.subject, new.body, new.snippet, new.from_name, new.from_email); "
       "END"},
      {"a column added at any version", "ALTER TABLE task_chain DROP COLUMN deadline"},
      {"the filings' undo reason", "ALTER TABLE task_filings DROP COLUMN undone_reason"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder folder;
    auto path = folder / "index.sqlite3";
    ASSERT_TRUE(open_or_fail(path));
    {
      Connection db = open_plain(path);
      auto damaged = db.exec(c.damage);
      ASSERT_TRUE(damaged) << damaged.error();
      auto wanted = schema_wants_steps(db);
      ASSERT_TRUE(wanted) << wanted.error();
      EXPECT_TRUE(*wanted);
    }
    auto store = open_or_fail(path);
    ASSERT_TRUE(store);
    auto lock = lock_store(*store);
    ASSERT_TRUE(lock) << lock.error();
    expect_same_schema(schema_of(lock->connection()), want);
    auto wanted = schema_wants_steps(lock->connection());
    ASSERT_TRUE(wanted) << wanted.error();
    EXPECT_FALSE(*wanted);
  }
}

// What the chain assignment keeps vouches for its last run only with every one of its tables: a
// file that lost one gets them all back empty, and the setting that vouched for them goes.
TEST(MigrateSchema, AFileMissingAChainBookkeepingTableLosesWhatVouchedForTheRest) {
  for (const std::string_view table : kChainBookkeepingTables) {
    SCOPED_TRACE(table);
    TempFolder folder;
    auto path = folder / "index.sqlite3";
    ASSERT_TRUE(open_or_fail(path));
    {
      Connection db = open_plain(path);
      ASSERT_TRUE(
          db.exec("INSERT INTO chain_words VALUES ('budget', 1); "
                  "INSERT INTO chain_word_counts VALUES ('budget', 1); "
                  "INSERT INTO sync_state VALUES ('chains.words_through', '7', 'x'); "
                  "DROP TABLE " +
                  std::string(table)));
    }
    auto store = open_or_fail(path);
    ASSERT_TRUE(store);
    auto lock = lock_store(*store);
    ASSERT_TRUE(lock) << lock.error();
    for (const std::string_view kept : kChainBookkeepingTables) {
      EXPECT_EQ(value(lock->connection(), "SELECT COUNT(*) FROM " + std::string(kept)), "0");
    }
    EXPECT_EQ(value(lock->connection(),
                    "SELECT COUNT(*) FROM sync_state WHERE key = 'chains.words_through'"),
              "0");
  }
}

}  // namespace
}  // namespace kelm::store
