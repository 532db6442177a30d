-- Version 21: the narrow full-text trigger and the synchronised items already exist; the message
-- indexes still have their old shapes; bodies the server once called missing are not yet reset;
-- no bulk mark, no mailbox tab, no task deadline, no IMAP server, no undo reason on filings.
PRAGMA user_version = 21;
CREATE TABLE messages (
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
  body_html TEXT
);
CREATE INDEX messages_by_time ON messages(received_at DESC);
CREATE INDEX messages_by_chain ON messages(chain_id, received_at);
CREATE INDEX messages_by_sender ON messages(from_email, received_at DESC);
CREATE INDEX messages_by_account ON messages(account);
CREATE INDEX messages_wanting_body ON messages(received_at) WHERE body IS NULL AND detail_fetched_at IS NULL;
-- The message indexes as they were before they were rebuilt.
CREATE INDEX messages_by_thread ON messages(thread_id);
CREATE INDEX messages_by_flags ON messages(is_read, is_starred);
CREATE INDEX messages_unread ON messages(is_read);
CREATE INDEX messages_by_class ON messages(noise_class);
CREATE TABLE chains (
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
);
CREATE INDEX chains_by_time ON chains(last_message_at DESC);
CREATE TABLE sync_state (key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at TEXT NOT NULL);
CREATE TABLE agents (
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
);
CREATE INDEX agents_by_account ON agents(account, archived_at);
CREATE INDEX agents_by_parent ON agents(parent_id);
CREATE VIRTUAL TABLE messages_fts USING fts5(
  subject, body, snippet, from_name, from_email,
  content='messages', content_rowid='rowid', tokenize='unicode61 remove_diacritics 2'
);
CREATE TRIGGER messages_fts_insert AFTER INSERT ON messages BEGIN
  INSERT INTO messages_fts(rowid, subject, body, snippet, from_name, from_email)
    VALUES (new.rowid, new.subject, new.body, new.snippet, new.from_name, new.from_email);
END;
CREATE TRIGGER messages_fts_delete AFTER DELETE ON messages BEGIN
  INSERT INTO messages_fts(messages_fts, rowid, subject, body, snippet, from_name, from_email)
    VALUES ('delete', old.rowid, old.subject, old.body, old.snippet, old.from_name, old.from_email);
END;
CREATE TRIGGER messages_fts_update
  AFTER UPDATE OF subject, body, snippet, from_name, from_email ON messages BEGIN
    INSERT INTO messages_fts(messages_fts, rowid, subject, body, snippet, from_name, from_email)
      VALUES ('delete', old.rowid, old.subject, old.body, old.snippet, old.from_name, old.from_email);
    INSERT INTO messages_fts(rowid, subject, body, snippet, from_name, from_email)
      VALUES (new.rowid, new.subject, new.body, new.snippet, new.from_name, new.from_email);
  END;
