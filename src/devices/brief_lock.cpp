#include "devices/brief_lock.h"

#include <date/date.h>

#include "cloud/api_call.h"
#include "netlog/http.h"
#include "runtime/runtime.h"
#include "store/settings.h"

namespace kelm::devices {

namespace asio = boost::asio;

namespace {

// Exactly "%Y-%m-%d" naming a day that exists.
bool is_calendar_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  int parts[3] = {0, 0, 0};
  const std::size_t starts[3] = {0, 5, 8};
  const std::size_t lengths[3] = {4, 2, 2};
  for (int p = 0; p < 3; ++p) {
    for (std::size_t i = 0; i < lengths[p]; ++i) {
      const char c = text[starts[p] + i];
      if (c < '0' || c > '9') return false;
      parts[p] = parts[p] * 10 + (c - '0');
    }
  }
  const date::year_month_day day{date::year{parts[0]}, date::month{static_cast<unsigned>(parts[1])},
                                 date::day{static_cast<unsigned>(parts[2])}};
  return day.ok();
}

nlohmann::json lock_body(std::string_view device_id) {
  return nlohmann::json{{"device_id", device_id}};
}

CloudError not_a_date(std::string_view text) {
  return {CloudError::Kind::Other, "not a date: " + std::string(text)};
}

CloudResult<LockAnswer> read_answer_body(std::string_view body) {
  auto answer = read_json_text<LockAnswer>(body);
  if (!answer) {
    return cloud::cloud_fail(
        CloudError::Kind::Other,
        netlog::unreadable_answer(cloud::kAccountService, "brief lock: " + answer.error()));
  }
  return std::move(*answer);
}

}  // namespace

const JsonRecord<Lock>& json_shape(const Lock*) {
  static const auto shape = JsonRecord<Lock>("struct Lock")
                                .field("for_date", &Lock::for_date)
                                .field("state", &Lock::state)
                                .field("device_id", &Lock::device_id)
                                .field("device_name", &Lock::device_name)
                                .field("acquired_at", &Lock::acquired_at)
                                .field("expires_at", &Lock::expires_at)
                                .field("completed_at", &Lock::completed_at);
  return shape;
}

const JsonRecord<LockAnswer>& json_shape(const LockAnswer*) {
  static const auto shape = JsonRecord<LockAnswer>("struct LockAnswer")
                                .field("lock", &LockAnswer::lock)
                                .field("acquired", &LockAnswer::acquired);
  return shape;
}

CloudResult<LockOutcome> read_lock_answer(int status, std::string_view body) {
  if (status != 200 && status != 409) {
    return std::unexpected(cloud::read_cloud_error(static_cast<std::uint16_t>(status), body));
  }
  auto answer = read_answer_body(body);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (answer->lock.state == "done") return Done{std::move(answer->lock)};
  if (status == 200 && answer->acquired != false) return Acquired{std::move(answer->lock)};
  return HeldElsewhere{std::move(answer->lock)};
}

asio::awaitable<CloudResult<DeviceReply>> request_brief_lock(store::Store& store, cloud::AuthState& auth,
                                                            std::string path) {
  KELM_CO_TRY(auto id, co_await stored_device_id(store, auth));
  KELM_CO_TRY(auto reply, co_await device_request(auth, "POST", path, lock_body(id)));
  if (reply.status != 404 && reply.status != 410) co_return reply;
  // A failed write is no worse: the registration below stores the new id anyway.
  (void)runtime::run_blocking([&] { return store::save_setting(store, store::kDevicesDeviceId, ""); });
  KELM_CO_TRY(auto device, co_await register_device(store, auth));
  co_return co_await device_request(auth, "POST", std::move(path), lock_body(device.id));
}

asio::awaitable<CloudResult<LockOutcome>> acquire_brief_lock(store::Store& store, cloud::AuthState& auth,
                                                            std::string for_date) {
  if (!is_calendar_date(for_date)) co_return std::unexpected(not_a_date(for_date));
  KELM_CO_TRY(auto reply, co_await request_brief_lock(store, auth, "/v1/brief-lock/" + for_date));
  co_return read_lock_answer(reply.status, reply.body);
}

asio::awaitable<CloudResult<LockAnswer>> complete_brief_lock(store::Store& store, cloud::AuthState& auth,
                                                            std::string for_date) {
  if (!is_calendar_date(for_date)) co_return std::unexpected(not_a_date(for_date));
  KELM_CO_TRY(auto reply,
              co_await request_brief_lock(store, auth, "/v1/brief-lock/" + for_date + "/complete"));
  if (reply.status == 200) co_return read_answer_body(reply.body);
  if (reply.status == 409) co_return cloud::cloud_fail(CloudError::Kind::Refused, std::string(kTookOver));
  co_return std::unexpected(cloud::read_cloud_error(static_cast<std::uint16_t>(reply.status), reply.body));
}

}  // namespace kelm::devices
