/*
 * Writes what mail listings report about stored messages: the spam list, bulk levels, read and
 * starred flags, Gmail tabs, and deletions by id prefix. Writers take the store lock, open a
 * transaction, reuse one prepared statement for repeated rows and commit at the end, so an error
 * on the way returns before the commit. The tab update alone splits its work over several
 * transactions. Only the deletion counts as a chain input write, because the other updates touch
 * columns that do not decide a chain. The last function just reads, counting simulated messages by
 * chain.
 */
#include "index/flags.h"

#include <span>
#include <unordered_map>

#include "core/time.h"
#include "index/chains.h"
#include "index/mail_queries.h"
#include "index/rows_query.h"
#include "mailtext/noise.h"

namespace kelm::index {
namespace {

constexpr std::string_view kDeleteAccountSpam = "DELETE FROM spam_messages WHERE account = ?1";

constexpr std::string_view kInsertSpam = R"sql(
  INSERT OR REPLACE INTO spam_messages (id, account, thread_id, subject, from_email, from_name,
                                        received_at, snippet, is_read, has_attachments)
  VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)
)sql";

// IS NOT treats NULL as a value, so a row without a level is updated, while one already at this
// level is left alone and not counted as changed.
constexpr std::string_view kMarkBulk =
    "UPDATE messages SET bulk = ?2 WHERE id = ?1 AND account = ?3 AND bulk IS NOT ?2";

// Both flags are written when either differs, and a row that already matches both adds nothing to
// the count.
constexpr std::string_view kApplyFlags = R"sql(
  UPDATE messages SET is_read = ?3, is_starred = ?4
  WHERE id = ?1 AND account = ?2 AND (is_read IS NOT ?3 OR is_starred IS NOT ?4)
)sql";

// Comparing with substr takes the prefix literally, whereas LIKE would read "%" and "_" in it as
// wildcards. An empty prefix matches every message of the account.
constexpr std::string_view kTabRows = R"sql(
  SELECT rowid, id, gmail_category FROM messages
  WHERE account = ?1 AND substr(id, 1, length(?2)) = ?2
)sql";

constexpr std::string_view kSetTab = "UPDATE messages SET gmail_category = ?2 WHERE rowid = ?1";

constexpr std::string_view kDeleteWithPrefix =
    "DELETE FROM messages WHERE account = ?1 AND substr(id, 1, length(?2)) = ?2";

// Only a cheap first selection: a bracket does not yet make a subject simulated. NULL subjects
// fail the LIKE and are not returned.
constexpr std::string_view kChainBracketSubjects =
    "SELECT subject FROM messages WHERE chain_id = ?1 AND subject LIKE '%[%'";

// Bounds how long one transaction holds the lock: 4500 changed rows are written as 2000, 2000 and
// 500.
constexpr std::size_t kTabChunk = 2000;

// Runs a prepared statement once and answers the rows it changed.
Result<std::int64_t> run_once(store::StoreLock& lock, store::Statement& statement,
                              store::Params params) {
  KELM_TRY_VOID(bind_params(statement, std::span<const store::Param>(params.begin(), params.size())));
  // The outcome is kept before the reset, which has to happen on failure too so that the statement
  // can be bound again for the next row.
  auto done = statement.run();
  (void)statement.reset();
  if (!done) return std::unexpected(std::move(done).error());
  // Must be read before anything else writes on this connection, since it reports only the latest
  // change.
  return lock->changes();
}

// Accepts plain digits up to 4294967295. Ten digits cannot overflow the 64-bit sum, so the range
// is checked once at the end: 4294967296 is refused there. Signs, spaces and empty text are
// refused too.
std::optional<std::uint32_t> parse_uid(std::string_view text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

}  // namespace

// Deletes the account's old list and inserts the new one in a single transaction, so a failure
// halfway does not commit an emptied list. An empty list of entries clears the account.
Result<std::int64_t> replace_spam(store::Store& store, std::string_view account,
                                  const std::vector<SpamMessage>& entries) {
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY(auto transaction, store::Transaction::begin(lock.connection()));
  KELM_TRY_VOID(run_statement(lock, kDeleteAccountSpam, {account}));
  KELM_TRY(auto insert, lock->prepare(kInsertSpam));
  for (const auto& entry : entries) {
    // The delete above cleared this account only, so rows of another one would be mixed into a
    // list that was not replaced.
    if (entry.account != account) continue;
    const std::string received_at = utc_instant(entry.received_at);
    KELM_TRY_VOID(run_once(lock, insert,
                           {entry.id, entry.account, entry.thread_id, entry.subject,
                            entry.from_email, entry.from_name, received_at, entry.snippet,
                            entry.is_read, entry.has_attachments}));
  }
  // Counted from the table, not from entries, whose size would include skipped rows and ids that
  // replaced one another.
  KELM_TRY(auto count, count_spam(lock, account));
  KELM_TRY_VOID(transaction.commit());
  return count;
}

Result<std::int64_t> mark_bulk(store::Store& store, std::string_view account,
                               const std::vector<BulkMark>& marks) {
  if (marks.empty()) return 0;
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY(auto transaction, store::Transaction::begin(lock.connection()));
  KELM_TRY(auto update, lock->prepare(kMarkBulk));
  std::int64_t changed = 0;
  for (const auto& mark : marks) {
    // Marks apply in order, so for a repeated id the last one stands, and each mark that changed
    // the row is counted.
    KELM_TRY(auto n, run_once(lock, update, {mark.id, mark.level, account}));
    changed += n;
  }
  KELM_TRY_VOID(transaction.commit());
  return changed;
}

