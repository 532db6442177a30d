#include "store/schema.h"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "core/text.h"
#include "store/rekey.h"
#include "store/store.h"

namespace kelm::store {

namespace {

// When a statement of the steps is passed over instead of run. The schema is asked before the
// statement runs, never SQLite's error text afterwards (its words are no contract): kAbort runs
// every statement and stops at any failure.
struct Skip {
  bool column_there = false;    // an ADD COLUMN whose table already has the column
  bool table_missing = false;   // a statement on a table the file does not have
  bool column_missing = false;  // a statement naming a column its table does not have
};
constexpr Skip kAbort{};
constexpr Skip kDuplicateColumn{.column_there = true};
constexpr Skip kNoSuchColumn{.column_missing = true};
constexpr Skip kDuplicateColumnOrNoTable{.column_there = true, .table_missing = true};
constexpr Skip kNoSuchColumnOrTable{.table_missing = true, .column_missing = true};
constexpr Skip kNoSuch = kNoSuchColumnOrTable;

// The object a statement creates when it is missing or drops when it is there: its kind as the
// schema table writes it ("table", "index", "trigger", "view") and its name in lower case.
struct ObjectStep {
  bool creates = false;
  std::string type;
  std::string name;
};

bool is_sql_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The statement's next word in lower case: a run of name characters after white space.
std::string next_word(std::string_view sql, std::size_t& at) {
  while (at < sql.size() && is_ascii_space(sql[at])) ++at;
  const std::size_t start = at;
  while (at < sql.size() && is_sql_name_char(sql[at])) ++at;
  return ascii_lower(sql.substr(start, at - start));
}

// The object step of "CREATE [UNIQUE] INDEX | [VIRTUAL] TABLE | TRIGGER | VIEW IF NOT EXISTS name"
// and "DROP INDEX | TABLE | TRIGGER | VIEW IF EXISTS name"; none for any other statement, and for a
// name that is quoted or qualified by a schema.
std::optional<ObjectStep> object_step(std::string_view sql) {
  std::size_t at = 0;
  ObjectStep step;
  const std::string verb = next_word(sql, at);
  if (verb != "create" && verb != "drop") return std::nullopt;
  step.creates = verb == "create";
  std::string kind = next_word(sql, at);
  if (step.creates && kind == "unique") {
    kind = next_word(sql, at);
    if (kind != "index") return std::nullopt;
  } else if (step.creates && kind == "virtual") {
    kind = next_word(sql, at);
    if (kind != "table") return std::nullopt;
  }
  if (kind != "index" && kind != "table" && kind != "trigger" && kind != "view")
    return std::nullopt;
  step.type = kind;
  if (next_word(sql, at) != "if") return std::nullopt;
  if (step.creates && next_word(sql, at) != "not") return std::nullopt;
  if (next_word(sql, at) != "exists") return std::nullopt;
  step.name = next_word(sql, at);
  if (step.name.empty()) return std::nullopt;
  if (at < sql.size() && !is_ascii_space(sql[at]) && sql[at] != '(') return std::nullopt;
  return step;
}

constexpr std::string_view kSchemaObjects = "SELECT type, name FROM sqlite_master";

// The file's connection as the schema steps see it. Applying, every statement runs. Checking, on
// a file at the current version, nothing is written: a statement whose work the file already
// shows passes (a CREATE ... IF NOT EXISTS of an object it has under the same kind, a DROP ... IF
// EXISTS of one it lacks; SQLite does nothing for either), and any other statement, or a repair
// whose test finds work, marks the file as wanting the steps applied. Reads run either way.
class StepConnection {
 public:
  enum class Mode : std::uint8_t { kApply, kCheck };
  StepConnection(Connection& connection, Mode mode) : connection_(connection), mode_(mode) {}

  Connection& raw() { return connection_; }
  bool checking() const { return mode_ == Mode::kCheck; }

  // Reads the schema table once, for the checks.
  Result<void> read_objects() {
    KELM_TRY(auto statement, connection_.prepare(kSchemaObjects));
    while (true) {
      KELM_TRY(bool row, statement.step());
      if (!row) break;
      std::string type = statement.text(0);
      std::string name = statement.text(1);
      objects_.emplace(type, ascii_lower(name));
      named_objects_.emplace(std::move(type), std::move(name));
    }
    return ok();
  }

  // Whether the file holds every table named, compared as the schema table spells them. Checking,
  // from the schema table as read once: asking it again for each name cost a scan of every
  // object per name on every open.
  Result<bool> holds_tables(std::span<const std::string_view> names) {
    if (!checking()) return store::holds_tables(connection_, names);
    for (std::string_view name : names) {
      if (!named_objects_.contains({"table", std::string(name)})) return false;
    }
    return true;
  }

  // Checking: notes that the file wants the statement run, unless running it would do nothing.
  void check(std::string_view sql) {
    const auto step = object_step(sql);
    if (!step) {
      wanted_ = true;
      return;
    }
    const bool present = objects_.contains({step->type, step->name});
    if (present != step->creates) wanted_ = true;
  }
  // Checking: notes that a repair found work to do.
  void want() { wanted_ = true; }
  bool wanted() const { return wanted_; }

 private:
  Connection& connection_;
  Mode mode_;
  bool wanted_ = false;
  std::set<std::pair<std::string, std::string>> objects_;  // (type, lower-case name)
  std::set<std::pair<std::string, std::string>> named_objects_;  // (type, name as stored)
};

// What a statement of the steps names: the table it works on, the column an ADD COLUMN adds, and
// the columns it reads. Only the forms the steps write are read ("ALTER TABLE t ADD COLUMN c ...",
// "CREATE [UNIQUE] INDEX IF NOT EXISTS i ON t(...) [WHERE ...]", "UPDATE t SET ..."); none for
// any other statement, which always runs.
struct StatementNames {
  std::string table;
  std::optional<std::string> added_column;
  std::vector<std::string> columns;
};

// The names in the rest of a statement that stand for columns: every bare name that is not an SQL
// keyword, not a function (a name before "("), not a rowid alias, and not inside a string literal.
std::vector<std::string> column_names(std::string_view sql, std::size_t at) {
  std::vector<std::string> names;
  while (at < sql.size()) {
    const char c = sql[at];
    if (c == '\'') {
      // A literal ends at a quote not doubled.
      for (++at; at < sql.size(); ++at) {
        if (sql[at] != '\'') continue;
        if (at + 1 < sql.size() && sql[at + 1] == '\'') {
          ++at;
          continue;
        }
        break;
      }
      ++at;
      continue;
    }
    if (!is_sql_name_char(c)) {
      ++at;
      continue;
    }
    const std::size_t start = at;
    while (at < sql.size() && is_sql_name_char(sql[at])) ++at;
    const std::string_view name = sql.substr(start, at - start);
    std::size_t next = at;
    while (next < sql.size() && is_ascii_space(sql[next])) ++next;
    const bool number = name[0] >= '0' && name[0] <= '9';
    const bool function = next < sql.size() && sql[next] == '(';
    const std::string lower = ascii_lower(name);
    const bool rowid = lower == "rowid" || lower == "oid" || lower == "_rowid_";
    const bool keyword = sqlite3_keyword_check(name.data(), static_cast<int>(name.size())) != 0;
    if (!number && !function && !rowid && !keyword) names.emplace_back(lower);
  }
  return names;
}

std::optional<StatementNames> statement_names(std::string_view sql) {
  std::size_t at = 0;
  StatementNames names;
  const std::string verb = next_word(sql, at);
  if (verb == "alter") {
    if (next_word(sql, at) != "table") return std::nullopt;
    names.table = next_word(sql, at);
    if (next_word(sql, at) != "add") return std::nullopt;
    std::string column = next_word(sql, at);
    if (column == "column") column = next_word(sql, at);
    if (names.table.empty() || column.empty()) return std::nullopt;
    names.added_column = std::move(column);
    return names;
  }
  if (verb == "update") {
    names.table = next_word(sql, at);
    if (names.table.empty() || next_word(sql, at) != "set") return std::nullopt;
    names.columns = column_names(sql, at);
    return names;
  }
  if (verb != "create") return std::nullopt;
  std::string kind = next_word(sql, at);
  if (kind == "unique") kind = next_word(sql, at);
  if (kind != "index" || next_word(sql, at) != "if" || next_word(sql, at) != "not" ||
      next_word(sql, at) != "exists" || next_word(sql, at).empty() || next_word(sql, at) != "on") {
    return std::nullopt;
  }
  names.table = next_word(sql, at);
  if (names.table.empty()) return std::nullopt;
  names.columns = column_names(sql, at);
  return names;
}

constexpr std::string_view kTableColumns = "SELECT lower(name) FROM pragma_table_info(?1)";

Result<std::set<std::string>> table_columns(Connection& connection, std::string_view table) {
  KELM_TRY(auto statement, connection.prepare(kTableColumns));
  KELM_TRY_VOID(statement.bind_all(table));
  std::set<std::string> columns;
  while (true) {
    KELM_TRY(bool row, statement.step());
    if (!row) break;
    columns.insert(statement.text(0));
  }
  return columns;
}

// Whether the rule passes the statement over, as the file's schema stands now. A table without
// columns is one the file does not have.
Result<bool> passed_over(Connection& connection, std::string_view sql, Skip skip) {
  if (!skip.column_there && !skip.table_missing && !skip.column_missing) return false;
  const auto names = statement_names(sql);
  if (!names) return false;
  KELM_TRY(auto columns, table_columns(connection, names->table));
  if (columns.empty()) return skip.table_missing;
  if (names->added_column) return skip.column_there && columns.contains(*names->added_column);
  if (!skip.column_missing) return false;
  for (const std::string& column : names->columns) {
    if (!columns.contains(column)) return true;
  }
  return false;
}

// Runs each statement by itself, in order, unless the rule passes it over.
Result<void> run_each(StepConnection& connection, std::span<const std::string_view> statements,
                      Skip skip) {
  for (std::string_view sql : statements) {
    if (connection.checking()) {
      connection.check(sql);
      continue;
    }
    KELM_TRY(const bool passed, passed_over(connection.raw(), sql, skip));
    if (passed) continue;
    KELM_TRY_VOID(connection.raw().exec(sql));
  }
  return ok();
}

Result<void> run_one(StepConnection& connection, std::string_view sql, Skip skip) {
  return run_each(connection, std::span<const std::string_view>(&sql, 1), skip);
}

// The narrow full-text update trigger. The creation batch creates it from this same text, so the
// repair below and a new file always agree on its definition.
constexpr std::string_view kFtsUpdateTrigger = R"sql(CREATE TRIGGER messages_fts_update
  AFTER UPDATE OF subject, body, snippet, from_name, from_email ON messages BEGIN
    INSERT INTO messages_fts(messages_fts, rowid, subject, body, snippet, from_name, from_email)
      VALUES ('delete', old.rowid, old.subject, old.body, old.snippet,
              old.from_name, old.from_email);
    INSERT INTO messages_fts(rowid, subject, body, snippet, from_name, from_email)
      VALUES (new.rowid, new.subject, new.body, new.snippet, new.from_name, new.from_email);
  END)sql";

constexpr std::string_view kCreateTrigger = "CREATE TRIGGER ";

std::string create_trigger_if_missing(std::string_view create_trigger) {
  std::string sql = "CREATE TRIGGER IF NOT EXISTS ";
  sql += create_trigger.substr(kCreateTrigger.size());
  return sql;
}

// Tables carry every column of the current schema: on a new file the ladder's ALTERs then find
// their column there and are passed over. Columns that the ladder appends to older files sit at
// the end of their tables in ladder order, so a migrated file and a new one have the same columns
// in the same order.
constexpr std::string_view kMainBatchHead[] = {
    R"sql(CREATE TABLE IF NOT EXISTS messages (
      rowid INTEGER PRIMARY KEY,
      id TEXT NOT NULL UNIQUE,
      account TEXT NOT NULL,
      thread_id TEXT NOT NULL,
      chain_id TEXT,
      subject TEXT,
      from_email TEXT NOT NULL,
      from_name TEXT,
      to_emails TEXT,
      cc_emails TEXT,
      received_at TEXT NOT NULL,
      snippet TEXT,
      body TEXT,
      body_stored_at TEXT,
      server_body_state TEXT,
      body_purged_at TEXT,
      detail_fetched_at TEXT,
      is_read INTEGER NOT NULL DEFAULT 0,
      is_starred INTEGER NOT NULL DEFAULT 0,
      has_attachments INTEGER NOT NULL DEFAULT 0,
      importance REAL,
      intent TEXT,
      urgency TEXT,
      needs_reply INTEGER,
      analysis_summary TEXT,
      first_seen_at TEXT NOT NULL,
      direction TEXT,
      noise_class TEXT,
      body_html TEXT,
      bulk INTEGER,
      gmail_category TEXT
    ))sql",
    R"sql(CREATE INDEX IF NOT EXISTS messages_by_time ON messages(received_at DESC))sql",
    R"sql(CREATE INDEX IF NOT EXISTS messages_by_chain ON messages(chain_id, received_at))sql",
    R"sql(CREATE INDEX IF NOT EXISTS messages_by_sender
      ON messages(from_email, received_at DESC))sql",
    R"sql(CREATE INDEX IF NOT EXISTS messages_by_account ON messages(account))sql",
    R"sql(CREATE INDEX IF NOT EXISTS messages_wanting_body ON messages(received_at)
      WHERE body IS NULL AND detail_fetched_at IS NULL)sql",
    R"sql(CREATE TABLE IF NOT EXISTS chains (
      id TEXT PRIMARY KEY,
      account TEXT NOT NULL,
      key TEXT NOT NULL,
      title TEXT,
      message_count INTEGER NOT NULL DEFAULT 0,
      first_message_at TEXT,
      last_message_at TEXT,
      summary TEXT,
      summary_through_at TEXT,
      summary_model TEXT,
      summary_updated_at TEXT,
      summarised_count INTEGER,
      extracted_through_at TEXT,
      extracted_at TEXT,
      extracted_model TEXT
    ))sql",
    R"sql(CREATE INDEX IF NOT EXISTS chains_by_time ON chains(last_message_at DESC))sql",
    R"sql(CREATE TABLE IF NOT EXISTS sync_state (
      key TEXT PRIMARY KEY,
      value TEXT NOT NULL,
      updated_at TEXT NOT NULL
    ))sql",
    R"sql(CREATE TABLE IF NOT EXISTS model_usage (
      day TEXT NOT NULL,
      provider TEXT NOT NULL,
      flavour TEXT NOT NULL,
      input_tokens INTEGER NOT NULL DEFAULT 0,
      output_tokens INTEGER NOT NULL DEFAULT 0,
      calls INTEGER NOT NULL DEFAULT 0,
      PRIMARY KEY (day, provider, flavour)
    ))sql",
    R"sql(CREATE TABLE IF NOT EXISTS agents (
      id TEXT PRIMARY KEY,
      account TEXT NOT NULL,
      name TEXT NOT NULL,
      role TEXT NOT NULL,
      remit TEXT NOT NULL,
      prompt TEXT NOT NULL,
      tier TEXT NOT NULL,
      route TEXT NOT NULL,
      model TEXT,
      can_create_agents INTEGER NOT NULL DEFAULT 0,
      parent_id TEXT,
      depth INTEGER NOT NULL DEFAULT 0,
      created_by TEXT NOT NULL,
      created_at TEXT NOT NULL,
      updated_at TEXT NOT NULL,
      archived_at TEXT,
      remote_id TEXT,
      approved_at TEXT
    ))sql",
    R"sql(CREATE INDEX IF NOT EXISTS agents_by_account ON agents(account, archived_at))sql",
    R"sql(CREATE INDEX IF NOT EXISTS agents_by_parent ON agents(parent_id))sql",
    // External content: the index keeps no copy of the text and points back into messages.
    R"sql(CREATE VIRTUAL TABLE IF NOT EXISTS messages_fts USING fts5(
      subject, body, snippet, from_name, from_email,
      content='messages', content_rowid='rowid', tokenize='unicode61 remove_diacritics 2'
    ))sql",
    R"sql(CREATE TRIGGER IF NOT EXISTS messages_fts_insert AFTER INSERT ON messages BEGIN
      INSERT INTO messages_fts(rowid, subject, body, snippet, from_name, from_email)
        VALUES (new.rowid, new.subject, new.body, new.snippet, new.from_name, new.from_email);
    END)sql",
    R"sql(CREATE TRIGGER IF NOT EXISTS messages_fts_delete AFTER DELETE ON messages BEGIN
      INSERT INTO messages_fts(messages_fts, rowid, subject, body, snippet, from_name, from_email)
        VALUES ('delete', old.rowid, old.subject, old.body, old.snippet,
                old.from_name, old.from_email);
    END)sql",
};

