#pragma once
// The database schema and its migrations: creation batches that run at every open, a ladder of
// steps guarded by the PRAGMA user_version read at the start, and repairs that inspect the schema.
// A file at the current version whose schema table shows every batch's work done is left alone
// without running them. Every function here runs on the fresh connection inside open_store,
// before anything else uses it.

#include <span>
#include <string_view>

#include "core/result.h"
#include "store/sqlite.h"

// The sender's domain as the messages_by_sender_domain index holds it: the text after the
// address's last "@" (the whole address when it has none), lower-cased. A query is served by that
// index only where it writes this same expression.
#define KELM_SENDER_DOMAIN_SQL \
  "LOWER(substr(from_email, length(rtrim(from_email, replace(from_email, '@', ''))) + 1))"

namespace kelm::store {

// Schema version written by migrate_schema.
inline constexpr int kSchemaVersion = 28;

// Brings the connection's file, new or written by any earlier version, to kSchemaVersion. The
// version is written last, so a failure part-way leaves it unchanged and the next open runs the
// same steps again. Fails with SQLite's error text.
Result<void> migrate_schema(Connection& connection);

// Whether the file is at kSchemaVersion already, read without writing (a read-only file cannot be
// migrated). Fails with SQLite's error text.
Result<bool> schema_is_current(Connection& connection);

// Whether migrate_schema has work to do on the file, told without writing: true below
// kSchemaVersion, and at it when a statement run at every open would change the file (an object
// it creates is missing, one it drops is there, a repair's test finds work) or is not of a form
// the check can judge (anything but CREATE ... IF NOT EXISTS and DROP ... IF EXISTS of a plain
// name). Fails with SQLite's error text.
Result<bool> schema_wants_steps(Connection& connection);

// The tables kept from the messages by triggers, which a file opened read-only may predate: its
// readers then read the messages themselves.
inline constexpr std::string_view kThreadSummaryTables[] = {"thread_summary"};
inline constexpr std::string_view kIndexTotalsTables[] = {"index_totals"};
inline constexpr std::string_view kSenderCountsTables[] = {"sender_counts", "sender_names"};
inline constexpr std::string_view kMailboxGroupsTables[] = {"mailbox_groups"};
// What the chain assignment keeps between its runs, and the setting that names the count of chain
// input writes through which it holds.
inline constexpr std::string_view kChainBookkeepingTables[] = {
    "chain_words", "chain_word_counts", "chain_inputs_changed", "chains_changed"};
inline constexpr std::string_view kChainWordsThrough = "chains.words_through";
// The partial indexes of the thread summary that narrow what the waiting answers read.
inline constexpr std::string_view kThreadSummaryNarrowingIndexes[] = {"thread_summary_unusual",
                                                                      "thread_summary_ending_out"};

// Whether the file holds every one of the tables named; every one of the indexes named.
Result<bool> holds_tables(Connection& connection, std::span<const std::string_view> names);
Result<bool> holds_indexes(Connection& connection, std::span<const std::string_view> names);

// Deletes every message in the caller's transaction, with what is kept from them (the thread
// summary, the sender counts, the message totals, the mail view's groups) emptied alongside: the
// triggers that keep those are taken off for the one statement and put back, as taking each
// message out of its thread's and sender's rows one at a time would double the time of forgetting
// every message. Answers the number of messages deleted.
Result<std::int64_t> delete_every_message(Connection& connection);

// Replaces a messages_fts_update trigger that fires on every update of a message by the one that
// fires only for the five indexed columns. Leaves a trigger already naming its columns alone.
Result<void> narrow_fts_update_trigger(Connection& connection);

// Creates task_filings with its indexes and adds undone_reason where the table lacks it.
Result<void> migrate_task_filings(Connection& connection);

}  // namespace kelm::store
