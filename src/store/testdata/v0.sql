-- A file written before the ladder began: no direction or class on messages, no extraction
-- watermarks on chains, facts without trace columns, agents without approval, a full-text update
-- trigger that fires on every update of a message, obligations keyed by an older rule.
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
  first_seen_at TEXT NOT NULL
);
CREATE INDEX messages_by_time ON messages(received_at DESC);
CREATE INDEX messages_by_chain ON messages(chain_id, received_at);
CREATE INDEX messages_by_sender ON messages(from_email, received_at DESC);
CREATE INDEX messages_by_account ON messages(account);
CREATE INDEX messages_wanting_body ON messages(received_at) WHERE body IS NULL AND detail_fetched_at IS NULL;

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
  summarised_count INTEGER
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
  remote_id TEXT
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
CREATE TRIGGER messages_fts_update AFTER UPDATE ON messages BEGIN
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
  promoted_at TEXT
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
  at TEXT NOT NULL
);
CREATE INDEX facts_by_time ON facts(at DESC);
CREATE INDEX facts_by_event ON facts(event, at DESC);

CREATE TABLE task_chain (
  task_id TEXT PRIMARY KEY,
  no_progress_runs INTEGER NOT NULL DEFAULT 0,
  auto_attempts INTEGER NOT NULL DEFAULT 0,
  last_run_at TEXT,
  next_allowed_at TEXT,
  leased_until TEXT,
  attempts INTEGER NOT NULL DEFAULT 0,
  last_error TEXT,
  updated_at TEXT NOT NULL
);
CREATE INDEX task_chain_due ON task_chain(next_allowed_at);

INSERT INTO messages (id, account, thread_id, chain_id, subject, from_email, from_name, to_emails,
                      received_at, snippet, body, first_seen_at)
VALUES ('imap:1', 'me@example.com', 't1', 'me@example.com|budget', 'Budget for Q3', 'ana@example.com',
        'Ana', 'me@example.com', '2024-03-01T09:00:00.000Z', 'Can you send the deck?',
        'Can you send the deck by Friday?', '2024-03-01T09:00:05.000Z'),
       ('imap:2', 'me@example.com', 't1', 'me@example.com|budget', 'Re: Budget for Q3', 'me@example.com',
        'Me', 'ana@example.com', '2024-03-01T10:00:00.000Z', 'Will do', 'Will do.', '2024-03-01T10:00:05.000Z');
UPDATE messages SET is_read = 1 WHERE id = 'imap:1';
INSERT INTO chains (id, account, key, title, message_count, first_message_at, last_message_at)
VALUES ('me@example.com|budget', 'me@example.com', 'budget', 'Budget for Q3', 2,
        '2024-03-01T09:00:00.000Z', '2024-03-01T10:00:00.000Z');
INSERT INTO sync_state (key, value, updated_at) VALUES ('owner.emails', '["me@example.com"]', '2024-03-01T08:00:00.000Z');
INSERT INTO agents (id, account, name, role, remit, prompt, tier, route, created_by, created_at, updated_at)
VALUES ('agent-person', 'me@example.com', 'Researcher', 'worker', 'reading', 'Read.', 'corpus', 'default',
        'person', '2024-02-01T00:00:00.000Z', '2024-02-01T00:00:00.000Z'),
       ('agent-kelm', 'me@example.com', 'Helper', 'worker', 'helping', 'Help.', 'corpus', 'default',
        'kelm', '2024-02-02T00:00:00.000Z', '2024-02-02T00:00:00.000Z');
INSERT INTO obligations (id, account, chain_id, action_text, evidence_quote, evidence_message_id, owed_by,
                         ball_in_court, due_raw, due_at, confidence, first_seen_at, last_seen_at)
VALUES ('old-deck', 'me@example.com', 'me@example.com|budget', 'Send the deck', 'Can you send the deck',
        'imap:1', 'me@example.com', 'me', 'by Friday', '2024-03-08T17:00:00.000Z', 0.9,
        '2024-03-01T09:01:00.000Z', '2024-03-01T10:01:00.000Z');
INSERT INTO obligation_decisions (obligation_id, verdict, source, at)
VALUES ('old-deck', 'open', 'kelm', '2024-03-01T09:01:00.000Z');
INSERT INTO facts (event, name, n, ms, at) VALUES ('called', 'post:ollama', 1, 120, '2024-03-01T09:02:00.000Z');
INSERT INTO task_chain (task_id, updated_at) VALUES ('task-1', '2024-03-01T09:03:00.000Z');
