/*
 * Serves a D-Bus object on the private session bus from a thread of its own and keeps the URI list
 * of each ShowItems call for the test to read. start() makes the context and loop, launches
 * State::run on the new thread and waits on a promise that run settles once the name is owned or
 * setup has failed. Calls then arrive in method_call, which appends under the mutex that shown()
 * also takes. The destructor quits the loop from inside its own context, joins the thread and only
 * then releases both.
 */
#include "support/file_manager.h"

#include <gio/gio.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "support/secret_service.h"

namespace kelm::support {

namespace {

constexpr const char* kName = "org.freedesktop.FileManager1";
constexpr const char* kPath = "/org/freedesktop/FileManager1";
constexpr const char* kInterface = R"xml(
<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowFolders"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
    <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
    <method name="ShowItemProperties"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>)xml";

}  // namespace

// Lives on the service's own thread and main context; the test thread reads `shown` under the
// mutex.
struct FileManagerService::State {
  mutable std::mutex mutex;
  std::vector<std::vector<std::string>> shown;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* connection = nullptr;
  guint registration = 0;
  guint owner = 0;
  std::promise<std::string> ready;  // empty when the name was acquired, else why not
  // Touched only on the service's thread. It keeps the promise from being set twice, which would
  // throw: the name can be lost after it was acquired, and that callback also calls settle.
  bool answered = false;
  std::thread thread;

  static void method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* method, GVariant* parameters,
                          GDBusMethodInvocation* invocation, gpointer data) {
    auto* state = static_cast<State*>(data);
    if (g_strcmp0(method, "ShowItems") == 0) {
      GVariantIter* uris = nullptr;
      const gchar* startup = nullptr;
      // The iterator is allocated for the caller and must be freed, while "&s" only borrows the
      // string from `parameters`. The URIs below are borrowed too, so emplace_back copies them
      // into strings that outlive the call.
      g_variant_get(parameters, "(as&s)", &uris, &startup);
      std::vector<std::string> items;
      const gchar* uri = nullptr;
      while (g_variant_iter_next(uris, "&s", &uri)) items.emplace_back(uri);
      g_variant_iter_free(uris);
      std::lock_guard lock(state->mutex);
      state->shown.push_back(std::move(items));
    }
    // The list is stored before this reply goes out, so a client that has its answer will find its
    // items in shown(). ShowFolders and ShowItemProperties get the same empty reply but leave no
    // record.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  void settle(std::string why) {
    if (answered) return;
    answered = true;
    ready.set_value(std::move(why));
  }

  void run(std::string address) {
    // GIO delivers method calls and name callbacks to the context that is the thread default at
    // registration, so this must come first; otherwise they would go to the global context instead
    // of `loop`.
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    GDBusNodeInfo* node =
        connection != nullptr ? g_dbus_node_info_new_for_xml(kInterface, &error) : nullptr;
    if (node != nullptr) {
      static const GDBusInterfaceVTable vtable = {&State::method_call, nullptr, nullptr, {}};
      registration = g_dbus_connection_register_object(connection, kPath, node->interfaces[0],
                                                       &vtable, this, nullptr, &error);
      g_dbus_node_info_unref(node);
    }
    // Ids of registered objects are above zero, so one test covers a failed connection, failed XML
    // parsing and a failed registration.
    if (registration == 0) {
      settle(std::string("the test file manager did not start: ") +
             (error != nullptr ? error->message : "unknown error"));
      g_clear_error(&error);
      g_main_context_pop_thread_default(context);
      return;
    }
    // The object is registered before the name is requested, so a caller that sees the name
    // already finds the object.
    owner = g_bus_own_name_on_connection(
        connection, kName, G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer data) {
          static_cast<State*>(data)->settle("");
        },
        [](GDBusConnection*, const gchar*, gpointer data) {
          static_cast<State*>(data)->settle(
              "the test file manager could not own its name on the bus");
        },
        this, nullptr);
    g_main_loop_run(loop);
    g_bus_unown_name(owner);
    g_dbus_connection_unregister_object(connection, registration);
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    g_main_context_pop_thread_default(context);
  }
};

Result<std::unique_ptr<FileManagerService>> FileManagerService::start() {
  KELM_TRY(const SecretService* bus, ensure_secret_service());
  std::unique_ptr<FileManagerService> service(new FileManagerService());
  auto state = std::make_shared<State>();
  state->context = g_main_context_new();
  state->loop = g_main_loop_new(state->context, FALSE);
  auto ready = state->ready.get_future();
  state->thread = std::thread([state, address = bus->bus_address] { state->run(address); });
  // Stored before the wait, so that both failure returns below destroy a service that can stop and
  // join its thread.
  service->state_ = state;
  if (ready.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    return fail("the test file manager did not own its name within 10 seconds");
  }
  if (std::string why = ready.get(); !why.empty()) return fail(why);
  return service;
}

FileManagerService::~FileManagerService() {
  if (!state_) return;
  // The running thread owns the context, so the quit is queued there and happens between
  // callbacks.
  g_main_context_invoke(
      state_->context,
      [](gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      state_->loop);
  if (state_->thread.joinable()) state_->thread.join();
  g_main_loop_unref(state_->loop);
  g_main_context_unref(state_->context);
}

std::vector<std::vector<std::string>> FileManagerService::shown() const {
  std::lock_guard lock(state_->mutex);
  return state_->shown;
}

}  // namespace kelm::support
