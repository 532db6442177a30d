/*
 * Turns the settings page's records into JSON and copies chosen samples into preview rows. Keys
 * are assigned in the order in which they are expected on the wire.
 */
#include "app/reply_records.h"

namespace kelm::app {

namespace {

// A missing value is written as null, so its key is still present.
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
  // Set to an array first, so that no rows give [] and not null.
  json["preview"] = command::Json::array();
  for (const auto& row : status.preview) json["preview"].push_back(to_json(row));
  return json;
}

std::vector<StylePreview> style_status_rows(const std::vector<const StyleSample*>& chosen) {
  std::vector<StylePreview> rows;
  rows.reserve(chosen.size());
  for (const StyleSample* sample : chosen) {
    // Follows the field order of StylePreview. The pointers must not be null.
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

}  // namespace kelm::app
