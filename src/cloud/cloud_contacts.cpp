#include "cloud/cloud_contacts.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "cloud/record_writing.h"

namespace kelm::cloud {

namespace {

using OJson = nlohmann::ordered_json;

OJson count_or_null(const std::optional<std::int64_t>& count) {
  return count ? OJson(*count) : OJson(nullptr);
}

// A detail's list-item keys stand beside its own; each is read into the item it holds.
template <auto Member, class M>
void set_item(ContactDetail& detail, M value) {
  detail.item.*Member = std::move(value);
}

// The sixteen list-item keys, in table order, into `out`.
void write_item_keys(const ContactListItem& item, OJson& out) {
  out["id"] = item.id;
  out["name"] = text_or_null(item.name);
  out["email"] = text_or_null(item.email);
  out["company"] = text_or_null(item.company);
  out["role"] = text_or_null(item.role);
  out["headline"] = text_or_null(item.headline);
  out["avatar_url"] = text_or_null(item.avatar_url);
  out["linkedin_url"] = text_or_null(item.linkedin_url);
  out["tags"] = item.tags;
  out["source"] = item.source;
  out["relationship_strength"] = text_or_null(item.relationship_strength);
  out["enrichment_status"] = item.enrichment_status;
  out["email_count"] = count_or_null(item.email_count);
  out["last_interaction_at"] = text_or_null(item.last_interaction_at);
  out["created_at"] = item.created_at;
  out["updated_at"] = item.updated_at;
}

using Item = ContactListItem;
using Text = std::string;
using MaybeText = std::optional<std::string>;

}  // namespace

const JsonRecord<ContactListItem>& json_shape(const ContactListItem*) {
  static const auto shape = JsonRecord<Item>("struct ContactListItem")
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
  return shape;
}

const JsonRecord<ContactStats>& json_shape(const ContactStats*) {
  static const auto shape = JsonRecord<ContactStats>("struct ContactStats")
                                .field("email_count", &ContactStats::email_count)
                                .field("open_task_count", &ContactStats::open_task_count)
                                .field("last_email_at", &ContactStats::last_email_at);
  return shape;
}

const JsonRecord<ContactDetail>& json_shape(const ContactDetail*) {
  using D = ContactDetail;
  static const auto shape =
      JsonRecord<D>("struct ContactDetail")
          .setter<Text>("id", &set_item<&Item::id, Text>)
          .setter<MaybeText>("name", &set_item<&Item::name, MaybeText>)
          .setter<MaybeText>("email", &set_item<&Item::email, MaybeText>)
          .setter<MaybeText>("company", &set_item<&Item::company, MaybeText>)
          .setter<MaybeText>("role", &set_item<&Item::role, MaybeText>)
          .setter<MaybeText>("headline", &set_item<&Item::headline, MaybeText>)
          .setter<MaybeText>("avatar_url", &set_item<&Item::avatar_url, MaybeText>)
          .setter<MaybeText>("linkedin_url", &set_item<&Item::linkedin_url, MaybeText>)
          .setter<std::vector<Text>>("tags", &set_item<&Item::tags, std::vector<Text>>)
          .setter<Text>("source", &set_item<&Item::source, Text>)
          .setter<MaybeText>("relationship_strength",
                             &set_item<&Item::relationship_strength, MaybeText>)
          .setter<Text>("enrichment_status", &set_item<&Item::enrichment_status, Text>)
          .setter<std::optional<std::int64_t>>(
              "email_count", &set_item<&Item::email_count, std::optional<std::int64_t>>)
          .setter<MaybeText>("last_interaction_at",
                             &set_item<&Item::last_interaction_at, MaybeText>)
          .setter<Text>("created_at", &set_item<&Item::created_at, Text>)
          .setter<Text>("updated_at", &set_item<&Item::updated_at, Text>)
          .field("phone", &D::phone)
          .field("notes", &D::notes)
          .field("stats", &D::stats);
  return shape;
}

const JsonRecord<ContactsPage>& json_shape(const ContactsPage*) {
  static const auto shape = JsonRecord<ContactsPage>("struct ContactsPage")
                                .field("contacts", &ContactsPage::contacts)
                                .field("next_cursor", &ContactsPage::next_cursor);
  return shape;
}

const JsonRecord<ContactEnvelope>& json_shape(const ContactEnvelope*) {
  static const auto shape = JsonRecord<ContactEnvelope>("struct ContactEnvelope")
                                .field("contact", &ContactEnvelope::contact);
  return shape;
}

Result<ContactsPage> parse_contacts_page(std::string_view body) {
  return read_json_text<ContactsPage>(body);
}

Result<ContactEnvelope> parse_contact_envelope(std::string_view body) {
  return read_json_text<ContactEnvelope>(body);
}

OJson to_json(const ContactListItem& item) {
  OJson out = OJson::object();
  write_item_keys(item, out);
  return out;
}

OJson to_json(const ContactStats& stats) {
  OJson out = OJson::object();
  out["email_count"] = stats.email_count;
  out["open_task_count"] = stats.open_task_count;
  out["last_email_at"] = text_or_null(stats.last_email_at);
  return out;
}

OJson to_json(const ContactDetail& detail) {
  OJson out = OJson::object();
  write_item_keys(detail.item, out);
  out["phone"] = text_or_null(detail.phone);
  out["notes"] = text_or_null(detail.notes);
  out["stats"] = to_json(detail.stats);
  return out;
}

OJson to_json(const ContactsPage& page) {
  OJson contacts = OJson::array();
  for (const ContactListItem& item : page.contacts) contacts.push_back(to_json(item));
  OJson out = OJson::object();
  out["contacts"] = std::move(contacts);
  out["next_cursor"] = text_or_null(page.next_cursor);
  return out;
}

}  // namespace kelm::cloud
