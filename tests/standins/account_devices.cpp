/*
 * Plays the server side of device registration, the brief lock and content sync over one shared
 * State. The returned handle and the installed routes hold the same State, so a test can read or
 * change it from its own thread while requests are served. Route handlers check the token first,
 * then take the State's mutex and run a method whose name ends in _locked. The registry links the
 * routes: locking and pushing both look the device up there, and a push copies the device's
 * current name into the items it stores. Pulls then read those items by sequence number.
 */
#include "standins/account_devices.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/crypto.h"
#include "core/time.h"

namespace kelm::standins {

namespace {

using support::RecordedRequest;
using support::StandinReply;
using nlohmann::json;

StandinReply refusal(int status, std::string_view error) {
  return support::json_reply(status, json{{"error", error}}.dump());
}

// The key stands beside the record rather than in it, so device listings and registration replies
// do not carry it.
struct Registered {
  std::string key;
  json device;  // the Device record
};

// The state is "held" or "done". Expiry is no state of its own: a held lock whose time has passed
// keeps saying "held" until the next claim replaces it.
struct HeldLock {
  std::string state = "held";
  std::string device_id;
  std::string device_name;
  std::string acquired_at;
  std::chrono::system_clock::time_point expires;
  std::optional<std::string> completed_at;
};

}  // namespace

struct ServedDevices::State {
  mutable std::mutex mutex;
  std::vector<json> registrations;
  std::vector<Registered> registry;
  std::map<std::string, HeldLock> locks;
  long lock_seconds = 900;
  std::vector<int> push_statuses;
  std::vector<PushBatch> batches;
  std::vector<json> items;  // in seq order
  // The last number given out. Pushed and test-added items draw on this one counter, and each is
  // appended as it is numbered, which keeps the items in ascending order.
  std::int64_t seq = 0;
  std::size_t page_size = 0;

  // The pointer goes into the registry vector, so it is good only until a device is added or
  // removed; callers use it within the same hold of the mutex. Null means the id is unknown.
  const Registered* device_locked(const std::string& id) const {
    for (const auto& entry : registry) {
      if (entry.device["id"] == id) return &entry;
    }
    return nullptr;
  }

  StandinReply register_locked(const RecordedRequest& request) {
    auto body = json::parse(request.body, nullptr, false);
    // The object check has to come first. On an object that may be changed, operator[] adds a null
    // for a missing member, so an absent field simply fails is_string; a body that did not parse
    // is no object and gets the 400 too.
    if (!body.is_object() || !body["device_key"].is_string() || !body["name"].is_string()) {
      return refusal(400, "a registration needs a device_key and a name");
    }
    // Recorded after validation and before the key lookup, so repeat registrations are listed as
    // well, while refused bodies are not.
    registrations.push_back(body);
    const std::string at = now_rfc3339();
    // A known key keeps its id, platform and created_at; the name, app version and last-seen time
    // are renewed, and the reply is 200 instead of 201. A body without an app_version resets the
    // stored one to an empty string.
    for (auto& entry : registry) {
      if (entry.key != body["device_key"]) continue;
      entry.device["name"] = body["name"];
      entry.device["app_version"] = body.value("app_version", "");
      entry.device["last_seen_at"] = at;
      return support::json_reply(200, json{{"device", entry.device}}.dump());
    }
    json device{{"id", new_uuid()},
                {"name", body["name"]},
                {"platform", body.value("platform", "")},
                {"app_version", body.value("app_version", "")},
                {"created_at", at},
                {"last_seen_at", at}};
    registry.push_back({body["device_key"].get<std::string>(), device});
    return support::json_reply(201, json{{"device", device}}.dump());
  }

  StandinReply list_locked(const RecordedRequest& request) {
    const auto current = pair_value(decode_pairs(request.query), "device_id");
    json devices = json::array();
    for (const auto& entry : registry) {
      json device = entry.device;
      // Set on a copy, so the flag depends on the asking request and does not enter the registry.
      // Without a device_id in the query no device is marked current.
      device["is_current"] = current && device["id"] == *current;
      devices.push_back(device);
    }
    return support::json_reply(200, json{{"devices", devices}, {"has_desktop", true}}.dump());
  }

  StandinReply remove_locked(const RecordedRequest& request) {
    const std::string id = request.path.substr(std::string_view("/v1/devices/").size());
    for (auto it = registry.begin(); it != registry.end(); ++it) {
      if (it->device["id"] != id) continue;
      // Erasing invalidates the iterator, so the method returns at once instead of going on with
      // the loop.
      registry.erase(it);
      return support::text_reply(204, "");
    }
    return refusal(404, "no such device");
  }

