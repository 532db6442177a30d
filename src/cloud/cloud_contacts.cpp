/*
 * Maps the account service's contact JSON to C++ structs and back through one table per record.
 * Each `json_fields` or `json_shape` overload builds its table in a function-local static on the
 * first call and returns a reference to it, so a table is set up once. The pointer parameter has
 * no name and only selects the overload. The parse functions name the outermost type, and the
 * reader works inwards from there.
 */
#include "cloud/cloud_contacts.h"

#include "core/json_writer.h"

namespace kelm::cloud {

const JsonFields<ContactListItem>& json_fields(const ContactListItem*) {
  using Item = ContactListItem;
  // The order of these calls is the order of the keys when an item is written. A key bound to an
  // optional may be absent and reads as none, but a plain string or list must be there: an item
  // without `tags` fails with "missing field `tags`".
  static const auto fields = JsonFields<Item>("ContactListItem")
                                 .field("id", &Item::id)
                                 .field("name", &Item::name)
                                 .field("email", &Item::email)
                                 .field("company", &Item::company)
                                 .field("role", &Item::role)
                                 .field("headline", &Item::headline)
                                 .field("avatar_url", &Item::avatar_url)
                                 .field("linkedin_url", &Item::linkedin_url)
                                 .field("tags", &Item::tags)
                                 .field("source", &Item::source)
                                 .field("relationship_strength", &Item::relationship_strength)
                                 .field("enrichment_status", &Item::enrichment_status)
                                 .field("email_count", &Item::email_count)
                                 .field("last_interaction_at", &Item::last_interaction_at)
                                 .field("created_at", &Item::created_at)
                                 .field("updated_at", &Item::updated_at);
  return fields;
}

const JsonFields<ContactStats>& json_fields(const ContactStats*) {
  // The zeros in the struct do not make the counts optional: stats holding just `email_count` are
  // refused for the missing `open_task_count`.
  static const auto fields = JsonFields<ContactStats>("ContactStats")
                                 .field("email_count", &ContactStats::email_count)
                                 .field("open_task_count", &ContactStats::open_task_count)
                                 .field("last_email_at", &ContactStats::last_email_at);
  return fields;
}

const JsonFields<ContactDetail>& json_fields(const ContactDetail*) {
  // Flattening puts the item's keys first in the same object. The item's `email_count` and the one
  // in `stats` do not clash, as the latter sits in its own nested object.
  static const auto fields = JsonFields<ContactDetail>("ContactDetail")
                                 .flattened(&ContactDetail::item)
                                 .field("phone", &ContactDetail::phone)
                                 .field("notes", &ContactDetail::notes)
                                 .field("stats", &ContactDetail::stats);
  return fields;
}

const JsonFields<ContactsPage>& json_fields(const ContactsPage*) {
  static const auto fields = JsonFields<ContactsPage>("ContactsPage")
                                 .field("contacts", &ContactsPage::contacts)
                                 .field("next_cursor", &ContactsPage::next_cursor);
  return fields;
}

const JsonRecord<ContactEnvelope>& json_shape(const ContactEnvelope*) {
  // A fault inside `contact`, such as missing `stats`, fails the whole envelope.
  static const auto shape = JsonRecord<ContactEnvelope>("struct ContactEnvelope")
                                .field("contact", &ContactEnvelope::contact);
  return shape;
}

Result<ContactsPage> parse_contacts_page(std::string_view body) {
  // An absent `next_cursor` equals a null one, but `contacts` must be a list: null is refused.
  return read_json_text<ContactsPage>(body);
}

Result<ContactEnvelope> parse_contact_envelope(std::string_view body) {
  return read_json_text<ContactEnvelope>(body);
}

}  // namespace kelm::cloud
