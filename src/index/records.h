#pragma once
// The records in which stored messages, chains, mailboxes and their aggregates leave the mail
// index, with the row readers that fill them (each paired with one query, whose column order is
// the reader's contract) and their JSON forms for the page (camelCase keys, every field written,
// absent as null, in field order). A reader fails with the store's conversion error text.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "store/queries.h"

namespace kelm {
template <class T>
class JsonOut;
}

namespace kelm::index {

// One stored message as the lists and the single-message reads give it.
struct IndexedMessage {
  std::string id;
  std::optional<std::string> chain_id;
  std::string thread_id;
  std::optional<std::string> subject;
  std::string from_email;
  std::optional<std::string> from_name;
  std::vector<std::string> to_emails;  // empty when the column is NULL
  std::string received_at;
  std::optional<std::string> snippet;
  std::optional<std::string> body;
  bool has_body = false;  // the body column is not NULL (an empty body counts as one)
  std::optional<std::string> server_body_state;
  std::optional<std::string> intent;
  std::optional<std::string> urgency;
  std::optional<bool> needs_reply;
};

// The page's writing shape of a stored message.
const JsonOut<IndexedMessage>& json_out(const IndexedMessage*);

// Reads id, chain_id, thread_id, subject, from_email, from_name, to_emails, received_at, snippet,
// body, server_body_state, intent, urgency, needs_reply (columns 0-13).
Result<IndexedMessage> message_from_row(const store::Row& row);

// One row of mail_accounts; the page's mailbox record is a projection of it.
struct MailAccountRow {
  std::string id;
  std::string provider;  // "imap" or "graph"
  std::string address;
  std::optional<std::string> display_name;
  std::string auth_ref;  // the name of a credential-store entry, never the secret
  std::optional<std::string> cursor_json;
  std::string created_at;
  std::optional<std::string> last_sync_at;
  std::optional<std::string> imap_server;
};

// Reads id, provider, address, display_name, auth_ref, cursor_json, created_at, last_sync_at,
// imap_server.
Result<MailAccountRow> mail_account_from_row(const store::Row& row);

// One conversation chain with its summary and extraction watermarks.
struct Chain {
  std::string id;       // account + "|" + key
  std::string account;
  std::string key;      // "topic:" word ["@" party] or "thread:" thread id
  std::optional<std::string> title;
  std::int64_t message_count = 0;
  std::optional<std::string> first_message_at;
  std::optional<std::string> last_message_at;
  std::optional<std::string> summary;
  std::optional<std::string> summary_through_at;
  std::optional<std::string> summary_model;
  std::optional<std::string> summary_updated_at;
  std::optional<std::string> extracted_through_at;
  std::optional<std::string> extracted_at;
  std::optional<std::string> extracted_model;
  std::int64_t pending_messages = 0;  // messages after the summary watermark (all without one)
};
const JsonOut<Chain>& json_out(const Chain*);
// Columns 0-14 of the shared chain query.
Result<Chain> chain_from_row(const store::Row& row);

// A mailbox connected on this computer, as the page sees it.
struct MailAccount {
  std::string id;
  std::string provider;
  std::string address;
  std::optional<std::string> last_sync_at;
  std::optional<std::string> imap_host;  // null for the default (Gmail) server or unreadable JSON
};
// The Gmail IMAP server's host, compared with equal length and ASCII case folded.
inline constexpr std::string_view kGmailImapHost = "imap.gmail.com";
bool is_gmail_host(std::string_view host);
MailAccount mail_account_view(const MailAccountRow& row);
const JsonOut<MailAccount>& json_out(const MailAccount*);

// Splits a stored address list at line feeds, drops a carriage return before one and drops empty
// lines; NULL gives the empty list.
std::vector<std::string> address_list(const std::optional<std::string>& column);

// Every non-empty piece between line feeds, unchanged (a carriage return stays on its piece);
// NULL gives the empty list.
std::vector<std::string> split_newline_list(const std::optional<std::string>& text);

// The address between the first '<' and a later first '>', else the whole text; trimmed and with
// ASCII letters lower-cased.
std::string bare_address(std::string_view text);

// One line of the mailbox list (a message or a spam-list row).
struct MailboxRow {
  std::string id;
  std::string thread_id;
  std::optional<std::string> subject;
  std::string from_email;
  std::optional<std::string> from_name;
  std::string received_at;
  std::optional<std::string> snippet;
  bool is_read = false;
  bool is_starred = false;
  bool has_attachments = false;
  std::optional<std::string> noise_class;
  std::optional<double> importance;
  std::optional<std::string> intent;
  std::optional<std::string> urgency;
  std::optional<bool> needs_reply;
};
// The page's shape of a mailbox row: the sender and the service's reading as nested records; the
// reading is null when intent, urgency and needs_reply are all absent, and has no summary here.
struct MailboxSender {
  std::string email;
  std::optional<std::string> name;
};
struct MailboxAnalysis {
  std::optional<std::string> summary;
  std::optional<std::string> intent;
  std::optional<std::string> urgency;
  bool needs_reply = false;
};
const JsonOut<MailboxSender>& json_out(const MailboxSender*);
const JsonOut<MailboxAnalysis>& json_out(const MailboxAnalysis*);
const JsonOut<MailboxRow>& json_out(const MailboxRow*);
Result<MailboxRow> mailbox_row_from_row(const store::Row& row);  // 15 message columns
Result<MailboxRow> spam_row_from_row(const store::Row& row);     // 9 spam-list columns

// One stored message with every column the message display needs.
struct MessageDetail {
  std::string id;
  std::string thread_id;
  std::optional<std::string> subject;
  std::string from_email;
  std::optional<std::string> from_name;
  std::vector<std::string> to;
  std::vector<std::string> cc;
  std::string received_at;
  std::optional<std::string> snippet;
  std::optional<std::string> body;
  std::optional<std::string> server_body_state;
  std::optional<std::string> body_purged_at;
  bool is_read = false;
  bool is_starred = false;
  bool has_attachments = false;
  std::optional<double> importance;
  std::optional<std::string> direction;
  bool detail_fetched = false;  // a body fetch was recorded
  std::optional<std::string> intent;
  std::optional<std::string> urgency;
  std::optional<bool> needs_reply;
  std::optional<std::string> analysis_summary;
  std::optional<std::string> body_html;
};
Result<MessageDetail> message_detail_from_row(const store::Row& row);

// One mail thread of the namespace, summarised.
struct ThreadOverview {
  std::string thread_id;
  std::int64_t n = 0;
  std::int64_t out_n = 0;
  std::string first_at;
  bool needs_reply_any = false;
  bool human = false;  // a message of class human or without a class
  std::string newest_id;
  std::string newest_from;  // lower-cased
  bool newest_outbound = false;
  std::string last_at;
};
Result<ThreadOverview> thread_overview_from_row(const store::Row& row);

// One full-text hit; the snippet marks matched terms with "[" and "]".
struct SearchHit {
  std::string id;
  std::optional<std::string> chain_id;
  std::optional<std::string> subject;
  std::string from_email;
  std::optional<std::string> from_name;
  std::string received_at;
  std::string snippet;
};
Result<SearchHit> search_hit_from_row(const store::Row& row);

// The projection the classifier and the obligation extractor read.
struct TriageMessage {
  std::string id;
  std::string from_email;
  std::optional<std::string> subject;
  std::optional<std::string> body;
  std::optional<std::string> snippet;
  std::string received_at;
  std::optional<std::string> noise_class;
  std::optional<std::string> direction;
  std::vector<std::string> to;
  std::vector<std::string> cc;
};
Result<TriageMessage> triage_message_from_row(const store::Row& row);

// A candidate of the human-mail sweep.
struct HumanSweepRow {
  std::int64_t rowid = 0;
  std::string id;
  std::string from_email;
  std::optional<std::string> subject;
  std::optional<std::string> text;  // body, else snippet
  std::optional<std::string> intent;
  std::optional<std::string> direction;
  std::optional<std::string> detail_fetched_at;
  std::optional<std::int64_t> bulk;
};
// rowid, id, from_email, subject, COALESCE(body, snippet), intent, direction, detail_fetched_at,
// bulk.
Result<HumanSweepRow> human_sweep_row_from_row(const store::Row& row);

// A message of a chain classed human, as its re-judging reads it.
struct ReclassifyRow {
  std::string id;
  std::string from_email;
  std::optional<std::string> subject;
  std::optional<std::string> text;
  std::optional<std::string> intent;
  std::optional<std::string> direction;
  std::optional<std::int64_t> bulk;
};
Result<ReclassifyRow> reclassify_row_from_row(const store::Row& row);

// A message without a class or a direction.
struct UnclassifiedRow {
  std::string id;
  std::string from_email;
  std::optional<std::string> subject;
  std::optional<std::string> text;
  std::optional<std::string> intent;
  bool has_class = false;
  std::optional<std::int64_t> bulk;
};
Result<UnclassifiedRow> unclassified_from_row(const store::Row& row);

// A notification or marketing message the alert sweep looks at.
struct AlertCandidate {
  std::string id;
  std::string from_email;
  std::optional<std::string> subject;
  std::optional<std::string> intent;
};
Result<AlertCandidate> alert_candidate_from_row(const store::Row& row);

// Generated items received from other computers, per kind.
struct ReceivedCount {
  std::string kind;
  std::int64_t count = 0;
  std::optional<std::string> newest_at;
};
const JsonOut<ReceivedCount>& json_out(const ReceivedCount*);
Result<ReceivedCount> received_count_from_row(const store::Row& row);

// A chain summary due to be pushed to the founder's other computers.
struct ChainSummaryRow {
  std::string id;
  std::string summary;
  std::string summary_through_at;
  std::int64_t message_count = 0;  // summarised_count, else message_count
  std::string summary_model;
  std::string summary_updated_at;
};
Result<ChainSummaryRow> chain_summary_from_row(const store::Row& row);

}  // namespace kelm::index
