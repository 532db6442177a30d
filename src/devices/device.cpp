/*
 * Gives this computer its identity on the account and carries the requests that use it. A
 * registration takes the key from the keyring, or creates one, joins it with the computer's name,
 * version and time zone, posts the result and saves the id that comes back. Other requests need
 * that id, and stored_device_id registers on demand when none is saved. Requests go through
 * device_request, which adds the session token and leaves judging the status to its caller. The
 * key mutex is the one piece of shared mutable state here.
 */
#include "devices/device.h"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <mutex>

#include "cloud/api_call.h"
#include "cloud/tokens.h"
#include "core/build_settings.h"
#include "core/crypto.h"
#include "core/text.h"
#include "core/time.h"
#include "netlog/http.h"
#include "platform/keychain.h"
#include "runtime/runtime.h"
#include "store/settings.h"

namespace kelm::devices {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kKeychainLate = "the system keyring did not answer in time";
constexpr auto kKeychainDeadline = std::chrono::seconds(60);

// Plain ranges do not depend on the locale and accept negative char values, which the C library's
// character tests do not.
bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Two first registrations at once must not each create a key: the second would replace the
// first's, and the account would hold a device nobody can present again.
std::mutex device_key_mutex;

}  // namespace

// Checks the layout alone, not the version digits. A dash one place late fails twice over:
// position 8 holds a digit, and position 9 a dash where a hex digit is due.
bool is_uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

std::string new_device_key() { return new_uuid(); }

Result<std::string> load_device_key() {
  // Held over the read and the write together: a second caller waits, then finds the key the first
  // one stored. It covers this process only.
  std::lock_guard guard(device_key_mutex);
  const auto service = platform::keychain_service();
  KELM_TRY(auto stored, platform::keychain_get(service, kDeviceKeyAccount));
  if (stored) {
    std::string key = trim(*stored);
    // An entry of another shape is not an error; it falls through and is overwritten by a new key.
    if (is_uuid_text(key)) return key;
  }
  std::string key = new_device_key();
  // Leaves with the error when storing fails. Registering an unsaved key would add a device to the
  // account that the next run could not present again.
  KELM_TRY_VOID(platform::keychain_set(service, kDeviceKeyAccount, key));
  return key;
}

// Trimming comes before the cut, so blanks around the name do not use up its 100 bytes. A name of
// blanks alone counts as empty.
std::string computer_name(std::optional<std::string_view> raw) {
  const std::string name = raw ? trim(*raw) : std::string();
  if (name.empty()) return std::string(kFallbackName);
  return cut_bytes(name, kMostNameBytes);
}

std::optional<std::string> raw_computer_name() {
  // A variable that is set but empty still ends the search: HOSTNAME="" gives an empty text, which
  // computer_name then turns into the fallback.
  for (const char* variable : {"COMPUTERNAME", "HOSTNAME"}) {
    if (const char* value = std::getenv(variable)) return std::string(value);
  }
  std::array<char, 256> host{};
  // One byte is held back from a zeroed buffer, so the text ends in a null even if the host name
  // was cut off.
  if (gethostname(host.data(), host.size() - 1) != 0) return std::nullopt;
  return std::string(host.data());
}

// Judges the form and not whether the zone exists: "Mars/Olympus_Mons" passes, while ":UTC" fails
// on its first character.
std::optional<std::string> checked_time_zone(std::string_view zone) {
  const std::string name = trim(zone);
  if (name.empty() || name.size() > 64 || !is_ascii_letter(name.front())) return std::nullopt;
  if (name.find("//") != std::string::npos) return std::nullopt;
  for (char c : name) {
    const bool allowed = is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
                         c == '/' || c == '_';
    if (!allowed) return std::nullopt;
  }
  return name;
}

DeviceRegistration describe_device(std::string_view key, std::string_view name,
                                   std::optional<std::string_view> zone) {
  DeviceRegistration out;
  out.device_key = std::string(key);
  // Cut here as well, so the limit holds for a name that did not come through computer_name.
  out.name = cut_bytes(name, kMostNameBytes);
  out.platform = std::string(kPlatform);
  out.app_version = build::kVersion;
  // An ill-formed zone ends up like an absent one, and to_json then leaves the key out instead of
  // sending null.
  if (zone) out.timezone = checked_time_zone(*zone);
  return out;
}

nlohmann::json to_json(const DeviceRegistration& registration) {
  nlohmann::json body{{"device_key", registration.device_key},
                              {"name", registration.name},
                              {"platform", registration.platform},
                              {"app_version", registration.app_version}};
  if (registration.timezone) body["timezone"] = *registration.timezone;
  return body;
}

const JsonRecord<Device>& json_shape(const Device*) {
  static const auto shape = JsonRecord<Device>("struct Device")
                                .field("id", &Device::id)
                                .field("name", &Device::name)
                                .field("platform", &Device::platform)
                                .field("app_version", &Device::app_version)
                                .field("created_at", &Device::created_at)
                                .field("last_seen_at", &Device::last_seen_at)
                                .field("is_current", &Device::is_current, {.defaulted = true});
  return shape;
}

