/*
 * Decides which mail accounts the reads cover, and keeps the rows of connected mailboxes and
 * integrations. The account choice runs from the oldest mailbox to the signed-in account to the
 * newest message's account, and reading_accounts turns it into a filter, where an unset value
 * means no filter at all. A mailbox removed with its mail kept leaves a JSON record among the
 * settings; find_mail_account looks there after the connected rows, and restore_mail_account uses
 * the record up. Functions given a Store take their own lock, while those given a StoreLock work
 * under the caller's, which lets several steps share one transaction.
 */
#include "index/accounts.h"

#include <algorithm>
#include <cassert>

#include "core/json_writer.h"
#include "core/text.h"
#include "core/time.h"
#include "index/mail_queries.h"
#include "index/messages.h"
#include "index/rows_query.h"
#include "store/settings.h"
#include "store/write_transaction.h"

namespace kelm::index {

// The oldest connected mailbox wins; without one, account_fallback decides. Empty when that finds
// nothing either.
Result<std::optional<std::string>> mail_account(store::Store& store) {
  {
    // The inner block ends this hold before account_fallback takes its own.
    KELM_TRY(auto lock, store::read_store(store));
    KELM_TRY(auto oldest, oldest_mail_account_id(lock));
    if (oldest) return oldest;
  }
  return account_fallback(store);
}

namespace {

// The same set as KELM_ACCOUNTS_READ_UNDER, in order.
constexpr std::string_view kAccountsReadUnder = R"sql(
  SELECT ?1, 0, '', '' UNION ALL
  SELECT id, 1, created_at, id FROM mail_accounts
  WHERE id <> ?1 AND ?1 = (SELECT id FROM mail_accounts ORDER BY created_at ASC, id ASC LIMIT 1)
  ORDER BY 2, 3, 4
)sql";

// Every account that holds a message, by one seek of messages_by_account per account.
constexpr std::string_view kMessageAccounts = R"sql(
  WITH RECURSIVE held(account) AS (
    SELECT MIN(account) FROM messages
    UNION ALL
    SELECT (SELECT MIN(account) FROM messages WHERE account > held.account) FROM held
    WHERE held.account IS NOT NULL)
  SELECT account FROM held WHERE account IS NOT NULL
)sql";

}  // namespace

// An unset result means reads need no account filter. That is the case when no account is known,
// and also when several are covered and no message lies outside them. With A and B covered,
// messages in A and B give an unset result, while a message in C gives the list A, B.
Result<ReadAccounts> reading_accounts(store::Store& store) {
  KELM_TRY(auto account, mail_account(store));
  KELM_TRY(auto covered, accounts_read_under(store, account));
  // A single covered account is returned as a filter without looking at the messages; an empty
  // list can only come from having no account.
  if (covered.size() < 2) return account ? ReadAccounts(std::move(covered)) : ReadAccounts();
  // Taken only now, since mail_account and accounts_read_under each take and release a hold of
  // their own.
  KELM_TRY(auto lock, store::read_store(store));
  KELM_TRY(auto held, read_rows(lock, kMessageAccounts, {}, store::text_column()));
  for (const auto& one : held) {
    // One account outside the covered set is enough to make the filter necessary.
    if (std::find(covered.begin(), covered.end(), one) == covered.end()) {
      return ReadAccounts(std::move(covered));
    }
  }
  return ReadAccounts();
}

// Unset admits every account, whereas a list that is set but empty admits none.
bool reads_account(const ReadAccounts& accounts, std::string_view account) {
  return !accounts || std::find(accounts->begin(), accounts->end(), account) != accounts->end();
}

// Speaks of the filter's list only: an unset filter gives false even when the store holds mail of
// several accounts.
bool reads_several(const ReadAccounts& accounts) { return accounts && accounts->size() > 1; }

