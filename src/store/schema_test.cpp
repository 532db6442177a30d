/*
 * Drives a store's opening and migration against real SQLite files in temporary folders, then
 * reads the result back through SQL. Old files are built from numbered scripts, opened once, and
 * compared with the schema of a new file and with the rows they must hold. Query results come back
 * as lists of strings, so a test states its expected data as plain text. The later tests write
 * through the opened connection and check what triggers, the full-text index and unique indexes
 * make of each write. In these tests the store is opened first, then locked, and the connection is
 * reached through the lock.
 */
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

// The ladder: a new file's schema, and every older file brought to it with its rows and the
// ladder's changes to them, the obligations re-keyed; what the schema's triggers and indexes then
// keep. A file already at the current version is tested in schema_repair_test.cpp.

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
using testing::without;

// Pins the names a new file ends up with. The path goes through a folder "nested" that the test
// does not create itself, so opening the store has to cope with a parent that is not there yet.
TEST(MigrateSchema, NewFileHasEveryTableIndexAndTrigger) {
  TempFolder folder;
  auto store = open_or_fail(folder / "nested" / "index.sqlite3");
  // The connection is borrowed from the lock, so the lock must stay in scope for as long as db is
  // used. Locals are destroyed in reverse order: the lock goes before the store, and the store
  // before the folder its file lies in.
  auto lock = lock_store(*store);
  Connection& db = lock->connection();

  // The version is read as text. A new ladder step raises it, and the other tests that name the
  // current version have to follow.
  EXPECT_EQ(user_version(db), "28");
  // Leaves out the tables SQLite makes behind the full-text index, such as messages_fts_data, but
  // keeps messages_fts itself, which lacks the second underscore. The underscore is a wildcard in
  // LIKE, hence the ESCAPE. Other internal tables are not filtered: an AUTOINCREMENT column, for
  // instance, would bring sqlite_sequence into the result.
  std::vector<std::string> tables = column(db,
                                           "SELECT name FROM sqlite_master WHERE type = 'table' "
                                           "AND name NOT LIKE 'messages\\_fts\\_%' ESCAPE '\\' "
                                           "ORDER BY name");
  // The whole vector is compared, so a new table must be entered at its sorted place. SQLite
  // orders names by bytes, where the underscore comes before the small letters: "chain_words"
  // stands ahead of "chains", and "chains" ahead of "chains_changed".
  std::vector<std::string> want_tables = {"agents",
                                          "chain_inputs_changed",
                                          "chain_word_counts",
                                          "chain_words",
                                          "chains",
                                          "chains_changed",
                                          "chat_messages",
                                          "chat_threads",
                                          "debug_calls",
                                          "era_considered",
                                          "era_decisions",
                                          "era_evidence",
                                          "eras",
                                          "extractions",
                                          "facts",
                                          "gaps",
                                          "generated_docs",
                                          "index_totals",
                                          "integrations",
                                          "mail_accounts",
                                          "mailbox_groups",
                                          "memory_decisions",
                                          "memory_entries",
                                          "messages",
                                          "messages_fts",
                                          "model_usage",
                                          "notifications",
                                          "obligation_decisions",
                                          "obligations",
                                          "prepared_drafts",
                                          "quest_runs",
                                          "quests",
                                          "sender_counts",
                                          "sender_names",
                                          "spam_messages",
                                          "style_exclusions",
                                          "sync_items",
                                          "sync_state",
                                          "task_chain",
                                          "task_filings",
                                          "task_holders",
                                          "task_runs",
                                          "thread_summary",
                                          "wa_messages"};
  EXPECT_EQ(tables, want_tables);

  // SQLite stores no SQL text for the indexes it creates by itself for PRIMARY KEY and UNIQUE
  // constraints. The IS NOT NULL test drops those, which leaves the indexes made by a CREATE INDEX
  // statement.
  std::vector<std::string> indexes = column(
      db, "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name");
  // Names only: a changed column list under an old name passes here. The definitions of migrated
  // files are held against a new file's in EveryOldFileEndsWithTheSchemaOfANewFile.
  std::vector<std::string> want_indexes = {"agents_by_account",
                                           "agents_by_parent",
                                           "chains_activity",
                                           "chains_by_time",
                                           "chains_extracted",
                                           "chains_summarised",
                                           "chains_watermarks",
                                           "chains_with_summary",
                                           "chat_messages_by_thread",
                                           "chat_threads_by_agent",
                                           "debug_calls_by_kind",
                                           "era_decisions_by_era",
                                           "era_evidence_by_era",
                                           "eras_by_account",
                                           "extractions_by_chain",
                                           "extractions_by_guard",
                                           "facts_by_event",
                                           "facts_by_time",
                                           "facts_by_trace",
                                           "facts_unexported",
                                           "gaps_identity",
                                           "gaps_open",
                                           "memory_decisions_log",
                                           "memory_entries_ns",
                                           "memory_entries_path",
                                           "messages_bulk_human",
                                           "messages_by_account",
                                           "messages_by_chain",
                                           "messages_by_chain_class",
                                           "messages_by_class",
                                           "messages_by_mailbox",
                                           "messages_by_name_key",
                                           "messages_by_name_last_word",
                                           "messages_by_sender",
                                           "messages_by_sender_class",
                                           "messages_by_sender_domain",
                                           "messages_by_sender_key",
                                           "messages_by_sender_lower",
                                           "messages_by_sender_name",
                                           "messages_by_tab",
                                           "messages_by_thread",
                                           "messages_by_time",
                                           "messages_by_time_direction",
                                           "messages_by_time_sender",
                                           "messages_chain_read",
                                           "messages_evidence",
                                           "messages_fetched",
                                           "messages_list",
                                           "messages_list_by_rowid",
                                           "messages_sent",
                                           "messages_sent_from",
                                           "messages_sent_recipients",
                                           "messages_starred",
                                           "messages_unanalysed",
                                           "messages_unclassified",
                                           "messages_unread",
                                           "messages_wanting_body",
                                           "messages_with_attachments",
                                           "messages_with_body",
                                           "messages_without_text",
                                           "notifications_by_time",
                                           "notifications_once_per_message",
                                           "obligation_decisions_log",
                                           "obligation_decisions_standing",
                                           "obligations_by_account",
                                           "obligations_by_account_id",
                                           "obligations_by_chain",
                                           "obligations_by_evidence",
                                           "obligations_kind_inputs",
                                           "obligations_promoted",
                                           "prepared_by_account",
                                           "quest_runs_by_quest",
                                           "quests_due",
                                           "sender_names_by_address",
                                           "sender_names_by_last_word",
                                           "sender_names_by_name",
                                           "spam_messages_by_time",
                                           "sync_items_by_seq",
                                           "task_chain_due",
                                           "task_filings_by_obligation",
                                           "task_filings_by_time",
                                           "thread_summary_by_thread",
                                           "thread_summary_ending_out",
                                           "thread_summary_unusual",
                                           "wa_messages_by_chain",
                                           "wa_messages_by_time",
                                           "wa_messages_identity"};
  EXPECT_EQ(indexes, want_indexes);

  // Each derived table or log needs its delete, insert and update trigger together, since a write
  // that goes past one of them leaves the derived rows out of step. thread_summary has a fourth,
  // thread_summary_move.
  EXPECT_EQ(column(db, "SELECT name FROM sqlite_master WHERE type = 'trigger' ORDER BY name"),
            (std::vector<std::string>{"chain_inputs_delete",         "chain_inputs_insert",
                                      "chain_inputs_update",         "chains_changed_delete",
                                      "chains_changed_insert",       "chains_changed_update",
                                      "index_totals_chain_delete",   "index_totals_chain_insert",
                                      "index_totals_chain_update",   "index_totals_message_delete",
                                      "index_totals_message_insert", "index_totals_message_update",
                                      "mailbox_groups_delete",       "mailbox_groups_insert",
                                      "mailbox_groups_update",       "messages_fts_delete",
                                      "messages_fts_insert",         "messages_fts_update",
                                      "sender_counts_delete",        "sender_counts_insert",
                                      "sender_counts_update",        "thread_summary_delete",
                                      "thread_summary_insert",       "thread_summary_move",
                                      "thread_summary_update"}));
  // The order counts as well as the names: FTS5 functions such as bm25 and highlight address the
  // columns by position.
  EXPECT_EQ(column(db, "SELECT name FROM pragma_table_info('messages_fts')"),
            (std::vector<std::string>{"subject", "body", "snippet", "from_name", "from_email"}));
}