  json lock_json(const std::string& date, const HeldLock& lock) const {
    json out{{"for_date", date},
             {"state", lock.state},
             {"device_id", lock.device_id},
             {"device_name", lock.device_name},
             {"acquired_at", lock.acquired_at},
             {"expires_at", format_rfc3339(lock.expires)},
             {"completed_at", nullptr}};
    if (lock.completed_at) out["completed_at"] = *lock.completed_at;
    return out;
  }

  StandinReply lock_locked(const RecordedRequest& request) {
    std::string rest = request.path.substr(std::string_view("/v1/brief-lock/").size());
    const bool complete = rest.ends_with("/complete");
    // Leaves the bare date as the lock's key: "2026-03-02/complete" becomes "2026-03-02", the same
    // key the claim used.
    if (complete) rest.resize(rest.size() - std::string_view("/complete").size());
    auto body = json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body["device_id"].is_string()) return refusal(400, "a lock request names its device");
    const std::string device_id = body["device_id"];
    const Registered* device = device_locked(device_id);
    if (!device) return refusal(404, "no such device");
    const auto now = std::chrono::system_clock::now();
    auto found = locks.find(rest);
    if (complete) {
      // Only the recorded holder can complete a lock. The expiry is not looked at, so a holder
      // whose time has run out still succeeds as long as no other device has taken the lock over.
      // The refusal shows the present lock, or null if the date has none.
      if (found == locks.end() || found->second.device_id != device_id) {
        return support::json_reply(409, json{{"lock", found == locks.end() ? json(nullptr) : lock_json(rest, found->second)},
                                             {"acquired", false}}.dump());
      }
      found->second.state = "done";
      found->second.completed_at = now_rfc3339();
      return support::json_reply(200, json{{"lock", lock_json(rest, found->second)}, {"acquired", true}}.dump());
    }
    // A finished lock does not become free again, however old it is. A held one is free from the
    // moment of its expiry, so with lock_seconds at 0 the next claim takes it over.
    const bool free = found == locks.end() || (found->second.state != "done" && found->second.expires <= now);
    if (free) {
      HeldLock lock;
      lock.device_id = device_id;
      lock.device_name = device->device["name"];
      lock.acquired_at = now_rfc3339();
      lock.expires = now + std::chrono::seconds(lock_seconds);
      found = locks.insert_or_assign(rest, lock).first;
      return support::json_reply(200, json{{"lock", lock_json(rest, found->second)}, {"acquired", true}}.dump());
    }
    const HeldLock& lock = found->second;
    if (lock.state == "done") {
      return support::json_reply(200, json{{"lock", lock_json(rest, lock)}, {"acquired", false}}.dump());
    }
    // A holder asking again before expiry gets 200 and acquired true, but acquired_at and the
    // expiry stay as they were: asking again does not extend the lock. Another device gets 409
    // with the holder's details.
    const bool mine = lock.device_id == device_id;
    return support::json_reply(mine ? 200 : 409, json{{"lock", lock_json(rest, lock)}, {"acquired", mine}}.dump());
  }

  StandinReply push_locked(const RecordedRequest& request) {
    auto body = json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body["device_id"].is_string() || !body["items"].is_array()) {
      return refusal(400, "a push names its device and its items");
    }
    PushBatch batch;
    batch.device_id = body["device_id"];
    batch.items = body["items"].size();
    for (const auto& item : body["items"]) batch.bytes += item.dump().size();
    // One scripted status is used up per well-formed batch; malformed bodies were refused above
    // and leave the script alone. With {500, 200} the first batch fails and the second is stored.
    if (!push_statuses.empty()) {
      batch.status = push_statuses.front();
      push_statuses.erase(push_statuses.begin());
    }
    const Registered* device = device_locked(batch.device_id);
    // A scripted failure outranks the missing device, so 410 replaces only a 200. It also means
    // that past the refusals below the device pointer is not null.
    if (batch.status == 200 && !device) batch.status = 410;
    // Recorded once the status is settled and before any refusal returns, so the list shows failed
    // batches with the status they were answered.
    batches.push_back(batch);
    if (batch.status == 400) return refusal(400, "this batch is refused");
    if (batch.status == 409) return refusal(409, "the brief lock is held by another device");
    if (batch.status == 410) return refusal(410, "this device was removed");
    if (batch.status != 200) return refusal(batch.status, "the sync store is down");
    json results = json::array();
    for (const auto& item : body["items"]) {
      json kept = item;
      kept["device_id"] = batch.device_id;
      kept["device_name"] = device->device["name"];
      std::string status = "accepted";
      // An item is identified by its kind and id together, whichever device pushed it, so one
      // device can replace what another stored.
      auto held = std::find_if(items.begin(), items.end(), [&](const json& h) {
        return h["kind"] == item["kind"] && h["id"] == item["id"];
      });
      // The times are compared as text, which follows time order as long as both are written in
      // the same format. Equal times are accepted. An item without updated_at counts as empty and
      // loses to a stored one that has a time.
      if (held != items.end() && (*held)["updated_at"].get<std::string>() > item.value("updated_at", "")) {
        status = "stale";
      }
      if (status == "accepted") {
        // A replaced item moves to the end under a new number, so clients that already pulled the
        // old one see the change. With items 1 and 2 stored, a newer version of 1 becomes 3, and a
        // pull since 2 returns it.
        if (held != items.end()) items.erase(held);
        kept["seq"] = ++seq;
        items.push_back(kept);
      }
      results.push_back({{"kind", item["kind"]}, {"id", item["id"]}, {"status", status},
                         {"seq", status == "accepted" ? json(seq) : json(nullptr)}});
    }
    return support::json_reply(200, json{{"results", results}}.dump());
  }

  StandinReply pull_locked(const RecordedRequest& request) {
    const auto pairs = decode_pairs(request.query);
    const std::int64_t since = std::stoll(pair_value(pairs, "since").value_or("0"));
    std::size_t limit = std::stoul(pair_value(pairs, "limit").value_or("200"));
    if (page_size != 0) limit = page_size;
    json page = json::array();
    std::int64_t next = since;
    bool more = false;
    for (const auto& item : items) {
      if (item["seq"].get<std::int64_t>() <= since) continue;
      // The page is full and one more item is waiting, which is what has_more reports. With items
      // 1 to 3 and a limit of 2, since=0 returns 1 and 2 with next_since 2; since=2 returns 3 and
      // has_more false. An empty page hands the caller's since back.
      if (page.size() == limit) {
        more = true;
        break;
      }
      page.push_back(item);
      next = item["seq"].get<std::int64_t>();
    }
    return support::json_reply(200, json{{"items", page}, {"next_since", next}, {"has_more", more}}.dump());
  }
};

