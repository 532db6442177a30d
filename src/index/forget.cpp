#include "index/forget.h"

#include <span>

#include "core/bounds.h"
#include "index/accounts.h"
#include "index/chains.h"
#include "index/mail_queries.h"
#include "index/rows_query.h"
#include "store/schema.h"

namespace kelm::index {
namespace {

// Runs the statements in order on the held lock, binding param to those that take it; answers the
// rows the counted one changed. Deleted messages are counted as a chain input write right after
// their statement, so that a later failure still leaves the chains due for their next run.
Result<std::int64_t> run_in_order(store::StoreLock& lock,
                                  std::span<const std::string_view> statements,
                                  std::string_view param, std::string_view counted) {
  std::int64_t result = 0;
  for (auto sql : statements) {
    const bool takes_param = param.data() && sql.find("?1") != std::string_view::npos;
    KELM_TRY(auto changed, takes_param ? run_statement(lock, sql, {param})
                                       : run_statement(lock, sql, {}));
    if (sql != counted) continue;
    result = changed;
    if (changed > 0 && sql.starts_with("DELETE FROM messages")) {
      KELM_TRY_VOID(count_chain_input_write(lock));
    }
  }
  return result;
}

// VACUUM rewrites the file, so the deleted text does not stay behind in its free pages.
Result<std::int64_t> run_all(store::StoreLock& lock, std::span<const std::string_view> statements,
                             std::string_view param, std::string_view counted) {
  KELM_TRY(auto result, run_in_order(lock, statements, param, counted));
  KELM_TRY_VOID(store::vacuum_on_disk(lock.connection()));
  return result;
}

// Deleting a message leaves its words in the full-text index's older segments, marked deleted,
// until a merge drops them: forgotten mail must not stay readable there.
constexpr std::string_view kMergeSearchIndex =
    "INSERT INTO messages_fts(messages_fts) VALUES ('optimize')";

// The obligations of one chain: by their chain, or by an evidence message of it.
#define KELM_CHAIN_OBLIGATIONS                                                        \
  "(SELECT id FROM obligations WHERE chain_id = ?1 OR evidence_message_id IN (SELECT id " \
  "FROM messages WHERE chain_id = ?1))"

// What the chain assignment keeps of the messages' subjects and of the chains it wrote, and the
// logs of the writes since its last run, quote the forgotten mail too. The setting that vouches
// for them goes first, so that the next run derives every chain afresh; the forgotten messages'
// words go before the messages (`selected` picks those), the logs and the counts of words no
// message holds any more after them. What the rest of the mail keeps stays until that run.
#define KELM_FORGET_CHAIN_WORDS(selected)                                                          \
  "DELETE FROM sync_state WHERE key = 'chains.words_through'",                                     \
      "DELETE FROM chain_words WHERE message_rowid IN (SELECT rowid FROM messages WHERE " selected \
      ")"
#define KELM_FORGET_CHAIN_LOGS                                                      \
  "DELETE FROM chain_word_counts WHERE word NOT IN (SELECT word FROM chain_words)", \
      "DELETE FROM chain_inputs_changed", "DELETE FROM chains_changed"
#define KELM_FORGET_CHAIN_BOOKKEEPING                                                     \
  "DELETE FROM sync_state WHERE key = 'chains.words_through'", "DELETE FROM chain_words", \
      "DELETE FROM chain_word_counts", "DELETE FROM chain_inputs_changed",                \
      "DELETE FROM chains_changed"

constexpr std::string_view kDeleteChainMessages = "DELETE FROM messages WHERE chain_id = ?1";
constexpr std::string_view kForgetChain[] = {
    "DELETE FROM task_filings WHERE obligation_id IN " KELM_CHAIN_OBLIGATIONS,
    "DELETE FROM obligation_decisions WHERE obligation_id IN " KELM_CHAIN_OBLIGATIONS,
    "DELETE FROM prepared_drafts WHERE chain_id = ?1 OR obligation_id IN " KELM_CHAIN_OBLIGATIONS,
    "DELETE FROM obligations WHERE id IN " KELM_CHAIN_OBLIGATIONS,
    "DELETE FROM extractions WHERE chain_id = ?1",
    "DELETE FROM notifications WHERE message_id IN (SELECT id FROM messages WHERE chain_id = ?1)",
    "DELETE FROM style_exclusions WHERE message_id IN "
    "(SELECT id FROM messages WHERE chain_id = ?1)",
    KELM_FORGET_CHAIN_WORDS("chain_id = ?1"),
    kDeleteChainMessages,
    kMergeSearchIndex,
    "DELETE FROM chains WHERE id = ?1",
    KELM_FORGET_CHAIN_LOGS,
    "DELETE FROM era_evidence WHERE chain_id = ?1",
    "DELETE FROM era_considered WHERE chain_id = ?1",
};

// A mail chain id begins with its account and "|"; WhatsApp chains ("wa:…") are not the
// mailbox's even where they share its namespace.
#define KELM_ACCOUNT_CHAIN "substr(chain_id, 1, length(?1) + 1) = ?1 || '|'"
#define KELM_ACCOUNT_OBLIGATIONS                                                       \
  "(SELECT id FROM obligations WHERE " KELM_ACCOUNT_CHAIN " OR evidence_message_id IN " \
  "(SELECT id FROM messages WHERE account = ?1))"

// Model turns and logged exchanges (a Microsoft mailbox's messages among them) and the brief and
// narrative quote mail of every source without saying which; they go with any mailbox's mail.
#define KELM_FORGET_UNATTRIBUTED "DELETE FROM generated_docs", "DELETE FROM debug_calls"

constexpr std::string_view kDeleteAccountMessages = "DELETE FROM messages WHERE account = ?1";
constexpr std::string_view kForgetAccount[] = {
    "DELETE FROM era_considered WHERE chain_id IN (SELECT id FROM chains WHERE account = ?1)",
    "DELETE FROM era_evidence WHERE era_id IN (SELECT id FROM eras WHERE account = ?1)",
    "DELETE FROM era_decisions WHERE era_id IN (SELECT id FROM eras WHERE account = ?1)",
    "DELETE FROM eras WHERE account = ?1",
    "DELETE FROM task_filings WHERE obligation_id IN " KELM_ACCOUNT_OBLIGATIONS,
    "DELETE FROM obligation_decisions WHERE obligation_id IN " KELM_ACCOUNT_OBLIGATIONS,
    "DELETE FROM prepared_drafts WHERE " KELM_ACCOUNT_CHAIN
    " OR obligation_id IN " KELM_ACCOUNT_OBLIGATIONS,
    "DELETE FROM extractions WHERE " KELM_ACCOUNT_CHAIN,
    "DELETE FROM obligations WHERE id IN " KELM_ACCOUNT_OBLIGATIONS,
    "DELETE FROM notifications WHERE message_id IN (SELECT id FROM messages WHERE account = ?1)",
    "DELETE FROM style_exclusions WHERE message_id IN "
    "(SELECT id FROM messages WHERE account = ?1)",
    KELM_FORGET_CHAIN_WORDS("account = ?1"),
    kDeleteAccountMessages,
    kMergeSearchIndex,
    "DELETE FROM chains WHERE account = ?1",
    KELM_FORGET_CHAIN_LOGS,
    "DELETE FROM spam_messages WHERE account = ?1",
    // A mailbox removed with this mail kept comes back as a new one: nothing of it is left to take
    // up, and its cursor would skip the mail just forgotten.
    "DELETE FROM sync_state WHERE key = 'mailboxes.kept.' || ?1",
    KELM_FORGET_UNATTRIBUTED,
};

// After every message is deleted (delete_every_message): the settings that hold how far each mail
// source was read and what its passes found: without them a connected mailbox and the cloud mailbox
// are read again from the beginning (and the chains' count of writes goes with the mail it
// counted).
constexpr std::string_view kForgetEverything[] = {
    kMergeSearchIndex,
    "DELETE FROM chains",
    KELM_FORGET_CHAIN_BOOKKEEPING,
    "DELETE FROM wa_messages",
    "DELETE FROM sync_items",
    "DELETE FROM eras",
    "DELETE FROM era_evidence",
    "DELETE FROM era_considered",
    "DELETE FROM era_decisions",
    "DELETE FROM task_filings",
    "DELETE FROM obligation_decisions",
    "DELETE FROM prepared_drafts",
    "DELETE FROM extractions",
    "DELETE FROM obligations",
    "DELETE FROM notifications WHERE message_id IS NOT NULL",
    "DELETE FROM style_exclusions",
    "DELETE FROM spam_messages",
    KELM_FORGET_UNATTRIBUTED,
    "UPDATE mail_accounts SET cursor_json = NULL, last_sync_at = NULL",
    R"sql(DELETE FROM sync_state
          WHERE substr(key, 1, 11) IN ('mail.flags.', 'mail.lists.', 'mail.total.')
             OR substr(key, 1, 14) = 'mail.left_out.'
             OR substr(key, 1, 6) IN ('noise.', 'emails')
             OR substr(key, 1, 10) = 'mailboxes.'
             OR substr(key, 1, 8) = 'gensync.'
             OR substr(key, 1, 7) = 'chains.'
             OR key = 'notify.seen_through')sql",
};

#define KELM_WA_OBLIGATIONS "(SELECT id FROM obligations WHERE substr(chain_id, 1, 3) = 'wa:')"
constexpr std::string_view kDeleteWhatsapp = "DELETE FROM wa_messages";
constexpr std::string_view kForgetWhatsapp[] = {
    "DELETE FROM obligation_decisions WHERE obligation_id IN " KELM_WA_OBLIGATIONS,
    "DELETE FROM prepared_drafts WHERE substr(chain_id, 1, 3) = 'wa:' OR obligation_id IN "
    KELM_WA_OBLIGATIONS,
    "DELETE FROM obligations WHERE id IN " KELM_WA_OBLIGATIONS,
    "DELETE FROM extractions WHERE substr(chain_id, 1, 3) = 'wa:'",
    kDeleteWhatsapp,
};

#undef KELM_CHAIN_OBLIGATIONS
#undef KELM_ACCOUNT_OBLIGATIONS
#undef KELM_ACCOUNT_CHAIN
#undef KELM_WA_OBLIGATIONS
#undef KELM_FORGET_UNATTRIBUTED
#undef KELM_FORGET_CHAIN_BOOKKEEPING
#undef KELM_FORGET_CHAIN_LOGS
#undef KELM_FORGET_CHAIN_WORDS

constexpr std::string_view kDeleteMailboxSpam = "DELETE FROM spam_messages WHERE account = ?1";
constexpr std::string_view kDeleteMailboxRow = "DELETE FROM mail_accounts WHERE id = ?1";
// What the removed mailbox holds beyond its messages, and how many the server said it holds, are
// no longer there to count.
constexpr std::string_view kDeleteMailboxLeftOut =
    "DELETE FROM sync_state WHERE key IN ('mail.left_out.' || ?1, 'mail.total.' || ?1)";

}  // namespace

