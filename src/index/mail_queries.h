#pragma once
// The single-row reads of the mail index: the mailbox namespace, mail accounts and integrations,
// ingest checks and watermarks, chains, single messages, generated documents, and the counts behind
// the mail views, one sender's mail, the progress display and the index statistics. Each runs inside the calling
// operation's hold of the store lock (the guard it passes) and answers its read error text
// unchanged; counts always answer, lookups answer none, existence checks answer no.
// An absent account means every account; an empty window end is an open end.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "index/records.h"
#include "store/queries.h"
#include "store/store.h"

namespace kelm::index {

// --- Mailbox namespace, mail accounts and integrations ----------------------------------------

// The oldest local mail account (ties: the smaller id), whose id is the mailbox namespace.
Result<std::optional<std::string>> oldest_mail_account_id(store::StoreLock& lock);
// The account of the most recently inserted message with a non-empty account.
Result<std::optional<std::string>> newest_message_account(store::StoreLock& lock);
Result<bool> mail_account_exists(store::StoreLock& lock, std::string_view id);
// The address of a mail account; none when there is no such account.
Result<std::optional<std::string>> mail_account_address(store::StoreLock& lock,
                                                        std::string_view id);
// None both without a row and with a NULL opted_in_at.
Result<std::optional<std::string>> integration_opted_in_at(store::StoreLock& lock,
                                                           std::string_view id);
// No row reads as not enabled.
Result<bool> integration_enabled(store::StoreLock& lock, std::string_view id);

// --- Ingest checks and watermarks -------------------------------------------------------------

Result<std::int64_t> count_spam(store::StoreLock& lock, std::string_view account);
// The WhatsApp import watermark; none when no WhatsApp row is stored.
Result<std::optional<std::string>> latest_wa_sent_at(store::StoreLock& lock);
Result<std::optional<std::string>> latest_purged_received_at(store::StoreLock& lock);
// Whether a message of a connected mailbox still waits for its body. Best effort: every failure,
// a poisoned lock included, answers no. Takes the lock itself.
bool any_body_missing(store::Store& store);

// --- Conversation chains ------------------------------------------------------------------------

Result<std::int64_t> count_chain_messages(store::StoreLock& lock, std::string_view chain_id);
// The chain's messages received at or before the watermark (stored as summarised_count).
Result<std::int64_t> count_chain_messages_through(store::StoreLock& lock, std::string_view chain_id,
                                                  std::string_view watermark);

// Extraction coverage counts only human and transactional messages; summary coverage every chain.
enum class Coverage : std::uint8_t { kExtraction, kSummary };
struct ChainCoverage {
  std::int64_t chains_with_text = 0;
  std::int64_t waiting = 0;  // watermark NULL or older than the newest message with text
};
Result<ChainCoverage> chain_coverage(store::StoreLock& lock, std::string_view account,
                                     Coverage coverage);
// Both coverages and the account's messages with text, from one walk of the chains' messages.
struct TextCoverage {
  std::int64_t with_text = 0;
  ChainCoverage extraction;
  ChainCoverage summary;
};
// account_messages: all of the account's messages, when the caller has counted them under the
// same hold of the lock; counted here otherwise. A reader keeps the answer until the file changes
// (store::kept_read).
Result<TextCoverage> text_coverage(store::StoreLock& lock, std::string_view account,
                                   std::optional<std::int64_t> account_messages = std::nullopt);

// --- Single messages and generated documents --------------------------------------------------

Result<std::optional<IndexedMessage>> message_by_id(store::StoreLock& lock, std::string_view id);

// None both when the message is not stored and when it has no class.
Result<std::optional<std::string>> message_noise_class(store::StoreLock& lock, std::string_view id);

struct GeneratedDocRow {
  std::string kind;
  std::string id;
  std::optional<std::string> for_date;
  std::string data;
  std::string generated_at;
  std::string updated_at;
};
Result<std::optional<GeneratedDocRow>> load_generated_doc(store::StoreLock& lock,
                                                          std::string_view kind,
                                                          std::string_view id);

// --- Counts -----------------------------------------------------------------------------------

Result<std::int64_t> count_messages(store::StoreLock& lock,
                                    const std::optional<std::string>& account);

struct AnalysisBacklog {
  std::int64_t messages = 0;
  std::int64_t unanalysed = 0;    // without intent, urgency and needs_reply
  std::int64_t without_text = 0;  // without body and without detail fetch
};
Result<AnalysisBacklog> analysis_backlog(store::StoreLock& lock,
                                         const std::optional<std::string>& account);

struct SpamCounts {
  std::int64_t total = 0;
  std::int64_t unread = 0;
};
// One account's spam, or every account's when none is given.
Result<SpamCounts> spam_counts(store::StoreLock& lock, const std::optional<std::string>& account);

Result<std::int64_t> count_attachment_messages(store::StoreLock& lock,
                                               const std::optional<std::string>& account);
// Unread messages of one IMAP folder whose UID is at least min_uid; folder_prefix is
// "imap:" + account + ":" + folder + ":" + UIDVALIDITY + ":".
Result<std::int64_t> count_unread_in_folder(store::StoreLock& lock, std::string_view account,
                                            std::string_view folder_prefix, std::uint32_t min_uid);

struct DetailCounts {
  std::int64_t downloaded = 0;
  std::int64_t with_detail = 0;
  std::int64_t fetched_in_window = 0;  // detail fetched at or after the window start
  std::optional<std::string> newest_fetch;
  std::optional<std::string> oldest_fetch_in_window;
};
// recent_since: one hour before the instant the progress is asked for.
Result<DetailCounts> account_detail_counts(store::StoreLock& lock, std::string_view account,
                                           std::string_view recent_since);

struct ChainTotals {
  std::int64_t extracted_in_window = 0;
  std::optional<std::string> newest_extraction;
  std::int64_t summarised_in_window = 0;
  std::optional<std::string> newest_summary;
  std::int64_t with_summary = 0;
  std::optional<std::string> oldest_extraction_in_window;
  std::optional<std::string> oldest_summary_in_window;
};
Result<ChainTotals> account_chain_totals(store::StoreLock& lock, std::string_view account,
                                         std::string_view recent_since);

struct IndexCounts {
  std::int64_t messages = 0;
  std::int64_t with_body = 0;
  std::int64_t purged_with_body = 0;  // bodies kept although the server purged them
  std::int64_t chains = 0;
  std::int64_t summarised_chains = 0;
  std::int64_t extracted_chains = 0;
};
// The six counts of the index statistics, in their order.
Result<IndexCounts> index_counts(store::StoreLock& lock);
Result<std::optional<std::string>> oldest_message_at(store::StoreLock& lock);
Result<std::optional<std::string>> newest_message_at(store::StoreLock& lock);
Result<std::int64_t> database_size_bytes(store::StoreLock& lock);

}  // namespace kelm::index
