#include "cloud/cloud_mail.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <utility>

#include "cloud/record_writing.h"

namespace kelm::cloud {

namespace {

using OJson = nlohmann::ordered_json;

// A whole score keeps its ".0" in nlohmann's shortest form; a value that is not finite has no
// JSON form.
OJson score(const std::optional<double>& value) {
  if (!value || !std::isfinite(*value)) return nullptr;
  return *value;
}

OJson analysis_or_null(const std::optional<EmailAnalysis>& analysis) {
  return analysis ? to_json(*analysis) : OJson(nullptr);
}

OJson senders(const std::vector<Sender>& list) {
  OJson out = OJson::array();
  for (const Sender& sender : list) out.push_back(to_json(sender));
  return out;
}

}  // namespace

const JsonRecord<Sender>& json_shape(const Sender*) {
  static const auto shape = JsonRecord<Sender>("struct Sender")
                                .field("email", &Sender::email)
                                .field("name", &Sender::name)
                                .field("contact_id", &Sender::contact_id);
  return shape;
}

const JsonRecord<EmailAnalysis>& json_shape(const EmailAnalysis*) {
  static const auto shape = JsonRecord<EmailAnalysis>("struct EmailAnalysis")
                                .field("summary", &EmailAnalysis::summary)
                                .field("intent", &EmailAnalysis::intent)
                                .field("urgency", &EmailAnalysis::urgency)
                                .field("needs_reply", &EmailAnalysis::needs_reply);
  return shape;
}

const JsonRecord<EmailListItem>& json_shape(const EmailListItem*) {
  static const auto shape = JsonRecord<EmailListItem>("struct EmailListItem")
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
  return shape;
}

const JsonRecord<EmailDetail>& json_shape(const EmailDetail*) {
  static const auto shape = JsonRecord<EmailDetail>("struct EmailDetail")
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
  return shape;
}

const JsonRecord<EmailsPage>& json_shape(const EmailsPage*) {
  static const auto shape = JsonRecord<EmailsPage>("struct EmailsPage")
                                .field("emails", &EmailsPage::emails)
                                .field("next_cursor", &EmailsPage::next_cursor);
  return shape;
}

const JsonRecord<EmailEnvelope>& json_shape(const EmailEnvelope*) {
  static const auto shape =
      JsonRecord<EmailEnvelope>("struct EmailEnvelope").field("email", &EmailEnvelope::email);
  return shape;
}

Result<EmailsPage> parse_emails_page(std::string_view body) {
  return read_json_text<EmailsPage>(body);
}

Result<EmailEnvelope> read_email_envelope(std::string_view body) {
  return read_json_text<EmailEnvelope>(body);
}

OJson to_json(const Sender& sender) {
  OJson out = OJson::object();
  out["email"] = sender.email;
  out["name"] = text_or_null(sender.name);
  out["contact_id"] = text_or_null(sender.contact_id);
  return out;
}

OJson to_json(const EmailAnalysis& analysis) {
  OJson out = OJson::object();
  out["summary"] = text_or_null(analysis.summary);
  out["intent"] = text_or_null(analysis.intent);
  out["urgency"] = text_or_null(analysis.urgency);
  out["needs_reply"] = analysis.needs_reply;
  return out;
}

OJson to_json(const EmailListItem& item) {
  OJson out = OJson::object();
  out["id"] = item.id;
  out["thread_id"] = item.thread_id;
  out["from"] = to_json(item.from);
  out["subject"] = text_or_null(item.subject);
  out["snippet"] = text_or_null(item.snippet);
  out["received_at"] = item.received_at;
  out["is_read"] = item.is_read;
  out["is_starred"] = item.is_starred;
  out["has_attachments"] = item.has_attachments;
  out["importance_score"] = score(item.importance_score);
  out["direction"] = text_or_null(item.direction);
  out["analysis"] = analysis_or_null(item.analysis);
  return out;
}

OJson to_json(const EmailDetail& detail) {
  OJson out = OJson::object();
  out["id"] = detail.id;
  out["thread_id"] = detail.thread_id;
  out["from"] = to_json(detail.from);
  out["to"] = senders(detail.to);
  out["cc"] = senders(detail.cc);
  out["subject"] = text_or_null(detail.subject);
  out["received_at"] = detail.received_at;
  out["is_read"] = detail.is_read;
  out["is_starred"] = detail.is_starred;
  out["has_attachments"] = detail.has_attachments;
  out["importance_score"] = score(detail.importance_score);
  out["direction"] = text_or_null(detail.direction);
  out["body_text"] = text_or_null(detail.body_text);
  out["body_html"] = text_or_null(detail.body_html);
  out["body_state"] = detail.body_state;
  out["body_purged_at"] = text_or_null(detail.body_purged_at);
  out["analysis"] = analysis_or_null(detail.analysis);
  return out;
}

OJson to_json(const EmailsPage& page) {
  OJson emails = OJson::array();
  for (const EmailListItem& item : page.emails) emails.push_back(to_json(item));
  OJson out = OJson::object();
  out["emails"] = std::move(emails);
  out["next_cursor"] = text_or_null(page.next_cursor);
  return out;
}

std::string emails_page_json(const EmailsPage& page) { return compact_json(to_json(page)); }
std::string email_detail_json(const EmailDetail& detail) { return compact_json(to_json(detail)); }

}  // namespace kelm::cloud