Result<std::int64_t> forget_chain(store::Store& store, std::string_view chain_id) {
  KELM_TRY(auto lock, store::lock_store(store));
  return run_all(lock, kForgetChain, chain_id, kDeleteChainMessages);
}

Result<std::int64_t> forget_account(store::Store& store, std::string_view account) {
  KELM_TRY(auto lock, store::lock_store(store));
  return run_all(lock, kForgetAccount, account, kDeleteAccountMessages);
}

Result<std::int64_t> forget_everything(store::Store& store) {
  KELM_TRY(auto lock, store::lock_store(store));
  std::int64_t deleted = 0;
  {
    KELM_TRY(auto transaction, store::Transaction::begin(lock.connection()));
    KELM_TRY(deleted, store::delete_every_message(lock.connection()));
    if (deleted > 0) KELM_TRY_VOID(count_chain_input_write(lock));
    KELM_TRY_VOID(transaction.commit());
  }
  KELM_TRY_VOID(run_all(lock, kForgetEverything, std::string_view(), std::string_view()));
  return deleted;
}

Result<std::int64_t> forget_whatsapp(store::Store& store) {
  KELM_TRY(auto lock, store::lock_store(store));
  return run_all(lock, kForgetWhatsapp, std::string_view(), kDeleteWhatsapp);
}