// After messages_fts_update, which runs between the head and the tail.
constexpr std::string_view kMainBatchTail[] = {
    // due_at_source and addressed sit at the end: older files receive addressed (step 4) before
    // due_at_source (step 14).
    R"sql(CREATE TABLE IF NOT EXISTS obligations (
      id TEXT PRIMARY KEY,
      account TEXT NOT NULL,
      chain_id TEXT NOT NULL,
      action_text TEXT NOT NULL,
      evidence_quote TEXT NOT NULL,
      evidence_message_id TEXT NOT NULL,
      owed_by TEXT NOT NULL,
      ball_in_court TEXT NOT NULL,
      due_raw TEXT,
      due_at TEXT,
      confidence REAL NOT NULL,
      first_seen_at TEXT NOT NULL,
      last_seen_at TEXT NOT NULL,
      promoted_task_id TEXT,
      promoted_at TEXT,
      addressed TEXT,
      due_at_source TEXT
    ))sql",
    R"sql(CREATE INDEX IF NOT EXISTS obligations_by_chain ON obligations(chain_id))sql",
    R"sql(CREATE INDEX IF NOT EXISTS obligations_by_account
      ON obligations(account, last_seen_at DESC))sql",
    R"sql(CREATE INDEX IF NOT EXISTS obligations_promoted ON obligations(promoted_task_id)
      WHERE promoted_task_id IS NOT NULL)sql",
    R"sql(CREATE TABLE IF NOT EXISTS obligation_decisions (
      rowid INTEGER PRIMARY KEY,
      obligation_id TEXT NOT NULL,
      verdict TEXT NOT NULL,
      source TEXT NOT NULL,
      note TEXT,
      housekeeping INTEGER NOT NULL DEFAULT 0,
      at TEXT NOT NULL
    ))sql",
    R"sql(CREATE INDEX IF NOT EXISTS obligation_decisions_log
      ON obligation_decisions(obligation_id, at, rowid))sql",
    R"sql(CREATE TABLE IF NOT EXISTS extractions (
      rowid INTEGER PRIMARY KEY,
      account TEXT NOT NULL,
      chain_id TEXT NOT NULL,
      action_text TEXT,
      evidence_quote TEXT,
      accepted INTEGER NOT NULL,
      guard TEXT,
      model TEXT NOT NULL,
      at TEXT NOT NULL
    ))sql",
    R"sql(CREATE TABLE IF NOT EXISTS chat_threads (
      id TEXT PRIMARY KEY,
      account TEXT NOT NULL,
      agent_id TEXT NOT NULL,
      title TEXT NOT NULL,
      created_at TEXT NOT NULL,
      updated_at TEXT NOT NULL
    ))sql",
    R"sql(CREATE INDEX IF NOT EXISTS chat_threads_by_agent
      ON chat_threads(agent_id, updated_at DESC))sql",
    R"sql(CREATE TABLE IF NOT EXISTS chat_messages (
      rowid INTEGER PRIMARY KEY,
      thread_id TEXT NOT NULL,
      role TEXT NOT NULL,
      text TEXT NOT NULL,
      model TEXT,
      ms INTEGER,
      tools TEXT,
      proposals TEXT,
      error INTEGER NOT NULL DEFAULT 0,
      stopped INTEGER NOT NULL DEFAULT 0,
      at TEXT NOT NULL
    ))sql",
    R"sql(CREATE INDEX IF NOT EXISTS chat_messages_by_thread
      ON chat_messages(thread_id, rowid))sql",
    R"sql(CREATE TABLE IF NOT EXISTS task_chain (
      task_id TEXT PRIMARY KEY,
      no_progress_runs INTEGER NOT NULL DEFAULT 0,
      auto_attempts INTEGER NOT NULL DEFAULT 0,
      last_run_at TEXT,
      next_allowed_at TEXT,
      leased_until TEXT,
      attempts INTEGER NOT NULL DEFAULT 0,
      last_error TEXT,
      updated_at TEXT NOT NULL,
      agent_id TEXT,
      model TEXT,
      title TEXT,
      description TEXT,
      baton TEXT,
      deadline TEXT
    ))sql",
    R"sql(CREATE INDEX IF NOT EXISTS task_chain_due ON task_chain(next_allowed_at))sql",
    R"sql(CREATE TABLE IF NOT EXISTS task_runs (
      task_id TEXT PRIMARY KEY,
      agent_id TEXT NOT NULL,
      agent_name TEXT NOT NULL,
      model TEXT NOT NULL,
      output TEXT NOT NULL,
      status TEXT NOT NULL,
      finished_at TEXT NOT NULL,
      ms INTEGER,
      tps REAL,
      error TEXT,
      tools TEXT,
      thread TEXT,
      assessment TEXT,
      updated_at TEXT NOT NULL
    ))sql",
    R"sql(CREATE TABLE IF NOT EXISTS task_holders (
      task_id TEXT PRIMARY KEY,
      agent_id TEXT NOT NULL,
      updated_at TEXT NOT NULL
    ))sql",
    R"sql(CREATE INDEX IF NOT EXISTS extractions_by_guard ON extractions(guard, at DESC))sql",
    R"sql(CREATE INDEX IF NOT EXISTS extractions_by_chain ON extractions(chain_id, at DESC))sql",
    R"sql(CREATE TABLE IF NOT EXISTS facts (
      rowid INTEGER PRIMARY KEY,
      event TEXT NOT NULL,
      name TEXT,
      n INTEGER,
      ms INTEGER,
      at TEXT NOT NULL,
      trace_id TEXT,
      span_id TEXT,
      parent_id TEXT,
      exported_at TEXT,
      tokens_in INTEGER,
      tokens_out INTEGER
    ))sql",
    // The trace columns are not indexed here: this batch also runs on files whose facts table
    // predates them, and an index on a missing column is an error. Step 6 indexes them.
    R"sql(CREATE INDEX IF NOT EXISTS facts_by_time ON facts(at DESC))sql",
    R"sql(CREATE INDEX IF NOT EXISTS facts_by_event ON facts(event, at DESC))sql",
    R"sql(CREATE TABLE IF NOT EXISTS mail_accounts (
      id TEXT PRIMARY KEY,
      provider TEXT NOT NULL,
      address TEXT NOT NULL,
      display_name TEXT,
      auth_ref TEXT NOT NULL,
      cursor_json TEXT,
      created_at TEXT NOT NULL,
      last_sync_at TEXT,
      imap_server TEXT
    ))sql",
    R"sql(CREATE TABLE IF NOT EXISTS integrations (
      id TEXT PRIMARY KEY,
      enabled INTEGER NOT NULL DEFAULT 0,
      opted_in_at TEXT,
      revoked_at TEXT
    ))sql",
    R"sql(CREATE TABLE IF NOT EXISTS wa_messages (
      rowid INTEGER PRIMARY KEY,
      id TEXT NOT NULL,
      session_jid TEXT NOT NULL,
      session_kind TEXT NOT NULL,
      session_name TEXT,
      chain_id TEXT NOT NULL,
      sender_jid TEXT,
      sender_name TEXT,
      is_from_me INTEGER NOT NULL,
      sent_at TEXT NOT NULL,
      msg_type INTEGER NOT NULL,
      text TEXT,
      first_seen_at TEXT NOT NULL
    ))sql",
    // A stanza id is unique within a chat, not across chats.
    R"sql(CREATE UNIQUE INDEX IF NOT EXISTS wa_messages_identity
      ON wa_messages(session_jid, id))sql",
    R"sql(CREATE INDEX IF NOT EXISTS wa_messages_by_chain ON wa_messages(chain_id, sent_at))sql",
    R"sql(CREATE INDEX IF NOT EXISTS wa_messages_by_time ON wa_messages(sent_at DESC))sql",
    R"sql(CREATE TABLE IF NOT EXISTS memory_entries (
      id TEXT PRIMARY KEY,
      account TEXT NOT NULL,
      namespace TEXT NOT NULL,
      path TEXT NOT NULL,
      summary TEXT NOT NULL,
      created_at TEXT NOT NULL,
      updated_at TEXT NOT NULL,
      forgotten_at TEXT
    ))sql",
    R"sql(CREATE UNIQUE INDEX IF NOT EXISTS memory_entries_path
      ON memory_entries(account, path))sql",
    R"sql(CREATE INDEX IF NOT EXISTS memory_entries_ns ON memory_entries(account, namespace))sql",
    R"sql(CREATE TABLE IF NOT EXISTS memory_decisions (
      rowid INTEGER PRIMARY KEY,
      entry_id TEXT NOT NULL,
      state TEXT NOT NULL,
      source TEXT NOT NULL,
      detail TEXT,
      quote TEXT,
      at TEXT NOT NULL
    ))sql",
    R"sql(CREATE INDEX IF NOT EXISTS memory_decisions_log
      ON memory_decisions(entry_id, at, rowid))sql",
    R"sql(CREATE TABLE IF NOT EXISTS gaps (
      id TEXT PRIMARY KEY,
      account TEXT NOT NULL,
      subject TEXT,
      question TEXT NOT NULL,
      attempts TEXT,
      created_at TEXT NOT NULL,
      updated_at TEXT NOT NULL,
      answered_at TEXT,
      dismissed_at TEXT
    ))sql",
    R"sql(CREATE UNIQUE INDEX IF NOT EXISTS gaps_identity ON gaps(account, subject, question))sql",
    R"sql(CREATE INDEX IF NOT EXISTS gaps_open ON gaps(account)
      WHERE answered_at IS NULL AND dismissed_at IS NULL)sql",
    R"sql(CREATE TABLE IF NOT EXISTS generated_docs (
      kind TEXT NOT NULL,
      id TEXT NOT NULL,
      for_date TEXT,
      data TEXT NOT NULL,
      generated_at TEXT NOT NULL,
      updated_at TEXT NOT NULL,
      PRIMARY KEY (kind, id)
    ))sql",
    R"sql(CREATE TABLE IF NOT EXISTS debug_calls (
      id INTEGER PRIMARY KEY,
      at TEXT NOT NULL,
      kind TEXT NOT NULL,
      method TEXT,
      path TEXT,
      host TEXT,
      status INTEGER,
      ok INTEGER NOT NULL,
      duration_ms INTEGER NOT NULL,
      model TEXT,
      route TEXT,
      sent TEXT,
      response TEXT,
      error TEXT,
      redacted INTEGER NOT NULL DEFAULT 0
    ))sql",
    R"sql(CREATE INDEX IF NOT EXISTS debug_calls_by_kind ON debug_calls(kind, id DESC))sql",
    R"sql(CREATE TABLE IF NOT EXISTS notifications (
      id INTEGER PRIMARY KEY,
      at TEXT NOT NULL,
      kind TEXT NOT NULL,
      title TEXT NOT NULL,
      body TEXT NOT NULL,
      why TEXT NOT NULL,
      urgent INTEGER NOT NULL,
      delivery TEXT NOT NULL,
      target TEXT NOT NULL,
      message_id TEXT,
      opened_at TEXT,
      released_at TEXT
    ))sql",
    R"sql(CREATE INDEX IF NOT EXISTS notifications_by_time ON notifications(id DESC))sql",
    R"sql(CREATE UNIQUE INDEX IF NOT EXISTS notifications_once_per_message
      ON notifications(message_id)
      WHERE message_id IS NOT NULL)sql",
};