const JsonRecord<DeviceEnvelope>& json_shape(const DeviceEnvelope*) {
  static const auto shape =
      JsonRecord<DeviceEnvelope>("struct DeviceEnvelope").field("device", &DeviceEnvelope::device);
  return shape;
}

const JsonRecord<DevicesPage>& json_shape(const DevicesPage*) {
  static const auto shape =
      JsonRecord<DevicesPage>("struct DevicesPage")
          .field("devices", &DevicesPage::devices)
          .field("has_desktop", &DevicesPage::has_desktop, {.defaulted = true});
  return shape;
}

asio::awaitable<CloudResult<DeviceReply>> device_request(cloud::AuthState& auth, std::string method,
                                                         std::string path,
                                                         std::optional<nlohmann::json> body) {
  cloud::ApiRequest request;
  request.method = std::move(method);
  request.path = std::move(path);
  // dump() throws on text that is not valid UTF-8. Catching it here keeps the exception out of the
  // coroutine's callers, and doing this before the token is fetched means an unwritable body costs
  // no session work.
  if (body) {
    try {
      request.json = body->dump();
    } catch (const std::exception& error) {
      co_return cloud::cloud_fail(CloudError::Kind::Other, std::string("could not write the request: ") + error.what());
    }
  }
  auto token = co_await cloud::session_token(auth);
  if (!token) co_return std::unexpected(cloud::to_cloud_error(token.error()));
  auto reply = co_await netlog::send_logged(cloud::api_http_request(request, *token));
  if (!reply) {
    co_return cloud::cloud_unreachable(reply.error());
  }
  // The body may be anything the server sent; it is made valid UTF-8 before callers parse it or
  // put it into an error.
  co_return DeviceReply{reply->status, make_valid_utf8(reply->body)};
}

asio::awaitable<CloudResult<Device>> register_device(store::Store& store, cloud::AuthState& auth) {
  const Error late(ErrorKind::kKeyring, std::string(kKeychainLate));
  Result<std::string> key = fail(late);
  // The keyring call and the mutex both block, so under a runtime they move to the blocking pool
  // with a deadline, and the coroutine's thread stays free. Without a runtime there is no pool,
  // and the call is made directly with no deadline.
  if (runtime::Runtime* runtime = runtime::Runtime::current()) {
    try {
      key = co_await runtime->on_blocking_pool([] { return load_device_key(); }, kKeychainDeadline,
                                               late);
    } catch (const std::exception&) {
      key = fail(late);  // the task ended without a result
    }
  } else {
    key = load_device_key();
  }
  if (!key) co_return cloud::cloud_fail(key.error());

  // Kept in a local because the view passed to computer_name points into it.
  const auto raw = raw_computer_name();
  const std::string name = computer_name(raw ? std::optional<std::string_view>(*raw) : std::nullopt);
  // A zone this computer cannot tell is left out, not sent as the UTC the local day falls back to.
  const auto zone = known_zone_name();
  const auto body = to_json(
      describe_device(*key, name, zone ? std::optional<std::string_view>(*zone) : std::nullopt));

  KELM_CO_TRY(auto reply, co_await device_request(auth, "POST", "/v1/devices", body));
  // Either status carries the device; anything else is read as the service's error.
  if (reply.status != 200 && reply.status != 201) {
    co_return std::unexpected(cloud::read_cloud_error(static_cast<std::uint16_t>(reply.status), reply.body));
  }
  auto envelope = read_json_text<DeviceEnvelope>(reply.body);
  if (!envelope) {
    co_return cloud::cloud_fail(
        CloudError::Kind::Other,
        netlog::unreadable_answer(cloud::kAccountService, "device: " + envelope.error()));
  }
  // The device is registered whatever happens to these two writes; the next call registers again.
  (void)runtime::run_blocking([&] {
    auto saved = store::save_setting(store, store::kDevicesDeviceId, envelope->device.id);
    // The process's clock: the device is registered on first use by whichever exchange with the
    // account needs it.
    if (saved) saved = store::save_setting(store, store::kDevicesRegisteredAt, format_rfc3339_fewest(now()));
    return saved;
  });
  co_return std::move(envelope->device);
}

// A failed read is treated like a missing id and leads to a registration. Trimming serves the
// blank test alone; the id is returned as it was stored.
asio::awaitable<CloudResult<std::string>> stored_device_id(store::Store& store, cloud::AuthState& auth) {
  auto stored = runtime::run_blocking([&] { return store::load_setting(store, store::kDevicesDeviceId); });
  if (stored && *stored && !trim(**stored).empty()) co_return std::move(**stored);
  KELM_CO_TRY(auto device, co_await register_device(store, auth));
  co_return std::move(device.id);
}

}  // namespace kelm::devices