// Must not be called with a list of several: the assert catches that in debug builds, but with
// NDEBUG the first one would be returned. Unset and empty both give nullopt, so the caller cannot
// tell them apart.
std::optional<std::string> sole_account(const ReadAccounts& accounts) {
  assert(!reads_several(accounts));
  if (!accounts || accounts->empty()) return std::nullopt;
  return accounts->front();
}

// The account asked for comes first, whether or not it has a mailbox row. The others follow only
// when it is the oldest mailbox: with A older than B and C, asking under A gives A, B, C, and
// asking under B gives B alone.
Result<std::vector<std::string>> accounts_read_under(store::Store& store,
                                                     const std::optional<std::string>& account) {
  if (!account) return std::vector<std::string>();
  KELM_TRY(auto lock, store::read_store(store));
  return read_rows(lock, kAccountsReadUnder, {*account}, store::text_column());
}

// Without an id the default choice applies, which may itself be empty. An id that is given must
// name a connected mailbox; there is no falling back to another one.
Result<std::optional<std::string>> chosen_mail_account(store::Store& store,
                                                       const std::optional<std::string>& id) {
  if (!id) return mail_account(store);
  KELM_TRY(bool connected, mail_account_exists(store, *id));
  // The id is not quoted back: it came from the page and may be any length.
  if (!connected) return fail("That mailbox is no longer connected to Kelm.");
  return std::optional<std::string>(*id);
}

// Does not look at mailboxes; mail_account calls it once it has found none.
Result<std::optional<std::string>> account_fallback(store::Store& store) {
  KELM_TRY(auto lock, store::read_store(store));
  KELM_TRY(auto signed_in, store::query_setting(lock, store::kAccountId));
  if (signed_in) return signed_in;
  return newest_message_account(lock);
}

// Unlike mail_account, leaves connected mailboxes out of the choice, so connecting one does not
// change the result by its row alone.
Result<std::optional<std::string>> founder_account(store::Store& store) {
  KELM_TRY(auto lock, store::read_store(store));
  KELM_TRY(auto signed_in, store::query_setting(lock, store::kAccountId));
  if (signed_in) return signed_in;
  // Emptied once a sign-in moved the rows; absent until the first chief of staff is made.
  KELM_TRY(auto machine, store::query_setting(lock, store::kAgentsCosLocalAccount));
  // An emptied setting is still present, so its text has to be tested too; otherwise the empty
  // string would be returned as an account.
  if (machine && !machine->empty()) return machine;
  return newest_message_account(lock);
}

namespace {

// The column order is what mail_account_from_row reads by, and kMailAccountById must keep the same
// one. Oldest first also settles which row find_mail_account returns when several match.
constexpr std::string_view kListMailAccounts = R"sql(
  SELECT id, provider, address, display_name, auth_ref, cursor_json, created_at, last_sync_at,
         imap_server
  FROM mail_accounts ORDER BY created_at ASC
)sql";

// Both insert_mail_account_locked and restore_mail_account bind the nine values by position, so a
// new column means changing both lists.
constexpr std::string_view kInsertMailAccount = R"sql(
  INSERT INTO mail_accounts (id, provider, address, display_name, auth_ref, cursor_json,
                             created_at, last_sync_at, imap_server)
  VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)
)sql";

// In this update and the two below, an id without a row changes nothing and is not an error.
constexpr std::string_view kTouchMailAccount =
    "UPDATE mail_accounts SET last_sync_at = ?2 WHERE id = ?1";

constexpr std::string_view kSaveMailServer =
    "UPDATE mail_accounts SET imap_server = ?2 WHERE id = ?1";

constexpr std::string_view kSaveMailCursor =
    "UPDATE mail_accounts SET cursor_json = ?2 WHERE id = ?1";

