#pragma once
// Mailboxes connected on this computer, consent rows of outside sources, and the mailbox namespace
// that every per-account read of the index binds. Each operation takes the store lock itself for
// its own length and answers the lock's or SQLite's error text unchanged unless it names another.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "index/records.h"
#include "store/store.h"

namespace kelm::index {

// The mailbox namespace: the oldest connected mailbox (created_at, then id), else the setting
// account.id (whatever text it holds), else the account of the most recently inserted message
// with a non-empty account; none means every account. Takes the lock up to three times in a row.
Result<std::optional<std::string>> mail_account(store::Store& store);
// The accounts a read under an account covers, as the SQL row source of `account IN <this>`, the
// account bound at the parameter `param` ("?2"): every connected mailbox when it is the mailbox
// namespace they share (the oldest of them), else that account alone. So every mailbox the founder
// connected is read, triaged and listed as one, while the namespace stays the one name that what
// is made of the whole (the brief, drafts, eras, the page's identity) is kept under, and a read
// that names another mailbox still covers that mailbox alone. A null account covers nothing.
#define KELM_ACCOUNTS_READ_UNDER(param)                                                   \
  "(SELECT " param " UNION ALL SELECT id FROM mail_accounts WHERE id <> " param " AND " param \
  " = (SELECT id FROM mail_accounts ORDER BY created_at ASC, id ASC LIMIT 1))"

// The accounts that KELM_ACCOUNTS_READ_UNDER covers for the account, the account first and the
// other mailboxes oldest first; none for no account.
Result<std::vector<std::string>> accounts_read_under(store::Store& store,
                                                     const std::optional<std::string>& account);

// The accounts a read of the mailbox namespace covers, for a read that binds them itself: none
// for every account, else what KELM_ACCOUNTS_READ_UNDER covers for the namespace, the namespace
// first. None when the namespace covers several mailboxes and no message lies in an account
// outside them, so the usual file is read without any condition on the account; a file that also
// holds another account's mail (a signed-in account's cloud mailbox) is read for the mailboxes.
using ReadAccounts = std::optional<std::vector<std::string>>;
// Takes the lock up to four times in a row.
Result<ReadAccounts> reading_accounts(store::Store& store);
// Whether a read of these accounts reads the account's messages.
bool reads_account(const ReadAccounts& accounts, std::string_view account);
// Whether the read covers several accounts, but not every account.
bool reads_several(const ReadAccounts& accounts);
// For a read that covers every account or one alone (not several): that one, none for every.
std::optional<std::string> sole_account(const ReadAccounts& accounts);

// The namespace of a read that may name one connected mailbox by its id: that mailbox, else (no id
// given) the mailbox namespace above. An id no connected mailbox has is refused.
Result<std::optional<std::string>> chosen_mail_account(store::Store& store,
                                                       const std::optional<std::string>& id);
// Steps two and three of the namespace alone.
Result<std::optional<std::string>> account_fallback(store::Store& store);
// Whose agents, memory, questions and conversations these are: the signed-in account
// (account.id); else the account this computer's first chief of staff was made for
// (agents.cos.local_account), where those rows live until a sign-in moves them, and which another
// mailbox connected later does not move; else the account of the most recently inserted message.
Result<std::optional<std::string>> founder_account(store::Store& store);

// Every mailbox, oldest created_at first.
Result<std::vector<MailAccountRow>> list_mail_accounts(store::Store& store);
Result<bool> mail_account_exists(store::Store& store, std::string_view id);

// The row of a newly connected mailbox, created now, with no cursor, sync time or server yet.
MailAccountRow new_mail_account(std::string_view id, std::string_view provider,
                                std::string_view address, std::string_view auth_ref);
// A plain insert; fails with "cannot store mail account " + address + ": " + cause.
Result<void> insert_mail_account(store::Store& store, const MailAccountRow& row);
// Whether two mailbox addresses name the same address: compared without regard to case, white
// space around them ignored.
bool same_mail_address(std::string_view a, std::string_view b);

// A mailbox met again when one is connected: still connected, or removed with its mail kept, in
// which case its row (with its cursor, sync time and creation instant) waits to be put back.
struct FoundMailbox {
  MailAccountRow row;
  bool removed = false;
};
// The mailbox of this provider that `same_mailbox` accepts: a connected one, the oldest first,
// else one removed with its mail kept; none when neither is. A kept record that no longer reads
// is passed over.
Result<std::optional<FoundMailbox>> find_mail_account(
    store::Store& store, std::string_view provider,
    const std::function<bool(const MailAccountRow&)>& same_mailbox);
// Inserts `row` as a new mailbox unless one of its provider is there by now that a test of
// `same_mailbox` accepts (the tests tried in turn, as find_mail_account tries one), looked for and
// inserted in one write transaction: two programs connecting the same mailbox at the same moment
// end with one account. Answers the mailbox found, with nothing inserted, or none when `row` was
// inserted. Fails as insert_mail_account does.
Result<std::optional<FoundMailbox>> insert_mail_account_unless_found(
    store::Store& store, const MailAccountRow& row,
    std::span<const std::function<bool(const MailAccountRow&)>> same_mailbox);
// Connects a mailbox removed with its mail kept again under its own id: its row as given, what it
// had left out of its mail, and the end of the kept record, in one transaction. Fails as
// insert_mail_account does.
Result<void> restore_mail_account(store::Store& store, const MailAccountRow& row);
// Keeps what a mailbox being removed with its mail will need when it is connected again (its row
// and what it left out), on the caller's hold of the lock and inside its transaction, so that the
// same mailbox is taken up again rather than read a second time under a new id. Nothing is kept
// for an id that names no mailbox.
Result<void> keep_removed_mail_account(store::StoreLock& lock, std::string_view id);
// Writes the mailbox's saved server (none: the default server); its cursor and mail stay.
Result<void> save_mail_server(store::Store& store, std::string_view id,
                              const std::optional<std::string>& imap_server);
// Both change nothing, without error, for an id that no longer exists.
Result<void> touch_mail_account(store::Store& store, std::string_view id, std::string_view at);
Result<void> save_mail_cursor(store::Store& store, std::string_view id,
                              std::string_view cursor_json);

// Writes the consent row: the first opt-in instant stays for good, revoked_at is the latest
// switch-off. A missing row means no consent.
Result<void> upsert_integration(store::Store& store, std::string_view id, bool enabled);
Result<bool> integration_enabled(store::Store& store, std::string_view id);
Result<std::optional<std::string>> integration_opted_in_at(store::Store& store,
                                                           std::string_view id);

}  // namespace kelm::index