Result<std::int64_t> forget_index(store::Store& store, std::string_view scope,
                                  const std::optional<std::string>& id) {
  if (scope == "all") return forget_everything(store);
  if (scope == "account") {
    if (!id) return fail("which account?");
    return forget_account(store, *id);
  }
  if (scope == "chain") {
    if (!id) return fail("which chain?");
    return forget_chain(store, *id);
  }
  return fail("unknown scope `" + quoted_value(scope) + "`");
}

Result<std::int64_t> delete_mail_account(store::Store& store, std::string_view account,
                                         bool delete_messages) {
  KELM_TRY(auto lock, store::lock_store(store));
  std::int64_t deleted = 0;
  {
    KELM_TRY(auto transaction, store::Transaction::begin(lock.connection()));
    if (delete_messages) {
      KELM_TRY(deleted, run_in_order(lock, kForgetAccount, account, kDeleteAccountMessages));
    } else {
      KELM_TRY_VOID(keep_removed_mail_account(lock, account));
      KELM_TRY_VOID(run_statement(lock, kDeleteMailboxSpam, {account}));
    }
    KELM_TRY_VOID(run_statement(lock, kDeleteMailboxRow, {account}));
    KELM_TRY_VOID(run_statement(lock, kDeleteMailboxLeftOut, {account}));
    KELM_TRY_VOID(transaction.commit());
  }
  if (delete_messages) KELM_TRY_VOID(store::vacuum_on_disk(lock.connection()));
  return deleted;
}

Result<std::optional<std::string>> latest_wa_sent_at(store::Store& store) {
  KELM_TRY(auto lock, store::lock_store(store));
  return latest_wa_sent_at(lock);
}

}  // namespace kelm::index
