/*
 * Answers three commands of the page: the account's devices, the removal of one of them, and the
 * state of the generated-content sync. Both device commands check local-only mode before anything
 * else, then take the store from the context because the stored device id decides what follows.
 * The listing has to register first, read the stored id second and request the page last, so that
 * a first run can already recognise itself. Local refusals and service answers are turned into
 * command errors by the same conversion, which gives the page one error form for both.
 */
#include "devices/commands.h"

#include "cloud/api_call.h"
#include "cloud/commands.h"
#include "cloud/endpoints.h"
#include "core/json_writer.h"
#include "devices/sync_status.h"
#include "netlog/http.h"
#include "runtime/runtime.h"
#include "store/settings.h"
#include "store/store.h"

namespace kelm::devices {

namespace asio = boost::asio;

namespace {

// Lets a refusal decided here, with no answer from the service behind it, take the same path to
// the page as a service error.
command::CommandError refusal(CloudError::Kind kind, std::string_view message) {
  return cloud::command_error(CloudError{kind, std::string(message)});
}

// A failed read and a setting that was never saved both come back as none. The callers then go on
// without an own id: the listing marks no entry and the removal skips its own-device check.
std::optional<std::string> stored_id(store::Store& store) {
  auto stored = runtime::run_blocking([&] { return store::load_setting(store, store::kDevicesDeviceId); });
  if (!stored) return std::nullopt;
  return std::move(*stored);
}

// The wrapper passes a reference through Result, so the store stays owned by whatever the context
// points to.
Result<std::reference_wrapper<store::Store>> open_store(const CommandContext& context) {
  if (!context.index) return fail("the local index was never opened");
  return context.index->get();
}

}  // namespace

const JsonRecord<RemoveDeviceArgs>& json_shape(const RemoveDeviceArgs*) {
  static const auto shape = JsonRecord<RemoveDeviceArgs>("struct RemoveDeviceArgs").field("id", &RemoveDeviceArgs::id);
  return shape;
}

namespace {

// A text of the listed device, written under the page's key for it.
template <std::string Device::*Member>
std::string of_device(const DeviceView& view) {
  return view.device.*Member;
}

}  // namespace

const JsonOut<DeviceView>& json_out(const DeviceView*) {
  using V = DeviceView;
  // The service's record has snake case names and the page gets camel case ones. The texts sit one
  // level down in the view's device, hence computed entries instead of plain fields; is_current is
  // left out, since thisDevice is worked out here.
  static const auto shape =
      JsonOut<V>("DeviceView")
          .computed<std::string>("id", &of_device<&Device::id>)
          .computed<std::string>("name", &of_device<&Device::name>)
          .computed<std::string>("platform", &of_device<&Device::platform>)
          .computed<std::string>("appVersion", &of_device<&Device::app_version>)
          .computed<std::string>("createdAt", &of_device<&Device::created_at>)
          .computed<std::string>("lastSeenAt", &of_device<&Device::last_seen_at>)
          .field("thisDevice", &V::this_device);
  return shape;
}

const JsonOut<DeviceList>& json_out(const DeviceList*) {
  static const auto shape = JsonOut<DeviceList>("DeviceList")
                                .field("devices", &DeviceList::devices)
                                .field("hasDesktop", &DeviceList::has_desktop);
  return shape;
}

DeviceList device_list(const DevicesPage& page, const std::optional<std::string>& own_id) {
  // The shape check keeps a damaged setting from marking anything: with an own id of "abc" no
  // entry is marked, even one whose id is "abc". It also guards the dereference in the loop.
  const bool has_own = own_id && is_uuid_text(*own_id);
  DeviceList list{{}, page.has_desktop};
  for (const auto& device : page.devices)
    list.devices.push_back({device, has_own && *own_id == device.id});
  return list;
}

asio::awaitable<Reply<DeviceList>> devices_list(CommandContext& context, NoArgs) {
  if (cloud::local_only()) co_return std::unexpected(refusal(CloudError::Kind::NotSignedIn, kLocalOnly));
  auto opened = open_store(context);
  if (!opened) co_return std::unexpected(refusal(CloudError::Kind::Other, opened.error()));
  store::Store& store = opened->get();
  // Registering first puts this computer on the list it is about to read; a failure (no
  // session, a keyring that does not answer, a refusal) does not stop the listing.
  (void)co_await register_device(store, context.auth);
  // Must follow the registration, which saves the id. When registering failed, an id saved by an
  // earlier run is still found and used.
  const auto own = stored_id(store);
  std::string path = "/v1/devices";
  // The id can go into the query unescaped because the check admits hex digits and dashes alone.
  if (own && is_uuid_text(*own)) path += "?device_id=" + *own;
  auto reply = co_await device_request(context.auth, "GET", path);
  if (!reply) co_return std::unexpected(cloud::command_error(reply.error()));
  // device_request hands back any status as an answer, so a 401 or a 500 arrives here as a reply
  // and becomes an error only through this test.
  if (reply->status != 200) {
    co_return std::unexpected(cloud::command_error(
        cloud::read_cloud_error(static_cast<std::uint16_t>(reply->status), reply->body)));
  }
  auto page = read_json_text<DevicesPage>(reply->body);
  if (!page) {
    co_return std::unexpected(
        refusal(CloudError::Kind::Other,
                netlog::unreadable_answer(cloud::kAccountService, "devices: " + page.error())));
  }
  co_return device_list(*page, own);
}

asio::awaitable<Reply<void>> devices_remove(CommandContext& context, RemoveDeviceArgs args) {
  // Local-only mode reaches no host of the maker, whichever command asks.
  if (cloud::local_only()) co_return std::unexpected(refusal(CloudError::Kind::NotSignedIn, kLocalOnly));
  auto opened = open_store(context);
  if (!opened) co_return std::unexpected(refusal(CloudError::Kind::Other, opened.error()));
  const auto own = stored_id(opened->get());
  // Compared before the shape test, so the own id gets the advice to sign out instead. An id that
  // is not UUID text is then answered as unknown without a request.
  if (own && *own == args.id) co_return std::unexpected(refusal(CloudError::Kind::Refused, kOwnDevice));
  if (!is_uuid_text(args.id)) co_return std::unexpected(refusal(CloudError::Kind::NotFound, kNoSuchDevice));
  auto reply = co_await device_request(context.auth, "DELETE", "/v1/devices/" + cloud::path_segment(args.id));
  if (!reply) co_return std::unexpected(cloud::command_error(reply.error()));
  // Success is told by the status alone; the body is read only to explain a failure.
  if (reply->status == 200 || reply->status == 204) co_return Reply<void>{};
  co_return std::unexpected(
      cloud::command_error(cloud::read_cloud_error(static_cast<std::uint16_t>(reply->status), reply->body)));
}

// Needs neither a session nor the local-only check, as it is handed nothing but the local index.
Reply<SyncStatus> sync_status(CommandContext& context, NoArgs) {
  if (!context.index) return fail("the local index was never opened");
  return gensync_status(*context.index);
}

// The coroutines need async_row and the plain function sync_row; the first text is the name the
// page calls the command by.
std::vector<command::Row> commands() {
  using command::async_row;
  using command::sync_row;
  return {
      async_row<&devices_list>("devices_list", "state index"),
      async_row<&devices_remove>("devices_remove", "state index"),
      sync_row<&sync_status>("sync_status", "index"),
  };
}

}  // namespace kelm::devices
