#pragma once
// The account API's record routes for the account service stand-in: "/v1/tasks" (pages with
// cursors, one task, create, change under If-Match), "/v1/emails", "/v1/calendar",
// "/v1/contacts", "/v1/brief" and the "/v1/chat" event stream. The task routes answer 412 for an
// account without an organisation. Records are JSON values the test
// chooses; every route answers 401 without a live access token.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "standins/account_service.h"

namespace kelm::standins {

// Where the signed-in account stands with its organisation, which the service needs for tasks. It
// answers 412 with its own sentence where the organisation is missing.
enum class Organization : std::uint8_t {
  kMember,         // every task route works
  kTasksReadOnly,  // tasks are read; creating or changing one answers 412
  kNone,           // every task route answers 412
};
inline constexpr std::string_view kNoOrganizationMessage =
    "Join or create an organisation in Kelm to use tasks.";

struct RecordData {
  std::vector<nlohmann::json> tasks;     // TaskListItem objects; "id" and "updated_at" required
  std::vector<nlohmann::json> emails;    // EmailDetail objects, listed as they are
  std::vector<nlohmann::json> events;    // CalendarEvent objects
  std::vector<nlohmann::json> contacts;  // ContactDetail objects, listed as they are
  // The "window" of every calendar page: the span the service read, {from, to}.
  nlohmann::json calendar_window = {{"from", "2026-03-02T00:00:00.000Z"}, {"to", nullptr}};
  nlohmann::json brief = nullptr;        // the envelope's "brief"
  std::vector<std::string> chat_pieces;  // the body of "/v1/chat", piece by piece
  std::size_t page_size = 2;             // when the request names no limit
  // How long a change of a task waits before it is made, so that a page shows it meanwhile.
  std::chrono::milliseconds write_pause{0};
  // Shared with the test, which may change it between calls.
  std::shared_ptr<std::atomic<Organization>> organization =
      std::make_shared<std::atomic<Organization>>(Organization::kMember);
};

// Installs the routes; they keep serving until the service is destroyed.
void serve_records(AccountService& service, RecordData data);

// An id as the client puts it into a path: every byte but A-Z a-z 0-9 - _ ~ as %XX.
std::string encoded_segment(std::string_view id);

}  // namespace kelm::standins