// Keeps the first opt-in and the latest revocation. Enabled at T1, disabled at T2 and enabled
// again at T3, the row holds opted_in_at T1 and revoked_at T2 with enabled set. A filled
// revoked_at therefore does not mean the integration is off; only `enabled` tells that.
constexpr std::string_view kUpsertIntegration = R"sql(
  INSERT INTO integrations (id, enabled, opted_in_at, revoked_at)
  VALUES (?1, ?2, CASE WHEN ?2 THEN ?3 END, CASE WHEN ?2 THEN NULL ELSE ?3 END)
  ON CONFLICT(id) DO UPDATE SET
    enabled = excluded.enabled,
    opted_in_at = COALESCE(integrations.opted_in_at, excluded.opted_in_at),
    revoked_at = CASE WHEN excluded.enabled THEN integrations.revoked_at ELSE excluded.revoked_at END
)sql";

}  // namespace

Result<std::vector<MailAccountRow>> list_mail_accounts(store::Store& store) {
  KELM_TRY(auto lock, store::read_store(store));
  return read_rows(lock, kListMailAccounts, {}, mail_account_from_row);
}

Result<bool> mail_account_exists(store::Store& store, std::string_view id) {
  KELM_TRY(auto lock, store::read_store(store));
  return mail_account_exists(lock, id);
}

// Builds the row in memory only; storing it is a separate call. The fields not given here, such as
// the cursor and the last sync, keep their defaults.
MailAccountRow new_mail_account(std::string_view id, std::string_view provider,
                                std::string_view address, std::string_view auth_ref) {
  MailAccountRow row;
  row.id = id;
  row.provider = provider;
  row.address = address;
  row.auth_ref = auth_ref;
  // The process's clock: the index's row writers run inside the ingest pipeline, the importer and
  // the reading passes' inner steps, which hand no clock down this far.
  row.created_at = now_rfc3339();
  return row;
}

namespace {

// Runs on the caller's hold so that insert_mail_account_unless_found can look and insert in one
// transaction. The error names the address, for a message that can be shown as it is.
Result<void> insert_mail_account_locked(store::StoreLock& lock, const MailAccountRow& row) {
  auto inserted = run_statement(lock, kInsertMailAccount,
                                {row.id, row.provider, row.address, row.display_name, row.auth_ref,
                                 row.cursor_json, row.created_at, row.last_sync_at,
                                 row.imap_server});
  if (!inserted) return fail("cannot store mail account " + row.address + ": " + inserted.error());
  return ok();
}

}  // namespace

Result<void> insert_mail_account(store::Store& store, const MailAccountRow& row) {
  KELM_TRY(auto lock, store::lock_store(store));
  return insert_mail_account_locked(lock, row);
}

bool same_mail_address(std::string_view a, std::string_view b) {
  return to_lower(trim(a)) == to_lower(trim(b));
}

namespace {

// What a mailbox removed with its mail kept leaves for its return: its row whole (the cursor and
// the creation instant among it) and its record of mail left out, which its cursor has passed and
// no later read would find again.
struct KeptMailbox {
  MailAccountRow row;
  std::optional<std::string> left_out;
};

}  // namespace

// Under the page's names for the same fields; only the kept record reads and writes it. Out of the
// anonymous namespace, where lookup by the argument's type would not find it, and of this file
// alone.
static const JsonFields<MailAccountRow>& json_fields(const MailAccountRow*) {
  // Kept records are stored under these names, so a name changed here no longer matches the
  // records already written.
  static const auto fields = JsonFields<MailAccountRow>("MailAccountRow")
                                 .field("id", &MailAccountRow::id)
                                 .field("provider", &MailAccountRow::provider)
                                 .field("address", &MailAccountRow::address)
                                 .field("displayName", &MailAccountRow::display_name)
                                 .field("authRef", &MailAccountRow::auth_ref)
                                 .field("cursorJson", &MailAccountRow::cursor_json)
                                 .field("createdAt", &MailAccountRow::created_at)
                                 .field("lastSyncAt", &MailAccountRow::last_sync_at)
                                 .field("imapServer", &MailAccountRow::imap_server);
  return fields;
}