// ALTER TABLE ADD COLUMN can only append, so an old file gets its added columns at the end, in the
// order the steps ran. A new file has to show the same order, or the two kinds of file would
// differ in column positions. A column added by a later step therefore belongs at the end of its
// tail below.
TEST(MigrateSchema, ColumnsAddedByTheLadderEndTheirTablesInLadderOrder) {
  TempFolder folder;
  auto store = open_or_fail(folder / "index.sqlite3");
  auto lock = lock_store(*store);
  struct Case {
    std::string table;
    std::vector<std::string> tail;
  };
  // Only the last columns of each table are listed; what stands before them is not checked here.
  // For messages the six names must be the table's last six, with gmail_category at the very end.
  const Case cases[] = {
      {"messages",
       {"first_seen_at", "direction", "noise_class", "body_html", "bulk", "gmail_category"}},
      {"chains", {"summarised_count", "extracted_through_at", "extracted_at", "extracted_model"}},
      {"obligations", {"promoted_at", "addressed", "due_at_source"}},
      {"agents", {"remote_id", "approved_at"}},
      {"task_chain",
       {"updated_at", "agent_id", "model", "title", "description", "baton", "deadline"}},
      {"mail_accounts", {"last_sync_at", "imap_server"}},
      {"task_filings", {"undone_at", "undone_reason"}},
      {"facts",
       {"at", "trace_id", "span_id", "parent_id", "exported_at", "tokens_in", "tokens_out"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    auto names =
        column(lock->connection(), "SELECT name FROM pragma_table_info('" + c.table + "')");
    ASSERT_GE(names.size(), c.tail.size());
    // size() is unsigned while iterator offsets are signed, hence the cast. With a tail of two, as
    // for agents, the copy runs from two before the end up to the end.
    EXPECT_EQ(std::vector<std::string>(names.end() - static_cast<std::ptrdiff_t>(c.tail.size()),
                                       names.end()),
              c.tail);
  }
}

// What each old file must hold after the migration: its rows, and the ladder's changes to them
// made exactly where the file's version was below the step.
struct FixtureCase {
  // Passed to build_fixture; the number in the name is the schema version the old file starts
  // from.
  std::string script;
  // Each query yields a single text column, so several values are joined with || in SQL. A null
  // operand would turn the whole joined text into null, which is why nullable columns go through
  // COALESCE and show as '-' or 'NULL'. Where more than one row can come back, the query needs an
  // ORDER BY, because the rows are compared in sequence.
  std::vector<std::pair<std::string, std::vector<std::string>>> checks;  // query, its column
};

// Built on the first call and kept for the rest of the run, so the returned reference stays valid.
// It is a function and not a constant because one expected row calls obligation_fingerprint to get
// its id.
const std::vector<FixtureCase>& fixture_cases() {
  // The scripts sit on both sides of the data-changing steps, so that a step is seen both to run
  // and to stay out. With v21.sql, step 23 clears the not_found of imap:42 and step 24 clears the
  // newsletter chain's watermark; v27.sql and v31.sql are past both steps and keep those values.
  // wa-local:43 keeps its not_found in all three, not being a mail source. For v9.sql and v12.sql
  // the four obligations are what remains after two were merged.
  static const std::vector<FixtureCase> cases = {
      {"v0.sql",
       {
           {"SELECT id || ' ' || is_read || ' ' || COALESCE(direction, '-') FROM messages ORDER BY "
            "id",
            {"imap:1 1 -", "imap:2 0 -"}},
           {"SELECT id || ' ' || COALESCE(approved_at, '-') FROM agents ORDER BY id",
            {"agent-kelm -", "agent-person 2024-02-01T00:00:00.000Z"}},
           {"SELECT due_at_source FROM obligations", {"explicit"}},
           {"SELECT value FROM sync_state WHERE key = 'owner.emails'", {"[\"me@example.com\"]"}},
           {"SELECT task_id || ' ' || COALESCE(deadline, '-') FROM task_chain", {"task-1 -"}},
           {"SELECT rowid FROM messages_fts WHERE messages_fts MATCH 'deck'", {"1"}},
       }},
      {"v3.sql",
       {
           {"SELECT id || ' ' || COALESCE(imap_server, '-') FROM mail_accounts", {"acct-1 -"}},
           {"SELECT id || ' ' || enabled FROM integrations", {"whatsapp 1"}},
           {"SELECT m.id FROM messages_fts JOIN messages m ON m.rowid = messages_fts.rowid "
            "WHERE messages_fts MATCH 'payment'",
            {"imap:7"}},
           {"SELECT COUNT(*) FROM agents", {"0"}},
       }},
      {"v9.sql",
       {
           // Step 7 ran before this version: an agent left unapproved since then stays so.
           {"SELECT COALESCE(approved_at, '-') FROM agents", {"-"}},
           {"SELECT COUNT(*) FROM obligations", {"4"}},
           {"SELECT id || ' ' || due_at_source FROM obligations WHERE chain_id = "
            "'me@example.com|call'",
            {obligation_fingerprint("me@example.com|call", "Call Bob") + " none"}},
           {"SELECT COALESCE(body_html, '-') FROM messages WHERE id = 'imap:a'", {"-"}},
       }},
      {"v12.sql",
       {
           {"SELECT COUNT(*) FROM obligations", {"4"}},
           {"SELECT COUNT(*) FROM obligation_decisions", {"4"}},
       }},
      {"v21.sql",
       {
           // Step 23: a body the server called missing is fetched again, for mail sources only.
           {"SELECT id || ' ' || COALESCE(server_body_state, '-') || ' ' || "
            "COALESCE(detail_fetched_at, '-') || ' ' "
            "|| COALESCE(to_emails, 'NULL') || ' ' || COALESCE(cc_emails, 'NULL') FROM messages "
            "ORDER BY id",
            {"imap:41 stored 2024-06-03T08:00:10.000Z me@example.com sam@example.com",
             "imap:42 - - NULL NULL", "wa-local:43 not_found 2024-06-05T08:00:10.000Z  NULL"}},
           // Step 24: a watermark without a summary is cleared.
           {"SELECT id || ' ' || COALESCE(summary_through_at, '-') FROM chains ORDER BY id",
            {"me@example.com|newsletter -", "me@example.com|offsite 2024-06-03T08:00:00.000Z"}},
           {"SELECT task_id || ' ' || COALESCE(undone_reason, '-') FROM task_filings",
            {"task-7 -"}},
           {"SELECT COUNT(*) FROM sync_items", {"1"}},
       }},
      {"v27.sql",
       {
           {"SELECT id || ' ' || COALESCE(server_body_state, '-') FROM messages ORDER BY id",
            {"imap:41 stored", "imap:42 not_found", "wa-local:43 not_found"}},
           {"SELECT id || ' ' || COALESCE(summary_through_at, '-') FROM chains ORDER BY id",
            {"me@example.com|newsletter 2024-06-05T08:00:00.000Z",
             "me@example.com|offsite 2024-06-03T08:00:00.000Z"}},
           {"SELECT id || ' ' || COALESCE(bulk, '-') || ' ' || COALESCE(gmail_category, '-') FROM "
            "messages ORDER BY id",
            {"imap:41 - -", "imap:42 2 -", "wa-local:43 - -"}},
           {"SELECT title FROM task_chain", {"Book the venue"}},
       }},
      {"v31.sql",
       {
           // Above the current version no ladder step runs.
           {"SELECT COALESCE(approved_at, '-') FROM agents", {"-"}},
           {"SELECT id || ' ' || COALESCE(server_body_state, '-') FROM messages ORDER BY id",
            {"imap:41 stored", "imap:42 not_found", "wa-local:43 not_found"}},
           {"SELECT COALESCE(summary_through_at, '-') FROM chains WHERE summary IS NULL",
            {"2024-06-05T08:00:00.000Z"}},
       }},
  };
  return cases;
}

// Runs each script through the same path: build the old file, open it once, compare version,
// schema, full-text index and rows. Both the schema and the rows are needed, since a step may add
// the right column and still fill it wrongly, or run on a file that was already past it.
TEST(MigrateSchema, EveryOldFileEndsWithTheSchemaOfANewFile) {
  // Taken once, before the loop, so all old files are measured against the same reference.
  const auto want = new_file_schema();
  for (const auto& c : fixture_cases()) {
    SCOPED_TRACE(c.script);
    // A folder for each script, so that no file is opened on top of the one before.
    TempFolder folder;
    auto path = folder / "index.sqlite3";
    build_fixture(path, c.script);
    auto store = open_or_fail(path);
    // An ASSERT leaves the test at once, which matters here because the next line dereferences the
    // store. The row checks below use EXPECT, so one wrong query does not hide the others.
    ASSERT_TRUE(store);
    auto lock = lock_store(*store);
    Connection& db = lock->connection();
    // Holds for v31.sql too: a file from above the current version ends up stamped 28, although no
    // step changed its rows.
    EXPECT_EQ(user_version(db), "28");
    expect_same_schema(schema_of(db), want);
    // A matching schema says nothing about the content of the index, so the index is checked
    // against the messages separately.
    expect_fts_consistent(db);
    for (const auto& [query, rows] : c.checks) {
      SCOPED_TRACE(query);
      EXPECT_EQ(column(db, query), rows);
    }
  }
}

// The exception to the rule that an old file ends up like a new one. A file that starts at 22
// keeps messages_by_flags, which a new file does not have, and its own messages_by_thread, a name
// a new file uses too. Both are only indexes, so the difference affects how a query is carried out
// and not its result.
TEST(MigrateSchema, FileAtVersion22KeepsItsOldMessageIndexes) {
  TempFolder folder;
  auto path = folder / "index.sqlite3";
  build_fixture(path, "v22.sql");
  auto store = open_or_fail(path);
  ASSERT_TRUE(store);
  auto lock = lock_store(*store);
  Connection& db = lock->connection();

  EXPECT_EQ(user_version(db), "28");
  // sqlite_master keeps a CREATE statement much as it was typed, with its own spacing and case.
  // Both definitions are therefore brought to one form before they are compared with the
  // lower-case text.
  EXPECT_EQ(
      normalise_sql(value(db, "SELECT sql FROM sqlite_master WHERE name = 'messages_by_flags'")),
      "create index messages_by_flags on messages(is_read,is_starred)");
  EXPECT_EQ(
      normalise_sql(value(db, "SELECT sql FROM sqlite_master WHERE name = 'messages_by_thread'")),
      "create index messages_by_thread on messages(thread_id)");
  // The two names are taken out of both sides: messages_by_flags would be extra in the old file,
  // and messages_by_thread may be defined differently in each. A difference in any other object
  // still fails the comparison.
  const std::set<std::string> kept = {"messages_by_flags", "messages_by_thread"};
  expect_same_schema(without(schema_of(db), kept), without(new_file_schema(), kept));
  // Steps 23 and 24 still ran.
  EXPECT_EQ(value(db, "SELECT COALESCE(server_body_state, '-') FROM messages WHERE id = 'imap:42'"),
            "-");
  EXPECT_EQ(
      value(db,
            "SELECT COUNT(*) FROM chains WHERE summary IS NULL AND summary_through_at IS NOT NULL"),
      "0");
}

// An obligation's id is derived from its chain id and action text, so re-keying can give two old
// rows the same id, and these must become one. v12.sql starts with five obligations: ob-older and
// ob-recent both become the contract row, the other three keep a row each, which makes four.
// Decisions refer to obligations by id and have to be moved along with them.
TEST(MigrateSchema, RekeysObligationsOfAFileBelowVersion13) {
  for (const char* script : {"v9.sql", "v12.sql"}) {
    SCOPED_TRACE(script);
    TempFolder folder;
    auto path = folder / "index.sqlite3";
    build_fixture(path, script);
    auto store = open_or_fail(path);
    ASSERT_TRUE(store);
    auto lock = lock_store(*store);
    Connection& db = lock->connection();

    // The expected ids come from the same function the program uses. The test thus fixes which
    // chain id and text go into an id, whatever the digest looks like.
    const std::string moved = obligation_fingerprint("me@example.com|deck-new", "Send the deck.");
    const std::string merged =
        obligation_fingerprint("me@example.com|contract", "Review the contract");
    const std::string orphan = obligation_fingerprint("me@example.com|call", "Call Bob");
    const std::string other_account = obligation_fingerprint("me@example.com|call-2", "Call Cy");
    // Each line reads id, chain, text, first seen, promoted task, promotion time and source of the
    // due date. The merged row must come out with the first-seen time of 30 March and with task-42
    // and its promotion time still together; a merge that dropped either part would show here.
    std::vector<std::string> want = {
        moved + " me@example.com|deck-new Send the deck. 2024-04-01T09:01:00.000Z - - explicit",
        merged +
            " me@example.com|contract Review the contract 2024-03-30T09:01:00.000Z task-42 "
            "2024-04-03T10:00:00.000Z none",
        orphan + " me@example.com|call Call Bob 2024-04-04T09:01:00.000Z - - none",
        other_account + " me@example.com|call-2 Call Cy 2024-04-04T09:02:00.000Z - - none",
    };
    // The lines begin with a digest, so their order cannot be written down in advance. std::string
    // and SQLite's default collation both compare by unsigned bytes, so this sort agrees with the
    // ORDER BY 1 in the query, which sorts on the whole joined text.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(
        column(
            db,
            "SELECT id || ' ' || chain_id || ' ' || action_text || ' ' || first_seen_at || ' ' || "
            "COALESCE(promoted_task_id, '-') || ' ' || COALESCE(promoted_at, '-') || ' ' || "
            "due_at_source "
            "FROM obligations ORDER BY 1"),
        want);
    // Every decision followed its obligation, in its original append order.
    EXPECT_EQ(
        column(db,
               "SELECT obligation_id || ' ' || verdict || ' ' || source FROM obligation_decisions "
               "ORDER BY rowid"),
        (std::vector<std::string>{moved + " open kelm", merged + " open kelm",
                                  merged + " open kelm", merged + " done person"}));
  }
}

// Makes the re-keying fail partway and checks that the file is left as a consistent version 12,
// then that the same file migrates once the obstacle is gone.
TEST(MigrateSchema, FailedRekeyRollsBackAndLeavesTheVersion) {
  TempFolder folder;
  auto path = folder / "index.sqlite3";
  build_fixture(path, "v12.sql");
  {
    // Opened without the store, which would migrate the file before the trigger could be planted.
    // The enclosing block closes this connection again before open_store runs.
    Connection db = open_plain(path);
    // Fires on an update that sets chain_id on an obligation, as the re-keying does. RAISE(ABORT)
    // undoes only the statement that hit it and leaves the surrounding transaction open, so
    // earlier changes of the re-keying disappear only if the migration itself rolls back.
    ASSERT_TRUE(
        db.exec(R"sql(CREATE TRIGGER refuse_settling BEFORE UPDATE OF chain_id ON obligations
      BEGIN SELECT RAISE(ABORT, 'obligations are read-only here'); END)sql"));
  }
  // open_store and not open_or_fail, because the failure is the expected result and its text is
  // checked: a fixed prefix followed by the message the trigger raised.
  auto store = open_store(path);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error(), "cannot migrate index: obligations are read-only here");

  Connection db = open_plain(path);
  // The version must not run ahead of the data. Were it raised before the re-keying had succeeded,
  // the next open would skip that step and the old ids would stay for good.
  EXPECT_EQ(user_version(db), "12");
  // All five old ids are back, ob-older and ob-recent still apart, so no half-finished merge was
  // kept.
  EXPECT_EQ(column(db, "SELECT id FROM obligations ORDER BY id"),
            (std::vector<std::string>{"ob-moved", "ob-older", "ob-orphan", "ob-other-account",
                                      "ob-recent"}));
  // The decisions still name the old ids, in their old order. If they had been moved while the
  // obligations were rolled back, they would point at rows that do not exist.
  EXPECT_EQ(column(db, "SELECT obligation_id FROM obligation_decisions ORDER BY rowid"),
            (std::vector<std::string>{"ob-moved", "ob-older", "ob-recent", "ob-older"}));
  // The steps before the re-keying stay applied; the next open runs them again harmlessly.
  EXPECT_EQ(
      value(db,
            "SELECT COUNT(*) FROM pragma_table_info('obligations') WHERE name = 'due_at_source'"),
      "0");
  // With the trigger gone, the second open starts again from 12 and must reach the same end as an
  // undisturbed run: version 28, and five obligations merged into four.
  ASSERT_TRUE(db.exec("DROP TRIGGER refuse_settling"));
  auto reopened = open_or_fail(path);
  auto lock = lock_store(*reopened);
  EXPECT_EQ(user_version(lock->connection()), "28");
  EXPECT_EQ(value(lock->connection(), "SELECT COUNT(*) FROM obligations"), "4");
}

// The logs note what the last run saw of a message once, whatever the statement that wrote it
// (an upsert among them, whose own conflict handling would overrule a trigger's OR IGNORE).
TEST(MigrateSchema, TheChainLogsKeepWhatTheLastRunSawOfEachMessageAndChain) {
  TempFolder folder;
  auto store = open_or_fail(folder / "index.sqlite3");
  auto lock = lock_store(*store);
  ASSERT_TRUE(lock) << lock.error();
  Connection& db = lock->connection();
  // The inserts fire the triggers too, so both logs are emptied afterwards. That sets the
  // baseline: m1, at rowid 1, in thread t1 with subject Budget and chain a|c1, is what the last
  // run saw.
  ASSERT_TRUE(db.exec(
      "INSERT INTO messages (id, account, thread_id, subject, from_email, received_at, "
      "first_seen_at, chain_id) VALUES ('m1', 'a', 't1', 'Budget', 'x@y.z', '1', '1', 'a|c1'); "
      "INSERT INTO chains (id, account, key) VALUES ('a|c1', 'a', 'c1'); "
      "DELETE FROM chain_inputs_changed; DELETE FROM chains_changed;"));
  // The order matters, as each write meets the log entries left by those before it. The subject
  // change to Plans logs m1 with its old values; the upsert then moves m1 to t2, but the entry
  // keeps t1. m2 is inserted, given a chain and deleted, and its entry stays as it was first
  // written. Of the chain writes, the first title change logs a|c1 and the second finds it already
  // there.
  const char* const writes[] = {
      "UPDATE messages SET is_read = 1",         // not an input: no entry
      "UPDATE messages SET subject = 'Budget'",  // the same value: no entry
      "UPDATE messages SET subject = 'Plans'",
      "INSERT INTO messages (id, account, thread_id, subject, from_email, received_at, "
      "first_seen_at) VALUES ('m1', 'a', 't2', 'Later', 'x@y.z', '2', '2') "
      "ON CONFLICT(id) DO UPDATE SET thread_id = excluded.thread_id",
      "INSERT INTO messages (id, account, thread_id, from_email, received_at, first_seen_at) "
      "VALUES ('m2', 'a', 't3', 'x@y.z', '3', '3')",
      "UPDATE messages SET chain_id = 'a|c2' WHERE id = 'm2'",
      "DELETE FROM messages WHERE id = 'm2'",
      "UPDATE chains SET summary = 's'",  // not what the assignment reads of a chain
      "INSERT INTO chains (id, account, key, title) VALUES ('a|c1', 'a', 'c1', 'x') "
      "ON CONFLICT(id) DO UPDATE SET title = excluded.title",
      "UPDATE chains SET title = 'y'",
  };
  // Run one at a time, so that a refused statement is named in the failure.
  for (const char* write : writes) {
    auto done = db.exec(write);
    ASSERT_TRUE(done) << write << ": " << done.error();
  }
  // quote() puts text in quotation marks and writes a null as the word NULL, so the two cannot be
  // confused and no null swallows the joined line. Rowid 1 shows the values from before all the
  // writes. Rowid 2 has listed 0 and nulls, because m2 was unknown to the last run; the entry
  // outlives the message itself.
  EXPECT_EQ(column(db,
                   "SELECT message_rowid || ' ' || listed || ' ' || quote(account) || ' ' || "
                   "quote(thread_id) || ' ' || quote(subject) || ' ' || quote(chain_id) "
                   "FROM chain_inputs_changed ORDER BY message_rowid"),
            (std::vector<std::string>{"1 1 'a' 't1' 'Budget' 'a|c1'", "2 0 NULL NULL NULL NULL"}));
  // Two writes changed the title, yet the id is there once. The summary update alone would have
  // left this log empty.
  EXPECT_EQ(column(db, "SELECT id FROM chains_changed"), std::vector<std::string>{"a|c1"});

  // The assignment's own writes, made while its transaction holds an empty id there, are not.
  ASSERT_TRUE(
      db.exec("DELETE FROM chain_inputs_changed; DELETE FROM chains_changed; "
              "INSERT INTO chains_changed (id) VALUES (''); "
              "UPDATE messages SET chain_id = 'a|c3'; UPDATE chains SET title = 'z'; "
              "INSERT INTO chains (id, account, key) VALUES ('a|c3', 'a', 'c3')"));
  // The one row in chains_changed silences both logs, the one for messages as well. Whoever puts
  // it there has to take it out again before committing, or later changes would go unrecorded.
  EXPECT_EQ(value(db, "SELECT COUNT(*) FROM chain_inputs_changed"), "0");
  EXPECT_EQ(column(db, "SELECT quote(id) FROM chains_changed"), std::vector<std::string>{"''"});
}

// A digest of the full-text index's own pages: unchanged exactly when the index was not written.
std::string fts_pages(Connection& db) {
  // messages_fts_data is the table where FTS5 keeps its index as blobs. Row count, total length
  // and the blobs in hex are joined into one string, so any changed byte shows. On an empty table
  // SUM and group_concat give null, which COALESCE replaces to keep the result from becoming null
  // altogether.
  return value(db,
               "SELECT COUNT(*) || ':' || COALESCE(SUM(length(block)), 0) || ':' || "
               "COALESCE(group_concat(hex(block), ''), '') FROM messages_fts_data");
}

// Takes one message through insert, upsert, plain update, an update of unindexed columns and
// delete, checking the index after each. It runs on a new file and on a migrated one, because the
// triggers must work the same on an index that already holds older rows.
TEST(MessagesFts, StaysInStepWithEveryKindOfMessageWrite) {
  for (const char* script : {"", "v0.sql"}) {
    SCOPED_TRACE(*script ? script : "new file");
    TempFolder folder;
    auto path = folder / "index.sqlite3";
    if (*script) build_fixture(path, script);
    auto store = open_or_fail(path);
    ASSERT_TRUE(store);
    auto lock = lock_store(*store);
    Connection& db = lock->connection();
    // An index row has the rowid of its message, and the join relies on that. The join also drops
    // an index entry whose message is gone, so an empty result here does not prove the entry was
    // removed; expect_fts_consistent is called beside it after each write. The phrase is pasted
    // into the SQL and must not contain a single quote.
    auto matches = [&](std::string_view phrase) {
      return column(db,
                    "SELECT m.id FROM messages_fts JOIN messages m ON m.rowid = messages_fts.rowid "
                    "WHERE messages_fts MATCH '" +
                        std::string(phrase) + "' ORDER BY m.id");
    };
    // On a known id this updates the row in place, so the rowid stays and the update triggers run.
    // INSERT OR REPLACE would instead put in a new row with a new rowid, and by default SQLite
    // does not fire delete triggers for the row it replaces.
    constexpr std::string_view kUpsert = R"sql(
      INSERT INTO messages (id, account, thread_id, subject, from_email, from_name,
        received_at, snippet, body,
                            first_seen_at)
      VALUES (?1, 'me@example.com', 't', ?2, 'zoë@example.com', 'Zoë',
        '2024-07-01T00:00:00.000Z', ?3, ?4,
              '2024-07-01T00:00:01.000Z')
      ON CONFLICT (id) DO UPDATE SET subject = excluded.subject, snippet = excluded.snippet,
        body = excluded.body
    )sql";
    // The body is bound twice, as snippet and as body. An ASSERT inside a lambda leaves only the
    // lambda, so after a failed write the test goes on and the checks that follow may fail as
    // well.
    auto upsert = [&](std::string_view id, std::string_view subject, std::string_view body) {
      auto statement = db.prepare(kUpsert);
      ASSERT_TRUE(statement) << statement.error();
      ASSERT_TRUE(statement->bind_all(id, subject, body, body));
      auto ran = statement->run();
      ASSERT_TRUE(ran) << ran.error();
    };

    upsert("imap:new", "Quarterly café plans", "Let us meet at the café");
    expect_fts_consistent(db);
    EXPECT_EQ(matches("cafe"), std::vector<std::string>{"imap:new"});  // diacritics removed
    EXPECT_EQ(matches("zoe"), std::vector<std::string>{"imap:new"});

    // The same id again, so this takes the update path. The old words have to leave the index as
    // the new ones enter: cafe was in subject, snippet and body, and must be gone from all three.
    upsert("imap:new", "Quarterly budget plans", "Bring the spreadsheet");
    expect_fts_consistent(db);
    EXPECT_TRUE(matches("cafe").empty());
    EXPECT_EQ(matches("spreadsheet"), std::vector<std::string>{"imap:new"});

    // Changes the body alone; the snippet still reads "Bring the spreadsheet". A hit for slides
    // can therefore only come from the body column.
    ASSERT_TRUE(db.exec("UPDATE messages SET body = 'Bring the slides' WHERE id = 'imap:new'"));
    expect_fts_consistent(db);
    EXPECT_EQ(matches("slides"), std::vector<std::string>{"imap:new"});

    // Taken just before a write to columns that are not in the index. Rewriting the same text
    // would still leave the index consistent, so only the stored pages can tell that it was not
    // touched.
    const std::string pages = fts_pages(db);
    ASSERT_TRUE(
        db.exec("UPDATE messages SET is_read = 1, noise_class = 'human', chain_id = 'c' WHERE id = "
                "'imap:new'"));
    EXPECT_EQ(fts_pages(db), pages);
    expect_fts_consistent(db);

    ASSERT_TRUE(db.exec("DELETE FROM messages WHERE id = 'imap:new'"));
    expect_fts_consistent(db);
    EXPECT_TRUE(matches("slides").empty());
  }
}

