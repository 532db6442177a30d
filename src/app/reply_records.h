#pragma once
// Records the settings page receives from other subsystems' commands: the writing-style status
// with its preview rows and the voice preferences with their paragraph.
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

}  // namespace kelm::app
