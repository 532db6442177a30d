#pragma once
// The account API's devices, brief lock and generated-content sync for the account service
// stand-in: a device registry keyed by device key ("/v1/devices": register, list, remove), one
// brief lock per date with its holder and expiry ("/v1/brief-lock/DATE", ".../complete"), and the
// sync store ("/v1/sync/push", "/v1/sync/pull") that numbers every item it keeps. Each push batch
// is recorded with its item count and bytes, and can be scripted to answer 400, 409, 410 or 500.
// Every route answers 401 without a live access token.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "standins/account_service.h"

namespace kelm::standins {

struct PushBatch {
  int status = 200;
  std::string device_id;
  std::size_t items = 0;
  std::size_t bytes = 0;  // of the items' compact JSON, each measured alone
};

class ServedDevices {
 public:
  // The bodies of the registrations, in arrival order.
  std::vector<nlohmann::json> registrations() const;
  // The registry as it stands, each a Device record.
  std::vector<nlohmann::json> devices() const;
  // The service forgets the device: its id is refused (404 by the lock, 410 by the push) and its
  // key registers as a new device.
  void forget_device(const std::string& id);

  // The next push batches answer these statuses, one each; 200 afterwards.
  void answer_pushes(std::vector<int> statuses);
  std::vector<PushBatch> push_batches() const;

  // An item another computer pushed, given its seq now (any seq in the envelope is replaced).
  void add_pulled(nlohmann::json envelope);
  // What the pull serves, oldest first.
  std::vector<nlohmann::json> stored_items() const;
  // The pull's page size, whatever the client asks for (0: as asked).
  void set_page_size(std::size_t size);

  // How long a brief lock is held before another device may take it.
  void set_lock_seconds(long seconds);

  struct State;
  std::shared_ptr<State> state;
};

// Installs the routes; they keep serving until the service is destroyed.
ServedDevices serve_devices(AccountService& service);

}  // namespace kelm::standins
