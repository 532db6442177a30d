// How the index's records are written for the page: the keys once, in their order, and with them
// the TypeScript types of the page's generated declarations.

#include <cmath>

#include <nlohmann/json.hpp>

#include "core/json_writer.h"
#include "index/mailbox.h"
#include "index/messages.h"
#include "index/progress.h"
#include "index/records.h"
#include "index/search.h"

namespace kelm::index {

// The parameter has no name because it is not read: its type alone picks the overload, as C++
// cannot choose between functions by their return type. A null pointer of the record's type is
// therefore enough to ask for a shape. The other overloads below work the same way.
const JsonOut<IndexedMessage>& json_out(const IndexedMessage*) {
  // Built on the first call and once only, even when several threads arrive together, as C++
  // guarantees for a local static. It holds keys and pointers to members, not the data of a
  // record, so one shape serves every IndexedMessage and the returned reference stays good until
  // the program ends.
  static const auto shape = JsonOut<IndexedMessage>("IndexedMessage")
                                .field("id", &IndexedMessage::id)
                                .field("chainId", &IndexedMessage::chain_id)
                                .field("threadId", &IndexedMessage::thread_id)
                                .field("subject", &IndexedMessage::subject)
                                .field("fromEmail", &IndexedMessage::from_email)
                                .field("fromName", &IndexedMessage::from_name)
                                .field("toEmails", &IndexedMessage::to_emails)
                                .field("receivedAt", &IndexedMessage::received_at)
                                .field("snippet", &IndexedMessage::snippet)
                                .field("hasBody", &IndexedMessage::has_body)
                                .field("serverBodyState", &IndexedMessage::server_body_state)
                                .field("body", &IndexedMessage::body)
                                .field("intent", &IndexedMessage::intent)
                                .field("urgency", &IndexedMessage::urgency)
                                .field("needsReply", &IndexedMessage::needs_reply);
  return shape;
}

// Keys are spelled out apart from the members. Renaming summary_through_at in C++ leaves
// "summaryThroughAt" as it is, while changing the string changes the key the page has to read.
const JsonOut<Chain>& json_out(const Chain*) {
  // Plain auto takes the result of the chain by value, so shape owns its contents even if field()
  // answers a reference to the temporary it was called on. With auto& or auto&& that could dangle.
  static const auto shape = JsonOut<Chain>("Chain")
                                .field("id", &Chain::id)
                                .field("account", &Chain::account)
                                .field("key", &Chain::key)
                                .field("title", &Chain::title)
                                .field("messageCount", &Chain::message_count)
                                .field("firstMessageAt", &Chain::first_message_at)
                                .field("lastMessageAt", &Chain::last_message_at)
                                .field("summary", &Chain::summary)
                                .field("summaryThroughAt", &Chain::summary_through_at)
                                .field("summaryModel", &Chain::summary_model)
                                .field("summaryUpdatedAt", &Chain::summary_updated_at)
                                .field("extractedThroughAt", &Chain::extracted_through_at)
                                .field("extractedAt", &Chain::extracted_at)
                                .field("extractedModel", &Chain::extracted_model)
                                .field("pendingMessages", &Chain::pending_messages);
  return shape;
}

// Only members named here are written. The mail_accounts table also has an auth_ref column, for
// which this shape has no key; a field added here goes out to the page.
const JsonOut<MailAccount>& json_out(const MailAccount*) {
  static const auto shape = JsonOut<MailAccount>("MailAccount")
                                .field("id", &MailAccount::id)
                                .field("provider", &MailAccount::provider)
                                .field("address", &MailAccount::address)
                                .field("lastSyncAt", &MailAccount::last_sync_at)
                                .field("imapHost", &MailAccount::imap_host);
  return shape;
}

// Removing or renaming a member breaks the build here, but adding one to the struct does not: it
// stays unwritten until it gets a field line of its own.
const JsonOut<ReceivedCount>& json_out(const ReceivedCount*) {
  static const auto shape = JsonOut<ReceivedCount>("ReceivedCount")
                                .field("kind", &ReceivedCount::kind)
                                .field("count", &ReceivedCount::count)
                                .field("newestAt", &ReceivedCount::newest_at);
  return shape;
}

// This shape also describes the value under "from" in a MailboxRow, so a key changed here changes
// the mail rows too.
const JsonOut<MailboxSender>& json_out(const MailboxSender*) {
  static const auto shape = JsonOut<MailboxSender>("MailboxSender")
                                .field("email", &MailboxSender::email)
                                .field("name", &MailboxSender::name);
  return shape;
}

// Members in the order of their names, as the cloud mail list writes them.
const JsonOut<MailboxAnalysis>& json_out(const MailboxAnalysis*) {
  // A new key has to be put in by its name and not at the end: "language", say, would go between
  // "intent" and "needs_reply".
  static const auto shape = JsonOut<MailboxAnalysis>("MailboxAnalysis")
                                .field("intent", &MailboxAnalysis::intent)
                                .field("needs_reply", &MailboxAnalysis::needs_reply)
                                .field("summary", &MailboxAnalysis::summary)
                                .field("urgency", &MailboxAnalysis::urgency);
  return shape;
}

namespace {

// Gathers the loose analysis columns of a row into one nested record, or answers none when the row
// has not been given any of them.
std::optional<MailboxAnalysis> mailbox_analysis(const MailboxRow& row) {
  // Tests whether the values are present, not whether they are true: a row whose needs_reply is
  // stored as false, with nothing else set, still has an analysis.
  if (!row.intent && !row.urgency && !row.needs_reply) return std::nullopt;
  // Filled by position, in the struct's member order and not in the order the keys are written;
  // the leading nullopt leaves the summary unset. A row with an urgency alone gives no intent,
  // that urgency and needs_reply false.
  return MailboxAnalysis{std::nullopt, row.intent, row.urgency, row.needs_reply.value_or(false)};
}

// JSON has no number for NaN or infinity, so such a score is treated as missing.
std::optional<double> finite_importance(const MailboxRow& row) {
  // Presence is tested first because dereferencing an empty optional is undefined. Zero and
  // negative scores are finite and pass unchanged.
  if (row.importance && std::isfinite(*row.importance)) return row.importance;
  return std::nullopt;
}

}  // namespace

// The cloud mail list's snake_case keys without direction, in the order of their names as that
// list writes them, so the page draws local and cloud mail alike; the noise class stays behind.
const JsonOut<MailboxRow>& json_out(const MailboxRow*) {
  // Computed and plain members are mixed because the position in the chain follows the key and not
  // where the value comes from: "importance_score" stands after "id" and before "is_read", though
  // a function supplies it.
  static const auto shape =
      JsonOut<MailboxRow>("MailboxRow")
          .computed<std::optional<MailboxAnalysis>>("analysis", &mailbox_analysis)
          .computed<MailboxSender>("from",
                                   [](const MailboxRow& row) {
                                     // Joins two flat columns into one nested object. The values
                                     // are taken by position, so reordering the members of
                                     // MailboxSender means reordering them here.
                                     return MailboxSender{row.from_email, row.from_name};
                                   })
          .field("has_attachments", &MailboxRow::has_attachments)
          .field("id", &MailboxRow::id)
          .computed<std::optional<double>>("importance_score", &finite_importance)
          .field("is_read", &MailboxRow::is_read)
          .field("is_starred", &MailboxRow::is_starred)
          .field("received_at", &MailboxRow::received_at)
          .field("snippet", &MailboxRow::snippet)
          .field("subject", &MailboxRow::subject)
          .field("thread_id", &MailboxRow::thread_id);
  return shape;
}

const JsonOut<MailboxCount>& json_out(const MailboxCount*) {
  static const auto shape = JsonOut<MailboxCount>("MailboxCount")
                                .field("id", &MailboxCount::id)
                                .field("total", &MailboxCount::total)
                                .field("unread", &MailboxCount::unread);
  return shape;
}

namespace {

// Each class as a [name, count] pair.
nlohmann::json class_pairs(const MailboxFacets& facets) {
  // Starts as an array and not as a default json value, which is null: with no classes the page
  // gets [] to loop over.
  auto pairs = nlohmann::json::array();
  // The braces build a two-element array, such as ["human", 12]. The pairs keep the order of
  // facets.classes, whereas a nlohmann::json object would sort its keys by name.
  for (const auto& [noise_class, n] : facets.classes) pairs.push_back({noise_class, n});
  return pairs;
}

}  // namespace

const JsonOut<MailboxFacets>& json_out(const MailboxFacets*) {
  // Back to camelCase, as in "unreadWithoutFlags": the snake_case keys belong to the mail rows and
  // their analysis alone.
  static const auto shape = JsonOut<MailboxFacets>("MailboxFacets")
                                .field("unread", &MailboxFacets::unread)
                                .field("starred", &MailboxFacets::starred)
                                .field("attachments", &MailboxFacets::attachments)
                                .field("unreadWithoutFlags", &MailboxFacets::unread_without_flags)
                                .computed<nlohmann::json>("classes", &class_pairs)
                                .field("mailboxes", &MailboxFacets::mailboxes);
  return shape;
}

// The counts go out as they were filled in; nothing here adds them up or checks that they fit the
// total.
const JsonOut<MailboxSize>& json_out(const MailboxSize*) {
  static const auto shape = JsonOut<MailboxSize>("MailboxSize")
                                .field("total", &MailboxSize::total)
                                .field("unanalysed", &MailboxSize::unanalysed)
                                .field("withoutText", &MailboxSize::without_text)
                                .field("leftOutNoSender", &MailboxSize::left_out_no_sender)
                                .field("leftOutNoDate", &MailboxSize::left_out_no_date);
  return shape;
}

// No ratio is written, only done and total, so whoever divides them has to allow for a total of
// zero.
const JsonOut<MailProgress>& json_out(const MailProgress*) {
  static const auto shape = JsonOut<MailProgress>("MailProgress")
                                .field("done", &MailProgress::done)
                                .field("total", &MailProgress::total)
                                .field("lastHour", &MailProgress::last_hour)
                                .field("lastAt", &MailProgress::last_at)
                                .field("firstInHour", &MailProgress::first_in_hour);
  return shape;
}

// Several members have near-alike names, such as summarised and with_summary. Where two of them
// share a type, the compiler cannot notice a key bound to the wrong one, so check each pair by eye
// when editing.
const JsonOut<AccountProgress>& json_out(const AccountProgress*) {
  static const auto shape = JsonOut<AccountProgress>("AccountProgress")
                                .field("account", &AccountProgress::account)
                                .field("address", &AccountProgress::address)
                                .field("downloaded", &AccountProgress::downloaded)
                                .field("totalFromServer", &AccountProgress::total_from_server)
                                .field("withText", &AccountProgress::with_text)
                                .field("read", &AccountProgress::read)
                                .field("summarised", &AccountProgress::summarised)
                                .field("withSummary", &AccountProgress::with_summary)
                                .field("waitingForUnlock", &AccountProgress::waiting_for_unlock)
                                .field("measuredAt", &AccountProgress::measured_at);
  return shape;
}

// Bound like the others to a whole record: the figures are those of the moment the IndexStats was
// filled, and writing it reads nothing from the store.
const JsonOut<IndexStats>& json_out(const IndexStats*) {
  static const auto shape = JsonOut<IndexStats>("IndexStats")
                                .field("path", &IndexStats::path)
                                .field("messages", &IndexStats::messages)
                                .field("withBody", &IndexStats::with_body)
                                .field("bodiesOnlyHere", &IndexStats::bodies_only_here)
                                .field("chains", &IndexStats::chains)
                                .field("summarisedChains", &IndexStats::summarised_chains)
                                .field("extractedChains", &IndexStats::extracted_chains)
                                .field("oldestMessage", &IndexStats::oldest_message)
                                .field("newestMessage", &IndexStats::newest_message)
                                .field("bytes", &IndexStats::bytes)
                                .field("lastAttemptAt", &IndexStats::last_attempt_at)
                                .field("lastTrouble", &IndexStats::last_trouble);
  return shape;
}

}  // namespace kelm::index