Result<void> run_main_batch(StepConnection& connection) {
  KELM_TRY_VOID(run_each(connection, kMainBatchHead, kAbort));
  KELM_TRY_VOID(run_one(connection, create_trigger_if_missing(kFtsUpdateTrigger), kAbort));
  return run_each(connection, kMainBatchTail, kAbort);
}

constexpr std::string_view kQuestsBatch[] = {
    R"sql(CREATE TABLE IF NOT EXISTS quests (
      id TEXT PRIMARY KEY,
      account TEXT NOT NULL,
      title TEXT NOT NULL,
      goal TEXT NOT NULL,
      done_when TEXT,
      folder TEXT NOT NULL,
      status TEXT NOT NULL,
      reason TEXT,
      baton TEXT,
      runs INTEGER NOT NULL DEFAULT 0,
      failures INTEGER NOT NULL DEFAULT 0,
      spent_ms INTEGER NOT NULL DEFAULT 0,
      budget_ms INTEGER,
      max_runs INTEGER NOT NULL,
      next_at TEXT,
      leased_until TEXT,
      created_at TEXT NOT NULL,
      updated_at TEXT NOT NULL,
      finished_at TEXT
    ))sql",
    R"sql(CREATE INDEX IF NOT EXISTS quests_due ON quests(next_at) WHERE status = 'running')sql",
    R"sql(CREATE TABLE IF NOT EXISTS quest_runs (
      id INTEGER PRIMARY KEY,
      quest_id TEXT NOT NULL,
      n INTEGER NOT NULL,
      started_at TEXT NOT NULL,
      finished_at TEXT NOT NULL,
      ms INTEGER NOT NULL,
      outcome TEXT NOT NULL,
      excerpt TEXT
    ))sql",
    R"sql(CREATE INDEX IF NOT EXISTS quest_runs_by_quest ON quest_runs(quest_id, n DESC))sql",
};

constexpr std::string_view kErasBatch[] = {
    R"sql(CREATE TABLE IF NOT EXISTS eras (
      id TEXT PRIMARY KEY,
      account TEXT NOT NULL,
      kind TEXT NOT NULL,
      subject TEXT NOT NULL,
      title TEXT NOT NULL,
      summary TEXT,
      follows_id TEXT,
      created_at TEXT NOT NULL
    ))sql",
    R"sql(CREATE INDEX IF NOT EXISTS eras_by_account ON eras(account))sql",
    R"sql(CREATE TABLE IF NOT EXISTS era_evidence (
      chain_id TEXT PRIMARY KEY,
      era_id TEXT NOT NULL,
      linked_at TEXT NOT NULL
    ))sql",
    R"sql(CREATE INDEX IF NOT EXISTS era_evidence_by_era ON era_evidence(era_id))sql",
    R"sql(CREATE TABLE IF NOT EXISTS era_considered (
      chain_id TEXT PRIMARY KEY,
      through TEXT,
      at TEXT NOT NULL
    ))sql",
    R"sql(CREATE TABLE IF NOT EXISTS era_decisions (
      rowid INTEGER PRIMARY KEY,
      era_id TEXT NOT NULL,
      verdict TEXT NOT NULL,
      source TEXT NOT NULL,
      note TEXT,
      at TEXT NOT NULL
    ))sql",
    R"sql(CREATE INDEX IF NOT EXISTS era_decisions_by_era ON era_decisions(era_id))sql",
};

constexpr std::string_view kPreparedDraftsBatch[] = {
    R"sql(CREATE TABLE IF NOT EXISTS prepared_drafts (
      obligation_id TEXT PRIMARY KEY,
      account TEXT NOT NULL,
      chain_id TEXT NOT NULL,
      evidence_message_id TEXT NOT NULL,
      revision TEXT NOT NULL,
      state TEXT NOT NULL,
      to_email TEXT,
      subject TEXT,
      body TEXT,
      review_note TEXT,
      reason TEXT,
      edited_at TEXT,
      dismissed_revision TEXT,
      attempts INTEGER NOT NULL DEFAULT 0,
      model TEXT,
      verified_at TEXT,
      created_at TEXT NOT NULL,
      updated_at TEXT NOT NULL
    ))sql",
    R"sql(CREATE INDEX IF NOT EXISTS prepared_by_account ON prepared_drafts(account, state))sql",
};

constexpr std::string_view kStyleBatch[] = {
    R"sql(CREATE TABLE IF NOT EXISTS style_exclusions (
      message_id TEXT PRIMARY KEY,
      at TEXT NOT NULL
    ))sql",
};

constexpr std::string_view kStep4[] = {
    "ALTER TABLE messages ADD COLUMN direction TEXT",
    "ALTER TABLE messages ADD COLUMN noise_class TEXT",
    "ALTER TABLE chains ADD COLUMN extracted_through_at TEXT",
    "ALTER TABLE chains ADD COLUMN extracted_at TEXT",
    "ALTER TABLE chains ADD COLUMN extracted_model TEXT",
    "ALTER TABLE obligations ADD COLUMN addressed TEXT",
};

constexpr std::string_view kStep6Columns[] = {
    "ALTER TABLE facts ADD COLUMN trace_id TEXT",
    "ALTER TABLE facts ADD COLUMN span_id TEXT",
    "ALTER TABLE facts ADD COLUMN parent_id TEXT",
    "ALTER TABLE facts ADD COLUMN exported_at TEXT",
};

constexpr std::string_view kStep6Indexes[] = {
    "CREATE INDEX IF NOT EXISTS facts_unexported ON facts(rowid) WHERE exported_at IS NULL",
    "CREATE INDEX IF NOT EXISTS facts_by_trace ON facts(trace_id)",
};

constexpr std::string_view kStep7Column = "ALTER TABLE agents ADD COLUMN approved_at TEXT";

// Agents that predate approval count as approved, except those the assistant made itself.
constexpr std::string_view kStep7ApproveOlderAgents = R"sql(
  UPDATE agents SET approved_at = created_at
  WHERE approved_at IS NULL AND created_by IS NOT 'kelm'
)sql";

constexpr std::string_view kStep9[] = {
    "ALTER TABLE task_chain ADD COLUMN agent_id TEXT",
    "ALTER TABLE task_chain ADD COLUMN model TEXT",
    "ALTER TABLE task_chain ADD COLUMN title TEXT",
    "ALTER TABLE task_chain ADD COLUMN description TEXT",
    "ALTER TABLE task_chain ADD COLUMN baton TEXT",
};

constexpr std::string_view kStep10 = "ALTER TABLE messages ADD COLUMN body_html TEXT";

Result<void> run_step13(StepConnection& step) {
  if (step.checking()) {
    step.want();
    return ok();
  }
  Connection& connection = step.raw();
  return within_savepoint(connection, [&]() -> Result<void> {
    KELM_TRY_VOID(rekey_obligations(connection));
    return ok();
  });
}

constexpr std::string_view kStep14Column = "ALTER TABLE obligations ADD COLUMN due_at_source TEXT";

constexpr std::string_view kStep14FillDueSource = R"sql(
  UPDATE obligations SET due_at_source = CASE WHEN due_at IS NULL THEN 'none' ELSE 'explicit' END
  WHERE due_at_source IS NULL
)sql";

constexpr std::string_view kStep15[] = {
    "ALTER TABLE facts ADD COLUMN tokens_in INTEGER",
    "ALTER TABLE facts ADD COLUMN tokens_out INTEGER",
};

constexpr std::string_view kSyncItemsBatch[] = {
    R"sql(CREATE TABLE IF NOT EXISTS sync_items (
      kind TEXT NOT NULL,
      id TEXT NOT NULL,
      for_date TEXT,
      generated_at TEXT NOT NULL,
      updated_at TEXT NOT NULL,
      deleted INTEGER NOT NULL DEFAULT 0,
      data TEXT,
      seq INTEGER NOT NULL,
      device_id TEXT,
      device_name TEXT,
      received_at TEXT NOT NULL,
      PRIMARY KEY (kind, id)
    ))sql",
    R"sql(CREATE INDEX IF NOT EXISTS sync_items_by_seq ON sync_items(seq DESC))sql",
};

// The message indexes are rebuilt to their current definitions; messages_by_flags is gone for good.
constexpr std::string_view kStep22[] = {
    "DROP INDEX IF EXISTS messages_by_thread",
    "DROP INDEX IF EXISTS messages_by_flags",
    "DROP INDEX IF EXISTS messages_unread",
    "DROP INDEX IF EXISTS messages_starred",
    "DROP INDEX IF EXISTS messages_by_class",
    "DROP INDEX IF EXISTS messages_by_time_direction",
    "DROP INDEX IF EXISTS messages_by_sender_class",
    "DROP INDEX IF EXISTS messages_with_attachments",
    R"sql(CREATE INDEX IF NOT EXISTS messages_by_thread
      ON messages(thread_id, received_at, direction, needs_reply, noise_class, from_email, id,
        account))sql",
    R"sql(CREATE INDEX IF NOT EXISTS messages_unread
      ON messages(account, id) WHERE is_read = 0)sql",
    R"sql(CREATE INDEX IF NOT EXISTS messages_starred
      ON messages(account) WHERE is_starred = 1)sql",
    R"sql(CREATE INDEX IF NOT EXISTS messages_by_class ON messages(account, noise_class))sql",
    R"sql(CREATE INDEX IF NOT EXISTS messages_by_time_direction
      ON messages(received_at, direction, from_email, noise_class, account))sql",
    R"sql(CREATE INDEX IF NOT EXISTS messages_by_sender_class
      ON messages(from_email, direction, noise_class, received_at, from_name, account))sql",
    R"sql(CREATE INDEX IF NOT EXISTS messages_with_body ON messages(server_body_state)
      WHERE body IS NOT NULL)sql",
    R"sql(CREATE INDEX IF NOT EXISTS messages_with_attachments
      ON messages(received_at, from_email, account) WHERE has_attachments = 1)sql",
};

// Bodies a server once reported missing are fetched again.
constexpr std::string_view kStep23RefetchMissingBodies = R"sql(
  UPDATE messages
  SET detail_fetched_at = NULL, server_body_state = NULL,
      to_emails = NULLIF(to_emails, ''), cc_emails = NULLIF(cc_emails, '')
  WHERE (substr(id, 1, 5) = 'imap:' OR substr(id, 1, 6) = 'graph:')
    AND server_body_state = 'not_found' AND body IS NULL
)sql";

constexpr std::string_view kTextIndexes[] = {
    R"sql(CREATE INDEX IF NOT EXISTS messages_fetched ON messages(account, detail_fetched_at))sql",
};

constexpr std::string_view kStep24ClearOrphanWatermarks = R"sql(
  UPDATE chains SET summary_through_at = NULL
  WHERE summary IS NULL AND summary_through_at IS NOT NULL
)sql";

constexpr std::string_view kStep26 =
    R"sql(CREATE INDEX IF NOT EXISTS messages_sent ON messages(direction)
  WHERE direction IN ('out', 'outbound'))sql";

constexpr std::string_view kStep27 = "ALTER TABLE messages ADD COLUMN bulk INTEGER";

constexpr std::string_view kStep28Column = "ALTER TABLE messages ADD COLUMN gmail_category TEXT";

constexpr std::string_view kStep28Indexes[] = {
    R"sql(CREATE INDEX IF NOT EXISTS messages_by_mailbox
      ON messages(account, gmail_category, direction, noise_class, is_read, is_starred, id))sql",
    R"sql(CREATE INDEX IF NOT EXISTS messages_by_tab
      ON messages(account, gmail_category, received_at DESC, id DESC))sql",
};

