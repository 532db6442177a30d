#pragma once
// Records the settings page and the local mailbox receive from other subsystems' commands: the
// writing-style status with its preview rows, the voice preferences with their paragraph, and one
// local mailbox row in the account service's mail-list shape (snake_case, members sorted by name).
// (The founder's own addresses, OwnerAddresses, live with owner_addresses.h.)

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "command/host.h"

namespace kelm::app {

// One sent message of the writing-sample pool.
struct StyleSample {
  std::string message_id;
  std::vector<std::string> to;  // the recipients as stored
  std::optional<std::string> subject;
  std::string received_at;  // RFC 3339
  std::string text;         // the sample text as the pool holds it
};

// One sample shown on the settings page: {messageId, to, subject, receivedAt, text}. Owns its
// copies, so the pool may be dropped before the reply is written.
struct StylePreview {
  std::string message_id;
  std::vector<std::string> to;
  std::optional<std::string> subject;
  std::string received_at;
  std::string text;
};
command::Json to_json(const StylePreview& preview);

// {enabled, available, preview}.
struct StyleStatus {
  bool enabled = false;         // style.enabled is exactly "1"
  std::uint64_t available = 0;  // the founder's sent messages in the pool
  std::vector<StylePreview> preview;
};
command::Json to_json(const StyleStatus& status);

// The chosen samples, in the order they were chosen, as preview rows.
std::vector<StylePreview> style_status_rows(const std::vector<const StyleSample*>& chosen);

// {prefs, block}: the founder's voice preferences as their own JSON object, and the paragraph they
// make for a chat system prompt (none when they call for none).
struct PersonalView {
  nlohmann::json prefs = nlohmann::json::object();
  std::optional<std::string> block;
};
command::Json to_json(const PersonalView& view);

// One row of a local mailbox page.
struct MailboxRow {
  std::string id;
  std::string thread_id;
  std::optional<std::string> subject;
  std::string from_email;
  std::optional<std::string> from_name;
  std::string received_at;
  std::optional<std::string> snippet;
  bool is_read = false;
  bool is_starred = false;
  bool has_attachments = false;
  std::optional<std::string> noise_class;  // not written
  std::optional<double> importance;
  std::optional<std::string> intent;
  std::optional<std::string> urgency;
  std::optional<bool> needs_reply;
};

// The eleven members sorted by name: analysis (null when intent, urgency and needs_reply are all
// unknown), from {email, name}, has_attachments, id, importance_score (null unless finite),
// is_read, is_starred, received_at, snippet, subject, thread_id.
nlohmann::json mailbox_row_json(const MailboxRow& row);

}  // namespace kelm::app
