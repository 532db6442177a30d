#include "support/notification_service.h"

#include <gio/gio.h>

#include <mutex>
#include <optional>
#include <thread>

#include "support/secret_service.h"

namespace kelm::support {

namespace {

using namespace std::chrono_literals;

constexpr auto kServiceStartLimit = 10s;
constexpr const char* kControlPath = "/app/kelm/test/Notifications";
constexpr const char* kControlInterface = "app.kelm.test.Notifications";

GDBusConnection* as_connection(void* p) { return static_cast<GDBusConnection*>(p); }

}  // namespace

NotificationService::~NotificationService() {
  if (connection_ != nullptr) {
    g_dbus_connection_close_sync(as_connection(connection_), nullptr, nullptr);
    g_object_unref(connection_);
  }
}

Result<void> NotificationService::start_service(const Environment& environment) {
  Environment env = environment;
  env["DBUS_SESSION_BUS_ADDRESS"] = address_;
  KELM_TRY(service_, start_program({.argv = {KELM_NOTIFICATION_SERVICE_PATH}, .environment = env},
                                   dir_ / "service.out", dir_ / "service.log"));
  if (!wait_for_text(dir_ / "service.out", "ready\n", kServiceStartLimit)) {
    return fail("the test notification service did not start: " +
                read_text_file(dir_ / "service.log").value_or(""));
  }
  GError* error = nullptr;
  connection_ = g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection_ == nullptr) {
    std::string why = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    return fail("cannot connect to the test notification bus: " + why);
  }
  g_dbus_connection_set_exit_on_close(as_connection(connection_), FALSE);
  return ok();
}

Result<std::unique_ptr<NotificationService>> NotificationService::start() {
  std::unique_ptr<NotificationService> service(new NotificationService());
  const auto& dir = service->dir_;
  dir.make_dir("run");
  const auto config = dir.write_file("bus.conf", private_bus_config(dir / "run"));
  KELM_TRY(service->bus_, start_program({.argv = {"dbus-daemon", "--config-file=" + config.string(),
                                                  "--nofork", "--print-address=1"}},
                                        dir / "bus.out", dir / "bus.log"));
  auto printed = wait_for_text(dir / "bus.out", "\n", kServiceStartLimit);
  if (!printed) {
    return fail("dbus-daemon printed no address: " + read_text_file(dir / "bus.log").value_or(""));
  }
  service->address_ = printed->substr(0, printed->find('\n'));
  KELM_TRY_VOID(service->start_service(current_environment()));
  return service;
}

Result<NotificationService*> NotificationService::ensure_in_process() {
  static std::mutex mutex;
  static std::unique_ptr<NotificationService> service;
  static std::optional<std::string> failure;
  std::lock_guard lock(mutex);
  if (service) return service.get();
  if (failure) return fail(*failure);
  auto bus = ensure_secret_service();
  if (!bus) {
    failure = bus.error();
    return fail(*failure);
  }
  std::unique_ptr<NotificationService> made(new NotificationService());
  made->address_ = (*bus)->bus_address;
  if (auto started = made->start_service(current_environment()); !started) {
    failure = started.error();
    return fail(*failure);
  }
  service = std::move(made);
  return service.get();
}

Result<void> NotificationService::control(const char* method, void* args) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      as_connection(connection_), "org.freedesktop.Notifications", kControlPath,
      kControlInterface, method, static_cast<GVariant*>(args), nullptr,
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &error);
  if (reply == nullptr) {
    std::string why = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    return fail(std::string("the test notification service did not answer ") + method + ": " + why);
  }
  g_variant_unref(reply);
  return ok();
}

Result<std::vector<RecordedToast>> NotificationService::recorded() {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      as_connection(connection_), "org.freedesktop.Notifications", kControlPath,
      kControlInterface, "Recorded", nullptr, G_VARIANT_TYPE("(a(ussssas))"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &error);
  if (reply == nullptr) {
    std::string why = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    return fail("the test notification service did not list its notifications: " + why);
  }
  std::vector<RecordedToast> rows;
  GVariantIter* iter = nullptr;
  g_variant_get(reply, "(a(ussssas))", &iter);
  guint32 id = 0;
  const gchar *app = nullptr, *title = nullptr, *body = nullptr, *entry = nullptr;
  GVariantIter* actions = nullptr;
  while (g_variant_iter_next(iter, "(u&s&s&s&sas)", &id, &app, &title, &body, &entry, &actions)) {
    RecordedToast row{id, app, title, body, entry, {}};
    const gchar* action = nullptr;
    while (g_variant_iter_next(actions, "&s", &action)) row.actions.emplace_back(action);
    g_variant_iter_free(actions);
    rows.push_back(std::move(row));
  }
  g_variant_iter_free(iter);
  g_variant_unref(reply);
  return rows;
}

Result<std::vector<RecordedToast>> NotificationService::wait_for(std::size_t count,
                                                                 std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    KELM_TRY(auto rows, recorded());
    if (rows.size() >= count) return rows;
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail("the test notification service recorded " + std::to_string(rows.size()) +
                  " notifications, not " + std::to_string(count));
    }
    std::this_thread::sleep_for(20ms);
  }
}

Result<void> NotificationService::refuse_next() { return control("RefuseNext", nullptr); }

Result<void> NotificationService::click(std::uint32_t id, std::string_view action, bool close) {
  const std::string key(action);
  return control("Click", g_variant_new("(usb)", id, key.c_str(), close ? TRUE : FALSE));
}

}  // namespace kelm::support