constexpr std::string_view kSpamBatch[] = {
    R"sql(CREATE TABLE IF NOT EXISTS spam_messages (
      id TEXT PRIMARY KEY,
      account TEXT NOT NULL,
      thread_id TEXT,
      subject TEXT,
      from_email TEXT NOT NULL,
      from_name TEXT,
      received_at TEXT NOT NULL,
      snippet TEXT,
      is_read INTEGER NOT NULL DEFAULT 0,
      has_attachments INTEGER NOT NULL DEFAULT 0
    ))sql",
    R"sql(CREATE INDEX IF NOT EXISTS spam_messages_by_time
      ON spam_messages(account, received_at DESC, id DESC))sql",
};

constexpr std::string_view kBulkHumanIndex = R"sql(CREATE INDEX IF NOT EXISTS messages_bulk_human
  ON messages(bulk) WHERE bulk > 0 AND noise_class = 'human')sql";

// Whether the founder ever wrote to a sender is asked once per sender of every conversation read,
// over all the mail they sent and drafted. messages_sent leaves drafts out, so that question cannot
// use it and reads the whole table each time; this copy holds the sent and drafted messages with
// just the recipients and instant the question reads.
constexpr std::string_view kSentRecipientsIndex = R"sql(CREATE INDEX IF NOT EXISTS
  messages_sent_recipients ON messages(direction, to_emails, cc_emails, received_at)
  WHERE direction IN ('out', 'outbound', 'draft'))sql";

// The mailbox list reads these columns for every row it passes over, and in a row they sit behind
// the body, so reading them from the table walks the body's overflow pages. Two narrow copies keep
// them apart: one in the list's own order (received time, then id, newest first read backwards),
// one by rowid for the matches of a search.
constexpr std::string_view kMailboxListIndexes[] = {
    R"sql(CREATE INDEX IF NOT EXISTS messages_list
      ON messages(received_at, id, account, direction, gmail_category, noise_class, is_read,
        is_starred, has_attachments))sql",
    R"sql(CREATE INDEX IF NOT EXISTS messages_list_by_rowid
      ON messages(rowid, received_at, id, account, direction, gmail_category, noise_class,
        is_read, is_starred, has_attachments))sql",
};

// Every mail pass asks for the messages still without a class or a direction. Both sit behind the
// body in a row, so without this index the question reads every row's body, however few rows are
// left to classify; with it the pass visits only those rows (once classified, none).
constexpr std::string_view kUnclassifiedIndex = R"sql(CREATE INDEX IF NOT EXISTS messages_unclassified
  ON messages(received_at) WHERE noise_class IS NULL OR direction IS NULL)sql";

// How many messages still wait for their analysis is asked with every first page of the mailbox.
// The three columns sit behind the body in a row; this copy holds only the messages without any of
// them, so the count never reads a row.
constexpr std::string_view kUnanalysedIndex = R"sql(CREATE INDEX IF NOT EXISTS messages_unanalysed
  ON messages(account, intent, urgency, needs_reply)
  WHERE intent IS NULL AND urgency IS NULL AND needs_reply IS NULL)sql";

// The reading progress walks the chains' messages in chain order from an index that holds every
// column it needs, and leaves out the few messages without any text, found through their own
// index (the table's rows carry the bodies, and reading them is what the progress cannot afford).
// The two indexes of the messages with text they replace could not spare that read: the text test
// of their condition is made again on the row. Beside that walk it reads the account's chains'
// watermarks in the same chain order, from a copy that holds them (in the primary key's order each
// would be a lookup of the row); its counts of the chains are ranges of the last three.
constexpr std::string_view kProgressIndexes[] = {
    "DROP INDEX IF EXISTS messages_text_by_account",
    "DROP INDEX IF EXISTS messages_text_by_chain",
    R"sql(CREATE INDEX IF NOT EXISTS messages_by_chain_class
      ON messages(chain_id, noise_class, received_at))sql",
    R"sql(CREATE INDEX IF NOT EXISTS messages_without_text
      ON messages(account) WHERE body IS NULL AND snippet IS NULL)sql",
    R"sql(CREATE INDEX IF NOT EXISTS chains_watermarks
      ON chains(account, id, extracted_through_at, summary_through_at))sql",
    R"sql(CREATE INDEX IF NOT EXISTS chains_extracted ON chains(account, extracted_at))sql",
    R"sql(CREATE INDEX IF NOT EXISTS chains_summarised ON chains(account, summary_updated_at))sql",
    R"sql(CREATE INDEX IF NOT EXISTS chains_with_summary ON chains(account)
      WHERE summary IS NOT NULL)sql",
};

// The ledger's reads look up each obligation's evidence message and fold every decision of an
// account. In a message row the class and direction sit behind the body, so reading them from the
// table walks the body's overflow pages; a decision's instant sits behind its note. These narrow
// copies hold just what those reads take, in the order the decisions are folded. The duplicate
// search finds a sender's asks through the sender's address as it compares them, and the asks of a
// message through their evidence.
// The account's fold walks the whole decision index and picks the account's logs out by its
// obligation ids, read in the same order from a copy that also holds what the ledger's views and
// counts test of an obligation, what orders it and who owes it (what the answers about one person
// test), or from one that adds the obligation's own
// fields the filing kinds look at, so that judging every obligation's kind reads no table row (each
// written obligation costs one more entry, its quote copied); the ledger's order reads each chain's
// last message time without the chain's row, which holds its summary; the founder's addresses fall
// back to the senders of sent mail, read from the sent mail alone.
constexpr std::string_view kLedgerIndexes[] = {
    R"sql(CREATE INDEX IF NOT EXISTS messages_evidence
      ON messages(id, subject, from_email, noise_class, direction))sql",
    R"sql(CREATE INDEX IF NOT EXISTS messages_by_sender_key
      ON messages(lower(trim(from_email)), account, id, received_at, from_email))sql",
    R"sql(CREATE INDEX IF NOT EXISTS obligations_by_evidence
      ON obligations(evidence_message_id))sql",
    R"sql(CREATE INDEX IF NOT EXISTS obligation_decisions_standing
      ON obligation_decisions(obligation_id, at, rowid, verdict, source, housekeeping))sql",
    R"sql(CREATE INDEX IF NOT EXISTS obligations_by_account_id
      ON obligations(account, id, ball_in_court, promoted_task_id, due_at, chain_id, first_seen_at,
                     owed_by))sql",
    R"sql(CREATE INDEX IF NOT EXISTS obligations_kind_inputs
      ON obligations(account, id, ball_in_court, promoted_task_id, owed_by, evidence_message_id,
                     evidence_quote))sql",
    R"sql(CREATE INDEX IF NOT EXISTS chains_activity ON chains(id, last_message_at))sql",
    R"sql(CREATE INDEX IF NOT EXISTS messages_sent_from ON messages(from_email, direction)
      WHERE direction IN ('out', 'outbound'))sql",
};

// The people questions find senders by their address and their display name with every local
// answer, on the page's own road: an address in any ASCII case (counts, threads, the address
// before its "@" as a range), the whole trimmed name and its first word as one range, and each
// name's last word (its text after the last space; the expression is the one the name search
// asks). Lookups and ranges instead of a walk of every message. A name that many messages carry
// is matched once per address and name instead, in one walk of the addresses with their names
// (the account leads, so the address lookups keep to their own index).
// The senders of a window are counted from its messages alone, in time order.
constexpr std::string_view kPeopleIndexes[] = {
    R"sql(CREATE INDEX IF NOT EXISTS messages_by_sender_lower
      ON messages(LOWER(from_email), account, received_at, is_read))sql",
    R"sql(CREATE INDEX IF NOT EXISTS messages_by_sender_name
      ON messages(account, LOWER(from_email), from_name, received_at))sql",
    R"sql(CREATE INDEX IF NOT EXISTS messages_by_time_sender
      ON messages(received_at, direction, noise_class, account, from_email, from_name))sql",
    R"sql(CREATE INDEX IF NOT EXISTS messages_by_name_key ON messages(LOWER(TRIM(from_name))))sql",
    // The sender's domain: the text after the address's last "@" (the whole address when it has
    // none), lower-cased. A domain question reads its few senders' rows from here instead of
    // matching every address against "%@domain".
    "CREATE INDEX IF NOT EXISTS messages_by_sender_domain ON messages(" KELM_SENDER_DOMAIN_SQL
    ", received_at, id, from_email, account)",
    R"sql(CREATE INDEX IF NOT EXISTS messages_by_name_last_word
      ON messages(replace(LOWER(TRIM(from_name)),
                          rtrim(LOWER(TRIM(from_name)), replace(LOWER(TRIM(from_name)), ' ', '')),
                          '')))sql",
};

// The chain pass reads these columns of every message after each mail pass. They lie before the
// body in a row, but the table's pages hold the bodies' first bytes too, so a walk of the table
// reads most of the mailbox's text; this copy in rowid order holds just them. It leaves out the
// chain id, which the pass rewrites and reads from the chain index instead.
constexpr std::string_view kChainReadIndex = R"sql(CREATE INDEX IF NOT EXISTS messages_chain_read
  ON messages(rowid, id, account, thread_id, subject, received_at, from_email, to_emails))sql";

// The sender index once held the address alone; the duplicate search reads the rest of what it
// needs of a message from it too, so a file with the narrow one has it built again.
constexpr std::string_view kNarrowSenderIndex = R"sql(
  SELECT COUNT(*) FROM sqlite_master
  WHERE type = 'index' AND name = 'messages_by_sender_key' AND sql NOT LIKE '%received_at%'
)sql";
constexpr std::string_view kDropSenderIndex = "DROP INDEX messages_by_sender_key";

// The account's copy of its obligations once left out the debtor, so that reading it meant
// reading every obligation's row; a file with that copy has it built again.
constexpr std::string_view kNarrowAccountIdIndex = R"sql(
  SELECT COUNT(*) FROM sqlite_master
  WHERE type = 'index' AND name = 'obligations_by_account_id' AND sql NOT LIKE '%owed_by%'
)sql";
constexpr std::string_view kDropAccountIdIndex = "DROP INDEX obligations_by_account_id";

// Drops an index that the `narrow` query finds built with fewer columns than it now has; the
// steps after it build it again.
Result<void> drop_narrow_index(StepConnection& connection, std::string_view narrow_query,
                               std::string_view drop) {
  bool narrow = false;
  {
    // Finished before the drop: a statement still reading the schema would lock it.
    KELM_TRY(auto statement, connection.raw().prepare(narrow_query));
    KELM_TRY(bool row, statement.step());
    narrow = row && statement.int64(0) != 0;
  }
  if (!narrow) return ok();
  if (connection.checking()) {
    connection.want();
    return ok();
  }
  return connection.raw().exec(drop);
}

// The people questions over all the mail (who writes most, which senders a name stands for) read
// two tables of counts instead of every message. sender_counts has one row per account, exact
// sender address, display name, direction and class; sender_names one per account, address and
// name, whatever the direction and class. Each row holds how many messages carry its key and the
// newest one's received time. Triggers on messages keep both for every writer: an insert adds one,
// a delete takes one away, and an update of a key column or of the received time moves the
// message from its old rows to its new ones (the classes written after each mail pass touch
// sender_counts alone). A row whose newest message leaves has its newest time read again from
// what remains: a sender_counts row from messages_by_sender_class, which holds the received times
// of its key in order, and a sender_names row from its few sender_counts rows, updated just before.
// `human` is a sender_counts row's membership in the mail the top senders count (received, and
// classed human or not yet classed); it leads after the account so that question reads a range.
// A key column cannot hold NULL in a WITHOUT ROWID table: a missing name, direction or class is
// kept as the integer 0, which no stored text equals (the columns have no type, so nothing
// converts it), and NULLIF(column, 0) gives it back.
// clang-format off
#define KELM_RECEIVED_HUMAN_SQL(row)                                                          \
  "(COALESCE(" row "direction, 'in') NOT IN ('out', 'outbound', 'draft')"                     \
  " AND COALESCE(" row "noise_class, 'human') = 'human')"
#define KELM_SENDER_NAME_KEY_SQL(row)                                                         \
  "account = " row "account AND from_email = " row "from_email"                               \
  " AND from_name = IFNULL(" row "from_name, 0)"
#define KELM_SENDER_COUNT_KEY_SQL(row)                                                        \
  KELM_SENDER_NAME_KEY_SQL(row) " AND human = " KELM_RECEIVED_HUMAN_SQL(row)                  \
  " AND direction = IFNULL(" row "direction, 0) AND noise_class = IFNULL(" row "noise_class, 0)"
// clang-format on

constexpr std::string_view kSenderCountTables[] = {
    R"sql(CREATE TABLE sender_counts (
      account TEXT NOT NULL,
      human INTEGER NOT NULL,
      from_email TEXT NOT NULL,
      from_name NOT NULL,
      direction NOT NULL,
      noise_class NOT NULL,
      message_count INTEGER NOT NULL,
      last_at TEXT NOT NULL,
      PRIMARY KEY (account, human, from_email, from_name, direction, noise_class)
    ) WITHOUT ROWID)sql",
    R"sql(CREATE TABLE sender_names (
      account TEXT NOT NULL,
      from_email TEXT NOT NULL,
      from_name NOT NULL,
      message_count INTEGER NOT NULL,
      last_at TEXT NOT NULL,
      PRIMARY KEY (account, from_email, from_name)
    ) WITHOUT ROWID)sql",
};