Result<std::int64_t> apply_flags(store::Store& store, std::string_view account,
                                 const std::vector<FlagUpdate>& updates) {
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY(auto transaction, store::Transaction::begin(lock.connection()));
  KELM_TRY(auto update, lock->prepare(kApplyFlags));
  std::int64_t changed = 0;
  for (const auto& flags : updates) {
    // An id that is not stored for this account matches no row and adds 0; it is not an error.
    KELM_TRY(auto n, run_once(lock, update, {flags.id, account, flags.is_read, flags.is_starred}));
    changed += n;
  }
  KELM_TRY_VOID(transaction.commit());
  return changed;
}

Result<std::int64_t> apply_gmail_tabs(store::Store& store, std::string_view account,
                                      const GmailTabs& tabs) {
  // The names are views into tabs or literals, so the map must not outlive the argument.
  std::unordered_map<std::uint32_t, std::string_view> tab_of;
  // Inbox first, so that a tab can overwrite it: a uid listed in both the inbox and "social" ends
  // up as "social".
  for (auto uid : tabs.inbox_uids) tab_of[uid] = "primary";
  for (const auto& [name, uids] : tabs.tabs) {
    if (name != "updates" && name != "forums" && name != "promotions" && name != "social") continue;
    for (auto uid : uids) tab_of[uid] = name;
  }
  // Rows to change are collected first and written later. The block ends the read statement and
  // releases the lock before the write loop takes it again.
  std::vector<std::pair<std::int64_t, std::string>> queue;
  {
    KELM_TRY(auto lock, store::lock_store(store));
    KELM_TRY(auto statement, lock->prepare(kTabRows));
    KELM_TRY_VOID(statement.bind_all(account, tabs.id_prefix));
    while (true) {
      KELM_TRY(const bool more, statement.step());
      if (!more) break;
      const store::Row row(statement);
      KELM_TRY(auto rowid, row.integer(0));
      KELM_TRY(auto id, row.text(1));
      KELM_TRY(auto stored, row.optional_text(2));
      // The query returned only ids that start with the prefix, so the cut is within range. What
      // follows must be a number, otherwise the message keeps its stored tab.
      const auto uid = parse_uid(std::string_view(id).substr(tabs.id_prefix.size()));
      if (!uid) continue;
      const auto found = tab_of.find(*uid);
      // A uid found in neither the inbox nor a known tab is taken as archived. A stored NULL
      // differs from any name, so such a row is queued as well.
      const std::string tab(found == tab_of.end() ? std::string_view("archived") : found->second);
      if (stored != tab) queue.emplace_back(rowid, tab);
    }
  }
  // The lock is released between chunks so that others can use the store. If a chunk fails, the
  // earlier ones stay committed, and a repeated call queues only the rows that still differ.
  for (std::size_t start = 0; start < queue.size(); start += kTabChunk) {
    KELM_TRY(auto lock, store::lock_store(store));
    KELM_TRY(auto transaction, store::Transaction::begin(lock.connection()));
    KELM_TRY(auto update, lock->prepare(kSetTab));
    const std::size_t end = std::min(queue.size(), start + kTabChunk);
    for (std::size_t i = start; i < end; ++i) {
      KELM_TRY_VOID(run_once(lock, update, {queue[i].first, queue[i].second}));
    }
    KELM_TRY_VOID(transaction.commit());
  }
  return static_cast<std::int64_t>(queue.size());
}

Result<std::int64_t> delete_messages_with_prefix(store::Store& store, std::string_view account,
                                                 std::string_view prefix) {
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY(auto transaction, store::Transaction::begin(lock.connection()));
  KELM_TRY(const auto deleted, run_statement(lock, kDeleteWithPrefix, {account, prefix}));
  // Counted in the same transaction as the deletion, so the two are committed together. A deletion
  // that matched nothing is not counted, which lets the next chain assignment be skipped.
  if (deleted > 0) KELM_TRY_VOID(count_chain_input_write(lock));
  KELM_TRY_VOID(transaction.commit());
  return deleted;
}

// Answers, for each chain id, the simulated messages first and all messages second: two simulated
// among five gives {2, 5}. One lock covers all the chains, and an id given twice just writes its
// entry again.
Result<std::map<std::string, std::pair<std::int64_t, std::int64_t>>> chain_simulation_check(
    store::Store& store, const std::vector<std::string>& chain_ids) {
  KELM_TRY(auto lock, store::lock_store(store));
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> counts;
  for (const auto& chain_id : chain_ids) {
    KELM_TRY(auto total, count_chain_messages(lock, chain_id));
    KELM_TRY(auto subjects, read_rows(lock, kChainBracketSubjects, {chain_id},
                                      store::optional_text_column()));
    std::int64_t tests = 0;
    for (const auto& subject : subjects)
      tests += subject && mailtext::noise::simulated(*subject) ? 1 : 0;
    counts[chain_id] = {tests, total};
  }
  return counts;
}

}  // namespace kelm::index
