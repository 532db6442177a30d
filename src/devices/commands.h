#pragma once
// The page's devices commands: the account's registered computers with this one marked, the
// removal of another computer, and the state of the generated-content sync.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "command/row.h"
#include "core/json_reader.h"
#include "devices/device.h"
#include "devices/sync_status.h"

namespace kelm::devices {

using command::CommandContext;
using command::NoArgs;
using command::Reply;

inline constexpr std::string_view kLocalOnly = "This install does not sign in to Kelm.";
inline constexpr std::string_view kOwnDevice = "This is the computer you are using. Sign out here instead.";
inline constexpr std::string_view kNoSuchDevice = "Kelm has no such device for this account.";

// The listing the page gets: every device in the service's order, this computer marked when its
// stored id has the id shape and equals the entry's byte for byte.
struct DeviceView {
  Device device;
  bool this_device = false;
};
const JsonOut<DeviceView>& json_out(const DeviceView*);
struct DeviceList {
  std::vector<DeviceView> devices;
  bool has_desktop = false;
};
const JsonOut<DeviceList>& json_out(const DeviceList*);
DeviceList device_list(const DevicesPage& page, const std::optional<std::string>& own_id);

struct RemoveDeviceArgs {
  std::string id;
};
const JsonRecord<RemoveDeviceArgs>& json_shape(const RemoveDeviceArgs*);

boost::asio::awaitable<Reply<DeviceList>> devices_list(CommandContext& context, NoArgs);
boost::asio::awaitable<Reply<void>> devices_remove(CommandContext& context, RemoveDeviceArgs args);
Reply<SyncStatus> sync_status(CommandContext& context, NoArgs);

std::vector<command::Row> commands();

}  // namespace kelm::devices