// clang-format off
// The message `new` joins its rows; its sender_names row only when `names` holds.
#define KELM_SENDER_COUNT_JOIN_SQL(names)                                                     \
  "INSERT INTO sender_counts (account, human, from_email, from_name, direction, noise_class,"  \
  " message_count, last_at) VALUES (new.account, " KELM_RECEIVED_HUMAN_SQL("new.")            \
  ", new.from_email, IFNULL(new.from_name, 0), IFNULL(new.direction, 0),"                      \
  " IFNULL(new.noise_class, 0), 1, new.received_at) ON CONFLICT DO UPDATE SET"                 \
  " message_count = message_count + 1, last_at = MAX(last_at, excluded.last_at);"              \
  "INSERT INTO sender_names (account, from_email, from_name, message_count, last_at)"          \
  " SELECT new.account, new.from_email, IFNULL(new.from_name, 0), 1, new.received_at"          \
  " WHERE " names " ON CONFLICT DO UPDATE SET message_count = message_count + 1,"              \
  " last_at = MAX(last_at, excluded.last_at);"

// The message `old` leaves its rows; its sender_names row only when `names` holds. A row left
// empty is deleted.
#define KELM_SENDER_COUNT_LEAVE_SQL(names)                                                    \
  "UPDATE sender_counts SET message_count = message_count - 1, last_at = CASE"                 \
  " WHEN last_at > old.received_at THEN last_at ELSE IFNULL((SELECT MAX(received_at)"          \
  " FROM messages WHERE from_email = old.from_email AND direction IS old.direction"            \
  " AND noise_class IS old.noise_class AND from_name IS old.from_name"                         \
  " AND account = old.account), last_at) END WHERE " KELM_SENDER_COUNT_KEY_SQL("old.") ";"     \
  "DELETE FROM sender_counts WHERE " KELM_SENDER_COUNT_KEY_SQL("old.")                         \
  " AND message_count = 0;"                                                                    \
  "UPDATE sender_names SET message_count = message_count - 1, last_at = CASE"                  \
  " WHEN last_at > old.received_at THEN last_at ELSE IFNULL((SELECT MAX(last_at)"              \
  " FROM sender_counts WHERE account = old.account AND human IN (0, 1)"                        \
  " AND from_email = old.from_email AND from_name = IFNULL(old.from_name, 0)), last_at) END"   \
  " WHERE " KELM_SENDER_NAME_KEY_SQL("old.") " AND " names ";"                                 \
  "DELETE FROM sender_names WHERE " KELM_SENDER_NAME_KEY_SQL("old.") " AND message_count = 0;"

#define KELM_SENDER_NAME_MOVED_SQL                                                            \
  "(old.account IS NOT new.account OR old.from_email IS NOT new.from_email"                    \
  " OR old.from_name IS NOT new.from_name OR old.received_at IS NOT new.received_at)"
// clang-format on

constexpr std::string_view kSenderCountsTriggers[] = {
    "CREATE TRIGGER IF NOT EXISTS sender_counts_insert AFTER INSERT ON messages "
    "BEGIN " KELM_SENDER_COUNT_JOIN_SQL("1") " END",
    "CREATE TRIGGER IF NOT EXISTS sender_counts_delete AFTER DELETE ON messages "
    "BEGIN " KELM_SENDER_COUNT_LEAVE_SQL("1") " END",
    // The mail upsert rewrites these columns on every listing of a known message, mostly to the
    // values they hold: only a real change moves the message. One trigger moves it in both
    // tables, as a sender_names row's newest time is read from sender_counts.
    R"sql(CREATE TRIGGER IF NOT EXISTS sender_counts_update
      AFTER UPDATE OF account, from_email, from_name, direction, noise_class, received_at
      ON messages
      WHEN old.account IS NOT new.account OR old.from_email IS NOT new.from_email
        OR old.from_name IS NOT new.from_name OR old.direction IS NOT new.direction
        OR old.noise_class IS NOT new.noise_class OR old.received_at IS NOT new.received_at
      BEGIN )sql" KELM_SENDER_COUNT_LEAVE_SQL(KELM_SENDER_NAME_MOVED_SQL)
        KELM_SENDER_COUNT_JOIN_SQL(KELM_SENDER_NAME_MOVED_SQL) " END",
};

constexpr std::string_view kSenderCountsFill[] = {
    "INSERT INTO sender_counts (account, human, from_email, from_name, direction, noise_class, "
    "message_count, last_at) SELECT account, " KELM_RECEIVED_HUMAN_SQL("")
    ", from_email, IFNULL(from_name, 0), IFNULL(direction, 0), IFNULL(noise_class, 0), "
    "COUNT(*), MAX(received_at) FROM messages "
    "GROUP BY account, from_email, from_name, direction, noise_class",
    "INSERT INTO sender_names (account, from_email, from_name, message_count, last_at) "
    "SELECT account, from_email, IFNULL(from_name, 0), COUNT(*), MAX(received_at) FROM messages "
    "GROUP BY account, from_email, from_name",
};

constexpr std::string_view kDropSenderCounts[] = {
    "DROP TABLE IF EXISTS sender_counts",          "DROP TABLE IF EXISTS sender_names",
    "DROP TRIGGER IF EXISTS sender_counts_insert", "DROP TRIGGER IF EXISTS sender_counts_delete",
    "DROP TRIGGER IF EXISTS sender_counts_update",
};

// A person named in a question is found in sender_names by the same lookups the people indexes
// serve on the messages: the address in any ASCII case (whole, or before its "@" as a range), the
// whole trimmed name or its first word as one range, and the name's last word. A missing name is
// kept as 0, which these expressions read as "0"; the reader tells it from a name.
constexpr std::string_view kSenderNameIndexes[] = {
    R"sql(CREATE INDEX IF NOT EXISTS sender_names_by_address
      ON sender_names(LOWER(from_email)))sql",
    R"sql(CREATE INDEX IF NOT EXISTS sender_names_by_name
      ON sender_names(LOWER(TRIM(from_name))))sql",
    R"sql(CREATE INDEX IF NOT EXISTS sender_names_by_last_word
      ON sender_names(replace(LOWER(TRIM(from_name)),
                              rtrim(LOWER(TRIM(from_name)),
                                    replace(LOWER(TRIM(from_name)), ' ', '')),
                              '')))sql",
};

// A table kept from others by triggers. Where the file holds all of its tables, the statements
// run at every open make sure of what keeps them; where it lacks one (a new file, or one written
// by an older build), they are made and filled afresh in one transaction, so the triggers keep
// from then on what was filled.
struct KeptTables {
  std::span<const std::string_view> tables;
  std::initializer_list<std::span<const std::string_view>> every_open;
  std::initializer_list<std::span<const std::string_view>> when_missing;
};

Result<void> keep_tables(StepConnection& connection, const KeptTables& kept) {
  KELM_TRY(const bool present, connection.holds_tables(kept.tables));
  if (present) {
    for (auto statements : kept.every_open) KELM_TRY_VOID(run_each(connection, statements, kAbort));
    return ok();
  }
  if (connection.checking()) {
    connection.want();
    return ok();
  }
  return within_savepoint(connection.raw(), [&]() -> Result<void> {
    for (auto statements : kept.when_missing) KELM_TRY_VOID(run_each(connection, statements, kAbort));
    return ok();
  });
}

// One statement as the list keep_tables runs.
std::span<const std::string_view> alone(const std::string_view& sql) { return {&sql, 1}; }

// Both tables are filled afresh from the messages where the file lacks either.
Result<void> keep_sender_counts(StepConnection& connection) {
  return keep_tables(connection, {.tables = kSenderCountsTables,
                                  .every_open = {kSenderCountsTriggers},
                                  .when_missing = {kDropSenderCounts, kSenderCountTables,
                                                   kSenderCountsTriggers, kSenderCountsFill}});
}

constexpr std::string_view kCountColumn = R"sql(
  SELECT COUNT(*) FROM pragma_table_info(?1) WHERE name = ?2
)sql";

Result<std::int64_t> count_column(Connection& connection, std::string_view table,
                                  std::string_view column) {
  KELM_TRY(auto statement, connection.prepare(kCountColumn));
  KELM_TRY_VOID(statement.bind_all(table, column));
  KELM_TRY(bool row, statement.step());
  return row ? statement.int64(0) : 0;
}

constexpr std::string_view kAddTaskChainDeadline =
    "ALTER TABLE task_chain ADD COLUMN deadline TEXT";
constexpr std::string_view kAddMailAccountsImapServer =
    "ALTER TABLE mail_accounts ADD COLUMN imap_server TEXT";

// Whatever the version: files written by some builds lack these columns at any version.
Result<void> add_column_when_missing(StepConnection& connection, std::string_view table,
                                     std::string_view column, std::string_view alter) {
  KELM_TRY(std::int64_t count, count_column(connection.raw(), table, column));
  if (count < 1) return run_one(connection, alter, kAbort);
  return ok();
}

constexpr std::string_view kReadUserVersion = "PRAGMA user_version";

Result<std::int64_t> read_user_version(Connection& connection) {
  KELM_TRY(auto statement, connection.prepare(kReadUserVersion));
  KELM_TRY(bool row, statement.step());
  return row ? statement.int64(0) : 0;
}

constexpr std::string_view kWriteUserVersion = "PRAGMA user_version = 28";
static_assert(kSchemaVersion == 28, "kWriteUserVersion spells the schema version");

constexpr std::string_view kSelectFtsUpdateTrigger = R"sql(
  SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = 'messages_fts_update'
)sql";

Result<std::optional<std::string>> stored_fts_update_trigger(Connection& connection) {
  KELM_TRY(auto statement, connection.prepare(kSelectFtsUpdateTrigger));
  KELM_TRY(bool row, statement.step());
  if (!row) return std::optional<std::string>();
  return statement.optional_text(0);
}

bool names_its_columns(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text.find("UPDATE OF") != std::string::npos;
}

constexpr std::string_view kTaskFilingsBatch[] = {
    R"sql(CREATE TABLE IF NOT EXISTS task_filings (
      task_id TEXT PRIMARY KEY,
      obligation_id TEXT NOT NULL,
      filed_by TEXT NOT NULL,
      filed_version TEXT,
      at TEXT NOT NULL,
      undone_at TEXT,
      undone_reason TEXT
    ))sql",
    R"sql(CREATE INDEX IF NOT EXISTS task_filings_by_obligation ON task_filings(obligation_id))sql",
    R"sql(CREATE INDEX IF NOT EXISTS task_filings_by_time ON task_filings(filed_by, at))sql",
};

constexpr std::string_view kHasUndoneReason = R"sql(
  SELECT 1 FROM pragma_table_info('task_filings') WHERE name = 'undone_reason'
)sql";

constexpr std::string_view kAddUndoneReason =
    "ALTER TABLE task_filings ADD COLUMN undone_reason TEXT";

// The thread summary: one row per thread id of messages with what the thread overview reads of
// it, kept by triggers so that every writer, whatever its statement, keeps it right. The counts
// and flags use the expressions the grouped overview query aggregates; the flags are counts, so a
// change of one message can take its share back. The newest message is the one with the latest
// received time, then the greatest id, over every account; account_low and account_high bound the
// thread's accounts, so a thread of one account (low = high) stands for that account's share of
// it. Rows are kept in last-activity order, and a window of recent threads is one range of them.
#define KELM_OUTGOING(m) "CASE WHEN " m ".direction IN ('out', 'outbound') THEN 1 ELSE 0 END"
#define KELM_ASKING(m)                                                                  \
  "CASE WHEN " m ".needs_reply = 1 AND COALESCE(" m ".direction, 'in') NOT IN ('out', " \
  "'outbound', 'draft') THEN 1 ELSE 0 END"
#define KELM_HUMAN(m) "CASE WHEN COALESCE(" m ".noise_class, 'human') = 'human' THEN 1 ELSE 0 END"

// The thread's row counted again from its messages (none when it has none left), unless it has
// one: the triggers delete a row first where a change cannot be subtracted from it.
#define KELM_THREAD_RECOUNT(t)                                                                   \
  "INSERT INTO thread_summary (thread_id, n, out_n, asking_n, human_n, first_at, last_at, "      \
  "newest_id, newest_from, newest_direction, account_low, account_high) "                        \
  "SELECT m.thread_id, COUNT(*), SUM(" KELM_OUTGOING("m") "), SUM(" KELM_ASKING("m") "), "       \
  "SUM(" KELM_HUMAN("m") "), MIN(m.received_at), MAX(m.received_at), "                           \
  "(SELECT x.id FROM messages x WHERE x.thread_id = " t                                          \
  " ORDER BY x.received_at DESC, x.id DESC LIMIT 1), "                                           \
  "(SELECT x.from_email FROM messages x WHERE x.thread_id = " t                                  \
  " ORDER BY x.received_at DESC, x.id DESC LIMIT 1), "                                           \
  "(SELECT x.direction FROM messages x WHERE x.thread_id = " t                                   \
  " ORDER BY x.received_at DESC, x.id DESC LIMIT 1), "                                           \
  "MIN(m.account), MAX(m.account) "                                                              \
  "FROM messages m WHERE m.thread_id = " t                                                       \
  " AND NOT EXISTS (SELECT 1 FROM thread_summary s WHERE s.thread_id = " t ") "                  \
  "GROUP BY m.thread_id;"

