/*
 * Binds the account service's mail JSON to structs, for reading replies and for writing records. A
 * table names the keys of each record and the member each one fills, and nested members such as
 * the sender or the analysis are handled by the tables of their own types. The same table serves
 * both directions, so renaming a key changes what is accepted as well as what is written. Tables
 * are built on first use and live until the process ends, which keeps the returned references
 * valid.
 */
#include "cloud/cloud_mail.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "cloud/record_writing.h"
#include "core/json_writer.h"

namespace kelm::cloud {

const JsonFields<Sender>& json_fields(const Sender*) {
  // Only `email` is required; a sender without a name or a linked contact reads with both as none.
  static const auto fields = JsonFields<Sender>("Sender")
                                 .field("email", &Sender::email)
                                 .field("name", &Sender::name)
                                 .field("contact_id", &Sender::contact_id);
  return fields;
}

const JsonFields<EmailAnalysis>& json_fields(const EmailAnalysis*) {
  // `needs_reply` is a plain bool, so an analysis without that key is refused, although the struct
  // starts it at false. The three texts may be absent.
  static const auto fields = JsonFields<EmailAnalysis>("EmailAnalysis")
                                 .field("summary", &EmailAnalysis::summary)
                                 .field("intent", &EmailAnalysis::intent)
                                 .field("urgency", &EmailAnalysis::urgency)
                                 .field("needs_reply", &EmailAnalysis::needs_reply);
  return fields;
}

const JsonFields<EmailListItem>& json_fields(const EmailListItem*) {
  // The three flags are required in each item, while `analysis` may be null or absent as a whole.
  // If it is present, it must satisfy its own table. `received_at` stays text, so a malformed time
  // is not noticed here.
  static const auto fields = JsonFields<EmailListItem>("EmailListItem")
                                 .field("id", &EmailListItem::id)
                                 .field("thread_id", &EmailListItem::thread_id)
                                 .field("from", &EmailListItem::from)
                                 .field("subject", &EmailListItem::subject)
                                 .field("snippet", &EmailListItem::snippet)
                                 .field("received_at", &EmailListItem::received_at)
                                 .field("is_read", &EmailListItem::is_read)
                                 .field("is_starred", &EmailListItem::is_starred)
                                 .field("has_attachments", &EmailListItem::has_attachments)
                                 .field("importance_score", &EmailListItem::importance_score)
                                 .field("direction", &EmailListItem::direction)
                                 .field("analysis", &EmailListItem::analysis);
  return fields;
}

const JsonFields<EmailDetail>& json_fields(const EmailDetail*) {
  // `to` and `cc` are marked as defaulted, so a message without these keys reads with empty lists;
  // an unmarked list would be refused as missing. Both are still written, as `[]` when empty.
  // `body_state` is required while both bodies are optional, so a message without any text still
  // says what became of it: with "purged", for instance, `body_text` and `body_html` can be null.
  // The order of the calls is the order of the keys in the output.
  static const auto fields = JsonFields<EmailDetail>("EmailDetail")
                                 .field("id", &EmailDetail::id)
                                 .field("thread_id", &EmailDetail::thread_id)
                                 .field("from", &EmailDetail::from)
                                 .field("to", &EmailDetail::to, {.defaulted = true})
                                 .field("cc", &EmailDetail::cc, {.defaulted = true})
                                 .field("subject", &EmailDetail::subject)
                                 .field("received_at", &EmailDetail::received_at)
                                 .field("is_read", &EmailDetail::is_read)
                                 .field("is_starred", &EmailDetail::is_starred)
                                 .field("has_attachments", &EmailDetail::has_attachments)
                                 .field("importance_score", &EmailDetail::importance_score)
                                 .field("direction", &EmailDetail::direction)
                                 .field("body_text", &EmailDetail::body_text)
                                 .field("body_html", &EmailDetail::body_html)
                                 .field("body_state", &EmailDetail::body_state)
                                 .field("body_purged_at", &EmailDetail::body_purged_at)
                                 .field("analysis", &EmailDetail::analysis);
  return fields;
}

const JsonFields<EmailsPage>& json_fields(const EmailsPage*) {
  // `emails` must be present even when the page is empty, whereas a missing or null `next_cursor`
  // both read as none.
  static const auto fields = JsonFields<EmailsPage>("EmailsPage")
                                 .field("emails", &EmailsPage::emails)
                                 .field("next_cursor", &EmailsPage::next_cursor);
  return fields;
}

const JsonRecord<EmailEnvelope>& json_shape(const EmailEnvelope*) {
  // The message sits one level down under `email`, and its content is checked by the `EmailDetail`
  // table.
  static const auto shape =
      JsonRecord<EmailEnvelope>("struct EmailEnvelope").field("email", &EmailEnvelope::email);
  return shape;
}

Result<EmailsPage> parse_emails_page(std::string_view body) {
  // A page is read as a whole: one item that does not fit, for example one without `thread_id`,
  // fails the call, and no shorter list is returned.
  return read_json_text<EmailsPage>(body);
}

Result<EmailEnvelope> read_email_envelope(std::string_view body) {
  // Follows the same strict rules: unknown keys are skipped, but a repeated key or a value of the
  // wrong type is an error.
  return read_json_text<EmailEnvelope>(body);
}

}  // namespace kelm::cloud
