#pragma once
// Erasure on request and the removal of a mailbox. Forgetting deletes the mail and everything
// derived from it or quoting it (obligations with their decisions, filings, extraction rows and
// prepared drafts, chain summaries, eras, the notifications about it), statement by statement
// without a transaction (rows found through other rows go first), and ends with VACUUM. What
// earlier statements deleted stays deleted when a later one fails; the error text is then the
// answer. The generated documents and the debug-call log quote every source's mail without saying
// which: forgetting a mailbox or everything deletes them too.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "store/store.h"

namespace kelm::index {

// One conversation: its messages (the answer counts them), its chain row, what was derived from it.
Result<std::int64_t> forget_chain(store::Store& store, std::string_view chain_id);
// One account's mail, spam list, chains, eras and derived rows, and what a removal of it kept for
// its return; a connected mailbox stays connected.
Result<std::int64_t> forget_account(store::Store& store, std::string_view account);
// All mail, chains, WhatsApp rows, synced items, eras, derived rows, the reading state of every
// mail source (settings of the mail passes, sweeps and sync cursors; mailbox cursors) so that
// connected mailboxes are read again. Other settings, the mailboxes and consent rows stay.
Result<std::int64_t> forget_everything(store::Store& store);
// scope "all", "account" (id required: "which account?") or "chain" ("which chain?"); any other
// scope fails with "unknown scope `SCOPE`". Answers the messages deleted.
Result<std::int64_t> forget_index(store::Store& store, std::string_view scope,
                                  const std::optional<std::string>& id);
// Every WhatsApp row and what was derived from them; the consent row stays.
Result<std::int64_t> forget_whatsapp(store::Store& store);

// Removes a mailbox in one transaction: with delete_messages its mail and all that forget_account
// deletes with it (answers the messages deleted), else only its spam list (answers 0), keeping
// its row for its return (keep_removed_mail_account); then its row. VACUUM follows when mail was
// deleted; a failure of it is answered after the removal committed.
Result<std::int64_t> delete_mail_account(store::Store& store, std::string_view account,
                                         bool delete_messages);

// The WhatsApp import watermark: the newest sent_at, none without rows.
Result<std::optional<std::string>> latest_wa_sent_at(store::Store& store);

}  // namespace kelm::index