constexpr std::string_view kThreadSummaryTable = R"sql(CREATE TABLE thread_summary (
      thread_id TEXT NOT NULL,
      n INTEGER NOT NULL,
      out_n INTEGER NOT NULL,
      asking_n INTEGER NOT NULL,
      human_n INTEGER NOT NULL,
      first_at TEXT NOT NULL,
      last_at TEXT NOT NULL,
      newest_id TEXT NOT NULL,
      newest_from TEXT NOT NULL,
      newest_direction TEXT,
      account_low TEXT NOT NULL,
      account_high TEXT NOT NULL,
      PRIMARY KEY (last_at, thread_id)
    ) WITHOUT ROWID)sql";

constexpr std::string_view kThreadSummaryIndex =
    "CREATE UNIQUE INDEX IF NOT EXISTS thread_summary_by_thread ON thread_summary(thread_id)";

// Two partial indexes in last-activity order, each holding every column. The first holds the rows
// a reader cannot take as they are: a value not text where text is kept, or a text the reader must
// check as UTF-8 (a byte above ASCII, or a NUL that would hide one from GLOB). Every other row is
// plain ASCII text, so a read that has looked at these rows may take the rest unchecked. The
// second holds the threads ending on an outgoing message in which someone else wrote, the threads
// that may wait on another's reply. Their conditions are spelt here and, word for word, in the
// reads that use them (index/search.cpp), or the planner would not use them.
constexpr std::string_view kThreadSummaryPartialIndexes[] = {
    "CREATE INDEX IF NOT EXISTS thread_summary_unusual ON thread_summary(last_at, thread_id, n, "
    "out_n, asking_n, human_n, first_at, newest_id, newest_from, newest_direction, account_low, "
    "account_high) WHERE typeof(thread_id) != 'text' OR typeof(first_at) != 'text' "
    "OR typeof(last_at) != 'text' OR typeof(newest_id) != 'text' "
    "OR typeof(newest_from) != 'text' OR typeof(newest_direction) NOT IN ('text', 'null') "
    "OR typeof(account_low) != 'text' OR typeof(account_high) != 'text' "
    "OR length(thread_id || first_at || last_at || newest_id || newest_from || "
    "COALESCE(newest_direction, '')) < length(CAST(thread_id || first_at || last_at || newest_id "
    "|| newest_from || COALESCE(newest_direction, '') AS BLOB)) "
    "OR (thread_id || first_at || last_at || newest_id || newest_from || "
    "COALESCE(newest_direction, '')) GLOB '*[^' || char(1) || '-' || char(127) || ']*'",
    "CREATE INDEX IF NOT EXISTS thread_summary_ending_out ON thread_summary(last_at, thread_id, n, "
    "out_n, asking_n, human_n, first_at, newest_id, newest_from, newest_direction, account_low, "
    "account_high) WHERE newest_direction IN ('out', 'outbound') AND n > out_n",
};

// Every thread at once, for a file whose summary is new.
constexpr std::string_view kThreadSummaryFill =
    "INSERT INTO thread_summary (thread_id, n, out_n, asking_n, human_n, first_at, last_at, "
    "newest_id, newest_from, newest_direction, account_low, account_high) "
    "SELECT a.thread_id, a.n, a.out_n, a.asking_n, a.human_n, a.first_at, a.last_at, "
    "newest.id, newest.from_email, newest.direction, a.account_low, a.account_high "
    "FROM (SELECT m.thread_id, COUNT(*) AS n, SUM(" KELM_OUTGOING("m") ") AS out_n, "
    "SUM(" KELM_ASKING("m") ") AS asking_n, SUM(" KELM_HUMAN("m") ") AS human_n, "
    "MIN(m.received_at) AS first_at, MAX(m.received_at) AS last_at, "
    "MIN(m.account) AS account_low, MAX(m.account) AS account_high "
    "FROM messages m GROUP BY m.thread_id) a "
    "JOIN messages newest ON newest.rowid = (SELECT x.rowid FROM messages x "
    "WHERE x.thread_id = a.thread_id ORDER BY x.received_at DESC, x.id DESC LIMIT 1)";

// A new message adds to its thread's row, or starts it.
constexpr std::string_view kThreadSummaryInsert =
    "CREATE TRIGGER IF NOT EXISTS thread_summary_insert AFTER INSERT ON messages BEGIN "
    "UPDATE thread_summary SET n = n + 1, "
    "out_n = out_n + " KELM_OUTGOING("new") ", "
    "asking_n = asking_n + " KELM_ASKING("new") ", "
    "human_n = human_n + " KELM_HUMAN("new") ", "
    "first_at = min(first_at, new.received_at), last_at = max(last_at, new.received_at), "
    "newest_id = CASE WHEN new.received_at > last_at OR (new.received_at = last_at AND "
    "new.id > newest_id) THEN new.id ELSE newest_id END, "
    "newest_from = CASE WHEN new.received_at > last_at OR (new.received_at = last_at AND "
    "new.id > newest_id) THEN new.from_email ELSE newest_from END, "
    "newest_direction = CASE WHEN new.received_at > last_at OR (new.received_at = last_at AND "
    "new.id > newest_id) THEN new.direction ELSE newest_direction END, "
    "account_low = min(account_low, new.account), account_high = max(account_high, new.account) "
    "WHERE thread_id = new.thread_id; "
    "INSERT INTO thread_summary (thread_id, n, out_n, asking_n, human_n, first_at, last_at, "
    "newest_id, newest_from, newest_direction, account_low, account_high) "
    "SELECT new.thread_id, 1, " KELM_OUTGOING("new") ", " KELM_ASKING("new") ", "
    KELM_HUMAN("new") ", new.received_at, new.received_at, new.id, new.from_email, "
    "new.direction, new.account, new.account "
    "WHERE NOT EXISTS (SELECT 1 FROM thread_summary WHERE thread_id = new.thread_id); "
    "END";

// A change of the flags' columns or the sender, the message staying where it was, is taken back
// and added again; the newest message's sender and direction follow it.
constexpr std::string_view kThreadSummaryUpdate =
    "CREATE TRIGGER IF NOT EXISTS thread_summary_update "
    "AFTER UPDATE OF direction, needs_reply, noise_class, from_email ON messages "
    "WHEN old.thread_id IS new.thread_id AND old.received_at IS new.received_at "
    "AND old.id IS new.id AND old.account IS new.account "
    "AND (old.direction IS NOT new.direction OR old.needs_reply IS NOT new.needs_reply "
    "OR old.noise_class IS NOT new.noise_class OR old.from_email IS NOT new.from_email) BEGIN "
    "UPDATE thread_summary SET "
    "out_n = out_n - " KELM_OUTGOING("old") " + " KELM_OUTGOING("new") ", "
    "asking_n = asking_n - " KELM_ASKING("old") " + " KELM_ASKING("new") ", "
    "human_n = human_n - " KELM_HUMAN("old") " + " KELM_HUMAN("new") ", "
    "newest_from = CASE WHEN newest_id IS new.id THEN new.from_email ELSE newest_from END, "
    "newest_direction = CASE WHEN newest_id IS new.id THEN new.direction "
    "ELSE newest_direction END "
    "WHERE thread_id = new.thread_id; "
    "END";

// A message moved to another thread, to another time, account or id: both threads are counted
// again.
constexpr std::string_view kThreadSummaryMove =
    "CREATE TRIGGER IF NOT EXISTS thread_summary_move "
    "AFTER UPDATE OF thread_id, received_at, id, account ON messages "
    "WHEN old.thread_id IS NOT new.thread_id OR old.received_at IS NOT new.received_at "
    "OR old.id IS NOT new.id OR old.account IS NOT new.account BEGIN "
    "DELETE FROM thread_summary WHERE thread_id = old.thread_id; "
    KELM_THREAD_RECOUNT("old.thread_id")
    " DELETE FROM thread_summary WHERE thread_id = new.thread_id; "
    KELM_THREAD_RECOUNT("new.thread_id")
    " END";

// A deleted message is subtracted, unless it held one of the row's bounds or was the newest:
// then the thread is counted again from the messages left.
constexpr std::string_view kThreadSummaryDelete =
    "CREATE TRIGGER IF NOT EXISTS thread_summary_delete AFTER DELETE ON messages BEGIN "
    "DELETE FROM thread_summary WHERE thread_id = old.thread_id AND (first_at IS old.received_at "
    "OR last_at IS old.received_at OR newest_id IS old.id OR (account_low IS NOT account_high "
    "AND (account_low IS old.account OR account_high IS old.account))); "
    "UPDATE thread_summary SET n = n - 1, "
    "out_n = out_n - " KELM_OUTGOING("old") ", "
    "asking_n = asking_n - " KELM_ASKING("old") ", "
    "human_n = human_n - " KELM_HUMAN("old") " "
    "WHERE thread_id = old.thread_id; "
    KELM_THREAD_RECOUNT("old.thread_id")
    " END";

constexpr std::string_view kThreadSummaryTriggers[] = {
    kThreadSummaryInsert,
    kThreadSummaryUpdate,
    kThreadSummaryMove,
    kThreadSummaryDelete,
};

Result<void> keep_thread_summary(StepConnection& connection) {
  return keep_tables(connection,
                     {.tables = kThreadSummaryTables,
                      .every_open = {alone(kThreadSummaryIndex), kThreadSummaryPartialIndexes,
                                     kThreadSummaryTriggers},
                      .when_missing = {alone(kThreadSummaryTable), alone(kThreadSummaryIndex),
                                       alone(kThreadSummaryFill), kThreadSummaryPartialIndexes,
                                       kThreadSummaryTriggers}});
}

#undef KELM_THREAD_RECOUNT
#undef KELM_HUMAN
#undef KELM_ASKING
#undef KELM_OUTGOING

// The six totals of the index statistics in one row, kept by triggers on messages and chains as
// the counts the statistics once made over both tables: every message, those with a body, those
// whose body is kept although the server purged it; every chain, those summarised, those
// extracted.
#define KELM_WITH_BODY(m) "(CASE WHEN " m ".body IS NOT NULL THEN 1 ELSE 0 END)"
#define KELM_PURGED_WITH_BODY(m) \
  "(CASE WHEN " m ".body IS NOT NULL AND " m ".server_body_state = 'purged' THEN 1 ELSE 0 END)"
#define KELM_SUMMARISED(c) "(CASE WHEN " c ".summary IS NOT NULL THEN 1 ELSE 0 END)"
#define KELM_EXTRACTED(c) "(CASE WHEN " c ".extracted_through_at IS NOT NULL THEN 1 ELSE 0 END)"

constexpr std::string_view kIndexTotalsTable = R"sql(CREATE TABLE index_totals (
      id INTEGER PRIMARY KEY CHECK (id = 1),
      messages INTEGER NOT NULL,
      with_body INTEGER NOT NULL,
      purged_with_body INTEGER NOT NULL,
      chains INTEGER NOT NULL,
      summarised_chains INTEGER NOT NULL,
      extracted_chains INTEGER NOT NULL
    ))sql";

constexpr std::string_view kIndexTotalsFill =
    "INSERT INTO index_totals (id, messages, with_body, purged_with_body, chains, "
    "summarised_chains, extracted_chains) SELECT 1, "
    "(SELECT COUNT(*) FROM messages), "
    "(SELECT COUNT(*) FROM messages WHERE body IS NOT NULL), "
    "(SELECT COUNT(*) FROM messages WHERE body IS NOT NULL AND server_body_state = 'purged'), "
    "(SELECT COUNT(*) FROM chains), "
    "(SELECT COUNT(*) FROM chains WHERE summary IS NOT NULL), "
    "(SELECT COUNT(*) FROM chains WHERE extracted_through_at IS NOT NULL)";