CREATE TABLE obligations (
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
);
CREATE INDEX obligations_by_chain ON obligations(chain_id);
CREATE INDEX obligations_by_account ON obligations(account, last_seen_at DESC);
CREATE INDEX obligations_promoted ON obligations(promoted_task_id) WHERE promoted_task_id IS NOT NULL;
CREATE TABLE obligation_decisions (
  rowid INTEGER PRIMARY KEY,
  obligation_id TEXT NOT NULL,
  verdict TEXT NOT NULL,
  source TEXT NOT NULL,
  note TEXT,
  housekeeping INTEGER NOT NULL DEFAULT 0,
  at TEXT NOT NULL
);
CREATE INDEX obligation_decisions_log ON obligation_decisions(obligation_id, at, rowid);
CREATE TABLE facts (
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
);
CREATE INDEX facts_by_time ON facts(at DESC);
CREATE INDEX facts_by_event ON facts(event, at DESC);
CREATE INDEX facts_unexported ON facts(rowid) WHERE exported_at IS NULL;
CREATE INDEX facts_by_trace ON facts(trace_id);
CREATE TABLE task_chain (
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
  baton TEXT
);
CREATE INDEX task_chain_due ON task_chain(next_allowed_at);
CREATE TABLE mail_accounts (
  id TEXT PRIMARY KEY,
  provider TEXT NOT NULL,
  address TEXT NOT NULL,
  display_name TEXT,
  auth_ref TEXT NOT NULL,
  cursor_json TEXT,
  created_at TEXT NOT NULL,
  last_sync_at TEXT
);
CREATE TABLE task_filings (
  task_id TEXT PRIMARY KEY,
  obligation_id TEXT NOT NULL,
  filed_by TEXT NOT NULL,
  filed_version TEXT,
  at TEXT NOT NULL,
  undone_at TEXT
);
CREATE INDEX task_filings_by_obligation ON task_filings(obligation_id);
CREATE INDEX task_filings_by_time ON task_filings(filed_by, at);
CREATE TABLE sync_items (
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
);
CREATE INDEX sync_items_by_seq ON sync_items(seq DESC);
INSERT INTO messages (id, account, thread_id, chain_id, subject, from_email, from_name, to_emails, cc_emails, received_at, snippet, body, server_body_state, detail_fetched_at, direction, noise_class, first_seen_at)
VALUES ('imap:41', 'me@example.com', 't41', 'me@example.com|offsite', 'Offsite venue', 'lea@example.com', 'Léa',
        'me@example.com', 'sam@example.com', '2024-06-03T08:00:00.000Z', 'Which venue do we book?',
        'Which venue do we book for the offsite?', 'stored', '2024-06-03T08:00:10.000Z', 'in', 'human',
        '2024-06-03T08:00:01.000Z'),
       ('imap:42', 'me@example.com', 't42', 'me@example.com|newsletter', 'Weekly digest', 'news@list.example', 'List',
        '', '', '2024-06-04T08:00:00.000Z', 'This week', NULL, 'not_found', '2024-06-04T08:00:10.000Z', 'in',
        'bulk', '2024-06-04T08:00:01.000Z'),
       ('wa-local:43', 'me@example.com', 't43', 'me@example.com|newsletter', 'Other source', 'x@list.example', 'X',
        '', NULL, '2024-06-05T08:00:00.000Z', 'Kept as is', NULL, 'not_found', '2024-06-05T08:00:10.000Z', 'in',
        'bulk', '2024-06-05T08:00:01.000Z');
UPDATE messages SET is_read = 1 WHERE id = 'imap:41';
INSERT INTO chains (id, account, key, title, message_count, last_message_at, summary, summary_through_at)
VALUES ('me@example.com|offsite', 'me@example.com', 'offsite', 'Offsite venue', 1, '2024-06-03T08:00:00.000Z',
        'Léa asks which venue to book.', '2024-06-03T08:00:00.000Z'),
       ('me@example.com|newsletter', 'me@example.com', 'newsletter', 'Weekly digest', 2, '2024-06-05T08:00:00.000Z',
        NULL, '2024-06-05T08:00:00.000Z');
INSERT INTO agents (id, account, name, role, remit, prompt, tier, route, created_by, created_at, updated_at)
VALUES ('agent-unapproved', 'me@example.com', 'Scout', 'worker', 'looking', 'Look.', 'reach', 'default', 'person',
        '2024-05-01T00:00:00.000Z', '2024-05-01T00:00:00.000Z');
INSERT INTO task_chain (task_id, updated_at, agent_id, title) VALUES ('task-7', '2024-06-01T00:00:00.000Z', 'agent-unapproved', 'Book the venue');
INSERT INTO mail_accounts (id, provider, address, auth_ref, created_at) VALUES ('acct-1', 'imap', 'me@example.com', 'mail:acct-1', '2024-01-01T00:00:00.000Z');
INSERT INTO task_filings (task_id, obligation_id, filed_by, at) VALUES ('task-7', 'ob-venue', 'kelm', '2024-06-03T09:00:00.000Z');
INSERT INTO sync_items (kind, id, generated_at, updated_at, seq, received_at)
VALUES ('brief', '2024-06-03', '2024-06-03T06:00:00.000Z', '2024-06-03T06:00:00.000Z', 12, '2024-06-03T06:01:00.000Z');
INSERT INTO facts (event, name, at, trace_id) VALUES ('pass', 'triage', '2024-06-03T08:05:00.000Z', 'trace-1');
