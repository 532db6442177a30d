-- Version 3: mailboxes already connected (without the IMAP server column), no agents or task
-- chains yet, the wide full-text update trigger, and a message whose body is stored.
PRAGMA user_version = 3;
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

CREATE TABLE integrations (
  id TEXT PRIMARY KEY,
  enabled INTEGER NOT NULL DEFAULT 0,
  opted_in_at TEXT,
  revoked_at TEXT
);

INSERT INTO messages (id, account, thread_id, chain_id, subject, from_email, from_name, to_emails,
                      received_at, snippet, body, first_seen_at)
VALUES ('imap:7', 'me@example.com', 't7', 'me@example.com|invoice', 'Invoice 118', 'billing@vendor.example',
        'Vendor Billing', 'me@example.com', '2023-11-20T08:00:00.000Z', 'Your invoice is attached',
        'Your invoice is attached. Payment is due in 30 days.', '2023-11-20T08:00:02.000Z');
INSERT INTO chains (id, account, key, title, message_count, last_message_at)
VALUES ('me@example.com|invoice', 'me@example.com', 'invoice', 'Invoice 118', 1, '2023-11-20T08:00:00.000Z');
INSERT INTO mail_accounts (id, provider, address, auth_ref, created_at)
VALUES ('acct-1', 'imap', 'me@example.com', 'mail:acct-1', '2023-11-01T12:00:00.000Z');
INSERT INTO integrations (id, enabled, opted_in_at) VALUES ('whatsapp', 1, '2023-11-02T12:00:00.000Z');
INSERT INTO facts (event, name, at) VALUES ('opened', 'mail', '2023-11-20T08:01:00.000Z');
