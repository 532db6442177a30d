#pragma once
// The account service's mail records in its snake_case shape: a listed page of the cloud mailbox,
// one message in full and its reply wrapper. Reply bodies are read strictly; records for the page
// are written compact, every key in its fixed order, none as null. EmailDetail is also the page's
// one shape of a full message rendered from the local index.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/result.h"

namespace kelm::cloud {

struct Sender {
  std::string email;
  std::optional<std::string> name;
  std::optional<std::string> contact_id;
};

struct EmailAnalysis {
  std::optional<std::string> summary;
  std::optional<std::string> intent;
  std::optional<std::string> urgency;
  bool needs_reply = false;
};

struct EmailListItem {
  std::string id;
  std::string thread_id;
  Sender from;
  std::optional<std::string> subject;
  std::optional<std::string> snippet;
  std::string received_at;  // as the service wrote it
  bool is_read = false;
  bool is_starred = false;
  bool has_attachments = false;
  std::optional<double> importance_score;
  std::optional<std::string> direction;  // "in", "outbound", "draft", ... as sent
  std::optional<EmailAnalysis> analysis;
};

struct EmailDetail {
  std::string id;
  std::string thread_id;
  Sender from;
  std::vector<Sender> to;
  std::vector<Sender> cc;
  std::optional<std::string> subject;
  std::string received_at;
  bool is_read = false;
  bool is_starred = false;
  bool has_attachments = false;
  std::optional<double> importance_score;
  std::optional<std::string> direction;
  std::optional<std::string> body_text;
  std::optional<std::string> body_html;
  std::string body_state;  // "available", "never_stored", "purged" or the service's own word
  std::optional<std::string> body_purged_at;
  std::optional<EmailAnalysis> analysis;
};

struct EmailsPage {
  std::vector<EmailListItem> emails;
  std::optional<std::string> next_cursor;  // none on the last page
};

struct EmailEnvelope {
  EmailDetail email;
};

const JsonFields<Sender>& json_fields(const Sender*);
const JsonFields<EmailAnalysis>& json_fields(const EmailAnalysis*);
const JsonFields<EmailListItem>& json_fields(const EmailListItem*);
const JsonFields<EmailDetail>& json_fields(const EmailDetail*);
const JsonFields<EmailsPage>& json_fields(const EmailsPage*);
const JsonRecord<EmailEnvelope>& json_shape(const EmailEnvelope*);

// Reply bodies: one JSON value with nothing but white space around it.
Result<EmailsPage> parse_emails_page(std::string_view body);
Result<EmailEnvelope> read_email_envelope(std::string_view body);

}  // namespace kelm::cloud
