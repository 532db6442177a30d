#pragma once
// The account service's contact records in its snake_case shape: a page of the contacts list, one
// contact in full and its reply wrapper. Reply bodies are read strictly; records for the page are
// written compact, every key in its fixed order, none as null.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_reader.h"
#include "core/result.h"

namespace kelm::cloud {

struct ContactListItem {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> email;
  std::optional<std::string> company;
  std::optional<std::string> role;
  std::optional<std::string> headline;
  std::optional<std::string> avatar_url;
  std::optional<std::string> linkedin_url;
  std::vector<std::string> tags;
  std::string source;
  std::optional<std::string> relationship_strength;
  std::string enrichment_status;
  std::optional<std::int64_t> email_count;
  std::optional<std::string> last_interaction_at;
  std::string created_at;
  std::string updated_at;
};

struct ContactStats {
  std::int64_t email_count = 0;
  std::int64_t open_task_count = 0;
  std::optional<std::string> last_email_at;
};

// In JSON one flat object: the list item's keys and these three side by side.
struct ContactDetail {
  ContactListItem item;
  std::optional<std::string> phone;
  std::optional<std::string> notes;
  ContactStats stats;
};

struct ContactsPage {
  std::vector<ContactListItem> contacts;
  std::optional<std::string> next_cursor;
};

struct ContactEnvelope {
  ContactDetail contact;
};

const JsonFields<ContactListItem>& json_fields(const ContactListItem*);
const JsonFields<ContactStats>& json_fields(const ContactStats*);
const JsonFields<ContactDetail>& json_fields(const ContactDetail*);
const JsonFields<ContactsPage>& json_fields(const ContactsPage*);
const JsonRecord<ContactEnvelope>& json_shape(const ContactEnvelope*);

// Reply bodies: one JSON value with nothing but white space around it.
Result<ContactsPage> parse_contacts_page(std::string_view body);
Result<ContactEnvelope> parse_contact_envelope(std::string_view body);

}  // namespace kelm::cloud
