#pragma once
// This computer as a device of the founder's account: its device key (a random UUID kept only in
// the system keyring, entry `kelm-device-key`, sent in nothing but the registration), the device
// id the account service assigns (setting devices.device_id), the registration itself and the
// one authenticated request of the device and brief-lock paths.
//
// Async operations never hold the store lock across a request or across the keyring call.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/auth_state.h"
#include "cloud/cloud_error.h"
#include "core/json_reader.h"
#include "core/result.h"

namespace kelm::store {
class Store;
}

namespace kelm::devices {

using cloud::CloudError;
using cloud::CloudResult;

inline constexpr std::string_view kDeviceKeyAccount = "kelm-device-key";
inline constexpr std::string_view kPlatform = "linux";
inline constexpr std::string_view kFallbackName = "Linux PC";
inline constexpr std::size_t kMostNameBytes = 100;

// 36 characters, "-" at 8, 13, 18 and 23, hex digits (either case) everywhere else.
bool is_uuid_text(std::string_view text);

// A random version-4 UUID in lower case.
std::string new_device_key();

// The stored key (trimmed) when it has the UUID shape; otherwise a new key, stored first. The
// keyring's failure sentence is the error; a key that could not be stored is never used.
// Blocking. Concurrent first calls in one process create one key only.
Result<std::string> load_device_key();

// The name to register: the raw name trimmed and cut to 100 bytes on a character boundary, or
// "Linux PC" when nothing is left.
std::string computer_name(std::optional<std::string_view> raw);
// COMPUTERNAME when set, else HOSTNAME when set, else the host's own name; none without any.
std::optional<std::string> raw_computer_name();
// The zone name as sent: trimmed, 1-64 bytes, an ASCII letter first, then letters, digits,
// "+", "-", "/" and "_", without "//"; none otherwise.
std::optional<std::string> checked_time_zone(std::string_view zone);

struct DeviceRegistration {
  std::string device_key;
  std::string name;
  std::string platform;
  std::string app_version;
  std::optional<std::string> timezone;  // the key is left out when none
};
DeviceRegistration describe_device(std::string_view key, std::string_view name,
                                   std::optional<std::string_view> zone);
nlohmann::json to_json(const DeviceRegistration& registration);

struct Device {
  std::string id;
  std::string name;
  std::string platform;
  std::string app_version;
  std::string created_at;
  std::string last_seen_at;
  bool is_current = false;
};
const JsonRecord<Device>& json_shape(const Device*);

struct DeviceEnvelope {
  Device device;
};
const JsonRecord<DeviceEnvelope>& json_shape(const DeviceEnvelope*);

struct DevicesPage {
  std::vector<Device> devices;
  bool has_desktop = false;
};
const JsonRecord<DevicesPage>& json_shape(const DevicesPage*);

struct DeviceReply {
  int status = 0;
  std::string body;  // empty when it could not be read
};

// One request with the session's bearer token to the API base + path (beginning with "/"), the
// body sent as JSON when given, through the logged send. Every status is an answer; the errors
// are no session (NotSignedIn), no token (Other), a body that cannot be written as JSON (Other)
// and "could not reach Kelm: …" (Other). The sync pass sends its pushes and pulls this way too.
boost::asio::awaitable<CloudResult<DeviceReply>> device_request(
    cloud::AuthState& auth, std::string method, std::string path,
    std::optional<nlohmann::json> body = std::nullopt);

// Registers (or re-registers) this computer and stores the id it was given with the time.
boost::asio::awaitable<CloudResult<Device>> register_device(store::Store& store,
                                                           cloud::AuthState& auth);

// The stored device id as stored when it is not blank, else the id of a new registration.
boost::asio::awaitable<CloudResult<std::string>> stored_device_id(store::Store& store,
                                                                 cloud::AuthState& auth);

}  // namespace kelm::devices
