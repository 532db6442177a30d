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

namespace kelm::store {
namespace {

using testing::build_fixture;
using testing::column;
using testing::open_or_fail;
using testing::open_plain;
using testing::TempFolder;
using testing::value;

// Whitespace and case never matter to SQLite; an older program may have laid its statements out
// differently from ours.
std::string normalise_sql(std::string_view sql) {
  std::string out;
  bool pending_space = false;
  auto is_tight = [](char c) { return c == '(' || c == ')' || c == ',' || c == ';' || c == '='; };
  for (char c : sql) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      pending_space = true;
      continue;
    }
    if (pending_space && !out.empty() && !is_tight(out.back()) && !is_tight(c)) out += ' ';
    pending_space = false;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// One line per schema object: tables by their columns in order (name, type, not null, default,
// key), every other object by its normalised creation text.
std::vector<std::string> schema_of(Connection& connection) {
  std::vector<std::string> lines;
  auto objects =
      connection.prepare("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name");
  EXPECT_TRUE(objects) << objects.error();
  while (objects && *objects->step()) {
    std::string type = objects->text(0);
    std::string name = objects->text(1);
    std::string sql = objects->text(3);
    std::string line = type + " " + name + " on " + objects->text(2) + ":";
    if (type == "table") {
      auto columns = connection.prepare(
          "SELECT name, type, \"notnull\", COALESCE(dflt_value, '-'), pk FROM "
          "pragma_table_info(?1)");
      EXPECT_TRUE(columns) << columns.error();
      EXPECT_TRUE(columns->bind(1, name));
      while (*columns->step()) {
        line += " " + columns->text(0) + " " + columns->text(1) + " " + columns->text(2) + " " +
                columns->text(3) + " " + columns->text(4) + ";";
      }
      if (sql.starts_with("CREATE VIRTUAL")) line += " " + normalise_sql(sql);
    } else {
      line += " " + (objects->is_null(3) ? std::string("(automatic)") : normalise_sql(sql));
    }
    lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> without(std::vector<std::string> lines,
                                 const std::set<std::string>& names) {
  std::erase_if(lines, [&](const std::string& line) {
    for (const auto& name : names) {
      if (line.starts_with("index " + name + " ")) return true;
    }
    return false;
  });
  return lines;
}

void expect_same_schema(std::vector<std::string> got, std::vector<std::string> want) {
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  std::vector<std::string> missing;
  std::vector<std::string> extra;
  std::set_difference(want.begin(), want.end(), got.begin(), got.end(),
                      std::back_inserter(missing));
  std::set_difference(got.begin(), got.end(), want.begin(), want.end(), std::back_inserter(extra));
  for (const auto& line : missing) ADD_FAILURE() << "missing or different: " << line;
  for (const auto& line : extra) ADD_FAILURE() << "unexpected: " << line;
}

std::vector<std::string> new_file_schema() {
  TempFolder folder;
  auto store = open_or_fail(folder / "index.sqlite3");
  auto lock = lock_store(*store);
  return schema_of(lock->connection());
}

void expect_fts_consistent(Connection& connection) {
  // With rank 1 the check also compares the index with its content table, messages.
  auto checked =
      connection.exec("INSERT INTO messages_fts(messages_fts, rank) VALUES ('integrity-check', 1)");
  EXPECT_TRUE(checked) << checked.error();
}

std::string user_version(Connection& connection) {
  return value(connection, "PRAGMA user_version");
}

TEST(MigrateSchema, NewFileHasEveryTableIndexAndTrigger) {
  TempFolder folder;
  auto store = open_or_fail(folder / "nested" / "index.sqlite3");
  auto lock = lock_store(*store);
  Connection& db = lock->connection();

  EXPECT_EQ(user_version(db), "28");
  std::vector<std::string> tables = column(db,
                                           "SELECT name FROM sqlite_master WHERE type = 'table' "
                                           "AND name NOT LIKE 'messages\\_fts\\_%' ESCAPE '\\' "
                                           "ORDER BY name");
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

  std::vector<std::string> indexes = column(
      db, "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name");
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
  EXPECT_EQ(column(db, "SELECT name FROM pragma_table_info('messages_fts')"),
            (std::vector<std::string>{"subject", "body", "snippet", "from_name", "from_email"}));
}

TEST(MigrateSchema, ColumnsAddedByTheLadderEndTheirTablesInLadderOrder) {
  TempFolder folder;
  auto store = open_or_fail(folder / "index.sqlite3");
  auto lock = lock_store(*store);
  struct Case {
    std::string table;
    std::vector<std::string> tail;
  };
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
    EXPECT_EQ(std::vector<std::string>(names.end() - static_cast<std::ptrdiff_t>(c.tail.size()),
                                       names.end()),
              c.tail);
  }
}

// What each old file must hold after the migration: its rows, and the ladder's changes to them
// made exactly where the file's version was below the step.
struct FixtureCase {
  std::string script;
  std::vector<std::pair<std::string, std::vector<std::string>>> checks;  // query, its column
};

const std::vector<FixtureCase>& fixture_cases() {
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

TEST(MigrateSchema, EveryOldFileEndsWithTheSchemaOfANewFile) {
  const auto want = new_file_schema();
  for (const auto& c : fixture_cases()) {
    SCOPED_TRACE(c.script);
    TempFolder folder;
    auto path = folder / "index.sqlite3";
    build_fixture(path, c.script);
    auto store = open_or_fail(path);
    ASSERT_TRUE(store);
    auto lock = lock_store(*store);
    Connection& db = lock->connection();
    EXPECT_EQ(user_version(db), "28");
    expect_same_schema(schema_of(db), want);
    expect_fts_consistent(db);
    for (const auto& [query, rows] : c.checks) {
      SCOPED_TRACE(query);
      EXPECT_EQ(column(db, query), rows);
    }
  }
}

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

TEST(MigrateSchema, FileAtVersion22KeepsItsOldMessageIndexes) {
  TempFolder folder;
  auto path = folder / "index.sqlite3";
  build_fixture(path, "v22.sql");
  auto store = open_or_fail(path);
  ASSERT_TRUE(store);
  auto lock = lock_store(*store);
  Connection& db = lock->connection();

  EXPECT_EQ(user_version(db), "28");
  EXPECT_EQ(
      normalise_sql(value(db, "SELECT sql FROM sqlite_master WHERE name = 'messages_by_flags'")),
      "create index messages_by_flags on messages(is_read,is_starred)");
  EXPECT_EQ(
      normalise_sql(value(db, "SELECT sql FROM sqlite_master WHERE name = 'messages_by_thread'")),
      "create index messages_by_thread on messages(thread_id)");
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

    const std::string moved = obligation_fingerprint("me@example.com|deck-new", "Send the deck.");
    const std::string merged =
        obligation_fingerprint("me@example.com|contract", "Review the contract");
    const std::string orphan = obligation_fingerprint("me@example.com|call", "Call Bob");
    const std::string other_account = obligation_fingerprint("me@example.com|call-2", "Call Cy");
    std::vector<std::string> want = {
        moved + " me@example.com|deck-new Send the deck. 2024-04-01T09:01:00.000Z - - explicit",
        merged +
            " me@example.com|contract Review the contract 2024-03-30T09:01:00.000Z task-42 "
            "2024-04-03T10:00:00.000Z none",
        orphan + " me@example.com|call Call Bob 2024-04-04T09:01:00.000Z - - none",
        other_account + " me@example.com|call-2 Call Cy 2024-04-04T09:02:00.000Z - - none",
    };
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

TEST(MigrateSchema, FailedRekeyRollsBackAndLeavesTheVersion) {
  TempFolder folder;
  auto path = folder / "index.sqlite3";
  build_fixture(path, "v12.sql");
  {
    Connection db = open_plain(path);
    ASSERT_TRUE(
        db.exec(R"sql(CREATE TRIGGER refuse_settling BEFORE UPDATE OF chain_id ON obligations
      BEGIN SELECT RAISE(ABORT, 'obligations are read-only here'); END)sql"));
  }
  auto store = open_store(path);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error(), "cannot migrate index: obligations are read-only here");

  Connection db = open_plain(path);
  EXPECT_EQ(user_version(db), "12");
  EXPECT_EQ(column(db, "SELECT id FROM obligations ORDER BY id"),
            (std::vector<std::string>{"ob-moved", "ob-older", "ob-orphan", "ob-other-account",
                                      "ob-recent"}));
  EXPECT_EQ(column(db, "SELECT obligation_id FROM obligation_decisions ORDER BY rowid"),
            (std::vector<std::string>{"ob-moved", "ob-older", "ob-recent", "ob-older"}));
  // The steps before the re-keying stay applied; the next open runs them again harmlessly.
  EXPECT_EQ(
      value(db,
            "SELECT COUNT(*) FROM pragma_table_info('obligations') WHERE name = 'due_at_source'"),
      "0");
  ASSERT_TRUE(db.exec("DROP TRIGGER refuse_settling"));
  auto reopened = open_or_fail(path);
  auto lock = lock_store(*reopened);
  EXPECT_EQ(user_version(lock->connection()), "28");
  EXPECT_EQ(value(lock->connection(), "SELECT COUNT(*) FROM obligations"), "4");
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

// The logs note what the last run saw of a message once, whatever the statement that wrote it
// (an upsert among them, whose own conflict handling would overrule a trigger's OR IGNORE).
TEST(MigrateSchema, TheChainLogsKeepWhatTheLastRunSawOfEachMessageAndChain) {
  TempFolder folder;
  auto store = open_or_fail(folder / "index.sqlite3");
  auto lock = lock_store(*store);
  ASSERT_TRUE(lock) << lock.error();
  Connection& db = lock->connection();
  ASSERT_TRUE(db.exec(
      "INSERT INTO messages (id, account, thread_id, subject, from_email, received_at, "
      "first_seen_at, chain_id) VALUES ('m1', 'a', 't1', 'Budget', 'x@y.z', '1', '1', 'a|c1'); "
      "INSERT INTO chains (id, account, key) VALUES ('a|c1', 'a', 'c1'); "
      "DELETE FROM chain_inputs_changed; DELETE FROM chains_changed;"));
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
  for (const char* write : writes) {
    auto done = db.exec(write);
    ASSERT_TRUE(done) << write << ": " << done.error();
  }
  EXPECT_EQ(column(db,
                   "SELECT message_rowid || ' ' || listed || ' ' || quote(account) || ' ' || "
                   "quote(thread_id) || ' ' || quote(subject) || ' ' || quote(chain_id) "
                   "FROM chain_inputs_changed ORDER BY message_rowid"),
            (std::vector<std::string>{"1 1 'a' 't1' 'Budget' 'a|c1'", "2 0 NULL NULL NULL NULL"}));
  EXPECT_EQ(column(db, "SELECT id FROM chains_changed"), std::vector<std::string>{"a|c1"});

  // The assignment's own writes, made while its transaction holds an empty id there, are not.
  ASSERT_TRUE(
      db.exec("DELETE FROM chain_inputs_changed; DELETE FROM chains_changed; "
              "INSERT INTO chains_changed (id) VALUES (''); "
              "UPDATE messages SET chain_id = 'a|c3'; UPDATE chains SET title = 'z'; "
              "INSERT INTO chains (id, account, key) VALUES ('a|c3', 'a', 'c3')"));
  EXPECT_EQ(value(db, "SELECT COUNT(*) FROM chain_inputs_changed"), "0");
  EXPECT_EQ(column(db, "SELECT quote(id) FROM chains_changed"), std::vector<std::string>{"''"});
}

// A digest of the full-text index's own pages: unchanged exactly when the index was not written.
std::string fts_pages(Connection& db) {
  return value(db,
               "SELECT COUNT(*) || ':' || COALESCE(SUM(length(block)), 0) || ':' || "
               "COALESCE(group_concat(hex(block), ''), '') FROM messages_fts_data");
}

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
    auto matches = [&](std::string_view phrase) {
      return column(db,
                    "SELECT m.id FROM messages_fts JOIN messages m ON m.rowid = messages_fts.rowid "
                    "WHERE messages_fts MATCH '" +
                        std::string(phrase) + "' ORDER BY m.id");
    };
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

    upsert("imap:new", "Quarterly budget plans", "Bring the spreadsheet");
    expect_fts_consistent(db);
    EXPECT_TRUE(matches("cafe").empty());
    EXPECT_EQ(matches("spreadsheet"), std::vector<std::string>{"imap:new"});

    ASSERT_TRUE(db.exec("UPDATE messages SET body = 'Bring the slides' WHERE id = 'imap:new'"));
    expect_fts_consistent(db);
    EXPECT_EQ(matches("slides"), std::vector<std::string>{"imap:new"});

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
  const std::string note =
      "INSERT INTO notifications (at, kind, title, body, why, urgent, delivery, target, "
      "message_id) VALUES ('2024-01-01T00:00:00.000Z', 'mail', 't', 'b', 'w', 0, 'shown', "
      "'thread:x', ";
  const std::string gap =
      "INSERT INTO gaps (id, account, subject, question, created_at, updated_at) VALUES ";
  const std::string memory =
      "INSERT INTO memory_entries (id, account, namespace, path, summary, created_at, "
      "updated_at) VALUES ";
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
    ASSERT_TRUE(db.exec(c.first));
    auto second = db.exec(c.second);
    if (c.error.empty()) {
      EXPECT_TRUE(second) << second.error();
    } else {
      ASSERT_FALSE(second);
      EXPECT_EQ(second.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace kelm::store