// Tries pairs of inserts against the unique indexes, both pairs that must clash and pairs that
// look alike but must both be stored. All cases share one file, so their ids must not collide
// across cases.
TEST(Schema, UniqueIndexesRefuseOnlyTrueDuplicates) {
  TempFolder folder;
  auto store = open_or_fail(folder / "index.sqlite3");
  auto lock = lock_store(*store);
  Connection& db = lock->connection();
  struct Case {
    std::string name;
    std::string first;
    std::string second;
    std::string error;  // empty: both rows are stored
  };
  const std::string wa =
      "INSERT INTO wa_messages (id, session_jid, session_kind, chain_id, is_from_me, sent_at, "
      "msg_type, first_seen_at) VALUES ";
  // Stops inside the VALUES list; each case adds the message id, or NULL, and the closing bracket.
  const std::string note =
      "INSERT INTO notifications (at, kind, title, body, why, urgent, delivery, target, "
      "message_id) VALUES ('2024-01-01T00:00:00.000Z', 'mail', 't', 'b', 'w', 0, 'shown', "
      "'thread:x', ";
  const std::string gap =
      "INSERT INTO gaps (id, account, subject, question, created_at, updated_at) VALUES ";
  const std::string memory =
      "INSERT INTO memory_entries (id, account, namespace, path, summary, created_at, "
      "updated_at) VALUES ";
  // The key of a WhatsApp message is its chat and stanza id together: s1 fits into two chats,
  // while a second s2 in the same chat is refused even with another is_from_me. SQLite counts
  // nulls as distinct in a unique index, so notifications without a message and gaps without a
  // subject may repeat. The gap and memory pairs use different ids, g1 and g2 or e1 and e2, so
  // that the refusal comes from the index and not from the id.
  const Case cases[] = {
      {"stanza id in two chats", wa + "('s1', 'a@s.whatsapp.net', 'dm', 'wa:a', 0, 't', 0, 't')",
       wa + "('s1', 'b@s.whatsapp.net', 'dm', 'wa:b', 0, 't', 0, 't')", ""},
      {"stanza id twice in one chat",
       wa + "('s2', 'a@s.whatsapp.net', 'dm', 'wa:a', 0, 't', 0, 't')",
       wa + "('s2', 'a@s.whatsapp.net', 'dm', 'wa:a', 1, 't', 0, 't')",
       "UNIQUE constraint failed: wa_messages.session_jid, wa_messages.id"},
      {"notification per message", note + "'m1')", note + "'m1')",
       "UNIQUE constraint failed: notifications.message_id"},
      {"notifications without a message", note + "NULL)", note + "NULL)", ""},
      {"gap with a subject", gap + "('g1', 'me', 'ana', 'Who is Ana?', 't', 't')",
       gap + "('g2', 'me', 'ana', 'Who is Ana?', 't', 't')",
       "UNIQUE constraint failed: gaps.account, gaps.subject, gaps.question"},
      {"gaps without a subject", gap + "('g3', 'me', NULL, 'What do you do?', 't', 't')",
       gap + "('g4', 'me', NULL, 'What do you do?', 't', 't')", ""},
      {"memory path per account", memory + "('e1', 'me', 'people', 'people/ana', 's', 't', 't')",
       memory + "('e2', 'me', 'people', 'people/ana', 's', 't', 't')",
       "UNIQUE constraint failed: memory_entries.account, memory_entries.path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first row has to be stored, or a refused second row would prove nothing.
    ASSERT_TRUE(db.exec(c.first));
    auto second = db.exec(c.second);
    if (c.error.empty()) {
      EXPECT_TRUE(second) << second.error();
    } else {
      // error() is read only once the failure is certain. The text names the columns in the order
      // of the index, so it also shows which index refused the row.
      ASSERT_FALSE(second);
      EXPECT_EQ(second.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace kelm::store
