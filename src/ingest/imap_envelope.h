#pragma once
// One FETCH reply of the envelope fetch turned into what the store keeps: the message record of an
// INBOX or Sent message, the record of a Spam-folder message, and the mailing-list level of its
// headers. Nothing here fails: what cannot be read leaves a field empty or the message out.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/imap_response.h"
#include "ingest/mail_source.h"

namespace kelm::ingest {

// The usual names of a Sent folder, in the order they are tried.
inline constexpr std::string_view kSentFolderNames[] = {
    "[Gmail]/Sent Mail", "Sent",       "Sent Items",       "Sent Messages",      "Sent Mail",
    "INBOX.Sent",        "INBOX/Sent", "INBOX.Sent Items", "INBOX.Sent Messages"};
// True when the name equals one of kSentFolderNames ignoring ASCII case.
bool is_sent_folder_name(std::string_view folder);

struct ImapEnvelope {
  std::optional<std::uint64_t> gmail_thread;
  std::string header_bytes;
  std::optional<std::string> subject;
  std::optional<std::string> from_email;
  std::optional<std::string> from_name;
  std::optional<std::string> received_at;  // RFC 3339, UTC, milliseconds, "Z"
  std::uint32_t uid = 0;
  bool seen = false;
  bool flagged = false;
};

struct ParsedEnvelope {
  std::optional<std::uint64_t> gmail_thread;
  std::string from_email;
  std::string received_at;
  std::string message_id;   // "<id>", empty when absent
  std::string references;   // "<a> <b>", empty when absent
  std::string in_reply_to;  // likewise
  std::optional<std::string> subject;
  std::optional<std::string> from_name;
  bool seen = false;
  bool flagged = false;
  std::uint8_t bulk = 0;
};

// Nothing for a reply without a UID.
std::optional<ImapEnvelope> parse_envelope(const FetchReply& reply);
// Decodes encoded words and character sets of a raw header value.
std::string decode_header_text(std::string_view raw);
// Nothing when the envelope has no sender address or no readable INTERNALDATE.
std::optional<ParsedEnvelope> parse_header_fields(const ImapEnvelope& envelope);
// 0 none, 1 bulk (List-Unsubscribe, Precedence bulk/junk), 2 list (List-Id, Precedence list).
std::uint8_t bulk_level(std::string_view header_block);
std::string imap_thread_id(std::optional<std::uint64_t> gmail_thread, std::string_view references,
                           std::string_view in_reply_to, std::string_view fallback);

MailRecord mail_record_from_envelope(std::string_view account, std::string_view folder,
                                     std::span<const std::string> own_addresses,
                                     std::uint32_t uidvalidity, std::uint32_t uid,
                                     const ParsedEnvelope& parsed);
SpamRecord spam_record_from_envelope(std::string_view account, std::string_view folder,
                                     std::uint32_t uidvalidity, std::uint32_t uid,
                                     const ParsedEnvelope& parsed);
std::vector<SpamRecord> collect_spam_records(const std::vector<ImapEnvelope>& envelopes,
                                             std::string_view account, std::string_view folder,
                                             std::uint32_t uidvalidity);

}  // namespace kelm::ingest
