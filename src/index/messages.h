#pragma once
// Storing messages (batches of listed headers, then each body fetch) and the reads over them: the
// body queues, the analysis backlog, the lists the local answers, tools, triage and passes ask
// for, and the correspondent queries. Each operation takes the store lock itself for its whole
// length and answers the lock's or SQLite's error text unchanged unless it names another.
// Per-account reads look up the mailbox namespace first (a separate hold of the lock) and cover
// every account read under it (accounts.h: every connected mailbox); none means every account.
// Limits are kept between 0 and 10,000.
// The writes are in messages.cpp, the reads in message_reads.cpp, and a mailbox's size (the
// messages it holds that the index leaves out, the server's count, the analysis backlog) in
// left_out.cpp.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "index/records.h"
#include "store/store.h"

namespace kelm {
template <class T>
class JsonOut;
}

namespace kelm::index {

// One message as a source lists it.
struct NewMessage {
  std::string id;  // "imap:…" or "graph:…" for local mailboxes, the bare cloud id otherwise
  std::string account;
  std::string thread_id;
  std::optional<std::string> subject;
  std::string from_email;
  std::optional<std::string> from_name;
  std::string received_at;  // RFC 3339; stored in UTC with milliseconds
  std::optional<std::string> snippet;
  bool is_read = false;
  bool is_starred = false;
  bool has_attachments = false;
  std::optional<double> importance;
  std::optional<std::string> intent;
  std::optional<std::string> urgency;
  std::optional<bool> needs_reply;
  std::optional<std::string> analysis_summary;
  std::optional<std::string> direction;  // "inbound"/"outbound" are stored as "in"/"out"
};

struct UpsertCounts {
  std::uint64_t inserted = 0;
  std::uint64_t updated = 0;
};

// One transaction for the batch; a known row keeps its first sighting, its later-stage columns,
// and a stored direction or snippet the listing does not carry. Fails with
// "cannot store " + id + ": " + cause, and then nothing of the batch is stored.
Result<UpsertCounts> upsert_message(store::Store& store, const std::vector<NewMessage>& batch);

// What one body fetch returned for one message.
struct FetchedDetail {
  std::string id;
  std::vector<std::string> to;
  std::vector<std::string> cc;
  std::string server_body_state;  // "available", "not_found", or the service's own word
  std::optional<std::string> body;
  std::optional<std::string> body_html;
  std::optional<std::string> body_purged_at;
  // The fetched message carries an attachment part. A mark once set is never cleared here.
  bool has_attachments = false;
};

// Records the fetch: recipients only ever filled by a non-empty list, a stored body never
// cleared, the snippet derived from the body only where none is stored, the attachment mark set
// when the fetch found one; detail_fetched_at = now.
// Fails with "cannot store body for " / "cannot store detail for " + id + ": " + cause.
Result<void> record_message_detail(store::Store& store, const FetchedDetail& detail);

// Writes only a fetch's To and Cc, each kept when the fetch has none, as record_message_detail
// writes them, and counts a chain input write where they name the correspondent of a thread of
// the founder's own messages. For a message whose body is about to be written: the chain
// assignment run between the two then finds the recipients the body's write leaves.
// Fails with "cannot store recipients for " + id + ": " + cause.
Result<void> record_message_recipients(store::Store& store, const FetchedDetail& detail);

// What a batch of fetches left stored: the first `stored` of them, and the sentence of the one that
// stopped the rest (that of record_message_detail), if any.
struct DetailsRecorded {
  std::size_t stored = 0;
  std::optional<std::string> failure;
};

// Records the fetches in order, each by the rules of record_message_detail, in one transaction
// and one hold of the lock. When one fails, those before it are still committed, as separate calls
// would have left them; when SQLite gives up the whole transaction or the commit fails, none is.
DetailsRecorded record_message_details(store::Store& store,
                                       std::span<const FetchedDetail> details);

// Cloud-mailbox messages without body or fetch received in [start, end): work mail first, then
// unclassified, then the rest, oldest first within each.
Result<std::vector<std::string>> cloud_bodies_in_window(store::Store& store,
                                                        std::string_view start,
                                                        std::string_view end, std::int64_t limit);
// The same queue over all time, newest first within each rank.
Result<std::vector<std::string>> cloud_bodies_backlog(store::Store& store, std::int64_t limit);
// One mailbox's messages still wanting a body, newest first.
Result<std::vector<std::string>> bodies_to_fetch(store::Store& store, std::string_view account,
                                                 std::int64_t limit);
Result<std::optional<std::string>> latest_purged_received_at(store::Store& store);

struct MailboxSize {
  std::int64_t total = 0;
  std::int64_t unanalysed = 0;  // without intent, urgency and needs_reply
  // Not searchable by their words yet: no body and no detail fetch so far, so a search finds them
  // only by subject and sender.
  std::int64_t without_text = 0;
  // Messages the mailbox holds that the index left out, by why (see LeftOutMessage).
  std::int64_t left_out_no_sender = 0;
  std::int64_t left_out_no_date = 0;
};
const JsonOut<MailboxSize>& json_out(const MailboxSize*);
// Over the connected mailbox `account` names, or the namespace when it names none.
Result<MailboxSize> analysis_backlog(store::Store& store,
                                     const std::optional<std::string>& account = std::nullopt);

// A message a mailbox holds that the index leaves out, because every list, chain and search
// needs what it lacks: a sender address, or the server's arrival date.
enum class LeftOutWhy : std::uint8_t { kNoSender, kNoDate };
struct LeftOutMessage {
  std::string id;  // the id the message would have had
  LeftOutWhy why = LeftOutWhy::kNoSender;
};
// Adds the messages to the mailbox's record of those left out (the setting mail.left_out.<account>:
// a JSON object from message id to "sender" or "date"), first dropping the ids under the ended
// folder generations `resets`, whose messages come back under new ids; one read-change-write of
// the setting in one hold of the lock. A message left out twice is counted once. Nothing to add
// and nothing to drop writes nothing.
Result<void> record_left_out(store::Store& store, std::string_view account,
                             std::span<const std::string> resets,
                             std::span<const LeftOutMessage> messages);
std::string left_out_key(std::string_view account);

// How many messages the mail server says the folders a pass read hold (the setting
// mail.total.<account>), kept by each pass that listed them so that the download's total is the
// mailbox's size from the start rather than what has been listed so far. None deletes it: the
// server did not say.
Result<void> record_server_total(store::Store& store, std::string_view account,
                                 std::optional<std::uint64_t> total);
// The recorded count less the messages the index leaves out of it (which never become messages),
// or none when no pass recorded one.
Result<std::optional<std::int64_t>> server_message_total(store::StoreLock& lock,
                                                         std::string_view account);

// A window of received instants: since inclusive, until exclusive; an empty side is open.
struct Window {
  std::string since;
  std::string until;
};

struct CountedMessages {
  std::int64_t total = 0;  // ignores the limit
  std::vector<IndexedMessage> messages;
};

// Newest first is received_at, then id, descending.
Result<CountedMessages> messages_with_attachments(store::Store& store,
                                                  const std::optional<std::string>& sender,
                                                  const std::optional<Window>& window,
                                                  std::int64_t limit);
// Senders whose address ends in "@" + the domain (lower-cased, "%" and "_" removed).
Result<std::vector<IndexedMessage>> messages_from_like(store::Store& store, std::string_view domain,
                                                       const std::optional<Window>& window,
                                                       std::int64_t limit);
Result<std::int64_t> count_messages(store::Store& store);

// A keyset position: the last row's received_at and id.
struct Cursor {
  std::string received_at;
  std::string id;
};
Result<std::vector<IndexedMessage>> list_messages(store::Store& store, std::int64_t limit,
                                                  bool unread_only,
                                                  const std::optional<Cursor>& cursor);
// The founder's sent messages in the mail threads where the address wrote.
Result<std::vector<IndexedMessage>> replies_to_sender(store::Store& store,
                                                      std::string_view address,
                                                      std::int64_t limit);
// Inbound messages received in [from, to).
Result<CountedMessages> inbound_in_window(store::Store& store, std::string_view from,
                                          std::string_view to, std::int64_t limit);
// A chain's messages after `after` (strict), oldest first; any account.
Result<std::vector<TriageMessage>> triage_messages(store::Store& store, std::string_view chain_id,
                                                   const std::optional<std::string>& after,
                                                   std::int64_t limit);

// --- Correspondents -----------------------------------------------------------------------------

Result<std::vector<IndexedMessage>> messages_from(store::Store& store, std::string_view address,
                                                  bool unread_only,
                                                  const std::optional<Window>& window,
                                                  std::int64_t limit);
Result<std::optional<IndexedMessage>> first_message_from(store::Store& store,
                                                         std::string_view address);
// Sent by the address (exactly) or naming it among the recipients (substring, ASCII case folded);
// every account.
Result<std::vector<IndexedMessage>> messages_to_or_from(store::Store& store,
                                                        std::string_view address,
                                                        std::int64_t limit);
struct ThreadDirection {
  std::string id;
  bool outbound = false;  // direction exactly "out" or "outbound"
};
Result<std::vector<ThreadDirection>> thread_directions(store::Store& store,
                                                       std::string_view thread_id,
                                                       std::int64_t limit);

}  // namespace kelm::index
