#include "app/reply_records.h"

#include <cmath>

namespace kelm::app {

namespace {

template <class J>
J optional_text(const std::optional<std::string>& value) {
  return value ? J(*value) : J(nullptr);
}

}  // namespace

command::Json to_json(const StylePreview& preview) {
  command::Json json;
  json["messageId"] = preview.message_id;
  json["to"] = preview.to;
  json["subject"] = optional_text<command::Json>(preview.subject);
  json["receivedAt"] = preview.received_at;
  json["text"] = preview.text;
  return json;
}

command::Json to_json(const StyleStatus& status) {
  command::Json json;
  json["enabled"] = status.enabled;
  json["available"] = status.available;
  json["preview"] = command::Json::array();
  for (const auto& row : status.preview) json["preview"].push_back(to_json(row));
  return json;
}

std::vector<StylePreview> style_status_rows(const std::vector<const StyleSample*>& chosen) {
  std::vector<StylePreview> rows;
  rows.reserve(chosen.size());
  for (const StyleSample* sample : chosen) {
    rows.push_back({sample->message_id, sample->to, sample->subject, sample->received_at, sample->text});
  }
  return rows;
}

command::Json to_json(const PersonalView& view) {
  command::Json json;
  json["prefs"] = view.prefs;
  json["block"] = optional_text<command::Json>(view.block);
  return json;
}

// nlohmann::json (not ordered) keeps object members sorted by name, which is this record's order.
nlohmann::json mailbox_row_json(const MailboxRow& row) {
  nlohmann::json json = nlohmann::json::object();
  if (row.intent || row.urgency || row.needs_reply) {
    json["analysis"] = {
        {"intent", optional_text<nlohmann::json>(row.intent)},
        {"needs_reply", row.needs_reply.value_or(false)},
        {"summary", nullptr},
        {"urgency", optional_text<nlohmann::json>(row.urgency)},
    };
  } else {
    json["analysis"] = nullptr;
  }
  json["from"] = {{"email", row.from_email}, {"name", optional_text<nlohmann::json>(row.from_name)}};
  json["has_attachments"] = row.has_attachments;
  json["id"] = row.id;
  json["importance_score"] =
      row.importance && std::isfinite(*row.importance) ? nlohmann::json(*row.importance) : nlohmann::json(nullptr);
  json["is_read"] = row.is_read;
  json["is_starred"] = row.is_starred;
  json["received_at"] = row.received_at;
  json["snippet"] = optional_text<nlohmann::json>(row.snippet);
  json["subject"] = optional_text<nlohmann::json>(row.subject);
  json["thread_id"] = row.thread_id;
  return json;
}

}  // namespace kelm::app