constexpr std::string_view kIndexTotalsTriggers[] = {
    "CREATE TRIGGER IF NOT EXISTS index_totals_message_insert AFTER INSERT ON messages BEGIN "
    "UPDATE index_totals SET messages = messages + 1, "
    "with_body = with_body + " KELM_WITH_BODY("new") ", "
    "purged_with_body = purged_with_body + " KELM_PURGED_WITH_BODY("new") "; END",
    "CREATE TRIGGER IF NOT EXISTS index_totals_message_delete AFTER DELETE ON messages BEGIN "
    "UPDATE index_totals SET messages = messages - 1, "
    "with_body = with_body - " KELM_WITH_BODY("old") ", "
    "purged_with_body = purged_with_body - " KELM_PURGED_WITH_BODY("old") "; END",
    "CREATE TRIGGER IF NOT EXISTS index_totals_message_update "
    "AFTER UPDATE OF body, server_body_state ON messages "
    "WHEN " KELM_WITH_BODY("old") " <> " KELM_WITH_BODY("new") " OR " KELM_PURGED_WITH_BODY(
        "old") " <> " KELM_PURGED_WITH_BODY("new") " BEGIN "
    "UPDATE index_totals SET "
    "with_body = with_body - " KELM_WITH_BODY("old") " + " KELM_WITH_BODY("new") ", "
    "purged_with_body = purged_with_body - " KELM_PURGED_WITH_BODY("old") " + "
    KELM_PURGED_WITH_BODY("new") "; END",
    "CREATE TRIGGER IF NOT EXISTS index_totals_chain_insert AFTER INSERT ON chains BEGIN "
    "UPDATE index_totals SET chains = chains + 1, "
    "summarised_chains = summarised_chains + " KELM_SUMMARISED("new") ", "
    "extracted_chains = extracted_chains + " KELM_EXTRACTED("new") "; END",
    "CREATE TRIGGER IF NOT EXISTS index_totals_chain_delete AFTER DELETE ON chains BEGIN "
    "UPDATE index_totals SET chains = chains - 1, "
    "summarised_chains = summarised_chains - " KELM_SUMMARISED("old") ", "
    "extracted_chains = extracted_chains - " KELM_EXTRACTED("old") "; END",
    "CREATE TRIGGER IF NOT EXISTS index_totals_chain_update "
    "AFTER UPDATE OF summary, extracted_through_at ON chains "
    "WHEN " KELM_SUMMARISED("old") " <> " KELM_SUMMARISED("new") " OR " KELM_EXTRACTED(
        "old") " <> " KELM_EXTRACTED("new") " BEGIN "
    "UPDATE index_totals SET "
    "summarised_chains = summarised_chains - " KELM_SUMMARISED("old") " + " KELM_SUMMARISED(
        "new") ", "
    "extracted_chains = extracted_chains - " KELM_EXTRACTED("old") " + " KELM_EXTRACTED(
        "new") "; END",
};

Result<void> keep_index_totals(StepConnection& connection) {
  return keep_tables(connection, {.tables = kIndexTotalsTables,
                                  .every_open = {kIndexTotalsTriggers},
                                  .when_missing = {alone(kIndexTotalsTable),
                                                   alone(kIndexTotalsFill), kIndexTotalsTriggers}});
}

#undef KELM_EXTRACTED
#undef KELM_SUMMARISED
#undef KELM_PURGED_WITH_BODY
#undef KELM_WITH_BODY

// The mail view's counts, kept by triggers on messages: one row per account and combination of
// the columns the counts group by (the Gmail category, direction, class, read and starred flags),
// whether the message carries attachments and whether its id is an IMAP one, with the number of
// messages that carry it. The counts then read a few dozen rows where the grouped pass read every
// message. An insert adds to its row, a delete takes away (a row left at 0 goes), and an update of
// a key column moves the message from its old row to its new one. A missing category, direction
// or class is kept as the integer 0, as in sender_counts; the flags are NOT NULL in messages and
// kept as they are.
// clang-format off
#define KELM_MAILBOX_GROUP_KEY_SQL(row)                                                        \
  "account = " row "account AND gmail_category = IFNULL(" row "gmail_category, 0)"             \
  " AND direction = IFNULL(" row "direction, 0) AND noise_class = IFNULL(" row "noise_class, 0)" \
  " AND is_read = " row "is_read AND is_starred = " row "is_starred"                           \
  " AND has_attachments = " row "has_attachments AND imap = (" row "id LIKE 'imap:%')"
#define KELM_MAILBOX_GROUP_JOIN_SQL                                                            \
  "INSERT INTO mailbox_groups (account, gmail_category, direction, noise_class, is_read,"      \
  " is_starred, has_attachments, imap, message_count) VALUES (new.account,"                    \
  " IFNULL(new.gmail_category, 0), IFNULL(new.direction, 0), IFNULL(new.noise_class, 0),"      \
  " new.is_read, new.is_starred, new.has_attachments, new.id LIKE 'imap:%', 1)"               \
  " ON CONFLICT DO UPDATE SET message_count = message_count + 1;"
#define KELM_MAILBOX_GROUP_LEAVE_SQL                                                           \
  "UPDATE mailbox_groups SET message_count = message_count - 1"                                \
  " WHERE " KELM_MAILBOX_GROUP_KEY_SQL("old.") ";"                                             \
  "DELETE FROM mailbox_groups WHERE " KELM_MAILBOX_GROUP_KEY_SQL("old.")                       \
  " AND message_count = 0;"
// clang-format on

constexpr std::string_view kMailboxGroupsTable = R"sql(CREATE TABLE mailbox_groups (
      account TEXT NOT NULL,
      gmail_category NOT NULL,
      direction NOT NULL,
      noise_class NOT NULL,
      is_read NOT NULL,
      is_starred NOT NULL,
      has_attachments NOT NULL,
      imap NOT NULL,
      message_count INTEGER NOT NULL,
      PRIMARY KEY (account, gmail_category, direction, noise_class, is_read, is_starred,
                   has_attachments, imap)
    ) WITHOUT ROWID)sql";

constexpr std::string_view kMailboxGroupsFill =
    "INSERT INTO mailbox_groups (account, gmail_category, direction, noise_class, is_read, "
    "is_starred, has_attachments, imap, message_count) SELECT account, IFNULL(gmail_category, 0), "
    "IFNULL(direction, 0), IFNULL(noise_class, 0), is_read, is_starred, has_attachments, "
    "id LIKE 'imap:%', COUNT(*) FROM messages GROUP BY account, gmail_category, direction, "
    "noise_class, is_read, is_starred, has_attachments, id LIKE 'imap:%'";

constexpr std::string_view kMailboxGroupsTriggers[] = {
    "CREATE TRIGGER IF NOT EXISTS mailbox_groups_insert AFTER INSERT ON messages "
    "BEGIN " KELM_MAILBOX_GROUP_JOIN_SQL " END",
    "CREATE TRIGGER IF NOT EXISTS mailbox_groups_delete AFTER DELETE ON messages "
    "BEGIN " KELM_MAILBOX_GROUP_LEAVE_SQL " END",
    // The mail upsert and the flag sweep rewrite these columns mostly to the values they hold:
    // only a real change moves the message.
    "CREATE TRIGGER IF NOT EXISTS mailbox_groups_update "
    "AFTER UPDATE OF account, gmail_category, direction, noise_class, is_read, is_starred, "
    "has_attachments, id ON messages "
    "WHEN old.account IS NOT new.account OR old.gmail_category IS NOT new.gmail_category "
    "OR old.direction IS NOT new.direction OR old.noise_class IS NOT new.noise_class "
    "OR old.is_read IS NOT new.is_read OR old.is_starred IS NOT new.is_starred "
    "OR old.has_attachments IS NOT new.has_attachments OR old.id IS NOT new.id "
    "BEGIN " KELM_MAILBOX_GROUP_LEAVE_SQL KELM_MAILBOX_GROUP_JOIN_SQL " END",
};

#undef KELM_MAILBOX_GROUP_LEAVE_SQL
#undef KELM_MAILBOX_GROUP_JOIN_SQL
#undef KELM_MAILBOX_GROUP_KEY_SQL

Result<void> keep_mailbox_groups(StepConnection& connection) {
  return keep_tables(connection,
                     {.tables = kMailboxGroupsTables,
                      .every_open = {kMailboxGroupsTriggers},
                      .when_missing = {alone(kMailboxGroupsTable), alone(kMailboxGroupsFill),
                                       kMailboxGroupsTriggers}});
}

// What the chain assignment keeps between its runs so that a run can re-derive only the chains
// that the writes since the last one touched: every message's topic words as that run saw them
// (chain_words, read by word) with the count of each word (chain_word_counts), and two logs kept
// by triggers: each message written since, with the values the run saw (listed = 0 for one it
// never saw), and each chain row written since. The assignment fills the word tables and empties
// the logs in its own transaction; they hold for the count of chain input writes named by the
// setting kChainWordsThrough, which a file that lacks any of the tables loses, so that its next
// run derives every chain and fills them again.
constexpr std::string_view kChainBookkeepingTableSql[] = {
    R"sql(CREATE TABLE chain_words (
      word TEXT NOT NULL,
      message_rowid INTEGER NOT NULL,
      PRIMARY KEY (word, message_rowid)
    ) WITHOUT ROWID)sql",
    R"sql(CREATE TABLE chain_word_counts (
      word TEXT PRIMARY KEY,
      uses INTEGER NOT NULL
    ) WITHOUT ROWID)sql",
    R"sql(CREATE TABLE chain_inputs_changed (
      message_rowid INTEGER PRIMARY KEY,
      listed INTEGER NOT NULL,
      account TEXT,
      thread_id TEXT,
      subject TEXT,
      chain_id TEXT,
      from_email TEXT,
      to_emails TEXT,
      received_at TEXT,
      direction TEXT
    ))sql",
    R"sql(CREATE TABLE chains_changed (id TEXT PRIMARY KEY) WITHOUT ROWID)sql",
};

// The first entry of a message stands: it holds what the last run saw of it. The upsert of a
// listing rewrites the columns of a known message mostly to the values they hold, which are no
// change. An entry already there is tested for rather than ignored: a trigger's OR IGNORE gives
// way to the conflict handling of the statement that fired it.
#define KELM_CHAIN_INPUT_ABSENT(m) \
  " WHERE NOT EXISTS (SELECT 1 FROM chain_inputs_changed WHERE message_rowid = " m ".rowid);"
#define KELM_CHAIN_INPUT_LISTED(m)                                                         \
  "INSERT INTO chain_inputs_changed (message_rowid, listed, account, thread_id, subject, " \
  "chain_id, from_email, to_emails, received_at, direction) SELECT " m ".rowid, 1, " m     \
  ".account, " m ".thread_id, " m ".subject, " m ".chain_id, " m ".from_email, " m         \
  ".to_emails, " m ".received_at, " m ".direction" KELM_CHAIN_INPUT_ABSENT(m)
#define KELM_CHAIN_INPUT_NEW(m)                                        \
  "INSERT INTO chain_inputs_changed (message_rowid, listed) SELECT " m \
  ".rowid, 0" KELM_CHAIN_INPUT_ABSENT(m)
#define KELM_CHAIN_CHANGED(c)                                \
  "INSERT INTO chains_changed (id) SELECT " c ".id WHERE " c \
  ".id IS NOT NULL AND NOT EXISTS "                          \
  "(SELECT 1 FROM chains_changed WHERE id = " c ".id);"
// The assignment's own writes are what the logs lead to, and it empties them when it is done: while
// it writes, its transaction holds an empty id in chains_changed (no chain has one), and the
// triggers note nothing. A run over every message rewrites the chain of each.
#define KELM_NOT_ASSIGNING "NOT EXISTS (SELECT 1 FROM chains_changed WHERE id = '')"

constexpr std::string_view kChainBookkeepingTriggers[] = {
    "CREATE TRIGGER IF NOT EXISTS chain_inputs_insert AFTER INSERT ON messages "
    "BEGIN " KELM_CHAIN_INPUT_NEW("new") " END",
    "CREATE TRIGGER IF NOT EXISTS chain_inputs_delete AFTER DELETE ON messages "
    "BEGIN " KELM_CHAIN_INPUT_LISTED("old") " END",
    "CREATE TRIGGER IF NOT EXISTS chain_inputs_update AFTER UPDATE OF rowid, account, thread_id, "
    "subject, received_at, from_email, to_emails, direction, chain_id ON messages "
    "WHEN (old.rowid IS NOT new.rowid OR old.account IS NOT new.account "
    "OR old.thread_id IS NOT new.thread_id OR old.subject IS NOT new.subject "
    "OR old.received_at IS NOT new.received_at OR old.from_email IS NOT new.from_email "
    "OR old.to_emails IS NOT new.to_emails OR old.direction IS NOT new.direction "
    "OR old.chain_id IS NOT new.chain_id) AND " KELM_NOT_ASSIGNING
    " BEGIN " KELM_CHAIN_INPUT_LISTED("old") KELM_CHAIN_INPUT_NEW("new") " END",
    "CREATE TRIGGER IF NOT EXISTS chains_changed_insert AFTER INSERT ON chains "
    "WHEN " KELM_NOT_ASSIGNING " BEGIN " KELM_CHAIN_CHANGED("new") " END",
    "CREATE TRIGGER IF NOT EXISTS chains_changed_delete AFTER DELETE ON chains "
    "WHEN " KELM_NOT_ASSIGNING " BEGIN " KELM_CHAIN_CHANGED("old") " END",
    "CREATE TRIGGER IF NOT EXISTS chains_changed_update AFTER UPDATE OF id, account, key, title, "
    "message_count, first_message_at, last_message_at, summary_through_at, summarised_count "
    "ON chains WHEN " KELM_NOT_ASSIGNING " BEGIN " KELM_CHAIN_CHANGED("old")
        KELM_CHAIN_CHANGED("new") " END",
};

#undef KELM_NOT_ASSIGNING
#undef KELM_CHAIN_CHANGED
#undef KELM_CHAIN_INPUT_NEW
#undef KELM_CHAIN_INPUT_LISTED
#undef KELM_CHAIN_INPUT_ABSENT

constexpr std::string_view kDropChainBookkeeping[] = {
    "DROP TABLE IF EXISTS chain_words",
    "DROP TABLE IF EXISTS chain_word_counts",
    "DROP TABLE IF EXISTS chain_inputs_changed",
    "DROP TABLE IF EXISTS chains_changed",
    "DROP TRIGGER IF EXISTS chain_inputs_insert",
    "DROP TRIGGER IF EXISTS chain_inputs_delete",
    "DROP TRIGGER IF EXISTS chain_inputs_update",
    "DROP TRIGGER IF EXISTS chains_changed_insert",
    "DROP TRIGGER IF EXISTS chains_changed_delete",
    "DROP TRIGGER IF EXISTS chains_changed_update",
    "DELETE FROM sync_state WHERE key = 'chains.words_through'",
};
static_assert(kChainWordsThrough == "chains.words_through", "kDropChainBookkeeping spells the key");