namespace {

// The row's fields sit beside leftOut at the top level of the record, not in a nested object, so
// no field of the row may take that name.
const JsonFields<KeptMailbox>& json_fields(const KeptMailbox*) {
  static const auto fields = JsonFields<KeptMailbox>("KeptMailbox")
                                 .flattened(&KeptMailbox::row)
                                 .field("leftOut", &KeptMailbox::left_out);
  return fields;
}

constexpr std::string_view kMailAccountById = R"sql(
  SELECT id, provider, address, display_name, auth_ref, cursor_json, created_at, last_sync_at,
         imap_server
  FROM mail_accounts WHERE id = ?1
)sql";

// Compares the prefix character by character. LIKE would take an underscore in the prefix for a
// wildcard and ignore ASCII case, and so could match other keys.
constexpr std::string_view kKeptMailboxes = R"sql(
  SELECT value FROM sync_state WHERE substr(key, 1, length(?1)) = ?1 ORDER BY key
)sql";

}  // namespace

namespace {

// find_mail_account on the caller's hold of the lock, so that a caller may look and insert in one
// transaction.
Result<std::optional<FoundMailbox>> find_mail_account_locked(
    store::StoreLock& lock, std::string_view provider,
    const std::function<bool(const MailAccountRow&)>& same_mailbox) {
  // Connected mailboxes are searched before kept ones, so a match that is still connected wins
  // over a record of a removed one.
  KELM_TRY(auto rows, read_rows(lock, kListMailAccounts, {}, mail_account_from_row));
  for (auto& row : rows) {
    if (row.provider == provider && same_mailbox(row)) {
      return std::optional<FoundMailbox>(FoundMailbox{std::move(row), false});
    }
  }
  KELM_TRY(auto texts,
           read_rows(lock, kKeptMailboxes, {store::kMailboxKeptPrefix}, store::text_column()));
  std::vector<MailAccountRow> kept;
  for (const auto& text : texts) {
    // A record that cannot be read is passed over, so one bad entry does not stop the others from
    // being found.
    auto read = read_json_text<KeptMailbox>(text);
    if (read && read->row.provider == provider) kept.push_back(std::move(read->row));
  }
  // Gives kept mailboxes the oldest-first order of the connected ones, comparing the instants as
  // text. The query sorted by key, and the stable sort keeps that order for equal instants.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return a.created_at < b.created_at; });
  for (auto& row : kept) {
    // The flag is true for a row that comes from a kept record and is not in mail_accounts, and
    // false for a connected one above.
    if (same_mailbox(row)) return std::optional<FoundMailbox>(FoundMailbox{std::move(row), true});
  }
  return std::optional<FoundMailbox>();
}

}  // namespace

// The predicate is called while the store lock is held, so it should be quick and judge by the row
// it is given.
Result<std::optional<FoundMailbox>> find_mail_account(
    store::Store& store, std::string_view provider,
    const std::function<bool(const MailAccountRow&)>& same_mailbox) {
  KELM_TRY(auto lock, store::lock_store(store));
  return find_mail_account_locked(lock, provider, same_mailbox);
}

// An empty result means the row was inserted; a mailbox in the result means nothing was written,
// even if it is only a kept one. Looking and inserting share one write transaction, so two
// attempts at the same mailbox cannot both miss each other and insert.
Result<std::optional<FoundMailbox>> insert_mail_account_unless_found(
    store::Store& store, const MailAccountRow& row,
    std::span<const std::function<bool(const MailAccountRow&)>> same_mailbox) {
  return store::in_write_transaction(
      store, [&](store::StoreLock& lock) -> Result<std::optional<FoundMailbox>> {
        // Earlier tests take precedence: each goes through connected and kept mailboxes before the
        // next is tried, so a kept match of the first beats a connected match of the second.
        for (const auto& same : same_mailbox) {
          KELM_TRY(auto found, find_mail_account_locked(lock, row.provider, same));
          if (found) return found;
        }
        KELM_TRY_VOID(insert_mail_account_locked(lock, row));
        return std::optional<FoundMailbox>();
      });
}

