#pragma once
// The account API's record routes for the account service stand-in: "/v1/tasks" (pages with
// cursors, one task, create, change under If-Match), "/v1/emails", "/v1/calendar",
// "/v1/contacts", "/v1/brief" and the "/v1/chat" event stream. Records are JSON values the test
// chooses; every route answers 401 without a live access token.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "standins/account_service.h"

namespace kelm::standins {

struct RecordData {
  std::vector<nlohmann::json> tasks;     // TaskListItem objects; "id" and "updated_at" required
  std::vector<nlohmann::json> emails;    // EmailDetail objects, listed as they are
  std::vector<nlohmann::json> events;    // CalendarEvent objects
  std::vector<nlohmann::json> contacts;  // ContactDetail objects, listed as they are
  nlohmann::json brief = nullptr;        // the envelope's "brief"
  std::vector<std::string> chat_pieces;  // the body of "/v1/chat", piece by piece
  std::size_t page_size = 2;             // when the request names no limit
};

// Installs the routes; they keep serving until the service is destroyed.
void serve_records(AccountService& service, RecordData data);

// An id as the client puts it into a path: every byte but A-Z a-z 0-9 - _ ~ as %XX.
std::string encoded_segment(std::string_view id);

}  // namespace kelm::standins
