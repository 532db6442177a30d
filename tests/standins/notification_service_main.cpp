// A desktop notification service for tests: it owns org.freedesktop.Notifications on the session
// bus it is started on, records every notification it is sent, and takes orders from the test
// through a control object of its own: refuse the next notification, click one, list what was
// recorded. It never shows anything. Ends when the bus goes away.

#include <gio/gio.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// GDBus checks incoming arguments against these signatures before it calls the handler, which is
// why the handler unpacks them without checks. A changed signature here needs the matching format
// string in on_service_call changed too.
constexpr const char* kServiceXml = R"xml(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)xml";

// Click takes the notification id, the action key and whether to close afterwards. A Recorded row
// is id, app, summary, body, desktop entry and actions, in the order on_control_call packs them.
constexpr const char* kControlXml = R"xml(<node>
  <interface name="app.kelm.test.Notifications">
    <method name="RefuseNext"/>
    <method name="Click">
      <arg type="u" direction="in"/><arg type="s" direction="in"/><arg type="b" direction="in"/>
    </method>
    <method name="Recorded"><arg type="a(ussssas)" direction="out"/></method>
  </interface>
</node>)xml";

// One accepted Notify call. desktop_entry stays empty when the hint is absent; actions holds the
// strings as sent, which by the notification protocol alternate between key and label.
struct Recorded {
  guint32 id;
  std::string app, summary, body, desktop_entry;
  std::vector<std::string> actions;
};

struct Service {
  GDBusConnection* connection = nullptr;
  GMainLoop* loop = nullptr;
  // Starts at 1 because 0 in a Notify call means "replaces nothing" and so cannot be a real id.
  guint32 next_id = 1;
  // Refusals still to be given. It is a counter, so two RefuseNext calls refuse the next two
  // notifications.
  int refuse = 0;
  std::vector<Recorded> recorded;
};

// Global because the handlers are registered without user data. They run on the main loop's
// thread, so no lock is needed.
Service service;

// The null destination broadcasts the signal. A freshly made args is floating and is consumed by
// the call, so callers do not release it.
void emit(const char* signal, GVariant* args) {
  g_dbus_connection_emit_signal(service.connection, nullptr, "/org/freedesktop/Notifications",
                                "org.freedesktop.Notifications", signal, args, nullptr);
}

// Every path answers the invocation exactly once; without an answer the caller would wait until
// its timeout. Answering also gives up the invocation, so it must not be used afterwards.
void on_service_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                     const gchar* method, GVariant* params, GDBusMethodInvocation* call,
                     gpointer) {
  const std::string name(method);
  if (name == "GetCapabilities") {
    const gchar* caps[] = {"actions", "body", "body-markup", nullptr};
    g_dbus_method_invocation_return_value(call, g_variant_new("(^as)", caps));
  } else if (name == "GetServerInformation") {
    g_dbus_method_invocation_return_value(
        call, g_variant_new("(ssss)", "kelm-test-notifications", "kelm", "1", "1.2"));
  } else if (name == "CloseNotification") {
    guint32 id = 0;
    g_variant_get(params, "(u)", &id);
    g_dbus_method_invocation_return_value(call, nullptr);
    // Reason 3 means closed by a CloseNotification call. The id is not looked up, and the recorded
    // row stays.
    emit("NotificationClosed", g_variant_new("(uu)", id, 3u));
  } else if (name == "Notify") {
    // Refused before anything is unpacked, so the call uses up no id and leaves no row.
    if (service.refuse > 0) {
      --service.refuse;
      g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.Failed",
                                                 "too many notifications");
      return;
    }
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    guint32 replaces = 0;
    GVariantIter* actions = nullptr;
    GVariant* hints = nullptr;
    gint32 timeout = 0;
    // The "&s" strings are borrowed from params, while the action iterator and the hints are owned
    // here and have to be released.
    g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body,
                  &actions, &hints, &timeout);
    // A replacement keeps its id but adds another row. A new call, a replacement of 1 and another
    // new call record the ids 1, 1 and 2.
    Recorded row{replaces != 0 ? replaces : service.next_id++, app, summary, body, "", {}};
    const gchar* action = nullptr;
    while (g_variant_iter_next(actions, "&s", &action)) row.actions.emplace_back(action);
    g_variant_iter_free(actions);
    const gchar* entry = nullptr;
    // The entry points into hints, so it is copied into the row before hints is released.
    if (g_variant_lookup(hints, "desktop-entry", "&s", &entry)) row.desktop_entry = entry;
    g_variant_unref(hints);
    const guint32 id = row.id;
    service.recorded.push_back(std::move(row));
    g_dbus_method_invocation_return_value(call, g_variant_new("(u)", id));
  } else {
    g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.UnknownMethod",
                                               method);
  }
}