std::vector<json> ServedDevices::registrations() const {
  std::lock_guard guard(state->mutex);
  return state->registrations;
}

std::vector<json> ServedDevices::devices() const {
  std::lock_guard guard(state->mutex);
  std::vector<json> out;
  for (const auto& entry : state->registry) out.push_back(entry.device);
  return out;
}

void ServedDevices::forget_device(const std::string& id) {
  std::lock_guard guard(state->mutex);
  // Brief locks are left as they are, so one held by the forgotten device still blocks the others
  // until it expires.
  std::erase_if(state->registry, [&](const Registered& entry) { return entry.device["id"] == id; });
}

void ServedDevices::answer_pushes(std::vector<int> statuses) {
  std::lock_guard guard(state->mutex);
  state->push_statuses = std::move(statuses);
}

std::vector<PushBatch> ServedDevices::push_batches() const {
  std::lock_guard guard(state->mutex);
  return state->batches;
}

void ServedDevices::add_pulled(json envelope) {
  std::lock_guard guard(state->mutex);
  envelope["seq"] = ++state->seq;
  state->items.push_back(std::move(envelope));
}

std::vector<json> ServedDevices::stored_items() const {
  std::lock_guard guard(state->mutex);
  return state->items;
}

void ServedDevices::set_page_size(std::size_t size) {
  std::lock_guard guard(state->mutex);
  state->page_size = size;
}

void ServedDevices::set_lock_seconds(long seconds) {
  std::lock_guard guard(state->mutex);
  state->lock_seconds = seconds;
}

ServedDevices serve_devices(AccountService& service) {
  ServedDevices served;
  served.state = std::make_shared<ServedDevices::State>();
  auto state = served.state;
  using Member = StandinReply (ServedDevices::State::*)(const RecordedRequest&);
  // Wraps a State method as a route handler. The token check takes and releases the service's own
  // mutex before this State's mutex is locked, so the two are not held together here.
  auto guarded = [&service, state](Member member) {
    return [&service, state, member](const RecordedRequest& request) {
      if (!service.authorised(request)) return token_not_valid();
      std::lock_guard guard(state->mutex);
      return ((*state).*member)(request);
    };
  };
  service.route(Face::Api, "POST", "/v1/devices", guarded(&ServedDevices::State::register_locked));
  service.route(Face::Api, "GET", "/v1/devices", guarded(&ServedDevices::State::list_locked));
  // The trailing slash keeps "/v1/devices" itself from matching, and the handler can cut the
  // prefix off by length because a matching path begins with it.
  service.route_prefix(Face::Api, "DELETE", "/v1/devices/", guarded(&ServedDevices::State::remove_locked));
  service.route_prefix(Face::Api, "POST", "/v1/brief-lock/", guarded(&ServedDevices::State::lock_locked));
  service.route(Face::Api, "POST", "/v1/sync/push", guarded(&ServedDevices::State::push_locked));
  service.route(Face::Api, "GET", "/v1/sync/pull", guarded(&ServedDevices::State::pull_locked));
  return served;
}

}  // namespace kelm::standins