Result<void> keep_chain_bookkeeping(StepConnection& connection) {
  return keep_tables(connection, {.tables = kChainBookkeepingTables,
                                  .every_open = {kChainBookkeepingTriggers},
                                  .when_missing = {kDropChainBookkeeping, kChainBookkeepingTableSql,
                                                   kChainBookkeepingTriggers}});
}

Result<void> narrow_fts_update_trigger(StepConnection& step) {
  KELM_TRY(auto stored, stored_fts_update_trigger(step.raw()));
  if (stored && names_its_columns(*stored)) return ok();
  if (step.checking()) {
    step.want();
    return ok();
  }
  Connection& connection = step.raw();
  std::string batch = "DROP TRIGGER IF EXISTS messages_fts_update; ";
  batch += kFtsUpdateTrigger;
  return within_savepoint(connection, [&] { return connection.exec(batch); });
}

Result<void> migrate_task_filings(StepConnection& connection) {
  KELM_TRY_VOID(run_each(connection, kTaskFilingsBatch, kAbort));
  KELM_TRY(auto statement, connection.raw().prepare(kHasUndoneReason));
  KELM_TRY(bool has_column, statement.step());
  if (has_column) return ok();
  return run_one(connection, kAddUndoneReason, kDuplicateColumn);
}

// Every step of the schema, in order, for a file that read version v. A statement run at every
// open takes effect through run_each or run_one, which is what lets the check of a current file
// see it.
Result<void> run_steps(StepConnection& connection, std::int64_t v) {
  KELM_TRY_VOID(run_main_batch(connection));
  KELM_TRY_VOID(run_each(connection, kQuestsBatch, kAbort));
  KELM_TRY_VOID(run_each(connection, kErasBatch, kAbort));
  KELM_TRY_VOID(run_each(connection, kPreparedDraftsBatch, kAbort));
  KELM_TRY_VOID(run_each(connection, kStyleBatch, kAbort));
  KELM_TRY_VOID(migrate_task_filings(connection));

  if (v < 4) KELM_TRY_VOID(run_each(connection, kStep4, kDuplicateColumn));
  if (v < 6) {
    KELM_TRY_VOID(run_each(connection, kStep6Columns, kDuplicateColumn));
    KELM_TRY_VOID(run_each(connection, kStep6Indexes, kAbort));
  }
  if (v < 7) {
    KELM_TRY_VOID(run_one(connection, kStep7Column, kDuplicateColumn));
    KELM_TRY_VOID(run_one(connection, kStep7ApproveOlderAgents, kAbort));
  }
  if (v < 9) KELM_TRY_VOID(run_each(connection, kStep9, kDuplicateColumn));
  if (v < 10) KELM_TRY_VOID(run_one(connection, kStep10, kDuplicateColumn));
  if (v < 13) KELM_TRY_VOID(run_step13(connection));
  if (v < 14) {
    KELM_TRY_VOID(run_one(connection, kStep14Column, kDuplicateColumn));
    KELM_TRY_VOID(run_one(connection, kStep14FillDueSource, kAbort));
  }
  if (v < 15) KELM_TRY_VOID(run_each(connection, kStep15, kDuplicateColumn));
  KELM_TRY_VOID(narrow_fts_update_trigger(connection));
  KELM_TRY_VOID(run_each(connection, kSyncItemsBatch, kAbort));
  if (v < 22) KELM_TRY_VOID(run_each(connection, kStep22, kNoSuchColumn));
  if (v < 23) KELM_TRY_VOID(run_one(connection, kStep23RefetchMissingBodies, kAbort));
  KELM_TRY_VOID(run_each(connection, kTextIndexes, kNoSuchColumn));
  if (v < 24) KELM_TRY_VOID(run_one(connection, kStep24ClearOrphanWatermarks, kNoSuchColumn));
  if (v < 26) KELM_TRY_VOID(run_one(connection, kStep26, kNoSuchColumn));
  if (v < 27) KELM_TRY_VOID(run_one(connection, kStep27, kDuplicateColumnOrNoTable));
  if (v < 28) {
    KELM_TRY_VOID(run_one(connection, kStep28Column, kDuplicateColumnOrNoTable));
    KELM_TRY_VOID(run_each(connection, kStep28Indexes, kNoSuch));
  }
  KELM_TRY_VOID(run_each(connection, kSpamBatch, kAbort));
  KELM_TRY_VOID(run_one(connection, kBulkHumanIndex, kNoSuchColumnOrTable));
  KELM_TRY_VOID(run_one(connection, kSentRecipientsIndex, kNoSuchColumnOrTable));
  KELM_TRY_VOID(run_each(connection, kMailboxListIndexes, kNoSuchColumnOrTable));
  KELM_TRY_VOID(run_each(connection, kProgressIndexes, kNoSuchColumnOrTable));
  KELM_TRY_VOID(run_one(connection, kUnclassifiedIndex, kNoSuchColumnOrTable));
  KELM_TRY_VOID(run_one(connection, kUnanalysedIndex, kNoSuchColumnOrTable));
  KELM_TRY_VOID(drop_narrow_index(connection, kNarrowSenderIndex, kDropSenderIndex));
  KELM_TRY_VOID(drop_narrow_index(connection, kNarrowAccountIdIndex, kDropAccountIdIndex));
  KELM_TRY_VOID(run_each(connection, kLedgerIndexes, kNoSuchColumnOrTable));
  KELM_TRY_VOID(run_one(connection, kChainReadIndex, kNoSuchColumnOrTable));
  KELM_TRY_VOID(run_each(connection, kPeopleIndexes, kNoSuchColumnOrTable));
  KELM_TRY_VOID(keep_sender_counts(connection));
  KELM_TRY_VOID(run_each(connection, kSenderNameIndexes, kAbort));
  KELM_TRY_VOID(
      add_column_when_missing(connection, "task_chain", "deadline", kAddTaskChainDeadline));
  KELM_TRY_VOID(add_column_when_missing(connection, "mail_accounts", "imap_server",
                                        kAddMailAccountsImapServer));
  KELM_TRY_VOID(keep_thread_summary(connection));
  KELM_TRY_VOID(keep_index_totals(connection));
  KELM_TRY_VOID(keep_chain_bookkeeping(connection));
  KELM_TRY_VOID(keep_mailbox_groups(connection));
  return ok();
}

Result<bool> wants_steps(Connection& connection, std::int64_t v) {
  if (v != kSchemaVersion) return true;
  StepConnection check(connection, StepConnection::Mode::kCheck);
  KELM_TRY_VOID(check.read_objects());
  KELM_TRY_VOID(run_steps(check, v));
  return check.wanted();
}

}  // namespace

Result<void> narrow_fts_update_trigger(Connection& connection) {
  StepConnection step(connection, StepConnection::Mode::kApply);
  return narrow_fts_update_trigger(step);
}

Result<void> migrate_task_filings(Connection& connection) {
  StepConnection step(connection, StepConnection::Mode::kApply);
  return migrate_task_filings(step);
}

Result<bool> schema_is_current(Connection& connection) {
  KELM_TRY(const std::int64_t v, read_user_version(connection));
  return v == kSchemaVersion;
}

Result<bool> schema_wants_steps(Connection& connection) {
  KELM_TRY(const std::int64_t v, read_user_version(connection));
  return wants_steps(connection, v);
}

namespace {

constexpr std::string_view kHoldsObject =
    "SELECT COUNT(*) FROM sqlite_master WHERE type = ?1 AND name = ?2";

Result<bool> holds_objects(Connection& connection, std::string_view type,
                           std::span<const std::string_view> names) {
  for (std::string_view name : names) {
    KELM_TRY(auto statement, connection.prepare_cached(kHoldsObject));
    KELM_TRY_VOID(statement.bind_all(type, name));
    KELM_TRY(bool row, statement.step());
    if (!row || statement.int64(0) == 0) return false;
  }
  return true;
}

}  // namespace

Result<bool> holds_tables(Connection& connection, std::span<const std::string_view> names) {
  return holds_objects(connection, "table", names);
}

Result<bool> holds_indexes(Connection& connection, std::span<const std::string_view> names) {
  return holds_objects(connection, "index", names);
}

Result<std::int64_t> delete_every_message(Connection& connection) {
  static constexpr std::string_view kDropKeepers[] = {
      "DROP TRIGGER IF EXISTS thread_summary_insert",
      "DROP TRIGGER IF EXISTS thread_summary_update",
      "DROP TRIGGER IF EXISTS thread_summary_move",
      "DROP TRIGGER IF EXISTS thread_summary_delete",
      "DROP TRIGGER IF EXISTS sender_counts_insert",
      "DROP TRIGGER IF EXISTS sender_counts_delete",
      "DROP TRIGGER IF EXISTS sender_counts_update",
      "DROP TRIGGER IF EXISTS index_totals_message_insert",
      "DROP TRIGGER IF EXISTS index_totals_message_delete",
      "DROP TRIGGER IF EXISTS index_totals_message_update",
      "DROP TRIGGER IF EXISTS chain_inputs_insert",
      "DROP TRIGGER IF EXISTS chain_inputs_delete",
      "DROP TRIGGER IF EXISTS chain_inputs_update",
      "DROP TRIGGER IF EXISTS mailbox_groups_insert",
      "DROP TRIGGER IF EXISTS mailbox_groups_delete",
      "DROP TRIGGER IF EXISTS mailbox_groups_update",
  };
  // The chains' words go with the mail, and without the log of the deletions their next run
  // derives every chain afresh.
  static constexpr std::string_view kEmptyKept[] = {
      "DELETE FROM thread_summary",
      "DELETE FROM sender_counts",
      "DELETE FROM sender_names",
      "UPDATE index_totals SET messages = 0, with_body = 0, purged_with_body = 0",
      "DELETE FROM chain_words",
      "DELETE FROM chain_word_counts",
      "DELETE FROM chain_inputs_changed",
      "DELETE FROM sync_state WHERE key = 'chains.words_through'",
      "DELETE FROM mailbox_groups",
  };
  StepConnection apply(connection, StepConnection::Mode::kApply);
  KELM_TRY_VOID(run_each(apply, kDropKeepers, kAbort));
  KELM_TRY_VOID(connection.exec("DELETE FROM messages"));
  const std::int64_t deleted = connection.changes();
  KELM_TRY_VOID(run_each(apply, kEmptyKept, kAbort));
  KELM_TRY_VOID(run_each(apply, kThreadSummaryTriggers, kAbort));
  KELM_TRY_VOID(run_each(apply, kSenderCountsTriggers, kAbort));
  KELM_TRY_VOID(run_each(apply, kIndexTotalsTriggers, kAbort));
  KELM_TRY_VOID(run_each(apply, kChainBookkeepingTriggers, kAbort));
  KELM_TRY_VOID(run_each(apply, kMailboxGroupsTriggers, kAbort));
  return deleted;
}

namespace {

// Whether the file wants the steps, read in one transaction. The check runs a few dozen reads;
// each on its own would take and let go of the file's shared lock and read its WAL index again,
// which cost more than the reads themselves. One transaction also sees one state of the file.
Result<bool> file_wants_steps(Connection& connection) {
  KELM_TRY_VOID(connection.exec("BEGIN"));
  auto wanted = [&]() -> Result<bool> {
    KELM_TRY(const std::int64_t seen, read_user_version(connection));
    return wants_steps(connection, seen);
  }();
  auto ended = connection.exec(wanted ? "COMMIT" : "ROLLBACK");
  if (!wanted) return wanted;
  KELM_TRY_VOID(ended);
  return wanted;
}

}  // namespace

Result<void> migrate_schema(Connection& connection) {
  // Nearly every open meets a file that an earlier open already brought up to date. Parsing and
  // running the steps' hundred-odd statements, each of which then does nothing, took over a third
  // of a one-question process's open of the store; the check reads the schema table once instead.
  KELM_TRY(const bool wanted, file_wants_steps(connection));
  if (!wanted) return ok();
  // Another process may be bringing the same file up to date at this moment (two starts on a new
  // folder): the steps run under the file's write lock, after what they need has been read again
  // under it, and land together or not at all.
  KELM_TRY_VOID(connection.exec("BEGIN IMMEDIATE"));
  auto applied = [&]() -> Result<void> {
    KELM_TRY(const std::int64_t v, read_user_version(connection));
    KELM_TRY(const bool still_wanted, wants_steps(connection, v));
    if (!still_wanted) return ok();
    StepConnection apply(connection, StepConnection::Mode::kApply);
    KELM_TRY_VOID(run_steps(apply, v));
    // Rewriting the same number would still commit a page, on every open of every process.
    if (v == kSchemaVersion) return ok();
    return run_one(apply, kWriteUserVersion, kAbort);
  }();
  if (!applied) {
    (void)connection.exec("ROLLBACK");
    return applied;
  }
  return connection.exec("COMMIT");
}

}  // namespace kelm::store