void on_control_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                     const gchar* method, GVariant* params, GDBusMethodInvocation* call,
                     gpointer) {
  const std::string name(method);
  if (name == "RefuseNext") {
    ++service.refuse;
    g_dbus_method_invocation_return_value(call, nullptr);
  } else if (name == "Click") {
    guint32 id = 0;
    const gchar* action = nullptr;
    // Must be a gboolean: "b" writes an int-sized value, which a C++ bool could not hold.
    gboolean close = TRUE;
    g_variant_get(params, "(u&sb)", &id, &action, &close);
    // What a service does on a click: report the action, then (most services) close the toast
    // (reason 2, dismissed by the user).
    emit("ActionInvoked", g_variant_new("(us)", id, action));
    if (close) emit("NotificationClosed", g_variant_new("(uu)", id, 2u));
    // Answered after the signals, so they are already queued on the connection ahead of the reply.
    g_dbus_method_invocation_return_value(call, nullptr);
  } else if (name == "Recorded") {
    GVariantBuilder rows;
    // Naming the type up front keeps the reply valid when nothing has been recorded.
    g_variant_builder_init(&rows, G_VARIANT_TYPE("a(ussssas)"));
    for (const auto& r : service.recorded) {
      GVariantBuilder actions;
      g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
      for (const auto& a : r.actions) g_variant_builder_add(&actions, "s", a.c_str());
      // Passing the inner builder for "as" ends and consumes it, so it needs no clearing.
      g_variant_builder_add(&rows, "(ussssas)", r.id, r.app.c_str(), r.summary.c_str(),
                            r.body.c_str(), r.desktop_entry.c_str(), &actions);
    }
    g_dbus_method_invocation_return_value(call, g_variant_new("(a(ussssas))", &rows));
  } else {
    g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.UnknownMethod",
                                               method);
  }
}

bool register_object(const char* xml, const char* path, GDBusInterfaceMethodCallFunc handler) {
  GError* error = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, &error);
  if (node == nullptr) {
    std::fprintf(stderr, "bad interface: %s\n", error->message);
    return false;
  }
  static const GDBusInterfaceVTable service_table{on_service_call, nullptr, nullptr, {}};
  static const GDBusInterfaceVTable control_table{on_control_call, nullptr, nullptr, {}};
  // Any handler other than on_service_call gets the control table.
  const GDBusInterfaceVTable* table =
      handler == on_service_call ? &service_table : &control_table;
  const guint id = g_dbus_connection_register_object(service.connection, path,
                                                     node->interfaces[0], table, nullptr,
                                                     nullptr, &error);
  // The registration holds its own reference to the interface description, so the node can go
  // whether or not it succeeded.
  g_dbus_node_info_unref(node);
  if (id == 0) {
    std::fprintf(stderr, "cannot register %s: %s\n", path, error->message);
    return false;
  }
  return true;
}

}  // namespace

// Returns 2 when setup fails and 1 when the loop is quit because the name was not obtained or was
// lost.
int main() {
  GError* error = nullptr;
  service.connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (service.connection == nullptr) {
    std::fprintf(stderr, "no session bus: %s\n", error->message);
    return 2;
  }
  // Ties the process to the bus: GIO terminates it when the connection is closed from the other
  // side.
  g_dbus_connection_set_exit_on_close(service.connection, TRUE);
  if (!register_object(kServiceXml, "/org/freedesktop/Notifications", on_service_call) ||
      !register_object(kControlXml, "/app/kelm/test/Notifications", on_control_call)) {
    return 2;
  }
  service.loop = g_main_loop_new(nullptr, FALSE);
  // The name last, so that a client that sees it finds both objects in place.
  g_bus_own_name_on_connection(
      service.connection, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
      [](GDBusConnection*, const gchar*, gpointer) {
        std::printf("ready\n");
        // Piped output is buffered, so without the flush a parent waiting for "ready" might not
        // see it.
        std::fflush(stdout);
      },
      [](GDBusConnection*, const gchar* name, gpointer) {
        // Also runs when the name is already taken, since the flag forbids waiting in the queue
        // for it.
        std::fprintf(stderr, "could not own %s\n", name);
        g_main_loop_quit(service.loop);
      },
      nullptr, nullptr);
  g_main_loop_run(service.loop);
  return 1;
}
