#pragma once
// The day's brief lock, client side: the account service keeps one lock per calendar day, so that
// one of the founder's computers writes that day's brief. A computer takes the lock before it
// writes, learns who holds it otherwise and until when, and completes it once its brief was sent.
// The service alone arbitrates and judges expiry; nothing here is kept locally but the device id.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cloud/auth_state.h"
#include "cloud/cloud_error.h"
#include "core/json_reader.h"
#include "devices/device.h"

namespace kelm::store {
class Store;
}

namespace kelm::devices {

struct Lock {
  std::string for_date;
  std::string state;  // "done" once the day's brief was completed
  std::string device_id;
  std::string device_name;
  std::string acquired_at;
  std::string expires_at;
  std::optional<std::string> completed_at;
};
const JsonRecord<Lock>& json_shape(const Lock*);

struct LockAnswer {
  Lock lock;
  std::optional<bool> acquired;
};
const JsonRecord<LockAnswer>& json_shape(const LockAnswer*);

struct Acquired {
  Lock lock;
};
struct HeldElsewhere {
  Lock lock;
};
struct Done {
  Lock lock;
};
using LockOutcome = std::variant<Acquired, HeldElsewhere, Done>;

inline constexpr std::string_view kTookOver =
    "Another device took over writing today's brief before this one finished.";

// 200 and 409 read as a LockAnswer; "done" wins, then a 200 not refused is Acquired, else
// HeldElsewhere. Every other status is the service's error.
CloudResult<LockOutcome> read_lock_answer(int status, std::string_view body);

// POST {device_id} to the path; on 404 or 410 the service no longer knows this computer: the id
// is emptied, the computer registers again, and the same request is sent once more with the new id.
boost::asio::awaitable<CloudResult<DeviceReply>> request_brief_lock(store::Store& store,
                                                                   cloud::AuthState& auth,
                                                                   std::string path);

// for_date is "YYYY-MM-DD"; anything else is refused with "not a date: " before anything is sent.
boost::asio::awaitable<CloudResult<LockOutcome>> acquire_brief_lock(store::Store& store,
                                                                   cloud::AuthState& auth,
                                                                   std::string for_date);
// A 409 is Refused: another device took over.
boost::asio::awaitable<CloudResult<LockAnswer>> complete_brief_lock(store::Store& store,
                                                                   cloud::AuthState& auth,
                                                                   std::string for_date);

}  // namespace kelm::devices