// Has to run before the mailbox's row and its left-out setting are deleted, since it copies both.
// An id without a row leaves no record and still succeeds.
Result<void> keep_removed_mail_account(store::StoreLock& lock, std::string_view id) {
  KELM_TRY(auto row, store::read_optional_row(lock, kMailAccountById, {id}, mail_account_from_row));
  if (!row) return ok();
  KELM_TRY(auto left_out, store::query_setting(lock, left_out_key(id)));
  const KeptMailbox kept{std::move(*row), std::move(left_out)};
  return store::save_setting_locked(lock, store::mailbox_kept_key(id), write_json(kept).dump());
}

// The row is stored as the caller passes it; from the kept record only the left-out mail is taken.
// Insert, left-out setting and removal of the record are committed together, so a failure does not
// leave the mailbox both connected and kept.
Result<void> restore_mail_account(store::Store& store, const MailAccountRow& row) {
  KELM_TRY(auto lock, store::lock_store(store));
  const std::string kept_key = store::mailbox_kept_key(row.id);
  // Called on the spot, so that a failure in any step returns from here before the commit and gets
  // its message in one place below.
  auto restored = [&]() -> Result<void> {
    KELM_TRY(auto transaction, store::Transaction::begin(lock.connection()));
    KELM_TRY(auto text, store::query_setting(lock, kept_key));
    std::optional<std::string> left_out;
    if (text) {
      // A missing or unreadable record does not stop the restore; the mailbox then returns without
      // its left-out list.
      if (auto kept = read_json_text<KeptMailbox>(*text)) left_out = std::move(kept->left_out);
    }
    KELM_TRY_VOID(
        run_statement(lock, kInsertMailAccount,
                      {row.id, row.provider, row.address, row.display_name, row.auth_ref,
                       row.cursor_json, row.created_at, row.last_sync_at, row.imap_server}));
    if (left_out) KELM_TRY_VOID(store::save_setting_locked(lock, left_out_key(row.id), *left_out));
    KELM_TRY_VOID(store::delete_setting_locked(lock, kept_key));
    return transaction.commit();
  }();
  if (!restored) return fail("cannot store mail account " + row.address + ": " + restored.error());
  return ok();
}

// Overwrites the stored server even when the new value is unset.
Result<void> save_mail_server(store::Store& store, std::string_view id,
                              const std::optional<std::string>& imap_server) {
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY_VOID(run_statement(lock, kSaveMailServer, {id, imap_server}));
  return ok();
}

// The caller supplies the instant, and it is stored as given, with no check that it is later than
// the one before.
Result<void> touch_mail_account(store::Store& store, std::string_view id, std::string_view at) {
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY_VOID(run_statement(lock, kTouchMailAccount, {id, at}));
  return ok();
}

// The text is stored without being parsed, so it is up to the caller to pass valid JSON.
Result<void> save_mail_cursor(store::Store& store, std::string_view id,
                              std::string_view cursor_json) {
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY_VOID(run_statement(lock, kSaveMailCursor, {id, cursor_json}));
  return ok();
}

Result<void> upsert_integration(store::Store& store, std::string_view id, bool enabled) {
  // Read before the lock is taken, so time spent waiting for the lock does not shift the recorded
  // instant.
  const std::string at = now_rfc3339();
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY_VOID(run_statement(lock, kUpsertIntegration, {id, enabled, at}));
  return ok();
}

// Takes the lock for the overload that does the read; callers already holding one can use that
// overload directly. The same goes for integration_opted_in_at below.
Result<bool> integration_enabled(store::Store& store, std::string_view id) {
  KELM_TRY(auto lock, store::read_store(store));
  return integration_enabled(lock, id);
}

Result<std::optional<std::string>> integration_opted_in_at(store::Store& store,
                                                           std::string_view id) {
  KELM_TRY(auto lock, store::read_store(store));
  return integration_opted_in_at(lock, id);
}

}  // namespace kelm::index
