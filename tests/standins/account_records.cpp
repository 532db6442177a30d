/*
 * Serves tasks, emails, calendar events, contacts, a brief and a chat stream out of one set of
 * records that the handlers share. Lists go through a common pager, while single records have a
 * route of their own, registered under the encoded id. Tasks are the part that changes: creating
 * one appends it and installs its route, and changing one rewrites it in place, so task handlers
 * look the record up again on each request. Email and contact routes answer from a copy taken at
 * installation. Task routes also ask the organisation state, which the test can switch while the
 * service runs.
 */
#include "standins/account_records.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <thread>

namespace kelm::standins {

namespace {

using support::RecordedRequest;
using support::StandinReply;

// The mutex guards the data and the version counter against handlers that overlap; the
// organisation state inside the data is an atomic the test writes without this mutex.
struct Records {
  std::mutex mutex;
  RecordData data;
  int version = 0;
};

// The service's refusal of a task route, when the account's organisation does not allow it.
std::optional<StandinReply> organization_refusal(const Records& records, bool writes) {
  // Loaded once, so both comparisons judge the same value even if the test switches it meanwhile.
  const Organization state = records.data.organization->load();
  if (state == Organization::kMember || (state == Organization::kTasksReadOnly && !writes)) {
    return std::nullopt;
  }
  return support::json_reply(412, nlohmann::json{{"error", kNoOrganizationMessage}}.dump());
}

// One page of `items` under `key`; the cursor is the next offset in a form that needs encoding.
StandinReply page_reply(const std::vector<nlohmann::json>& items, std::string_view key, const RecordedRequest& request,
                        std::size_t page_size) {
  const auto pairs = decode_pairs(request.query);
  std::size_t offset = 0;
  if (auto cursor = pair_value(pairs, "cursor"); cursor && cursor->starts_with("from #")) {
    // Takes the digits between the six-character "from #" and the "&": "from #2&x=1" gives 2. A
    // cursor of another form leaves the offset at 0, the first page.
    offset = std::stoul(cursor->substr(6, cursor->find('&') - 6));
  }
  std::size_t size = page_size;
  if (auto limit = pair_value(pairs, "limit")) size = std::stoul(*limit);
  nlohmann::json list = nlohmann::json::array();
  for (std::size_t i = offset; i < items.size() && i < offset + size; ++i) list.push_back(items[i]);
  nlohmann::json body{{std::string(key), list}, {"next_cursor", nullptr}};
  // With five items and a page size of 2 the offsets run 0, 2, 4. At 4 the sum is 6, no longer
  // below 5, so next_cursor stays null and the client stops.
  if (offset + size < items.size()) body["next_cursor"] = "from #" + std::to_string(offset + size) + "&x=1";
  return support::json_reply(200, body.dump());
}

// Installs reading and changing for one task id. Requests are matched on the exact path text, so
// the id must be registered in the encoded form the client sends.
void route_task(AccountService& service, const std::shared_ptr<Records>& records, const std::string& id) {
  const std::string path = "/v1/tasks/" + encoded_segment(id);
  service.route(Face::Api, "GET", path, [&service, records, id](const RecordedRequest& request) {
    if (!service.authorised(request)) return token_not_valid();
    std::lock_guard guard(records->mutex);
    if (auto refused = organization_refusal(*records, false)) return *refused;
    for (const auto& task : records->data.tasks) {
      if (task["id"] == id) {
        nlohmann::json body{{"task", task}, {"events", nlohmann::json::array()}, {"versions", {{{"v", 1}}}}};
        return support::json_reply(200, body.dump());
      }
    }
    return support::json_reply(404, R"({"error":"no such task"})");
  });
  service.route(Face::Api, "PATCH", path, [&service, records, id](const RecordedRequest& request) {
    if (!service.authorised(request)) return token_not_valid();
    // Names are compared in lower case exactly. Testing for presence separately lets a missing
    // header answer 428, while a present but outdated one answers 409 below.
    const bool has_version = std::any_of(request.headers.begin(), request.headers.end(),
                                         [](const auto& header) { return header.first == "if-match"; });
    if (!has_version)
      return support::json_reply(428, R"({"error":"a change needs the task's version"})");
    // The wait comes before the lock, so the records' mutex is not held while this thread sleeps.
    std::this_thread::sleep_for(records->data.write_pause);
    std::lock_guard guard(records->mutex);
    if (auto refused = organization_refusal(*records, true)) return *refused;
    for (auto& task : records->data.tasks) {
      if (task["id"] != id) continue;
      // The task's updated_at doubles as its version: a change must quote the value the client
      // last saw, or nothing is altered.
      if (task["updated_at"] != request.header("if-match"))
        return support::json_reply(409, R"({"error":"stale"})");
      auto changes = nlohmann::json::parse(request.body, nullptr, false);
      if (!changes.is_object())
        return support::json_reply(400, R"({"error":"the body is not a JSON object"})");
      // Merges top-level members only: a nested object is replaced whole, and a null is stored as
      // null rather than removing the member.
      for (const auto& [key, value] : changes.items()) task[key] = value;
      // Set after the merge, so an updated_at in the body cannot stand. The counter is shared by
      // the tasks: the first change gives "2026-03-02T10:00:01.000Z", the next one ends in 02,
      // whichever task it touches.
      task["updated_at"] = "2026-03-02T10:00:0" + std::to_string(++records->version) + ".000Z";
      return support::json_reply(200, nlohmann::json{{"task", task}}.dump());
    }
    return support::json_reply(404, R"({"error":"no such task"})");
  });
}

}  // namespace

std::string encoded_segment(std::string_view id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Read as unsigned char because isalnum is undefined for negative values and the shift must give
  // an index from 0 to 15. A slash (0x2F) gives digits 2 and 15, hence "%2F"; a dot is encoded as
  // well.
  for (unsigned char c : id) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

void serve_records(AccountService& service, RecordData data) {
  auto records = std::make_shared<Records>();
  records->data = std::move(data);
  // Builds a list handler from a pointer to the wanted vector in RecordData, so the list is read
  // as it stands at each request. The key names the reply's array and also selects the two special
  // cases, tasks and events.
  auto list = [&service, records](std::vector<nlohmann::json> RecordData::*items, std::string key) {
    return [&service, records, items, key](const RecordedRequest& request) {
      if (!service.authorised(request)) return token_not_valid();
      std::lock_guard guard(records->mutex);
      if (key == "tasks") {
        if (auto refused = organization_refusal(*records, false)) return *refused;
      }
      auto reply = page_reply(records->data.*items, key, request, records->data.page_size);
      if (key == "events") {
        // The pager knows nothing of the window, so its finished body is parsed again to add it.
        auto body = nlohmann::json::parse(reply.body);
        body["window"] = records->data.calendar_window;
        reply.body = body.dump();
      }
      return reply;
    };
  };
  service.route(Face::Api, "GET", "/v1/tasks", list(&RecordData::tasks, "tasks"));
  service.route(Face::Api, "GET", "/v1/emails", list(&RecordData::emails, "emails"));
  service.route(Face::Api, "GET", "/v1/calendar", list(&RecordData::events, "events"));
  service.route(Face::Api, "GET", "/v1/contacts", list(&RecordData::contacts, "contacts"));
  for (const auto& task : records->data.tasks) route_task(service, records, task["id"].get<std::string>());
  for (const auto& email : records->data.emails) {
    service.route(Face::Api, "GET", "/v1/emails/" + encoded_segment(email["id"].get<std::string>()),
                  [&service, email](const RecordedRequest& request) {
                    if (!service.authorised(request)) return token_not_valid();
                    return support::json_reply(200, nlohmann::json{{"email", email}}.dump());
                  });
  }
  for (const auto& contact : records->data.contacts) {
    service.route(Face::Api, "GET",
                  "/v1/contacts/" + encoded_segment(contact["id"].get<std::string>()),
                  [&service, contact](const RecordedRequest& request) {
                    if (!service.authorised(request)) return token_not_valid();
                    return support::json_reply(200, nlohmann::json{{"contact", contact}}.dump());
                  });
  }
  // Installed after the loop over the initial tasks: this handler is what makes the vector grow,
  // and the loop must not run over it while that happens.
  service.route(Face::Api, "POST", "/v1/tasks",
                [&service, records](const RecordedRequest& request) {
                  if (!service.authorised(request)) return token_not_valid();
                  {
                    std::lock_guard guard(records->mutex);
                    if (auto refused = organization_refusal(*records, true)) return *refused;
                  }
                  auto task = nlohmann::json::parse(request.body);
                  // The id must come in the body, as it is read back below to name the route.
                  // Status, assignee and both times override what the client sent; priority is
                  // filled in only if absent. The updated_at set here is the version the first
                  // change has to quote.
                  task["status"] = "todo";
                  if (!task.contains("priority")) task["priority"] = 2;
                  task["assignee"] = {{"kind", "me"}};
                  task["created_at"] = "2026-03-02T09:00:00.000Z";
                  task["updated_at"] = "2026-03-02T09:00:00.000Z";
                  {
                    std::lock_guard guard(records->mutex);
                    records->data.tasks.push_back(task);
                  }
                  // Called with the records' mutex released and before the reply goes out, so the
                  // client can read or change the new task as soon as it has the 201.
                  route_task(service, records, task["id"].get<std::string>());
                  return support::json_reply(201, nlohmann::json{{"task", task}}.dump());
                });
  service.route(Face::Api, "GET", "/v1/brief", [&service, records](const RecordedRequest& request) {
    if (!service.authorised(request)) return token_not_valid();
    std::lock_guard guard(records->mutex);
    return support::json_reply(200, nlohmann::json{{"brief", records->data.brief}}.dump());
  });
  service.route(Face::Api, "POST", "/v1/chat", [&service, records](const RecordedRequest& request) {
    if (!service.authorised(request)) return token_not_valid();
    std::lock_guard guard(records->mutex);
    return support::sse_reply(records->data.chat_pieces);
  });
}

}  // namespace kelm::standins
